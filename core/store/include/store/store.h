// The Store: every local change to tasks and files, with a 300-step undo
// history.
//
// An edit loads the rows it touches, changes copies of them and hands the
// copies to apply(), which saves only the rows that differ, stamps them with
// the time of the edit (marking them pending for sync) and records the before
// and after copy of every saved row as one undoable action. Undoing an action
// merges its before copies into the current rows three-way, so later edits of
// other fields survive; the undo is itself recorded, which is how redo works.
// Bulk renames record only the field, both values and the task IDs.
//
// Locking: one mutex (not re-entrant) serialises all work on the database.
// OnChange and OnTasksChanged are always called after it is released, on the
// thread that made the change, so they may call back into the store. The
// settings accessor is called with the mutex held (the application's own lock
// comes after the store's). See store.cc for the full rule; the compiler
// checks it (GUARDED_BY, REQUIRES and EXCLUDES below, `make tsa`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "model/task.h"
#include "rrule/rrule.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/records.h"

namespace nimbrel::store {

// Where a new, copied or moved task goes. An empty or blank context, or "All
// contexts", means the default context; an empty category or project the
// default one. Flagged only applies to a new task.
struct Placement {
  std::string Context;
  std::string Category;
  std::string Project;
  bool Flagged = false;

  // {"context":..,"category":..,"project":..[,"flagged":true]}
  void AppendJSON(std::string& out) const;
};

// The undo handle every edit returns. ID 0: nothing changed, nothing
// recorded.
struct Action {
  int64_t ID = 0;
  std::string Name;

  // {"id":..,"name":..}
  void AppendJSON(std::string& out) const;
};

// An edit's outcome: the undo handle (ID 0 when nothing was recorded) and
// the error. A failed edit changed nothing.
struct EditResult {
  Action action;
  base::Error err;
};

struct AddTaskResult {
  model::Task task;  // as stored (empty when the save failed)
  Action action;
  base::Error err;
};

struct CopyResult {
  std::vector<model::Task> tasks;  // the new tasks as built (times unset)
  Action action;
  base::Error err;
};

struct AddFilesResult {
  Action action;
  std::vector<std::string> problems;  // one per path not added, in path order
  base::Error err;
};

// "that task no longer exists"
const base::Error& ErrTaskGone();

// An edit that would make a record larger than a pull can take back: no
// other device could ever receive it, and the service's copy would stop every
// pull. Nothing is changed. "the task is too large to sync: its name, notes
// and other texts must stay under 4 MiB" / "the file's details are too large
// to sync: they must stay under 4 MiB".
const base::Error& ErrTaskTooLarge();
const base::Error& ErrFileTooLarge();

// "stale sync": a merge found, under the store's mutex, that the sync run
// that asked for it is no longer the current one; nothing was written.
const base::Error& ErrStaleSync();

// A page of a task list: at most the limit, and how many match in all.
struct TaskPage {
  std::vector<model::Task> tasks;
  int64_t total = 0;
};

// A page of the files gallery.
struct FilePage {
  std::vector<model::File> files;
  int64_t total = 0;
};

// A page of the change feed and where the next one continues.
struct Changes {
  std::vector<model::Task> tasks;
  double next = 0;  // Unix seconds
};

// What a merge does with one service row: the row to store and whether the
// local change survives (the row then stays pending).
template <class T>
struct Resolution {
  T row;
  bool keepLocal = false;
};

// The three-way merge of one service task with the local row (stored) and
// its last synced copy (base), both as looked up. The service's copy wins
// unless the local row has an unpushed change that the service's copy does
// not already hold and the service has not deleted the task; the kept row is
// then the service's copy with every field the local row changed since base
// (or the local row whole when there is neither base nor sent copy). A
// lookup that failed is an error: a row that could not be read is never
// taken for one that does not exist, which would drop its local change.
//
// sent is the copy this device last pushed whose reply never confirmed it.
// A field whose value on the service is the one sent, and which the local
// row has changed since it was sent, keeps the local value: the service
// holds it because this device sent it, and the user changed it afterwards.
// A deletion the service holds is no news when it is the one that was sent
// (or is already in the base). With no base, sent stands in for it: the
// service only has the row because the push arrived.
base::Result<Resolution<model::Task>> ResolveTask(const Lookup<model::Task>& stored, const Lookup<model::Task>& base,
                                                  const model::Task& server,
                                                  const Lookup<model::Task>& sent = Lookup<model::Task>::NotFound());
// The same for files, which compare and merge only Name, TaskID, Deleted
// and Hash.
base::Result<Resolution<model::File>> ResolveFile(const Lookup<model::File>& stored, const Lookup<model::File>& base,
                                                  const model::File& server,
                                                  const Lookup<model::File>& sent = Lookup<model::File>::NotFound());

// Copies the file at path into uploadsDir/<fileID>/<last element of path>
// (folder 0700, file 0600) and returns the copy's path. Only a regular file
// is copied, and no more than its size when it was opened. The file ID and
// the name must be plain path elements.
base::Result<std::string> CopyIntoUploads(const std::string& path, const std::string& uploadsDir,
                                          const std::string& fileID);

struct SearchRows;
struct FilterRows;
struct FoundWords;

class Store {
 public:
  using SettingsFunc = std::function<settings::Settings()>;

  // db must outlive the store. clock gives "now" for every edit.
  Store(DB& db, SettingsFunc settings, const base::Clock& clock = base::SystemClock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Set once, before the store is shared between threads.
  // true: a local change to push; false: a change from or confirmed by the
  // service.
  std::function<void(bool local)> OnChange;
  std::function<void(const std::vector<model::Task>&)> OnTasksChanged;

  // ---- Task edits ----

  // A new task named name (trimmed; "the task needs a name" when empty) at
  // placement; fill may set any field before it is saved.
  AddTaskResult AddTask(std::string_view name, const Placement& placement,
                        const std::function<void(model::Task&)>& fill = nullptr);
  // Saves a whole task as the interface edited it; ErrTaskGone without a row.
  EditResult UpdateTask(const model::Task& task);
  EditResult SetCompleted(const std::vector<std::string>& ids, bool completed);
  EditResult SetFlagged(const std::vector<std::string>& ids, bool flagged);
  // Marks the tasks and their live files deleted.
  EditResult Delete(const std::vector<std::string>& ids);
  EditResult Move(const std::vector<std::string>& ids, const Placement& placement, bool keepContext);
  // Pastes copies of the live tasks with their live files at placement;
  // never-uploaded files get their own copy under uploadsDir.
  CopyResult Copy(const std::vector<std::string>& ids, const std::string& uploadsDir, const Placement& placement);

  // Reverses a recorded action and returns the action that redoes it (ID 0
  // when nothing changed). "that can no longer be undone" for an unknown or
  // evicted ID. A rename is undone as it was made, in one transaction: every
  // task it renamed takes back the old name, whatever it holds now, and a
  // crash part way leaves every one of them under the new name.
  EditResult Undo(int64_t id);

  // ---- Renames (each in one transaction, however many tasks: a crash part
  // way leaves every task under the old name. The window's reads run
  // between its groups of 200 tasks, other work waits for its end. A task
  // whose field other work changes after the rename chose its tasks and
  // before it began keeps that change and is not part of the action) ----

  EditResult RenameContext(std::string_view from, std::string_view to);
  EditResult RenameCategory(std::string_view from, std::string_view to, std::string_view context);
  EditResult RenameProject(std::string_view category, std::string_view from, std::string_view to,
                           std::string_view context);

  // ---- File edits ----

  // Copies each path into uploadsDir and attaches it to taskID, all under one
  // action; a path that cannot be added gives a problem text instead.
  AddFilesResult AddFiles(const std::vector<std::string>& paths, const std::string& taskID,
                          const std::string& uploadsDir);
  // The problem AddFiles would give the file at path for the file itself
  // (unreadable, not a regular file, too large), in the same words; none
  // when it can be added. Touches no database.
  static base::Error CheckFile(const std::string& path);
  EditResult RenameFile(std::string_view id, std::string_view name);
  EditResult DeleteFiles(const std::vector<std::string>& ids);

  // ---- Reads ----
  //
  // Reads report no database error: a failing statement gives an empty
  // list, a count of 0 or "not found" (the Lookup* reads excepted). A
  // requested limit is capped at 5000; 0 or less takes the read's default.

  // The task with id when it exists and is not deleted.
  std::pair<model::Task, bool> Task(std::string_view id);
  // Runs fn on the database under the store's mutex. fn must not call the
  // store.
  base::Error Lock(const std::function<base::Error(DB&)>& fn);

  // The task list (default limit 300) and the number of all matching tasks.
  TaskPage List(const Query& q);
  // The same list, each task handed to `each` as it is read, so that a long
  // list is never held whole; returns the number of all matching tasks.
  // `each` runs under the store's mutex (it must not call the store), and
  // the task it gets is only valid during the call.
  int64_t List(const Query& q, const std::function<void(const model::Task&)>& each);
  // The most tasks List gives for q: its limit, capped, or the default.
  static int ListLimit(const Query& q);
  // Whether the task with id matches q (list, view and search; not sort or
  // limit). A deleted task never does.
  bool Contains(std::string_view id, const Query& q);
  // The live tasks among ids, each once however often ids names it, in
  // groups of 500 IDs, each in row order.
  std::vector<model::Task> Tasks(const std::vector<std::string>& ids);
  // Resets the database and empties the undo history (action IDs are never
  // reused); calls OnChange(true) afterwards, also when the reset failed.
  base::Error Wipe();

  // The task with id, telling a failed read from a missing or deleted task.
  // The sync engine decides with it whether a never-uploaded file's task is
  // gone (and the file with it).
  Lookup<model::Task> LookupTask(std::string_view id);
  // The file with id, likewise (found only when not deleted).
  Lookup<model::File> LookupFile(std::string_view id);

  // ---- Sidebar, projects, suggestions, placement ----

  // The sidebar of context (empty: all contexts).
  store::Sidebar Sidebar(std::string_view context);
  // The projects of category in context (empty: all), with open counts, in
  // the localised order (default limit 2000).
  std::vector<NameCount> Projects(std::string_view category, std::string_view context, int64_t limit);
  // Distinct values of column ("context", "category" or "project"; any other
  // name gives nothing) that contain text (trimmed; folded; the value equal
  // to it left out), for "project" within category when it is not empty
  // (default limit 12).
  std::vector<std::string> Suggestions(std::string_view column, std::string_view text, std::string_view category,
                                       int64_t limit);
  // Where a new task made while list is shown goes. Takes no store lock.
  Placement PlacementFor(const std::optional<store::List>& list);

  // ---- Events, places, files, changes ----

  // The occurrences of the live events of context matching search that touch
  // [from, to), at most 5000. The rows are read under the mutex and expanded
  // after it is released.
  std::vector<rrule::Occurrence> Events(std::string_view context, std::string_view search, base::Time from,
                                        base::Time to);
  // Located tasks (completed ones included), most recently active first
  // (default limit 250).
  std::vector<model::Task> TasksWithLocation(std::string_view context, std::string_view search,
                                             const std::optional<Box>& box, int64_t limit);
  // The gallery (default limit 300), newest first, and the number of all
  // matching files.
  FilePage Files(const FileQuery& q);
  // Located files matching q (its Limit is not used; default limit 60).
  std::vector<model::File> FilesWithLocation(const FileQuery& q, const std::optional<Box>& box, int64_t limit);
  // Tasks (deleted ones included) written after the cursor since, in the
  // order of their last write, at most limit (default 500) and at most 8 MiB
  // of stored JSON (one task at least). Every write of a row (a local edit,
  // a merged pull, a deletion) moves it past every cursor handed out before.
  // next continues the feed: the last task's change time (its activity,
  // unless the clock went back or a merge brought an older time), or, when
  // the page ends inside a run of tasks sharing that value, a cursor just
  // below it that the store recognises (since when nothing came). A cursor
  // the store does not recognise reads as "changed after since", so no task
  // is ever lost, though after a restart some may come twice.
  Changes ChangedSince(double since, int64_t limit);
  // The file with id when it exists and is not deleted.
  std::pair<model::File, bool> File(std::string_view id);
  // The live files of a task, oldest added first, at most 500.
  std::vector<model::File> FilesForTask(std::string_view taskID);
  // The summary of each task among taskIDs that has live files.
  std::map<std::string, FileSummary> FileSummaries(const std::vector<std::string>& taskIDs);

  // ---- Merging server rows (calls OnChange(false) on success) ----

  // Writes a pulled batch and, in the same transaction, the cursor under
  // metaKey (when cursor is not empty). stillCurrent, called under the
  // mutex, false: ErrStaleSync and nothing written. Any failure, a failed
  // read of the stored rows included, writes nothing.
  base::Error MergeServerTasks(std::vector<model::Task> tasks, std::string_view metaKey, std::string_view cursor,
                               const std::function<bool()>& stillCurrent = nullptr);
  base::Error MergeServerFiles(const std::vector<model::File>& files, std::string_view metaKey,
                               std::string_view cursor, const std::function<bool()>& stillCurrent = nullptr);
  // Records the copies about to be pushed (exactly as they are sent) as
  // their rows' tentative bases, before they are sent: should the service
  // apply a push whose reply is lost, the next pull recognises the copy as
  // this device's own and a later local edit still wins (see ResolveTask).
  // A merge of the row, or the push's confirmation, forgets it. An error
  // means nothing was recorded: the caller must not send.
  base::Error RecordSent(const std::vector<model::Task>& tasks);
  base::Error RecordSentFile(const model::File& file);
  // Makes the sent copies the new bases; rows not edited again since they
  // were sent stop being pending. Errors are not reported.
  void MarkUploaded(const std::vector<model::Task>& sent);
  // The store's work of a push while the page before is on its way, in one
  // transaction (one commit in place of two): marks accepted as uploaded (as
  // MarkUploaded; none when empty), reads the due pending tasks after pos (as
  // PendingTasks) and, when that page is full and none of its tasks may be
  // on the service (AnyTaskOnService), records it as sent (as RecordSent,
  // by reference: SR1 in db.cc). *recorded says whether the page was
  // recorded; a page that was not must be recorded before it is sent. A
  // short page is never recorded: the caller reads the end of the pending
  // rows again. A failed mark or record leaves its own rows as they were.
  // OnChange(false) after a mark.
  std::vector<model::Task> MarkThenNextPage(const std::vector<model::Task>& accepted, const Position& pos,
                                            int limit, bool* recorded) EXCLUDES(mu_);
  // The same for one file; server is the service's copy when its reply
  // carried one (its hash and size, and its metadata when not empty, are
  // taken).
  void MarkFileUploaded(const std::optional<model::File>& server, const model::File& sent);
  // Removes the row of a file whose upload is abandoned (not marking it
  // deleted), provided it still holds file's local change (a file edited or
  // restored since stays). With stillCurrent false: ErrStaleSync and nothing
  // removed. A failed delete is not reported; the row is then dropped on a
  // later pass.
  base::Error DiscardUnuploaded(const model::File& file, const std::function<bool()>& stillCurrent = nullptr);
  // Takes a never-uploaded file that was deleted, or whose task is gone, out
  // of the pending set without removing its row or its upload copy, so that
  // undoing the deletion brings the file back, pending again, with its copy.
  // Only the row as file was read (a row changed since stays pending). With
  // stillCurrent false: ErrStaleSync and nothing changed. A failed update is
  // not reported; the row then comes up again on a later pass.
  base::Error SetAsideUnuploaded(const model::File& file, const std::function<bool()>& stillCurrent = nullptr);

  // ---- Reconciling with the whole account ----
  //
  // After a sign-in that kept the local data, the next pull brings every row
  // of the account and drops the rows the service no longer holds. The sync
  // engine reads the candidates before that pull, strikes out every ID the
  // pull brings, and drops the rest:
  //
  //   store.ConfirmedIDs(&tasks, &files);
  //   ... the full pull, erasing each pulled ID from tasks / files ...
  //   store.DropAbsent(tasks, files, key, stillCurrent);

  // The IDs of the rows the service once confirmed: tasks and files without
  // an unpushed change, less the files never uploaded (their copies wait
  // here, set aside with a deleted task). A failing read is an error.
  base::Error ConfirmedIDs(std::unordered_set<std::string>* tasks, std::unordered_set<std::string>* files)
      EXCLUDES(mu_);
  // Deletes those of the given rows that still have no unpushed change (a
  // row edited since stays and is pushed again), and clears the meta key,
  // all in one transaction. stillCurrent false: ErrStaleSync and nothing
  // changed. OnChange(false) after a success.
  base::Error DropAbsent(const std::unordered_set<std::string>& tasks, const std::unordered_set<std::string>& files,
                         std::string_view metaKey, const std::function<bool()>& stillCurrent = nullptr)
      EXCLUDES(mu_);

  // A large merge is starting / has ended: a first sync's full pull, or any
  // pull expected to bring thousands of rows. Between the two the full-text
  // indexes merge less often (DB::BeginBulk), which takes a few per cent off
  // such a pull; EndLargeMerge puts the steady settings back. Call
  // EndLargeMerge however the pull ended (calls nest; values a crash leaves
  // in the file are put back when it is next opened). The sync engine:
  //
  //   if (tasksCursor.empty()) store.BeginLargeMerge();  // a full pull
  //   ... MergeServerTasks / MergeServerFiles for every batch ...
  //   store.EndLargeMerge();
  //
  // and afterwards, as before, Optimize() once after a big pull.
  base::Error BeginLargeMerge() EXCLUDES(mu_);
  base::Error EndLargeMerge() EXCLUDES(mu_);

  // ---- Sync bookkeeping ----

  // Due pending tasks after pos, ordered by local change time and ID.
  std::vector<model::Task> PendingTasks(const std::optional<Position>& pos, int limit);
  // Due pending files after pos: with newOnly those never uploaded (empty
  // hash), otherwise those the service has.
  std::vector<model::File> PendingFiles(const std::optional<Position>& pos, int limit, bool newOnly);
  // Whether the service may hold a copy of any of these pending tasks: one
  // was on the service (it has a last synced copy) or a push of it may have
  // arrived (a copy sent and not yet confirmed). A task that never reached
  // the service cannot have been changed there since. A failed read answers
  // true.
  bool AnyTaskOnService(const std::vector<model::Task>& tasks) EXCLUDES(mu_);
  int64_t PendingCount();
  int64_t ProblemCount();
  // Task problems, then file problems, at most 200 of each.
  std::vector<SyncProblem> Problems();
  // Counts a failed push of a row of table ("tasks" or "files"), with back-off
  // or, when permanent, blocked; then OnChange(false). With sent (the local
  // change time of the copy that was pushed), a row edited again since is
  // left alone: the failure was of a copy the user has replaced.
  void RecordFailure(std::string_view table, std::string_view id, std::string_view err, bool permanent,
                     std::optional<base::Time> sent = std::nullopt);
  // Makes the rows of the problems due again at once (every pending row of
  // both tables with no list); then OnChange(true).
  void RetryProblems(const std::optional<std::vector<SyncProblem>>& problems);
  // Drops a problem row's local change: it becomes its base again, or goes
  // when it never reached the service. OnChange(true) afterwards.
  base::Error DiscardProblem(const SyncProblem& problem);

 private:
  // A task as an edit found it and as it left it. A task the edit made has
  // no stored before: it is its after, deleted, with the local change time
  // it came with (all that Undo's merge reads of it differs only there), so
  // a long task is not held twice for each step of the history.
  struct Pair {
    model::Task before, after;
    bool created = false;
    base::Time localBefore;

    // The before of a task the edit made.
    model::Task CreatedBefore() const {
      model::Task b = after;
      b.Deleted = true;
      b.LocalUpdatedAt = localBefore;
      return b;
    }
  };
  struct FilePair {
    model::File before, after;
  };
  struct BulkSet {
    std::string field, to, from;
    std::vector<std::string> ids;
  };
  struct Recorded {
    std::string name;
    std::vector<Pair> tasks;
    std::vector<FilePair> files;
    std::shared_ptr<const BulkSet> bulk;
  };
  struct Applied {
    Action action;
    std::vector<model::Task> saved;
    base::Error err;
  };

  static constexpr size_t kHistory = 300;
  // The change feed's page bound in bytes of stored task JSON, well within a
  // reply line, and how many positions inside runs it remembers.
  static constexpr int64_t kFeedPageBytes = int64_t{8} << 20;
  static constexpr size_t kFeedPositions = 256;
  // Where a change-feed cursor stands inside a run of one changed_at value.
  struct FeedPosition {
    double at = 0;
    int64_t rowid = 0;  // the last task of the run already handed out
  };
  // The rows of a bulk rewrite's group (the last one holds what is left),
  // and the bounds of the pause between two groups (see bulk()).
  static constexpr size_t kBulkGroup = 200;
  static constexpr std::chrono::milliseconds kBulkPauseMin{2};
  static constexpr std::chrono::milliseconds kBulkPauseMax{50};

  Applied apply(std::vector<model::Task> tasks, std::vector<model::File> files, const std::string& name)
      REQUIRES(mu_);
  Action record(std::shared_ptr<const Recorded> action) REQUIRES(mu_);
  std::vector<std::string> idsWhere(const std::vector<std::string>& conds, const Args& args) EXCLUDES(mu_);

  // Runs run under mu_, then reports the change with mu_ released.
  EditResult commit(const std::function<Applied()>& run) EXCLUDES(mu_);
  EditResult change(const std::vector<std::string>& ids, const std::string& name,
                    const std::function<void(model::Task&)>& fn) EXCLUDES(mu_);
  EditResult changeFiles(const std::vector<std::string>& ids, const std::string& name,
                         const std::function<bool(model::File&)>& fn) EXCLUDES(mu_);
  // Rewrites field to `to` on the tasks of ids, in one transaction written
  // in groups of kBulkGroup (readers may come in between two groups, see
  // store.cc), and records one action for the rows written. A rename
  // (everyRow false) leaves a row that no longer holds from; an undo
  // (everyRow true) writes every row of ids. On an error nothing is written.
  EditResult bulk(const std::string& field, const std::string& to, const std::string& from,
                  const std::string& name, const std::vector<std::string>& ids, bool everyRow) EXCLUDES(mu_);
  base::Error bulkGroup(const std::string& field, const std::string& to, const std::string& from,
                        const std::vector<std::string>& ids, bool everyRow, base::Time now,
                        std::vector<model::Task>* saved) REQUIRES(mu_);
  // Waits, mu_ released meanwhile, until no bulk rewrite holds a transaction
  // open: every operation but the reads of a window calls it once it holds
  // mu_ and before it reads or writes anything.
  void awaitBulk() REQUIRES(mu_);
  void changed(bool local) EXCLUDES(mu_);
  std::vector<model::Task> pendingTasks(const std::optional<Position>& pos, int limit) REQUIRES(mu_);
  bool anyTaskOnService(const std::vector<model::Task>& tasks) REQUIRES(mu_);
  base::Time now() const;
  settings::Settings currentSettings() const;

  // The conditions (joined with AND) and arguments of a task query; sort and
  // limit are not used. The search words' rows are found first (search.cc),
  // taken from found where they still hold; when searched is given and they
  // stand for the whole search, it receives them, the conditions and
  // arguments before theirs being the rest of the query's.
  std::pair<std::vector<std::string>, Args> taskClause(const Query& q, const settings::Settings& s,
                                                       SearchRows* searched = nullptr,
                                                       const FoundWords* found = nullptr) REQUIRES(mu_);
  std::pair<std::vector<std::string>, Args> fileClause(const FileQuery& q, const FoundWords* found = nullptr)
      REQUIRES(mu_);
  // The rows of a search's words but the last, on tasks or on files, each
  // found in a hold of mu_ of its own (queries.cc).
  FoundWords findWords(std::string_view search, bool tasks) EXCLUDES(mu_);
  int64_t count(std::string_view table, const std::vector<std::string>& conds, const Args& args) REQUIRES(mu_);
  // The number of tasks a list's conditions select.
  int64_t listTotal(const std::vector<std::string>& conds, const Args& args, const SearchRows& searched)
      REQUIRES(mu_);

  base::Mutex mu_;
  DB& db_ GUARDED_BY(mu_);
  SettingsFunc settings_;
  const base::Clock& clock_;
  // Recorded actions by ID; the map's order is the history's order (IDs only
  // grow), oldest first.
  std::map<int64_t, std::shared_ptr<const Recorded>> actions_ GUARDED_BY(mu_);
  int64_t nextAction_ GUARDED_BY(mu_) = 0;
  // The change feed's cursors inside runs (see ChangedSince).
  std::map<double, FeedPosition> feedPositions_ GUARDED_BY(mu_);
  // A bulk rewrite's transaction is open (its mutex perhaps let go between
  // two groups); bulkDone_ is notified when it ends.
  bool bulkOpen_ GUARDED_BY(mu_) = false;
  base::CondVar bulkDone_;
  // The rows the other conditions of the last searched list select, while
  // no row is written (queries.cc): the next keystroke's total counts them.
  std::shared_ptr<FilterRows> filterRows_ GUARDED_BY(mu_);
};

}  // namespace nimbrel::store
