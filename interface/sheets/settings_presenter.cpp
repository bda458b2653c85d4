/*
 * Passes the settings window's reads and writes on to the core's settings record, the app
 * environment and the autostart entry. Writes to the record copy it whole, change one field and go
 * through choose; a change of the core's state comes back as settingsChanged, which makes the
 * panes read again. The autostart state is the one value cached here, and refresh is what updates
 * it.
 */
#include "settings_presenter.h"

#include <QCoreApplication>

#include "client/core.h"
#include "client/settings_choice.h"
#include "service_details.h"

namespace nimbrel::ui {

SettingsPresenter::SettingsPresenter(QObject* parent)
    : QObject(parent), autostart_(std::make_unique<AutostartEntry>()) {
  refresh();
}

SettingsPresenter::~SettingsPresenter() = default;

void SettingsPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  if (env_) disconnect(env_->core(), nullptr, this, nullptr);
  env_ = env;
  if (env_) connect(env_->core(), &Core::stateChanged, this, &SettingsPresenter::settingsChanged);
  emit envChanged();
  emit settingsChanged();
}

void SettingsPresenter::setAutostart(std::unique_ptr<AutostartEntry> entry) {
  autostart_ = std::move(entry);
  refresh();
}

// Without an environment the getters read a default-constructed record, and choose drops what is
// written.
CoreSettings SettingsPresenter::settings() const { return env_ ? env_->core()->state().settings : CoreSettings(); }

void SettingsPresenter::choose(const CoreSettings& copy) {
  if (env_) chooseSettings(env_->core(), copy);
}

// The member pointer names the one field to replace, so every text setter shares this code and the
// other fields keep their published values.
void SettingsPresenter::setText(QString CoreSettings::*field, const QString& value) {
  CoreSettings copy = settings();
  copy.*field = value;
  choose(copy);
}

void SettingsPresenter::setAttachLocation(bool on) {
  if (env_) env_->setAttachLocation(on);
}

bool SettingsPresenter::showsLocationNote() const {
  if (!env_ || !attachLocation() || env_->location() == nullptr) return false;
  return env_->location()->authorization() == LocationProvider::kAuthorizationDenied;
}

void SettingsPresenter::setRecentProjectCount(int count) {
  CoreSettings copy = settings();
  // Bounded before it is stored: 25 becomes 20 and -3 becomes 0.
  copy.recentProjectCount = std::clamp(count, 0, kMaxRecentProjects);
  choose(copy);
}

QString SettingsPresenter::recentProjectsLabel() const {
  return tr("Recent projects: %1").arg(settings().recentProjectCount);
}

bool SettingsPresenter::openAtLogin() const { return openAtLogin_; }

void SettingsPresenter::setOpenAtLogin(bool on) {
  // setEnabled gives a text only when it fails, so an empty result means the change went through.
  if (std::optional<QString> error = autostart_->setEnabled(on)) {
    if (env_) env_->core()->setProblem(tr("Couldn’t change Open at login: %1").arg(*error));
  }
  // The switch shows what the entry says now, whatever happened.
  refresh();
}

void SettingsPresenter::setIndexInSpotlight(bool on) {
  if (env_) env_->setIndexInSpotlight(on);
}

QStringList SettingsPresenter::syncChoices() {
  // Paired by position with kSyncIntervals: both have to change together, in the same order.
  return {tr("30 seconds"), tr("1 minute"), tr("5 minutes"), tr("15 minutes")};
}

int SettingsPresenter::syncChoice() const {
  const double interval = settings().syncInterval;
  for (int i = 0; i < static_cast<int>(std::size(kSyncIntervals)); ++i) {
    // Exact comparison, with no rounding to the nearest choice: 300 gives index 2, 45 gives -1.
    if (kSyncIntervals[i] == interval) return i;
  }
  return -1;
}

void SettingsPresenter::setSyncChoice(int index) {
  // Also turns away the -1 that syncChoice gives for an unlisted interval, so that interval stays
  // stored.
  if (index < 0 || index >= static_cast<int>(std::size(kSyncIntervals))) return;
  CoreSettings copy = settings();
  copy.syncInterval = kSyncIntervals[index];
  choose(copy);
}

QString SettingsPresenter::forwardingAddress() { return service::inboxEmailAddress(); }

void SettingsPresenter::refresh() {
  const bool on = autostart_ && autostart_->isEnabled();
  if (on != openAtLogin_) {
    openAtLogin_ = on;
    emit openAtLoginChanged();
  }
  // The location access is the platform's: read again with the record.
  emit settingsChanged();
}

}  // namespace nimbrel::ui
