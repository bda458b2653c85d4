// AppEnvironment: the one object that lives for the whole run of the
// interface, and its composition root.
//
// It owns the Core client and the shared services, starts the core with the
// app's data and cache folders, tells the core when the network comes back
// ("sync.reconnected") and when the app becomes active ("sync.now"), and
// reacts to every change of the published state: when the account that the
// local data belongs to changes, it empties every main window's undo stack
// and announces accountChanged (the thumbnail cache and the task clipboard
// clear themselves on it), and with no account left it empties the search
// index. Main thread only.
//
// Background sends go out only while the core is ready: before, they would
// only wait, and after a failed start their "nimbrel is starting." would
// replace the real cause in problem.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqml.h>

#include <functional>
#include <memory>
#include <optional>

#include "client/core.h"
#include "environment/network_monitor.h"
#include "environment/platform_services.h"
#include "environment/task_clipboard.h"

class QUndoStack;

namespace nimbrel::ui {

class AppEnvironment : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app's one environment is made at launch")
  Q_PROPERTY(nimbrel::ui::Core* core READ core CONSTANT)
  Q_PROPERTY(QString taskToReveal READ taskToReveal WRITE setTaskToReveal NOTIFY taskToRevealChanged)
  Q_PROPERTY(QString searchToShow READ searchToShow WRITE setSearchToShow NOTIFY searchToShowChanged)

 public:
  struct Options {
    QString dataDir;   // default: defaultDataDir()
    QString cacheDir;  // default: defaultCacheDir()
    std::optional<QString> baseURL;  // default: serviceURL()
    bool testing = false;            // "testing" of "configure": the session is not kept in the keychain
    // "sessionFile" of "configure": the session is kept in a private file of
    // the data folder instead of the keyring (make run's local stand-in).
    bool sessionFile = false;  // default: sessionFileFromEnvironment()
  };

  // The folder "nimbrel" in the user's data folder ($XDG_DATA_HOME,
  // ~/.local/share) and in the user's cache folder ($XDG_CACHE_HOME,
  // ~/.cache). They are made by the core.
  static QString defaultDataDir();
  static QString defaultCacheDir();
  // NIMBREL_SERVICE_URL when set and not empty.
  static std::optional<QString> serviceURLFromEnvironment();
  // The service the core talks to instead of its default one: the
  // environment's NIMBREL_SERVICE_URL, else what make install wrote
  // (environment/service_settings.h).
  static std::optional<QString> serviceURL();
  // NIMBREL_SESSION_FILE=1: keep the session in the data folder's file.
  static bool sessionFileFromEnvironment();
  // What the core is started with for these options ("configure").
  static StartOptions startOptions(const Options& options);

  AppEnvironment(std::shared_ptr<Bridge> bridge, Options options, QObject* parent = nullptr);
  explicit AppEnvironment(std::shared_ptr<Bridge> bridge, QObject* parent = nullptr);
  ~AppEnvironment() override;

  Core* core() const { return core_; }
  const Options& options() const { return options_; }

  // Before start: the services to drive (null: none).
  void setNetworkMonitor(std::unique_ptr<NetworkMonitor> monitor);
  void setLocationProvider(std::unique_ptr<LocationProvider> location);
  void setSearchIndex(std::unique_ptr<SearchIndex> index);
  // How a main window is brought up (set by the shell once the first one exists).
  void setOpenMainWindow(std::function<void()> open) { openMainWindow_ = std::move(open); }

  // Starts the core, the network monitor and the activation observer; once.
  void start();
  bool isStarted() const { return started_; }

  // Calls then with whether an account is logged in, judged only once the
  // core has published its state: it waits for readiness first (bounded,
  // and at once after a failed start, when nobody is logged in).
  void checkLoggedIn(QObject* ctx, std::function<void(bool)> then);

  // The main windows' undo stacks, held weakly; emptied when the account changes.
  void addUndoStack(QUndoStack* stack);
  void clearUndoStacks();

  // The task the main window is to reveal; empty for none. Every assignment
  // of an ID shows the main window, even of the ID it holds already.
  QString taskToReveal() const { return taskToReveal_; }
  void setTaskToReveal(const QString& id);
  void showMainWindow();

  // The search a main window is to show over all tasks (the desktop's
  // search handed to the app); empty for none. Like taskToReveal, every
  // assignment of a text shows the main window, which takes the text.
  QString searchToShow() const { return searchToShow_; }
  void setSearchToShow(const QString& text);

  LocationProvider* location() const { return location_.get(); }

  // The task clipboard: the last copy or cut of tasks, shared by every main
  // window; cleared when the account of the local data changes.
  const std::optional<TaskClipboard>& clipboard() const { return clipboard_; }
  void setClipboard(const std::optional<TaskClipboard>& clipboard);
  // The system clipboard that the task clipboard writes to.
  Pasteboard* pasteboard() const { return pasteboard_; }

  // The app became active: "sync.now", when the core is ready.
  void applicationBecameActive();

  // The settings toggles "Show tasks in search" and "Attach my current location".
  void setIndexInSpotlight(bool on);
  void setAttachLocation(bool on);

 signals:
  void taskToRevealChanged();
  void searchToShowChanged();
  // The account of the local data changed (absent: the data was wiped).
  void accountChanged(const std::optional<QString>& account);
  // No opener is set and a main window is wanted.
  void mainWindowWanted();
  void clipboardChanged();

 private:
  void startJob();
  void onPath(bool usable);
  void scheduleStateReaction();
  void coreStateChanged();
  void applyLocationRuleWhenDue();
  void restartIndexing();

  Options options_;
  Core* core_;
  std::unique_ptr<NetworkMonitor> network_;
  std::unique_ptr<LocationProvider> location_;
  std::unique_ptr<SearchIndex> index_;
  std::function<void()> openMainWindow_;
  QList<QPointer<QUndoStack>> undoStacks_;
  QString taskToReveal_;
  QString searchToShow_;
  std::optional<TaskClipboard> clipboard_;
  Pasteboard* pasteboard_ = nullptr;
  bool started_ = false;
  bool observing_ = false;
  bool reactionScheduled_ = false;
  std::optional<QString> lastAccount_;
};

// Lets QML name the Core type of AppEnvironment.core.
struct CoreForeign {
  Q_GADGET
  QML_FOREIGN(nimbrel::ui::Core)
  QML_NAMED_ELEMENT(Core)
  QML_UNCREATABLE("the app's one Core is made by AppEnvironment")
};

}  // namespace nimbrel::ui
