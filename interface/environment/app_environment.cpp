#include "environment/app_environment.h"

#include <QGuiApplication>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUndoStack>

#include "environment/desktop_opener.h"
#include "environment/service_settings.h"

namespace nimbrel::ui {

QString AppEnvironment::defaultDataDir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/nimbrel");
}

QString AppEnvironment::defaultCacheDir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/nimbrel");
}

std::optional<QString> AppEnvironment::serviceURLFromEnvironment() {
  const QString url = qEnvironmentVariable("NIMBREL_SERVICE_URL").trimmed();
  if (url.isEmpty()) return std::nullopt;
  return url;
}

std::optional<QString> AppEnvironment::serviceURL() { return serviceSetting(QStringLiteral("SERVICE_URL")); }

bool AppEnvironment::sessionFileFromEnvironment() {
  return qEnvironmentVariable("NIMBREL_SESSION_FILE") == QLatin1String("1");
}

AppEnvironment::AppEnvironment(std::shared_ptr<Bridge> bridge, QObject* parent)
    : AppEnvironment(std::move(bridge),
                     Options{defaultDataDir(), defaultCacheDir(), serviceURL(), false,
                             sessionFileFromEnvironment()},
                     parent) {}

AppEnvironment::AppEnvironment(std::shared_ptr<Bridge> bridge, Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      core_(new Core(std::move(bridge), this)),
      pasteboard_(new Pasteboard(this)) {
  if (options_.dataDir.isEmpty()) options_.dataDir = defaultDataDir();
  if (options_.cacheDir.isEmpty()) options_.cacheDir = defaultCacheDir();
  // A link or folder the desktop could not open says so in the windows.
  setDesktopOpenReporter([core = QPointer<Core>(core_)](const QString& why) {
    if (core) core->setProblem(why);
  });
  // Copied tasks belong to the account whose data they are.
  connect(this, &AppEnvironment::accountChanged, this, [this] { setClipboard(std::nullopt); });
}

AppEnvironment::~AppEnvironment() = default;

void AppEnvironment::setNetworkMonitor(std::unique_ptr<NetworkMonitor> monitor) { network_ = std::move(monitor); }
void AppEnvironment::setLocationProvider(std::unique_ptr<LocationProvider> location) { location_ = std::move(location); }
void AppEnvironment::setSearchIndex(std::unique_ptr<SearchIndex> index) { index_ = std::move(index); }

void AppEnvironment::start() {
  if (started_) return;
  started_ = true;
  QTimer::singleShot(0, this, &AppEnvironment::startJob);
  if (location_) {
    // Nothing about the location happens before the rule holds (signed in,
    // not the demo, "attachLocation" on): it starts nothing here. Once access
    // is granted, each report that it is starts the updates.
    connect(location_.get(), &LocationProvider::authorizationChanged, this, [this] { location_->startIfAllowed(); });
  }
  if (network_) {
    connect(network_.get(), &NetworkMonitor::pathUpdated, this, &AppEnvironment::onPath);
    network_->start();
  }
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) applicationBecameActive();
    });
  }
}

StartOptions AppEnvironment::startOptions(const Options& options) {
  StartOptions opts;
  opts.dataDir = options.dataDir;
  opts.cacheDir = options.cacheDir;
  opts.testing = options.testing;
  opts.baseURL = options.baseURL;
  opts.sessionFile = options.sessionFile;
  return opts;
}

void AppEnvironment::startJob() {
  core_->start(startOptions(options_), [this] {
    applyLocationRuleWhenDue();
    // The account found now is the current one: it clears nothing.
    lastAccount_ = core_->state().dataAccount;
    observing_ = true;
    connect(core_, &Core::stateChanged, this, &AppEnvironment::scheduleStateReaction);
    restartIndexing();
  });
}

void AppEnvironment::onPath(bool usable) {
  if (!usable) return;
  QTimer::singleShot(0, this, [this] {
    if (core_->isReady()) core_->reportReconnected();
  });
}

void AppEnvironment::applicationBecameActive() {
  QTimer::singleShot(0, this, [this] {
    if (core_->isReady()) core_->syncNow();
  });
}

void AppEnvironment::checkLoggedIn(QObject* ctx, std::function<void(bool)> then) {
  QPointer<QObject> guard(ctx);
  const bool hasCtx = ctx != nullptr;
  core_->waitUntilReady(this, [this, guard, hasCtx, then = std::move(then)] {
    if (hasCtx && !guard) return;
    then(core_->isReady() && core_->isLoggedIn());
  });
}

void AppEnvironment::scheduleStateReaction() {
  // One reaction at a time; it sees the latest state.
  if (reactionScheduled_) return;
  reactionScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    reactionScheduled_ = false;
    coreStateChanged();
  });
}

void AppEnvironment::coreStateChanged() {
  // The core's first state (not ready, revision 0: the record it holds
  // before "configure") leaves before "configure" has ended and can still
  // arrive after the reply, which comes another way. It says nothing of
  // whose the local data is: its missing account is not a wipe, and the
  // search index and undo history stay.
  const CoreState& s = core_->state();
  const std::optional<QString> account = s.dataAccount;
  const bool unconfigured = !s.ready && s.revision == 0;
  if (!unconfigured && account != lastAccount_) {
    clearUndoStacks();
    if (!account && index_) {
      index_->deleteAll();
      index_->resetCursor();
    }
    lastAccount_ = account;
    emit accountChanged(account);
  }
  applyLocationRuleWhenDue();
  restartIndexing();
}

void AppEnvironment::applyLocationRuleWhenDue() {
  const CoreState& s = core_->state();
  if (location_ && s.ready && s.auth.loggedIn && s.settings.attachLocation && !s.demo) location_->applyRule();
}

void AppEnvironment::restartIndexing() {
  if (index_) index_->restartIndexing();
}

void AppEnvironment::addUndoStack(QUndoStack* stack) {
  undoStacks_.removeAll(nullptr);
  if (stack != nullptr && !undoStacks_.contains(stack)) undoStacks_.append(stack);
}

void AppEnvironment::clearUndoStacks() {
  undoStacks_.removeAll(nullptr);
  for (const QPointer<QUndoStack>& s : undoStacks_) s->clear();
}

void AppEnvironment::setTaskToReveal(const QString& id) {
  if (id != taskToReveal_) {
    taskToReveal_ = id;
    emit taskToRevealChanged();
  }
  if (!id.isEmpty()) showMainWindow();
}

void AppEnvironment::setSearchToShow(const QString& text) {
  if (text != searchToShow_) {
    searchToShow_ = text;
    emit searchToShowChanged();
  }
  if (!text.isEmpty()) showMainWindow();
}

void AppEnvironment::setClipboard(const std::optional<TaskClipboard>& clipboard) {
  if (clipboard == clipboard_) return;
  clipboard_ = clipboard;
  emit clipboardChanged();
}

void AppEnvironment::showMainWindow() {
  if (openMainWindow_) {
    openMainWindow_();
  } else {
    emit mainWindowWanted();
  }
}

void AppEnvironment::setIndexInSpotlight(bool on) {
  CoreSettings s = core_->state().settings;
  s.indexInSpotlight = on;
  if (s != core_->state().settings) {
    core_->setSettings(s);
    core_->updateSettings(s);
  }
  if (!index_) return;
  if (on) {
    index_->resetCursor();
    index_->restartIndexing();
  } else {
    index_->deleteAll();
  }
}

void AppEnvironment::setAttachLocation(bool on) {
  CoreSettings s = core_->state().settings;
  s.attachLocation = on;
  if (s != core_->state().settings) {
    core_->setSettings(s);
    core_->updateSettings(s);
  }
  if (!location_) return;
  if (on) {
    // The user's own switch asks at once, whatever the account: it is the
    // request for access, not something done behind their back.
    location_->applyRule();
  } else {
    location_->stopUpdating();
  }
}

}  // namespace nimbrel::ui
