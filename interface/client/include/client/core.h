// Core: the interface's one client of the core.
//
// It starts the core (RuvelStart, then "configure", retried while the core is
// not running yet), follows the state the core publishes (`state`, applied on
// the main thread), carries the app-wide error text `problem`, and sends
// every request of the interface: one typed operation per request name, all
// built on three generic ones (call with a reply, call without one, and the
// fire-and-forget send). Edits register an undo step on the window's
// QUndoStack; undoing and redoing go through the core's own history.
//
// Threads: everything here runs on the main thread. The bridge runs the
// blocking C calls elsewhere; its replies and states reach this object
// through a Mailbox, so none is delivered after the Core is gone.
//
// Asynchrony: an operation returns at once and hands its result to a
// callback on the main thread. Each operation takes a context object: when
// it has been destroyed by the time the reply arrives, the callback is
// dropped (the request itself still runs).
#pragma once

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/bridge.h"
#include "client/expected.h"
#include "client/mailbox.h"
#include "records/file_item.h"
#include "records/lists.h"
#include "records/occurrence.h"
#include "records/queries.h"
#include "records/replies.h"
#include "records/state.h"
#include "records/task_item.h"

class QUndoStack;

namespace nimbrel::ui {

Q_DECLARE_LOGGING_CATEGORY(lcCore)

class PendingAction;

// What "configure" is sent with.
struct StartOptions {
  QString dataDir;
  QString cacheDir;
  std::optional<qint64> demoTasks;  // left out when absent
  bool testing = false;
  std::optional<QString> baseURL;  // left out when absent: the core's default service
  bool sessionFile = false;        // "sessionFile", sent only when true: the session in a file, not the keyring
};

class Core : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool ready READ isReady NOTIFY readyChanged)
  Q_PROPERTY(bool loggedIn READ isLoggedIn NOTIFY loggedInChanged)
  Q_PROPERTY(QString problem READ problemText NOTIFY problemChanged)
  Q_PROPERTY(bool hasProblem READ hasProblem NOTIFY problemChanged)
  Q_PROPERTY(bool started READ isStarted NOTIFY startedChanged)
  Q_PROPERTY(bool startFailed READ hasStartFailed NOTIFY startFailedChanged)

 public:
  using Done = std::function<void()>;
  template <typename T>
  using Then = std::function<void(T)>;
  using BodyFn = std::function<Json()>;

  explicit Core(std::shared_ptr<Bridge> bridge, QObject* parent = nullptr);
  ~Core() override;

  // --- state -----------------------------------------------------------
  // The newest published state; the defaults (not ready, logged out) until
  // the first one arrives. Setting an equal state notifies nobody.
  const CoreState& state() const { return state_; }
  void setState(const CoreState& state);
  // The state with these settings: a choice shown before the core confirms it.
  void setSettings(const CoreSettings& settings);

  bool isReady() const { return state_.ready; }
  bool isLoggedIn() const { return state_.auth.loggedIn; }

  // The app-wide error text. Setting the text it holds notifies nobody.
  const std::optional<QString>& problem() const { return problem_; }
  void setProblem(std::optional<QString> problem);
  QString problemText() const { return problem_.value_or(QString()); }
  bool hasProblem() const { return problem_.has_value(); }
  Q_INVOKABLE void dismissProblem() { setProblem(std::nullopt); }

  bool isStarted() const { return started_; }
  bool hasStartFailed() const { return startFailed_; }

  // --- start-up --------------------------------------------------------
  // Starts the core once per Core (a second call only runs done): RuvelStart,
  // the state listener, then "configure", sent again after a pause while the
  // core answers that it is not running, up to 50 times in all. A failure
  // sets startFailed and problem. done runs when the core is configured or
  // the start has failed.
  void start(const StartOptions& options, Done done = {});

  // Edits or settings chosen and not yet answered, whether on their way or
  // waiting behind the one that is (a quit waits for them).
  bool editsWaiting() const { return !editLane_.empty() || !settingsQueue_.empty(); }

  // Takes a published state: one with a lower revision is dropped unless its
  // readiness, account, sync status or settings differ from the held ones; a
  // notice with a new noticeID goes into problem once. While settings are
  // on their way to the core, the state keeps the last ones chosen.
  void apply(const CoreState& state);

  // Runs then once the core is ready, or at once when waiting makes no sense
  // (never started, or the start failed), or when the wait has lasted the
  // ready timeout (120 s). Whatever judges "logged in" after start-up waits
  // here first, so it never reads the defaults that stand before the first
  // published state.
  void waitUntilReady(QObject* ctx, Done then);

  // For tests: the longest wait for readiness, and the pause between two
  // "configure" attempts.
  void setReadyTimeout(std::chrono::milliseconds timeout) { readyTimeout_ = timeout; }
  void setConfigurePause(std::chrono::milliseconds pause) { configurePause_ = pause; }

  // --- the three generic operations ----------------------------------------
  // A request and its reply read as R (std::optional<X> reads null as
  // absent). Every name but "configure" waits until ready first; the body is
  // built after that wait. A reply that does not read as R is logged
  // ("Couldn't read <name> reply: <why>") and handed on as a Decoding error.
  template <typename R>
  void call(const QString& name, BodyFn body, QObject* ctx, Then<Expected<R>> done);
  // The same without reading the reply.
  void callNoReply(const QString& name, BodyFn body, QObject* ctx, Then<Expected<void>> done);
  // Fire and forget: returns before anything is built or sent; a failure
  // goes into problem.
  void send(const QString& name, BodyFn body = emptyBody);
  static Json emptyBody() { return Json::object(); }

  // --- named operations: failures handled here ------------------------------
  // Edits register their undo step on undo (when given) and put a failure's
  // description into problem; done, when given, runs after either. The two
  // toggles tell done whether the core made the edit.
  void setCompleted(const QStringList& ids, bool value, QUndoStack* undo, Then<bool> done = {});
  void setFlagged(const QStringList& ids, bool value, QUndoStack* undo, Then<bool> done = {});
  void deleteTasks(const QStringList& ids, QUndoStack* undo, Done done = {});
  void updateTask(const TaskItem& task, QUndoStack* undo, Done done = {});
  // The same, telling done whether the core stored the record.
  void updateTask(const TaskItem& task, QUndoStack* undo, Then<bool> done);
  // A save made from the task as stored: change is handed the newest stored
  // copy, read once every edit asked for before has been answered, and
  // returns the record to store (nothing: no edit); done tells whether one
  // was stored. The read and the edit take one turn of the edit lane
  // together: an edit asked for meanwhile (a flag clicked) lands after the
  // save, never between its read and its edit, where the save's whole
  // record would set it back. (E1)
  using TaskChange = std::function<std::optional<TaskItem>(const TaskItem& stored)>;
  void updateStoredTask(const QString& id, TaskChange change, QUndoStack* undo, Then<bool> done);
  // The same for several tasks in one turn: one "tasks.get" for ids, then
  // change for each live task in the reply's order, each update (its own
  // undo step) answered before the next; a refused one goes into problem
  // and the others still go. done is told how many were stored.
  void updateStoredTasks(const QStringList& ids, TaskChange change, QUndoStack* undo, Then<int> done);
  void renameFile(const QString& id, const QString& name, QUndoStack* undo, Done done = {});
  void deleteFiles(const QStringList& ids, QUndoStack* undo, Done done = {});
  // The copies, or an empty list on failure (reported in problem).
  void copyTasks(const QStringList& ids, const Placement& placement, QUndoStack* undo, QObject* ctx,
                 Then<QList<TaskItem>> done);
  // Its first per-file problem, if any, goes into problem too.
  void addFiles(const QStringList& paths, const QString& taskID, QUndoStack* undo, Done done = {});
  // Callers first put the record into state (setSettings); the reply
  // replaces it only while state still holds what was sent. Records go one
  // at a time, in the order chosen, so the last record chosen is the last
  // stored.
  void updateSettings(const CoreSettings& settings, Done done = {});

  // Reads: an empty or fallback result on failure, nothing reported.
  void fetchTasks(const QStringList& ids, QObject* ctx, Then<QList<TaskItem>> done);  // none sent for no ids
  void fetchTask(const QString& id, QObject* ctx, Then<std::optional<TaskItem>> done);
  // The live tasks among ids ("tasks.get"), or the failure: for a caller
  // that must tell a task that is gone from a read that failed.
  void fetchLiveTasks(const QStringList& ids, QObject* ctx, Then<Expected<QList<TaskItem>>> done);
  // The placement for new tasks of the list; on failure or null, the
  // settings' context (or defaultContext) with defaultCategory and defaultProject.
  void fetchPlacement(const std::optional<SidebarItem>& item, QObject* ctx, Then<Placement> done);
  void cachedFile(const QString& id, const QString& kind, QObject* ctx, Then<std::optional<QString>> done);
  void fileSummaries(const QStringList& ids, QObject* ctx, Then<QMap<QString, FileSummary>> done);

  // Intake: failures dropped.
  void intakeFiles(const QStringList& paths);
  void intakeText(const QString& text, QObject* ctx, Then<std::optional<TaskItem>> done);
  // The same with the core's answer, for a caller that reports it (the
  // command line's --add): the tasks made and the files refused; the new
  // task, or the core's refusal of the text.
  void intakeFilesReporting(const QStringList& paths, QObject* ctx, Then<Expected<IntakeReport>> done);
  void intakeTextReplying(const QString& text, QObject* ctx, Then<Expected<std::optional<TaskAndAction>>> done);

  // Fails towards the caller; "bad export link" when the text is no URL.
  void exportURL(QObject* ctx, Then<Expected<QUrl>> done);

  // --- per-request operations: failures handed to the caller ----------------
  void listTasks(const TaskQuery& query, QObject* ctx, Then<Expected<std::optional<ListReply>>> done);
  void listContainsTask(const QString& id, const TaskQuery& query, QObject* ctx,
                        Then<Expected<std::optional<bool>>> done);
  void fetchChanges(double since, qint64 limit, QObject* ctx, Then<Expected<std::optional<ChangesReply>>> done);
  void fetchSidebar(const QString& context, QObject* ctx, Then<Expected<std::optional<SidebarData>>> done);
  void fetchProjects(const QString& category, const QString& context, qint64 limit, QObject* ctx,
                     Then<Expected<std::optional<QList<NameCount>>>> done);
  void fetchSuggestions(const QString& column, const QString& text, const QString& category, QObject* ctx,
                        Then<Expected<std::optional<QStringList>>> done);
  void fetchEvents(const QString& context, const QString& search, Date from, Date to, QObject* ctx,
                   Then<Expected<std::optional<QList<EventOccurrence>>>> done);
  void fetchMapTasks(const QString& context, const QString& search, const std::optional<GeoBox>& box, qint64 limit,
                     QObject* ctx, Then<Expected<std::optional<QList<TaskItem>>>> done);
  void fetchMapFiles(const QString& context, const QString& search, const std::optional<GeoBox>& box, qint64 limit,
                     QObject* ctx, Then<Expected<std::optional<QList<FileItem>>>> done);
  void fetchTaskFiles(const QString& taskID, QObject* ctx, Then<Expected<std::optional<QList<FileItem>>>> done);
  void listFiles(const FileQuery& query, QObject* ctx, Then<Expected<std::optional<FileListReply>>> done);
  void fileRendition(const QString& id, const QString& kind, QObject* ctx, Then<Expected<PathReply>> done);
  void fileStreamURL(const QString& id, QObject* ctx, Then<Expected<std::optional<TextMessage>>> done);
  void fetchCalendarPassword(QObject* ctx, Then<Expected<TextMessage>> done);
  void fetchSyncProblems(QObject* ctx, Then<Expected<std::optional<QList<SyncProblem>>>> done);
  // The caller registers the undo step of these three (registerUndo).
  void addTask(const QString& name, const Placement& placement, const TaskFields& fields, QObject* ctx,
               Then<Expected<TaskAndAction>> done);
  void moveTasks(const QStringList& ids, const Placement& placement, bool keepContext, QObject* ctx,
                 Then<Expected<CoreAction>> done);
  void rename(const QString& field, const std::optional<QString>& category, const QString& from, const QString& to,
              const QString& context, QObject* ctx, Then<Expected<CoreAction>> done);
  void logOut(QObject* ctx, Then<Expected<void>> done);
  void deleteAccount(QObject* ctx, Then<Expected<void>> done);
  void importArchive(const QString& path, QObject* ctx, Then<Expected<void>> done);

  // Fire and forget.
  void syncNow();
  void reportReconnected();
  void retryUploads();
  void startLoginOver();
  void sendLoginCode(const QString& email);
  void verifyLoginCode(const QString& code);
  void retryProblems(const std::optional<QList<SyncProblem>>& items);
  void discardProblem(const SyncProblem& problem);

  // --- undo ------------------------------------------------------------
  // Registers the first undo step of an edit on undo; nothing for action ID 0
  // or no stack. The step's text is the action's name ("Flag", "New Task" …).
  void registerUndo(const CoreAction& action, QUndoStack* undo);
  // The body of every step: sends "undo" with the step's action ID once it is
  // known and returns at once with the action of the inverse step, resolved
  // when the core has answered (absent when there is nothing to reverse).
  std::shared_ptr<PendingAction> performUndo(std::shared_ptr<PendingAction> action);

 signals:
  void stateChanged();
  void readyChanged();
  void loggedInChanged();
  void problemChanged();
  void startedChanged();
  void startFailedChanged();

 private:
  struct Waiter {
    QPointer<QObject> ctx;
    bool hasCtx = false;
    Done then;
    qint64 deadlineMs = 0;
  };

  // Runs fn on the main thread when the reply arrives, unless ctx is gone.
  void rawCall(const QString& name, BodyFn body, bool waitForReady, QObject* ctx, Then<Bridge::Reply> done);
  // The same, with the reply first read on the thread that brings it:
  // prepare turns it into what then runs on the main thread (unless ctx is
  // gone). prepare must touch nothing of the main thread's.
  using Prepare = std::function<std::function<void()>(Bridge::Reply)>;
  // Where a request of the edit lane's names goes: behind the edits asked
  // for before it, or out at once by the lane's head, whose turn it is.
  enum class LaneEntry { Queue, Head };
  void preparedCall(const QString& name, BodyFn body, bool waitForReady, QObject* ctx, Prepare prepare,
                    LaneEntry entry = LaneEntry::Queue);
  // call(), sent as entry says.
  template <typename R>
  void callIn(LaneEntry entry, const QString& name, BodyFn body, QObject* ctx, Then<Expected<R>> done);
  // updateStoredTasks from tasks[index] on, in the lane's head.
  void updateInTurn(const std::shared_ptr<const QList<TaskItem>>& tasks, qsizetype index, int stored,
                    const TaskChange& change, const QPointer<QUndoStack>& undo, const Then<int>& done);
  void configure(const QByteArray& body, int attempt, Done done);
  void listenForEvents();
  void setStarted();
  void setStartFailed(const CoreError& error);
  bool waitingMakesSense() const { return started_ && !startFailed_ && !state_.ready; }
  void checkWaiters();
  // The edit's shared ending: undo step or problem, then done.
  Then<Expected<CoreAction>> editDone(QUndoStack* undo, Done done);
  Then<Expected<CoreAction>> editMade(QUndoStack* undo, Then<bool> done);
  static qint64 continuousMs();
  // Sends the record at the head of settingsQueue_.
  void sendSettings();
  // Sends the edit at the head of editLane_; the next once it is answered.
  void startEdit();
  void editAnswered();

  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<Mailbox> mailbox_;
  Bridge::Stop stopEvents_;
  CoreState state_;
  std::optional<QString> problem_;
  bool started_ = false;
  bool startFailed_ = false;
  qint64 lastNoticeID_ = 0;
  std::vector<Waiter> waiters_;
  QTimer waitTimer_;
  // The request pool runs calls on several threads: two records sent at
  // once could be stored in either order, and an older one would win.
  // The records chosen and not yet answered, the one on its way first.
  std::deque<std::pair<CoreSettings, Done>> settingsQueue_;
  // The same holds for edits of the user's tasks (inEditLane in core.cpp):
  // each is sent once the one before it has its answer, so they land in the
  // order made. (E1) The head is the edit on its way (or waiting for the
  // core to be ready); the others wait behind it.
  std::deque<std::function<void()>> editLane_;
  std::chrono::milliseconds readyTimeout_{120'000};
  std::chrono::milliseconds configurePause_{50};
};

// An undo handle whose ID may arrive later; main thread only.
class PendingAction {
 public:
  static std::shared_ptr<PendingAction> resolved(std::optional<qint64> id);
  static std::shared_ptr<PendingAction> unresolved();

  bool isResolved() const { return resolved_; }
  std::optional<qint64> id() const { return id_; }
  // then(id) at once when resolved, else when resolve is called.
  void value(std::function<void(std::optional<qint64>)> then);
  // Stores the ID and wakes every waiter, first come first served.
  void resolve(std::optional<qint64> id);

 private:
  std::optional<qint64> id_;
  bool resolved_ = false;
  std::vector<std::function<void(std::optional<qint64>)>> waiters_;
};

// Replies are decoded where they arrive: a page of a long list costs the
// main thread nothing to read.
template <typename R>
void Core::call(const QString& name, BodyFn body, QObject* ctx, Then<Expected<R>> done) {
  callIn<R>(LaneEntry::Queue, name, std::move(body), ctx, std::move(done));
}

template <typename R>
void Core::callIn(LaneEntry entry, const QString& name, BodyFn body, QObject* ctx, Then<Expected<R>> done) {
  // Shared, so that the reply's thread copies no part of what done holds.
  auto then = std::make_shared<Then<Expected<R>>>(std::move(done));
  preparedCall(name, std::move(body), name != QLatin1String("configure"), ctx,
               [name, done = std::move(then)](Bridge::Reply reply) -> std::function<void()> {
                 if (!reply) {
                   return [done, error = reply.error()] { (*done)(error); };
                 }
                 const QByteArray bytes = reply.value().isEmpty() ? QByteArray("{}") : reply.value();
                 QString why;
                 auto value = std::make_shared<std::optional<R>>(decodeJson<R>(bytes, &why));
                 if (!*value) {
                   qCCritical(lcCore, "Couldn't read %s reply: %s", qUtf8Printable(name), qUtf8Printable(why));
                   return [done, why] { (*done)(CoreError::decoding(why)); };
                 }
                 return [done, value] { (*done)(std::move(**value)); };
               },
               entry);
}

}  // namespace nimbrel::ui
