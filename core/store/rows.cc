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

constexpr const char* kTaskInsert =
    "INSERT INTO tasks (id, json, base_json, local_updated_at, context, category, project, name, flagged, "
    "completed, deleted, is_event, is_recurring, start_date, due_date, recurrence_end, latitude, longitude, "
    "has_location, created_sort, updated_sort, activity, search) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)";

// The stored row: rowid, then the columns of kTaskColumns in order, then the
// base and the retry state.
constexpr const char* kTaskCurrent =
    "SELECT rowid, json, local_updated_at, context, category, project, name, flagged, completed, deleted, "
    "is_event, is_recurring, start_date, due_date, recurrence_end, latitude, longitude, has_location, "
    "created_sort, updated_sort, activity, search, base_json, sync_attempts, sync_error IS NOT NULL, "
    "next_retry_at FROM tasks WHERE id = ?";

// The columns a save derives from the record, in the order of kTaskInsert's
// parameters from ?2 on (base_json left out).
const char* const kTaskColumns[] = {
    "json",         "local_updated_at", "context",   "category",       "project",     "name",
    "flagged",      "completed",        "deleted",   "is_event",       "is_recurring", "start_date",
    "due_date",     "recurrence_end",   "latitude",  "longitude",      "has_location", "created_sort",
    "updated_sort", "activity",         "search",
};
constexpr int kTaskColumnCount = sizeof(kTaskColumns) / sizeof(kTaskColumns[0]);

// One derived value.
struct Value {
  enum Kind { kText, kInt, kReal } kind = kInt;
  std::string_view text;
  int64_t i = 0;
  double d = 0;
  static Value Text(std::string_view s) { return {kText, s, 0, 0}; }
  static Value Int(bool b) { return {kInt, {}, b ? 1 : 0, 0}; }
  static Value Real(double v) { return {kReal, {}, 0, v}; }

  // Whether column c of st holds this value exactly.
  bool SameAs(const Stmt& st, int c) const {
    switch (kind) {
      case kText:
        return !st.colNull(c) && st.colText(c) == text;
      case kInt:
        return st.colInt(c) == i;
      case kReal:
        return st.colDouble(c) == d;
    }
    return false;
  }
  void Bind(Stmt& st, int n) const {
    switch (kind) {
      case kText:
        st.bindText(n, text);
        break;
      case kInt:
        st.bindInt(n, i);
        break;
      case kReal:
        st.bindDouble(n, d);
        break;
    }
  }
};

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

Error DB::selectTasks(std::string_view where, const Args& args, std::string_view orderBy, int limit,
                      std::vector<model::Task>* out) {
  std::string sql = "SELECT json, local_updated_at FROM tasks WHERE ";
  sql.append(where).append(" ORDER BY ").append(orderBy).append(" LIMIT ").append(limitText(limit));
  return readTasks(*this, sql, args, out);
}

std::vector<model::Task> DB::TasksWhere(std::string_view where, const Args& args, std::string_view orderBy, int limit) {
  std::vector<model::Task> out;
  selectTasks(where, args, orderBy, limit, &out);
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

Error DB::selectFiles(std::string_view where, const Args& args, std::string_view orderBy, int limit,
                      std::vector<model::File>* out) {
  std::string sql = "SELECT json, local_updated_at, pending_upload_path FROM files WHERE ";
  sql.append(where).append(" ORDER BY ").append(orderBy).append(" LIMIT ").append(limitText(limit));
  return readFiles(*this, sql, args, out);
}

std::vector<model::File> DB::FilesWhere(std::string_view where, const Args& args, std::string_view orderBy, int limit) {
  std::vector<model::File> out;
  selectFiles(where, args, orderBy, limit, &out);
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
    auto current = prepare(kTaskCurrent);
    if (!current) return current.error();
    auto insert = prepare(kTaskInsert);
    if (!insert) return insert.error();
    auto files = prepare(kTaskFiles);
    if (!files) return files.error();
    std::string json, base, text, sql;
    Value v[kTaskColumnCount];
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
      v[0] = Value::Text(json);
      v[1] = Value::Real(seconds(t.LocalUpdatedAt));
      v[2] = Value::Text(t.Context);
      v[3] = Value::Text(t.Category);
      v[4] = Value::Text(t.Project);
      v[5] = Value::Text(t.Name);
      v[6] = Value::Int(t.Flagged);
      v[7] = Value::Int(t.IsCompleted());
      v[8] = Value::Int(t.Deleted);
      v[9] = Value::Int(t.IsEvent());
      v[10] = Value::Int(t.IsRecurring());
      v[11] = Value::Real(seconds(t.StartDate));
      v[12] = Value::Real(seconds(t.DueDate));
      v[13] = Value::Real(seconds(rrule::End(t)));
      v[14] = Value::Real(t.Latitude);
      v[15] = Value::Real(t.Longitude);
      v[16] = Value::Int(t.HasLocation());
      v[17] = Value::Real(model::SortableDate(t.CreatedAt));
      v[18] = Value::Real(model::SortableDate(t.UpdatedAt));
      v[19] = Value::Real(activity);
      v[20] = Value::Text(text);

      // An existing row is updated in the columns whose values change only:
      // SQLite rewrites every index (and fires the full-text trigger) for
      // each column an UPDATE names, whether or not its value differs.
      current->bindText(1, t.ID);
      bool exists = false;
      Error err = current->step(&exists);
      if (err) {
        current->reset();
        return err;
      }
      if (exists) {
        sql = "UPDATE tasks SET ";
        int changed[kTaskColumnCount];
        int n = 0;
        for (int c = 0; c < kTaskColumnCount; ++c) {
          if (v[c].SameAs(*current, c + 1)) continue;
          if (n > 0) sql += ", ";
          sql += kTaskColumns[c];
          sql += " = ?";
          changed[n++] = c;
        }
        const bool setBase = replaceBase && (current->colNull(22) || current->colText(22) != base);
        if (setBase) {
          sql += n > 0 ? ", base_json = ?" : "base_json = ?";
        }
        const bool clearRetry = reset && (current->colInt(23) != 0 || current->colInt(24) != 0 ||
                                          current->colDouble(25) != 0);
        if (clearRetry) {
          sql += (n > 0 || setBase) ? ", " : "";
          sql += "sync_attempts = 0, sync_error = NULL, next_retry_at = 0";
        }
        const int64_t rowid = current->colInt(0);
        if (n > 0 || setBase || clearRetry) {
          sql += " WHERE rowid = ?";
          // The values bound below point into json, base, text and t, which
          // outlive the statement; the current row is read before it is
          // replaced.
          auto update = prepare(sql);
          if (!update) {
            current->reset();
            return update.error();
          }
          int p = 1;
          for (int k = 0; k < n; ++k) v[changed[k]].Bind(*update, p++);
          if (setBase) update->bindText(p++, base);
          update->bindInt(p, rowid);
          current->reset();
          if (Error e = update->run()) return e;
        } else {
          current->reset();
        }
      } else {
        current->reset();
        insert->bindText(1, t.ID);
        if (replaceBase) insert->bindText(3, base); else insert->bindNull(3);
        for (int c = 0; c < kTaskColumnCount; ++c) v[c].Bind(*insert, c == 0 ? 2 : c + 3);
        err = insert->run();
        insert->reset();
        if (err) return err;
      }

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
