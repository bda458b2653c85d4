/*
 * Turns the core's published state and the answers to its requests into the texts and flags of the
 * account pane. One connection, made in setEnv, follows the state and forgets the password when
 * the account changes. Fetching the password, logging out and deleting work alike: a flag is set
 * to block a second request, the core is called, and its callback clears the flag and keeps any
 * error to show.
 */
#include "account_settings_presenter.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <limits>

#include "calendarkit/date_formatter.h"
#include "client/core.h"
#include "service_details.h"

namespace nimbrel::ui {

AccountSettingsPresenter::AccountSettingsPresenter(QObject* parent) : QObject(parent) {}

void AccountSettingsPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  if (env_) disconnect(env_->core(), nullptr, this, nullptr);
  env_ = env;
  if (env_) {
    connect(env_->core(), &Core::stateChanged, this, [this] {
      // Another account (or none): its password is not this one's.
      const QString account = loggedIn() ? email() : QString();
      if (account != account_) {
        account_ = account;
        password_.reset();
        passwordError_.reset();
        reveal_ = false;
        emit passwordChanged();
      }
      emit accountChanged();
    });
    // Remembered now, so the first state change of the same account doesn't throw away a password
    // fetched meanwhile.
    account_ = loggedIn() ? email() : QString();
  }
  emit envChanged();
  emit accountChanged();
}

bool AccountSettingsPresenter::loggedIn() const { return env_ && env_->core()->isLoggedIn(); }
QString AccountSettingsPresenter::email() const { return env_ ? env_->core()->state().auth.email : QString(); }

QString AccountSettingsPresenter::pendingText() const {
  return QString::number(env_ ? env_->core()->state().pending : 0);
}

QString AccountSettingsPresenter::lastSynced() const {
  const double at = env_ ? env_->core()->state().sync.lastSyncedAt : 0;
  // Zero stands for no sync yet, and also for no environment.
  if (at <= 0) return {};
  const UserCalendar calendar = zone_.isEmpty() ? UserCalendar::current() : UserCalendar(zone_);
  return DateFormatter(DateFormatter::Style::AbbreviatedDateShortTime, calendar).format(Date::fromSecs(at));
}

QString AccountSettingsPresenter::server() { return service::calDAVHost(); }

QString AccountSettingsPresenter::passwordShown() const {
  if (!password_) return {};
  // The number of bullets is fixed, so the mask doesn't tell the password's length.
  return reveal_ ? *password_ : QString(12, QChar(0x2022));
}

void AccountSettingsPresenter::setRevealPassword(bool on) {
  if (on == reveal_) return;
  reveal_ = on;
  emit passwordChanged();
}

QString AccountSettingsPresenter::logoutMessageFor(qint64 pending) {
  if (pending < 1) return tr("Your tasks stay on the server. This computer's copy is removed.");
  // The plural count is an int, so a larger number is held at int's maximum instead of wrapping.
  return tr("%n change(s) haven't uploaded yet and will be lost.", nullptr,
            static_cast<int>(std::min<qint64>(pending, std::numeric_limits<int>::max())));
}

QString AccountSettingsPresenter::logoutMessage() const {
  return logoutMessageFor(env_ ? env_->core()->state().pending : 0);
}

void AccountSettingsPresenter::setDeleteText(const QString& text) {
  if (text == deleteText_) return;
  deleteText_ = text;
  emit deleteChanged();
}

void AccountSettingsPresenter::appeared() {
  // An earlier error doesn't stop the fetch, so showing the pane again is how a failed one is
  // retried.
  if (!loggedIn() || password_ || fetching_) return;
  fetching_ = true;
  if (passwordError_) {
    passwordError_.reset();
    emit passwordChanged();
  }
  // Keeps the account as it was when asked, to compare with the one current when the answer comes.
  env_->core()->fetchCalendarPassword(this, [this, account = account_](Expected<TextMessage> r) {
    fetching_ = false;
    // The answer belongs to an account no longer shown, so it is dropped.
    if (account != account_) return;
    if (r) {
      password_ = r->text;
    } else {
      passwordError_ = tr("Couldn't get the password: %1").arg(r.error().description());
    }
    emit passwordChanged();
  });
}

void AccountSettingsPresenter::copyPassword() {
  if (!password_) return;
  auto* data = new QMimeData;
  data->setText(*password_);
  // Clipboard managers keep no history of a password.
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  // The clipboard takes ownership of data, so it isn't deleted here.
  QGuiApplication::clipboard()->setMimeData(data);
}

QString AccountSettingsPresenter::logoutStatus() const { return loggingOut_ ? tr("Logging out…") : QString(); }

void AccountSettingsPresenter::logOut() {
  if (!env_ || loggingOut_) return;
  if (logoutError_) {
    logoutError_.reset();
    emit logoutErrorChanged();
  }
  loggingOut_ = true;
  emit loggingOutChanged();
  env_->core()->logOut(this, [this](Expected<void> r) {
    loggingOut_ = false;
    emit loggingOutChanged();
    if (r) return;  // the pane follows the published account state
    logoutError_ = tr("Couldn't log out: %1").arg(r.error().description());
    emit logoutErrorChanged();
  });
}

void AccountSettingsPresenter::deleteAccount() {
  // canDelete() is false while a deletion runs, so this also stops a second request.
  if (!env_ || !canDelete()) return;
  deleting_ = true;
  emit deleteChanged();
  env_->core()->deleteAccount(this, [this](Expected<void> r) {
    deleting_ = false;
    if (r) {
      // Clearing the word makes canDelete() false again. After a failure it stays, so the user can
      // retry without typing it anew.
      deleteText_.clear();
      deleteError_.reset();
      emit deleteChanged();
      emit deleted();
      return;
    }
    deleteError_ = r.error().description();
    emit deleteChanged();
  });
}

void AccountSettingsPresenter::cancelDelete() { setDeleteText(QString()); }

}  // namespace nimbrel::ui
