// The Store's history, its diff-and-save core and the task edits.
//
// Locking rule:
//   - mu_ guards db_ (every statement, transaction and the savepoint depth of
//     the one connection), the history (actions_, nextAction_) and bulkOpen_.
//   - commit() holds mu_ for an edit's whole load, compare, save and record,
//     so an edit is atomic with respect to every other store operation.
//   - Undo holds mu_ for the look-up, then again inside commit() or bulk(), so
//     other work may run in between.
//   - bulk() (a rename, or the undo of one) writes all its rows in one
//     transaction, in groups of kBulkGroup. Between two groups it lets go of
//     mu_ with the transaction still open (bulkOpen_), so that the reads a
//     window makes (the list, the sidebar, counts, searches) are not held up
//     for the whole rewrite; they see the rows written so far. Every other
//     operation, each write and each read that a write or the sync engine
//     acts on, calls awaitBulk() first and waits for the commit: nothing but
//     the rewrite writes inside its transaction (the connection refuses it:
//     DB::HoldWrites), and nothing is decided on rows that may yet be rolled
//     back.
//   - OnChange and OnTasksChanged are called only after mu_ is released, on
//     the caller's thread: they may call back into the store.
//   - The settings accessor is called with mu_ held (UpdateTask) or before it
//     is taken (AddTask, Move, Copy): the order is mu_, then the
//     application's lock, never the reverse.
//   - Nothing here waits on another thread while holding mu_.
#include "store/store.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/json.h"
#include "sql.h"
#include "model/text.h"
#include "searchcopy.h"
#include "testing_hooks.h"
#include "text.h"

namespace nimbrel::store {

using base::Error;
using base::Time;
using model::File;

namespace {

// What a record edited here may take as JSON: a pull's limit, less room for
// what the service writes beside it (its stamps, its own spelling of keys).
constexpr size_t kMaxEditedRecord = model::kMaxRecordJSON - (64 << 10);
// An edit whose tasks hold more text than this keeps its journals on disk.
constexpr size_t kSpillingEditFrom = 1 << 20;

// The bytes of a task's texts.
size_t textBytes(const model::Task& t) {
  size_t texts = 0;
  for (const std::string* f : {&t.ID, &t.Context, &t.Category, &t.Project, &t.Tags, &t.Type, &t.Status, &t.Name,
                               &t.Notes, &t.URL, &t.ETag, &t.UID, &t.Location, &t.RecurrenceRule,
                               &t.RecurrenceRuleJSON}) {
    texts += f->size();
  }
  return texts;
}

// Whether the record's JSON passes kMaxEditedRecord. Escaping makes a text
// at most six times longer, so most records are cleared without encoding.
bool tooLarge(const model::Task& t) {
  const size_t texts = textBytes(t);
  if (texts * 6 + 4096 <= kMaxEditedRecord) return false;
  return t.MarshalJSON().size() > kMaxEditedRecord;
}

bool tooLarge(const model::File& f) {
  const size_t texts = f.ID.size() + f.TaskID.size() + f.Hash.size() + f.Name.size() + f.Metadata.size();
  if (texts * 6 + 4096 <= kMaxEditedRecord) return false;
  model::File sent = f;
  sent.PendingUploadPath.clear();  // never sent
  return sent.MarshalJSON().size() > kMaxEditedRecord;
}

// A list of one task, moved in (a list written {task} would copy it).
std::vector<model::Task> one(model::Task task) {
  std::vector<model::Task> v;
  v.push_back(std::move(task));
  return v;
}

const Error& errCannotUndo() {
  static const Error e = Error::New("that can no longer be undone");
  return e;
}

std::string orDefault(std::string_view value, const std::string& fallback) {
  std::string_view t = model::TrimSpace(value);
  return t.empty() ? fallback : std::string(t);
}

}  // namespace

const Error& ErrTaskTooLarge() {
  static const Error e = Error::Fixed("the task is too large to sync: its name, notes and other texts must stay under 4 MiB");
  return e;
}

const Error& ErrFileTooLarge() {
  static const Error e = Error::Fixed("the file's details are too large to sync: they must stay under 4 MiB");
  return e;
}

const Error& ErrTaskGone() {
  static const Error e = Error::Fixed("that task no longer exists");
  return e;
}

void Placement::AppendJSON(std::string& out) const {
  out.append("{\"context\":");
  base::AppendJSONString(out, Context);
  out.append(",\"category\":");
  base::AppendJSONString(out, Category);
  out.append(",\"project\":");
  base::AppendJSONString(out, Project);
  if (Flagged) out.append(",\"flagged\":true");
  out.push_back('}');
}

void Action::AppendJSON(std::string& out) const {
  out.append("{\"id\":").append(std::to_string(ID)).append(",\"name\":");
  base::AppendJSONString(out, Name);
  out.push_back('}');
}

Store::Store(DB& db, SettingsFunc settings, const base::Clock& clock)
    : db_(db), settings_(std::move(settings)), clock_(clock) {}

Time Store::now() const { return clock_.Now(); }

settings::Settings Store::currentSettings() const {
  if (settings_) return settings_();
  return settings::Defaults();
}

void Store::changed(bool local) {
  if (OnChange) OnChange(local);
}

Action Store::record(std::shared_ptr<const Recorded> action) {
  int64_t id = ++nextAction_;
  std::string name = action->name;
  actions_.emplace(id, std::move(action));
  while (actions_.size() > kHistory) actions_.erase(actions_.begin());
  return Action{id, std::move(name)};
}

Store::Applied Store::apply(std::vector<model::Task> tasks, std::vector<model::File> files, const std::string& name) {
  const Time t = now();
  std::vector<std::string> taskIDs, fileIDs;
  taskIDs.reserve(tasks.size());
  for (const auto& task : tasks) taskIDs.push_back(task.ID);
  for (const auto& file : files) fileIDs.push_back(file.ID);
  std::map<std::string, model::Task> storedTasks;
  for (auto& s : db_.Tasks(taskIDs)) storedTasks.emplace(s.ID, std::move(s));
  std::map<std::string, model::File> storedFiles;
  for (auto& s : db_.Files(fileIDs)) storedFiles.emplace(s.ID, std::move(s));

  auto action = std::make_shared<Recorded>();
  action->name = name;
  std::vector<model::Task> saveTasks;
  std::vector<model::File> saveFiles;
  for (model::Task& task : tasks) {
    auto it = storedTasks.find(task.ID);
    Pair pair;
    if (it != storedTasks.end()) {
      if (it->second.SameContent(task)) continue;
      // Each ID comes once (every caller reads or makes its tasks so), so
      // the stored copy is needed no more.
      pair.before = std::move(it->second);
      storedTasks.erase(it);
    } else {
      // A new task's before is itself deleted (see Pair): not kept twice.
      pair.created = true;
      pair.localBefore = task.LocalUpdatedAt;
      if (!task.CreatedAt.IsSet()) task.CreatedAt = t;
    }
    task.UpdatedAt = t;
    task.LocalUpdatedAt = t;
    pair.after = task;
    action->tasks.push_back(std::move(pair));
    saveTasks.push_back(std::move(task));
  }
  for (model::File& file : files) {
    auto it = storedFiles.find(file.ID);
    model::File before;
    if (it != storedFiles.end()) {
      const model::File& s = it->second;
      if (file.Hash.empty() && !s.Hash.empty()) {
        // The upload finished after the edit read its copy.
        file.Hash = s.Hash;
        file.Size = s.Size;
        file.PendingUploadPath.clear();
      }
      if (file.Name == s.Name && file.TaskID == s.TaskID && file.Deleted == s.Deleted && file.Hash == s.Hash &&
          file.PendingUploadPath == s.PendingUploadPath) {
        continue;
      }
      before = s;
    } else {
      before = file;
      before.Deleted = true;
      if (!file.CreatedAt.IsSet()) file.CreatedAt = t;
    }
    file.UpdatedAt = t;
    file.LocalUpdatedAt = t;
    action->files.push_back(FilePair{std::move(before), file});
    saveFiles.push_back(std::move(file));
  }
  if (saveTasks.empty() && saveFiles.empty()) return Applied{};
  for (const model::Task& task : saveTasks) {
    if (tooLarge(task)) return Applied{Action{}, {}, ErrTaskTooLarge()};
  }
  for (const model::File& file : saveFiles) {
    if (tooLarge(file)) return Applied{Action{}, {}, ErrFileTooLarge()};
  }
  auto save = [&]() REQUIRES(mu_) -> Error {
    if (Error e = db_.SaveTasks(saveTasks, BaseMode::Keep(), true)) return e;
    return db_.SaveFiles(saveFiles, false, nullptr, true);
  };
  // Rewriting a task of megabytes of text frees as many pages, each of
  // which the statement's and the savepoint's journals copy: such an edit
  // keeps its journals on disk past their first pages, as a pulled batch
  // does. Ordinary edits keep them in memory.
  size_t texts = 0;
  for (const model::Task& task : saveTasks) texts += textBytes(task);
  Error err = texts > kSpillingEditFrom
                  ? db_.SpillingJournals([&]() REQUIRES(mu_) { return db_.Transaction(save); })
                  : db_.Transaction(save);
  if (err) return Applied{Action{}, {}, err};
  Action a = record(std::move(action));
  return Applied{std::move(a), std::move(saveTasks), Error()};
}

EditResult Store::commit(const std::function<Applied()>& run) {
  Applied r;
  {
    base::MutexLock l(mu_);
    awaitBulk();
    r = run();
  }
  if (!r.err && r.action.ID != 0) {
    if (OnTasksChanged && !r.saved.empty()) OnTasksChanged(r.saved);
    changed(true);
  }
  return EditResult{std::move(r.action), std::move(r.err)};
}

EditResult Store::Undo(int64_t id) {
  std::shared_ptr<const Recorded> act;
  {
    base::MutexLock l(mu_);
    auto it = actions_.find(id);
    if (it != actions_.end()) act = it->second;
  }
  if (!act) return EditResult{Action{}, errCannotUndo()};
  if (act->bulk) {
    const BulkSet& b = *act->bulk;
    // The old value goes back into every row the rename wrote, whatever
    // it holds now.
    return bulk(b.field, b.from, b.to, act->name, b.ids, true);
  }
  return commit([&]() REQUIRES(mu_) -> Applied {
    std::vector<std::string> ids;
    for (const Pair& p : act->tasks) ids.push_back(p.after.ID);
    std::map<std::string, model::Task> current;
    for (auto& t : db_.Tasks(ids)) current.emplace(t.ID, std::move(t));
    std::vector<model::Task> restored;
    for (const Pair& p : act->tasks) {
      auto it = current.find(p.after.ID);
      if (it == current.end()) continue;
      restored.push_back(p.created ? model::Merge(p.CreatedBefore(), p.after, it->second)
                                   : model::Merge(p.before, p.after, it->second));
    }

    std::vector<std::string> fileIDs;
    for (const FilePair& p : act->files) fileIDs.push_back(p.after.ID);
    std::map<std::string, model::File> currentFiles;
    for (auto& f : db_.Files(fileIDs)) currentFiles.emplace(f.ID, std::move(f));
    std::vector<model::File> restoredFiles;
    for (const FilePair& p : act->files) {
      auto it = currentFiles.find(p.after.ID);
      if (it == currentFiles.end()) continue;
      model::File f = it->second;
      if (p.before.Name != p.after.Name) f.Name = p.before.Name;
      if (p.before.TaskID != p.after.TaskID) f.TaskID = p.before.TaskID;
      if (p.before.Deleted != p.after.Deleted) f.Deleted = p.before.Deleted;
      if (f.Hash.empty()) f.Hash = p.before.Hash;
      f.PendingUploadPath = p.before.PendingUploadPath;
      restoredFiles.push_back(std::move(f));
    }
    return apply(std::move(restored), std::move(restoredFiles), act->name);
  });
}

namespace {

// The task field a bulk rewrite names ("context", "category", "project"), or
// null for any other name.
std::string* bulkField(model::Task& t, const std::string& field) {
  if (field == "context") return &t.Context;
  if (field == "category") return &t.Category;
  if (field == "project") return &t.Project;
  return nullptr;
}

}  // namespace

Error Store::bulkGroup(const std::string& field, const std::string& to, const std::string& from,
                       const std::vector<std::string>& ids, bool everyRow, Time t, std::vector<model::Task>* saved) {
  std::vector<model::Task> tasks = db_.Tasks(ids);
  std::vector<model::Task> write;
  write.reserve(tasks.size());
  for (model::Task& task : tasks) {
    if (std::string* value = bulkField(task, field)) {
      // A rename's row that other work moved away from the old name since
      // the rows were chosen keeps that newer change.
      if (!everyRow && *value != from) continue;
      *value = to;
    }
    task.UpdatedAt = t;
    task.LocalUpdatedAt = t;
    if (tooLarge(task)) return ErrTaskTooLarge();
    write.push_back(std::move(task));
  }
  if (Error err = db_.SaveTasks(write, BaseMode::Keep(), true)) return err;
  *saved = std::move(write);
  return Error();
}

void Store::awaitBulk() { bulkDone_.Wait(mu_, [this]() REQUIRES(mu_) { return !bulkOpen_; }); }

EditResult Store::bulk(const std::string& field, const std::string& to, const std::string& from,
                       const std::string& name, const std::vector<std::string>& ids, bool everyRow) {
  if (ids.empty()) return EditResult{};
  const Time t = now();
  std::vector<std::vector<model::Task>> groups;  // as saved, for OnTasksChanged
  Action a;
  Error err;
  bool parked = false;  // readers came in while the transaction was open
  {
    base::MutexLock l(mu_);
    awaitBulk();
    bulkOpen_ = true;
    size_t written = 0;
    auto rewrite = [&]() REQUIRES(mu_) -> Error {
      for (size_t i = 0, next = 0; i < ids.size(); i = next) {
        next = std::min(ids.size(), i + kBulkGroup);
        const std::vector<std::string> group(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                             ids.begin() + static_cast<std::ptrdiff_t>(next));
        const auto start = std::chrono::steady_clock::now();
        std::vector<model::Task> saved;
        if (Error e = bulkGroup(field, to, from, group, everyRow, t, &saved)) return e;
        written += saved.size();
        groups.push_back(std::move(saved));
        if (next == ids.size()) break;
        // Readers get the mutex between two groups, and see the rows as
        // written so far; everything else waits for the commit (awaitBulk),
        // so no other write can join this transaction or be undone with it.
        // The mutex does not queue its waiters: taken again at once, it would
        // mostly come straight back to this thread, and a request that waits
        // for it could wait through many groups. A pause of a quarter of the
        // time the group held it (longer on a busy machine, where a woken
        // thread takes longer to run) lets a waiting request take it first.
        const auto held = std::chrono::steady_clock::now() - start;
        parked = true;
        db_.HoldWrites(true);
        mu_.Unlock();
        if (auto& hook = testhooks::Get().bulkGroupDone) hook(groups.size());
        std::this_thread::sleep_for(
            std::clamp<std::chrono::steady_clock::duration>(held / 4, kBulkPauseMin, kBulkPauseMax));
        mu_.Lock();
        db_.HoldWrites(false);
      }
      return Error();
    };
    // One transaction, however many rows: a crash or a failure leaves every
    // row under one name or the other, never some under each.
    err = db_.SpillingJournals([&]() REQUIRES(mu_) { return db_.Transaction(rewrite); });
    if (err) {
      groups.clear();
      // A search that came in between two groups read rows that are now
      // rolled back: its copy of the texts is read again.
      if (parked) db_.searchCopy().Clear();
    } else if (written > 0) {
      std::vector<std::string> done;
      done.reserve(written);
      for (const auto& g : groups) {
        for (const model::Task& task : g) done.push_back(task.ID);
      }
      auto action = std::make_shared<Recorded>();
      action->name = name;
      action->bulk = std::make_shared<const BulkSet>(BulkSet{field, to, from, std::move(done)});
      a = record(std::move(action));
    }
    bulkOpen_ = false;
  }
  bulkDone_.NotifyAll();
  if (err) {
    // What readers saw between two groups is gone: they look again.
    if (parked) changed(false);
    return EditResult{Action{}, err};
  }
  if (a.ID == 0) return EditResult{};
  if (OnTasksChanged) {
    for (const auto& g : groups) {
      if (!g.empty()) OnTasksChanged(g);
    }
  }
  changed(true);
  return EditResult{std::move(a), Error()};
}

AddTaskResult Store::AddTask(std::string_view name, const Placement& placement,
                             const std::function<void(model::Task&)>& fill) {
  std::string_view trimmed = model::TrimSpace(name);
  if (trimmed.empty()) return AddTaskResult{model::Task{}, Action{}, Error::New("the task needs a name")};
  settings::Settings s = currentSettings();
  model::Task task;
  task.ID = model::NewID();
  task.Context = s.ValidContext(placement.Context);
  task.Category = orDefault(placement.Category, s.DefaultCategory);
  task.Project = orDefault(placement.Project, s.DefaultProject);
  task.Name = std::string(trimmed);
  task.RecurrenceRuleJSON = "{}";
  task.Flagged = placement.Flagged;
  if (fill) fill(task);
  const std::string id = task.ID;
  EditResult r = commit([&]() REQUIRES(mu_) { return apply(one(std::move(task)), {}, "New Task"); });
  auto [stored, found] = Task(id);
  return AddTaskResult{found ? std::move(stored) : model::Task{}, std::move(r.action), std::move(r.err)};
}

EditResult Store::UpdateTask(const model::Task& task) {
  return commit([&]() REQUIRES(mu_) -> Applied {
    auto [stored, found] = db_.Task(task.ID);
    if (!found) return Applied{Action{}, {}, ErrTaskGone()};
    settings::Settings s = currentSettings();
    model::Task row = task;
    // Only what the caller changed is cleaned up: a value it passes back as
    // stored stays byte for byte, even one another device wrote with blanks
    // around it or left empty. Otherwise editing one field would count as a
    // change of the others, and the next merge would overwrite another
    // device's newer edit of them with the old value.
    auto edited = [&](const std::string& given, const std::string& was, auto clean) {
      return given == was ? was : std::string(clean(given));
    };
    if (task.Name != stored.Name) {
      std::string_view name = model::TrimSpace(task.Name);
      row.Name = name.empty() ? stored.Name : std::string(name);
    }
    row.Category = edited(task.Category, stored.Category,
                          [&](const std::string& v) { return orDefault(v, s.DefaultCategory); });
    row.Project =
        edited(task.Project, stored.Project, [&](const std::string& v) { return orDefault(v, s.DefaultProject); });
    row.Context = edited(task.Context, stored.Context, [&](const std::string& v) { return s.ValidContext(v); });
    row.Notes = edited(task.Notes, stored.Notes, [](const std::string& v) { return model::TrimSpace(v); });
    row.URL = edited(task.URL, stored.URL, [](const std::string& v) { return model::TrimSpace(v); });
    row.Normalise();
    row.CreatedAt = stored.CreatedAt;
    row.UpdatedAt = stored.UpdatedAt;
    row.LocalUpdatedAt = stored.LocalUpdatedAt;
    return apply(one(std::move(row)), {}, "Edit Task");
  });
}

EditResult Store::change(const std::vector<std::string>& ids, const std::string& name,
                         const std::function<void(model::Task&)>& fn) {
  return commit([&]() REQUIRES(mu_) -> Applied {
    std::vector<model::Task> tasks = db_.Tasks(ids);
    for (model::Task& t : tasks) fn(t);
    return apply(std::move(tasks), {}, name);
  });
}

EditResult Store::SetCompleted(const std::vector<std::string>& ids, bool completed) {
  const Time t = now();
  return change(ids, completed ? "Mark as Done" : "Mark as Not Done", [&](model::Task& task) {
    if (completed) {
      task.CompletionDate = t;
      task.Flagged = false;
    } else {
      task.CompletionDate = Time::Epoch();
    }
  });
}

EditResult Store::SetFlagged(const std::vector<std::string>& ids, bool flagged) {
  return change(ids, flagged ? "Flag" : "Unflag", [&](model::Task& task) { task.Flagged = flagged; });
}

EditResult Store::Move(const std::vector<std::string>& ids, const Placement& placement, bool keepContext) {
  settings::Settings s = currentSettings();
  const std::string context = s.ValidContext(placement.Context);
  const std::string category = orDefault(placement.Category, s.DefaultCategory);
  const std::string project = orDefault(placement.Project, s.DefaultProject);
  return change(ids, "Move", [&](model::Task& task) {
    if (!keepContext) task.Context = context;
    task.Category = category;
    task.Project = project;
  });
}

EditResult Store::Delete(const std::vector<std::string>& ids) {
  const std::string name = ids.size() == 1 ? "Delete Task" : "Delete Tasks";
  return commit([&]() REQUIRES(mu_) -> Applied {
    std::vector<model::Task> tasks = db_.Tasks(ids);
    for (model::Task& t : tasks) t.Deleted = true;
    std::vector<model::File> files;
    for (size_t i = 0; i < ids.size(); i += 500) {
      size_t n = std::min<size_t>(500, ids.size() - i);
      Args args(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(i + n));
      // Every live file, however many: a fixed cap would leave the rest of a
      // deleted task's files live. A failing read yields the files read so
      // far, as every read of an edit does.
      db_.AllFilesWhere("deleted = 0 AND task_id IN (" + marks(n) + ")", args, 5000, &files).IgnoreError();
    }
    for (model::File& f : files) f.Deleted = true;
    return apply(std::move(tasks), std::move(files), name);
  });
}

CopyResult Store::Copy(const std::vector<std::string>& ids, const std::string& uploadsDir,
                       const Placement& placement) {
  settings::Settings s = currentSettings();
  const std::string context = s.ValidContext(placement.Context);
  const std::string category = orDefault(placement.Category, s.DefaultCategory);
  const std::string project = orDefault(placement.Project, s.DefaultProject);
  std::vector<model::Task> built;
  EditResult r = commit([&]() REQUIRES(mu_) -> Applied {
    std::vector<model::Task> copies;
    std::vector<model::File> files;
    for (model::Task& src : db_.Tasks(ids)) {
      if (src.Deleted) continue;
      const std::string srcID = src.ID;
      model::Task c = std::move(src);
      c.ID = model::NewID();
      c.Context = context;
      c.Category = category;
      c.Project = project;
      c.UID.clear();
      c.ETag.clear();
      c.CreatedAt = Time::Epoch();
      c.UpdatedAt = Time::Epoch();
      std::vector<model::File> srcFiles;
      db_.AllFilesWhere("task_id = ? AND deleted = 0", {srcID}, 500, &srcFiles).IgnoreError();
      for (const model::File& f : srcFiles) {
        model::File nf = f;
        nf.ID = model::NewID();
        nf.TaskID = c.ID;
        nf.CreatedAt = Time::Epoch();
        nf.UpdatedAt = Time::Epoch();
        if (f.Hash.empty() && !f.PendingUploadPath.empty()) {
          // Two rows never share one pending copy; a file that cannot be
          // duplicated is left out of the paste.
          auto dup = CopyIntoUploads(f.PendingUploadPath, uploadsDir, nf.ID);
          if (!dup) continue;
          nf.PendingUploadPath = std::move(*dup);
        }
        files.push_back(std::move(nf));
      }
      copies.push_back(std::move(c));
    }
    built = copies;
    return apply(std::move(copies), std::move(files), "Paste");
  });
  return CopyResult{std::move(built), std::move(r.action), std::move(r.err)};
}

std::pair<model::Task, bool> Store::Task(std::string_view id) {
  base::MutexLock l(mu_);
  auto [task, found] = db_.Task(id);
  if (!found || task.Deleted) return {model::Task{}, false};
  return {std::move(task), true};
}

Error Store::Lock(const std::function<Error(DB&)>& fn) {
  base::MutexLock l(mu_);
  awaitBulk();
  return fn(db_);
}

}  // namespace nimbrel::store
