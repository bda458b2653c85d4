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
// comes after the store's). See store.cc for the full rule.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "model/task.h"
#include "settings/settings.h"
#include "store/db.h"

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

// An edit's outcome. A bulk rename that fails part way returns both an
// undoable action for the groups it saved and the error.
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

// Copies the file at path into uploadsDir/<fileID>/<last element of path>
// (folder 0700, file 0600) and returns the copy's path. Only a regular file
// is copied, and no more than its size when it was opened. The file ID and
// the name must be plain path elements.
base::Result<std::string> CopyIntoUploads(const std::string& path, const std::string& uploadsDir,
                                          const std::string& fileID);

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
  // evicted ID.
  EditResult Undo(int64_t id);

  // ---- Renames (in groups of 200 tasks, other work runs between groups) ----

  EditResult RenameContext(std::string_view from, std::string_view to);
  EditResult RenameCategory(std::string_view from, std::string_view to, std::string_view context);
  EditResult RenameProject(std::string_view category, std::string_view from, std::string_view to,
                           std::string_view context);

  // ---- File edits ----

  // Copies each path into uploadsDir and attaches it to taskID, all under one
  // action; a path that cannot be added gives a problem text instead.
  AddFilesResult AddFiles(const std::vector<std::string>& paths, const std::string& taskID,
                          const std::string& uploadsDir);
  EditResult RenameFile(std::string_view id, std::string_view name);
  EditResult DeleteFiles(const std::vector<std::string>& ids);

  // ---- Reads ----

  // The task with id when it exists and is not deleted.
  std::pair<model::Task, bool> Task(std::string_view id);
  // Runs fn on the database under the store's mutex. fn must not call the
  // store.
  base::Error Lock(const std::function<base::Error(DB&)>& fn);

 private:
  struct Pair {
    model::Task before, after;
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
  static constexpr size_t kBulkGroup = 200;

  // REQUIRES: mu_ held.
  Applied apply(std::vector<model::Task> tasks, std::vector<model::File> files, const std::string& name);
  Action record(std::shared_ptr<const Recorded> action);
  std::vector<std::string> idsWhere(const std::vector<std::string>& conds, const Args& args);

  EditResult commit(const std::function<Applied()>& run);
  EditResult change(const std::vector<std::string>& ids, const std::string& name,
                    const std::function<void(model::Task&)>& fn);
  EditResult changeFiles(const std::vector<std::string>& ids, const std::string& name,
                         const std::function<bool(model::File&)>& fn);
  EditResult bulk(const std::string& field, const std::string& to, const std::string& from,
                  const std::string& name, const std::vector<std::string>& ids, bool chunks);
  base::Error bulkGroup(const std::string& field, const std::string& to, const std::vector<std::string>& ids,
                        base::Time now, std::vector<model::Task>* saved);
  void changed(bool local);
  base::Time now() const;
  settings::Settings currentSettings() const;

  std::mutex mu_;
  DB& db_;
  SettingsFunc settings_;
  const base::Clock& clock_;
  // Recorded actions by ID; the map's order is the history's order (IDs only
  // grow), oldest first. Guarded by mu_.
  std::map<int64_t, std::shared_ptr<const Recorded>> actions_;
  int64_t nextAction_ = 0;
};

}  // namespace nimbrel::store
