// The codec between the task and file records and their rows.
//
// A row's JSON is the record; every other column is derived from it here,
// when the row is written, so columns and JSON always agree. Two values are
// not read from the JSON: the local change time (local_updated_at) and a
// file's pending upload path (pending_upload_path).
//
// The writers touch the full-text index only when the search text really
// changes: the AFTER UPDATE OF search trigger fires for any statement that
// names the column, so the upsert leaves search out of its update and a
// second statement sets it only where it differs.
#include <string>

#include "rrule/rrule.h"
#include "sql.h"
#include "store/db.h"

namespace nimbrel::store {

using base::Error;
using base::Errorf;
using model::File;
using model::Task;

namespace {

constexpr size_t kChunk = 500;

constexpr const char* kTaskUpsert =
    "INSERT INTO tasks (id, json, base_json, local_updated_at, context, category, project, name, flagged, "
    "completed, deleted, is_event, is_recurring, start_date, due_date, recurrence_end, latitude, longitude, "
    "has_location, created_sort, updated_sort, activity, search) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23) "
    "ON CONFLICT(id) DO UPDATE SET json = excluded.json, local_updated_at = excluded.local_updated_at, "
    "context = excluded.context, category = excluded.category, project = excluded.project, "
    "name = excluded.name, flagged = excluded.flagged, completed = excluded.completed, "
    "deleted = excluded.deleted, is_event = excluded.is_event, is_recurring = excluded.is_recurring, "
    "start_date = excluded.start_date, due_date = excluded.due_date, "
    "recurrence_end = excluded.recurrence_end, latitude = excluded.latitude, "
    "longitude = excluded.longitude, has_location = excluded.has_location, "
    "created_sort = excluded.created_sort, updated_sort = excluded.updated_sort, "
    "activity = excluded.activity, "
    "base_json = CASE WHEN ?24 THEN excluded.base_json ELSE base_json END, "
    "sync_attempts = CASE WHEN ?25 THEN 0 ELSE sync_attempts END, "
    "sync_error = CASE WHEN ?25 THEN NULL ELSE sync_error END, "
    "next_retry_at = CASE WHEN ?25 THEN 0 ELSE next_retry_at END";

constexpr const char* kTaskSearch = "UPDATE tasks SET search = ?1 WHERE id = ?2 AND search != ?1";

constexpr const char* kTaskFiles =
    "UPDATE files SET context = ?1, task_deleted = ?2 WHERE task_id = ?3 AND (context != ?1 OR task_deleted != ?2)";

constexpr const char* kFileUpsert =
    "INSERT INTO files (id, json, base_json, local_updated_at, pending_upload_path, task_id, name, kind, "
    "deleted, created_sort, latitude, longitude, has_location, search, context, task_deleted) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "COALESCE((SELECT context FROM tasks WHERE id = ?6), ''), "
    "COALESCE((SELECT deleted FROM tasks WHERE id = ?6), 0)) "
    "ON CONFLICT(id) DO UPDATE SET json = excluded.json, local_updated_at = excluded.local_updated_at, "
    "pending_upload_path = excluded.pending_upload_path, task_id = excluded.task_id, name = excluded.name, "
    "kind = excluded.kind, deleted = excluded.deleted, created_sort = excluded.created_sort, "
    "latitude = excluded.latitude, longitude = excluded.longitude, has_location = excluded.has_location, "
    "context = excluded.context, task_deleted = excluded.task_deleted, "
    "base_json = CASE WHEN ?15 THEN excluded.base_json ELSE base_json END, "
    "sync_attempts = CASE WHEN ?16 THEN 0 ELSE sync_attempts END, "
    "sync_error = CASE WHEN ?16 THEN NULL ELSE sync_error END, "
    "next_retry_at = CASE WHEN ?16 THEN 0 ELSE next_retry_at END";

constexpr const char* kFileSearch = "UPDATE files SET search = ?1 WHERE id = ?2 AND search != ?1";

// Runs a query whose first columns are json and local_updated_at and appends
// the decoded tasks; undecodable rows are skipped.
Error readTasks(DB& db, const std::string& sql, const Args& args, std::vector<Task>* out) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  st->bind(args);
  bool row = false;
  for (;;) {
    if (Error err = st->step(&row)) return err;
    if (!row) return Error();
    Task t;
    if (st->colNull(0) || t.UnmarshalJSON(st->colText(0))) continue;
    t.LocalUpdatedAt = fromUnix(st->colDouble(1));
    out->push_back(std::move(t));
  }
}

// As readTasks for files, whose third column is pending_upload_path; when
// lastRowid is given the fourth column is the rowid, noted for every row read.
Error readFiles(DB& db, const std::string& sql, const Args& args, std::vector<File>* out,
                int64_t* lastRowid = nullptr, int* rows = nullptr) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  st->bind(args);
  bool row = false;
  for (;;) {
    if (Error err = st->step(&row)) return err;
    if (!row) return Error();
    if (rows != nullptr) ++*rows;
    if (lastRowid != nullptr) *lastRowid = st->colInt(3);
    File f;
    if (st->colNull(0) || f.UnmarshalJSON(st->colText(0))) continue;
    f.LocalUpdatedAt = fromUnix(st->colDouble(1));
    f.PendingUploadPath = std::string(st->colText(2));
    out->push_back(std::move(f));
  }
}

std::string limitText(int limit) { return std::to_string(limit); }

template <typename F>
void inChunks(const std::vector<std::string>& ids, F&& fn) {
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    size_t n = std::min(kChunk, ids.size() - i);
    Args args(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    fn(n, args);
  }
}

double seconds(base::Time t) { return unixSeconds(t); }

std::string taskSearch(const Task& t) {
  std::string s;
  s.reserve(t.Name.size() + t.Notes.size() + t.URL.size() + t.Category.size() + t.Project.size() +
            t.Context.size() + t.Location.size() + 6);
  s.append(t.Name).push_back('\n');
  s.append(t.Notes).push_back('\n');
  s.append(t.URL).push_back('\n');
  s.append(t.Category).push_back('\n');
  s.append(t.Project).push_back('\n');
  s.append(t.Context).push_back('\n');
  s.append(t.Location);
  return Fold(s);
}

}  // namespace

std::vector<Task> DB::TasksWhere(std::string_view where, const Args& args, std::string_view orderBy, int limit) {
  std::vector<model::Task> out;
  std::string sql = "SELECT json, local_updated_at FROM tasks WHERE ";
  sql.append(where).append(" ORDER BY ").append(orderBy).append(" LIMIT ").append(limitText(limit));
  readTasks(*this, sql, args, &out);
  return out;
}

std::pair<Task, bool> DB::Task(std::string_view id) {
  auto v = TasksWhere("id = ?", {id}, "rowid", 1);
  if (v.empty()) return {model::Task{}, false};
  return {std::move(v.front()), true};
}

std::vector<Task> DB::Tasks(const std::vector<std::string>& ids) {
  std::vector<model::Task> out;
  inChunks(ids, [&](size_t n, const Args& args) {
    auto part = TasksWhere("id IN (" + marks(n) + ")", args, "rowid", static_cast<int>(n));
    for (auto& t : part) out.push_back(std::move(t));
  });
  return out;
}

std::map<std::string, Task> DB::TaskBases(const std::vector<std::string>& ids) {
  std::map<std::string, model::Task> out;
  inChunks(ids, [&](size_t n, const Args& args) {
    auto st = prepare("SELECT id, base_json FROM tasks WHERE base_json IS NOT NULL AND id IN (" + marks(n) + ")");
    if (!st) return;
    st->bind(args);
    std::map<std::string, model::Task> part;
    bool row = false;
    for (;;) {
      if (st->step(&row)) return;  // a failing chunk is left out
      if (!row) break;
      model::Task t;
      if (t.UnmarshalJSON(st->colText(1))) continue;
      t.LocalUpdatedAt = base::Time::Epoch();
      part[std::string(st->colText(0))] = std::move(t);
    }
    out.merge(part);
  });
  return out;
}

std::vector<File> DB::FilesWhere(std::string_view where, const Args& args, std::string_view orderBy, int limit) {
  std::vector<model::File> out;
  std::string sql = "SELECT json, local_updated_at, pending_upload_path FROM files WHERE ";
  sql.append(where).append(" ORDER BY ").append(orderBy).append(" LIMIT ").append(limitText(limit));
  readFiles(*this, sql, args, &out);
  return out;
}

Error DB::AllFilesWhere(std::string_view where, const Args& args, int pageSize, std::vector<model::File>* out) {
  std::string sql = "SELECT json, local_updated_at, pending_upload_path, rowid FROM files WHERE (";
  sql.append(where).append(") AND rowid > ? ORDER BY rowid LIMIT ").append(limitText(pageSize));
  Args pageArgs = args;
  pageArgs.emplace_back(int64_t{0});
  int64_t after = 0;
  for (;;) {
    pageArgs.back() = Arg(after);
    int rows = 0;
    if (Error err = readFiles(*this, sql, pageArgs, out, &after, &rows)) return err;
    if (rows < pageSize) return Error();
  }
}

std::pair<File, bool> DB::File(std::string_view id) {
  auto v = FilesWhere("id = ?", {id}, "rowid", 1);
  if (v.empty()) return {model::File{}, false};
  return {std::move(v.front()), true};
}

std::vector<File> DB::Files(const std::vector<std::string>& ids) {
  std::vector<model::File> out;
  inChunks(ids, [&](size_t n, const Args& args) {
    auto part = FilesWhere("id IN (" + marks(n) + ")", args, "rowid", static_cast<int>(n));
    for (auto& f : part) out.push_back(std::move(f));
  });
  return out;
}

std::map<std::string, File> DB::FileBases(const std::vector<std::string>& ids) {
  std::map<std::string, model::File> out;
  inChunks(ids, [&](size_t n, const Args& args) {
    auto st = prepare("SELECT id, base_json FROM files WHERE base_json IS NOT NULL AND id IN (" + marks(n) + ")");
    if (!st) return;
    st->bind(args);
    std::map<std::string, model::File> part;
    bool row = false;
    for (;;) {
      if (st->step(&row)) return;
      if (!row) break;
      model::File f;
      if (f.UnmarshalJSON(st->colText(1))) continue;
      f.LocalUpdatedAt = base::Time::Epoch();
      f.PendingUploadPath.clear();
      part[std::string(st->colText(0))] = std::move(f);
    }
    out.merge(part);
  });
  return out;
}

std::vector<std::string> DB::Distinct(std::string_view column, std::string_view where, const Args& args,
                                      int limit) {
  std::string sql = "SELECT DISTINCT ";
  sql.append(column).append(" FROM tasks WHERE ").append(where).append(" ORDER BY ").append(column);
  sql.append(" COLLATE LOCALIZED LIMIT ").append(limitText(limit));
  return strings(sql, args);
}

std::vector<RecentProject> DB::RecentProjects(std::string_view where, const Args& args, int limit) {
  std::vector<RecentProject> out;
  std::string sql = "SELECT category, project, max(activity) AS latest FROM tasks WHERE ";
  sql.append(where).append(" GROUP BY category, project ORDER BY latest DESC, project COLLATE LOCALIZED LIMIT ");
  sql.append(limitText(limit));
  auto st = prepare(sql);
  if (!st) return out;
  st->bind(args);
  bool row = false;
  for (;;) {
    if (st->step(&row) || !row) break;
    out.push_back(RecentProject{std::string(st->colText(0)), std::string(st->colText(1)), st->colDouble(2)});
  }
  return out;
}

Error DB::SaveTasks(const std::vector<model::Task>& tasks, BaseMode mode, bool reset) {
  if (tasks.empty()) return Error();
  return Transaction([&]() -> Error {
    auto up = prepare(kTaskUpsert);
    if (!up) return up.error();
    auto search = prepare(kTaskSearch);
    if (!search) return search.error();
    auto files = prepare(kTaskFiles);
    if (!files) return files.error();
    std::string json, base, text;
    for (const model::Task& t : tasks) {
      json.clear();
      t.AppendJSON(json);
      bool replaceBase = false;
      base.clear();
      if (mode.kind == BaseMode::kUseRow) {
        base = json;
        replaceBase = true;
      } else if (mode.kind == BaseMode::kExplicit && mode.bases != nullptr) {
        auto it = mode.bases->find(t.ID);
        if (it != mode.bases->end()) {
          model::Task b = it->second;
          b.LocalUpdatedAt = base::Time::Epoch();
          b.AppendJSON(base);
          replaceBase = true;
        }
      }
      text = taskSearch(t);
      double activity = seconds(t.UpdatedAt);
      if (t.LocalUpdatedAt > t.UpdatedAt) activity = seconds(t.LocalUpdatedAt);

      up->bindText(1, t.ID);
      up->bindText(2, json);
      if (replaceBase) up->bindText(3, base); else up->bindNull(3);
      up->bindDouble(4, seconds(t.LocalUpdatedAt));
      up->bindText(5, t.Context);
      up->bindText(6, t.Category);
      up->bindText(7, t.Project);
      up->bindText(8, t.Name);
      up->bindInt(9, t.Flagged ? 1 : 0);
      up->bindInt(10, t.IsCompleted() ? 1 : 0);
      up->bindInt(11, t.Deleted ? 1 : 0);
      up->bindInt(12, t.IsEvent() ? 1 : 0);
      up->bindInt(13, t.IsRecurring() ? 1 : 0);
      up->bindDouble(14, seconds(t.StartDate));
      up->bindDouble(15, seconds(t.DueDate));
      up->bindDouble(16, seconds(rrule::End(t)));
      up->bindDouble(17, t.Latitude);
      up->bindDouble(18, t.Longitude);
      up->bindInt(19, t.HasLocation() ? 1 : 0);
      up->bindDouble(20, model::SortableDate(t.CreatedAt));
      up->bindDouble(21, model::SortableDate(t.UpdatedAt));
      up->bindDouble(22, activity);
      up->bindText(23, text);
      up->bindInt(24, replaceBase ? 1 : 0);
      up->bindInt(25, reset ? 1 : 0);
      Error err = up->run();
      up->reset();
      if (err) return err;

      search->bindText(1, text);
      search->bindText(2, t.ID);
      err = search->run();
      search->reset();
      if (err) return err;

      files->bindText(1, t.Context);
      files->bindInt(2, t.Deleted ? 1 : 0);
      files->bindText(3, t.ID);
      err = files->run();
      files->reset();
      if (err) return err;
    }
    return Error();
  });
}

Error DB::SaveFiles(const std::vector<model::File>& files, bool rowIsBase,
                    const std::map<std::string, model::File>* bases, bool reset) {
  if (files.empty()) return Error();
  return Transaction([&]() -> Error {
    auto up = prepare(kFileUpsert);
    if (!up) return up.error();
    auto search = prepare(kFileSearch);
    if (!search) return search.error();
    std::string json, base, text, kind;
    for (const model::File& f : files) {
      json.clear();
      f.AppendJSON(json);
      bool replaceBase = false;
      base.clear();
      if (rowIsBase) {
        base = json;
        replaceBase = true;
      } else if (bases != nullptr) {
        auto it = bases->find(f.ID);
        if (it != bases->end()) {
          model::File b = it->second;
          b.LocalUpdatedAt = base::Time::Epoch();
          b.PendingUploadPath.clear();
          b.AppendJSON(base);
          replaceBase = true;
        }
      }
      model::ParsedLocation loc = f.ParsedMetadata();
      text = Fold(f.Name);
      kind = model::KindOf(f.Name);

      up->bindText(1, f.ID);
      up->bindText(2, json);
      if (replaceBase) up->bindText(3, base); else up->bindNull(3);
      up->bindDouble(4, seconds(f.LocalUpdatedAt));
      up->bindTextOrNull(5, f.PendingUploadPath);
      up->bindText(6, f.TaskID);
      up->bindText(7, f.Name);
      up->bindText(8, kind);
      up->bindInt(9, f.Deleted ? 1 : 0);
      up->bindDouble(10, model::SortableDate(f.CreatedAt));
      up->bindDouble(11, loc.Latitude);
      up->bindDouble(12, loc.Longitude);
      up->bindInt(13, loc.HasLocation ? 1 : 0);
      up->bindText(14, text);
      up->bindInt(15, replaceBase ? 1 : 0);
      up->bindInt(16, reset ? 1 : 0);
      Error err = up->run();
      up->reset();
      if (err) return err;

      search->bindText(1, text);
      search->bindText(2, f.ID);
      err = search->run();
      search->reset();
      if (err) return err;
    }
    return Error();
  });
}

Error DB::DeleteRow(std::string_view table, std::string_view id) {
  if (table == "tasks") return exec("DELETE FROM tasks WHERE id = ?", {id});
  if (table == "files") return exec("DELETE FROM files WHERE id = ?", {id});
  return Errorf("bad table %q", table);
}

}  // namespace nimbrel::store
