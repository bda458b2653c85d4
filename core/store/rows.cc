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
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "rrule/rrule.h"
#include "sql.h"
#include "store/db.h"
#include "text.h"

namespace nimbrel::store {

using base::Error;
using base::Errorf;
using model::File;
using model::Task;

namespace {

// The stored row: rowid, then the columns of kTaskColumns in order, then the
// base and the retry state.
constexpr const char* kTaskCurrent =
    "SELECT rowid, json, local_updated_at, context, category, project, name, flagged, completed, deleted, "
    "is_event, is_recurring, start_date, due_date, recurrence_end, latitude, longitude, has_location, "
    "created_sort, updated_sort, activity, changed_at, search, base_json, sync_attempts, sync_error IS NOT NULL, "
    "next_retry_at FROM tasks WHERE id = ?";

// The columns a save derives from the record, in the order of the INSERT's
// parameters from the second on (base_json, the third, left out).
const char* const kTaskColumns[] = {
    "json",         "local_updated_at", "context",   "category",       "project",     "name",
    "flagged",      "completed",        "deleted",   "is_event",       "is_recurring", "start_date",
    "due_date",     "recurrence_end",   "latitude",  "longitude",      "has_location", "created_sort",
    "updated_sort", "activity",         "changed_at", "search",
};
constexpr int kTaskColumnCount = sizeof(kTaskColumns) / sizeof(kTaskColumns[0]);
constexpr int kSearchColumn = kTaskColumnCount - 1;
constexpr int kChangedColumn = kSearchColumn - 1;
// Where the base and the retry state stand in kTaskCurrent.
constexpr int kCurrentBase = kTaskColumnCount + 1;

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

constexpr const char* kFileSearch = "UPDATE files SET search = ?1 WHERE id = ?2 AND search != ?1";

// At most this many rows are made room for before a query with a limit
// runs (5,000 tasks are about 3 MB of records, left untouched until used).
constexpr int kReserveRows = 5000;

// Where readRecords puts the records it decodes: appended to a vector, each
// decoded in its place, room made first for up to the query's limit
// (growing the vector by doubling moved every record and faulted in fresh
// pages each time, about a third of the time of a cold 5,000-row list)...
template <typename Rec>
struct IntoVector {
  std::vector<Rec>* out;
  void Expect(int limit) {
    if (limit > 0) out->reserve(out->size() + static_cast<size_t>(std::min(limit, kReserveRows)));
  }
  Rec& Next() { return out->emplace_back(); }
  void Drop() { out->pop_back(); }
  void Keep(Rec&) {}
};

// ...or handed one at a time to a function, all decoded in one record, so
// that a long list is never held whole.
template <typename Rec>
struct ToFunction {
  const std::function<void(const Rec&)>& fn;
  Rec rec{};
  void Expect(int) {}
  Rec& Next() { return rec; }
  void Drop() {}
  void Keep(Rec& r) { fn(r); }
};

// Runs a query whose first columns are json and local_updated_at and gives
// the decoded records to `sink`; undecodable rows are skipped. `seen(stmt)`
// is called for every row read, decoded or not; `fill(stmt, record)`
// completes each decoded record from the other columns.
template <typename Rec, typename Sink, typename Seen, typename Fill>
Error readRecords(DB& db, const std::string& sql, const Args& args, int limit, Sink&& sink, Seen&& seen,
                  Fill&& fill) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  st->bind(args);
  sink.Expect(limit);
  bool row = false;
  for (;;) {
    if (Error err = st->step(&row)) return err;
    if (!row) return Error();
    seen(*st);
    Rec& r = sink.Next();
    if (st->colNull(0) || r.UnmarshalJSON(st->colText(0))) {
      sink.Drop();
      continue;
    }
    r.LocalUpdatedAt = fromUnix(st->colDouble(1));
    fill(*st, r);
    sink.Keep(r);
  }
}

Error readTasks(DB& db, const std::string& sql, const Args& args, std::vector<Task>* out, int limit = 0) {
  return readRecords<Task>(db, sql, args, limit, IntoVector<Task>{out}, [](Stmt&) {}, [](Stmt&, Task&) {});
}

// As readTasks for files, whose third column is pending_upload_path; when
// lastRowid is given the fourth column is the rowid, noted for every row read.
Error readFiles(DB& db, const std::string& sql, const Args& args, std::vector<File>* out,
                int64_t* lastRowid = nullptr, int* rows = nullptr) {
  return readRecords<File>(
      db, sql, args, 0, IntoVector<File>{out},
      [&](Stmt& st) {
        if (rows != nullptr) ++*rows;
        if (lastRowid != nullptr) *lastRowid = st.colInt(3);
      },
      [&db](Stmt& st, File& f) { f.PendingUploadPath = db.UploadPath(st.colText(2)); });
}

std::string limitText(int limit) { return std::to_string(limit); }

std::string tasksSQL(std::string_view where, std::string_view orderBy, int limit) {
  std::string sql = "SELECT json, local_updated_at FROM tasks WHERE ";
  sql.append(where).append(" ORDER BY ").append(orderBy).append(" LIMIT ").append(limitText(limit));
  return sql;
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
  return FoldOwned(std::move(s));
}

}  // namespace

Error DB::selectTasks(std::string_view where, const Args& args, std::string_view orderBy, int limit,
                      std::vector<model::Task>* out) {
  return readTasks(*this, tasksSQL(where, orderBy, limit), args, out, limit);
}

Error DB::EachTask(std::string_view where, const Args& args, std::string_view orderBy, int limit,
                  const std::function<void(const model::Task&)>& each) {
  return readRecords<model::Task>(*this, tasksSQL(where, orderBy, limit), args, limit,
                                  ToFunction<model::Task>{each}, [](Stmt&) {}, [](Stmt&, model::Task&) {});
}

std::vector<model::Task> DB::TasksWhere(std::string_view where, const Args& args, std::string_view orderBy, int limit) {
  std::vector<model::Task> out;
  selectTasks(where, args, orderBy, limit, &out).IgnoreError();
  return out;
}

std::pair<Task, bool> DB::Task(std::string_view id) {
  auto v = TasksWhere("id = ?", {id}, "rowid", 1);
  if (v.empty()) return {model::Task{}, false};
  return {std::move(v.front()), true};
}

std::vector<Task> DB::Tasks(const std::vector<std::string>& ids) {
  // Each ID once: a group answers an ID it holds twice once, but the same
  // ID in two groups would come back twice.
  std::vector<std::string> unique;
  unique.reserve(ids.size());
  {
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
      if (seen.insert(id).second) unique.push_back(id);
    }
  }
  std::vector<model::Task> out;
  inChunks(unique, [&](size_t n, const Args& args) {
    auto part = TasksWhere("id IN (" + marks(n) + ")", args, "rowid", static_cast<int>(n));
    for (auto& t : part) out.push_back(std::move(t));
  }).IgnoreError();
  return out;
}

std::map<std::string, Task> DB::TaskBases(const std::vector<std::string>& ids) {
  std::map<std::string, model::Task> out;
  inChunks(ids, [&](size_t n, const Args& args) {
    auto st = prepare(taskBasesSQL(n));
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
  }).IgnoreError();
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
  selectFiles(where, args, orderBy, limit, &out).IgnoreError();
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
  }).IgnoreError();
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
  }).IgnoreError();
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

namespace {

// Multi-row statements take their rows from a list of values with a fixed
// number of rows: 8, 64 or 256 (more rows: 256 at a time). Rows the batch
// does not fill stay NULL and match nothing, so three statement texts of each
// kind serve every batch size; a single row takes a plain statement.
constexpr size_t kStatementRows[] = {8, 64, 256};

template <typename F>
Error inStatements(size_t n, F&& fn) {
  constexpr size_t kMax = kStatementRows[std::size(kStatementRows) - 1];
  for (size_t at = 0; at < n; at += kMax) {
    const size_t rows = std::min(kMax, n - at);
    size_t size = 1;
    if (rows > 1) {
      for (size_t s : kStatementRows) {
        if (s >= rows) {
          size = s;
          break;
        }
      }
    }
    if (Error err = fn(at, rows, size)) return err;
  }
  return Error();
}

// A row holding more text than this is written by a statement of its own.
// SQLite copies every row a multi-row statement writes into a temporary
// table first when the table has row triggers (the full-text index's), so
// a batch with a task of a few megabytes of text held each such row about
// four times over at once; batches of ordinary rows are unchanged.
constexpr size_t kRowAloneBytes = 256 * 1024;

// inStatements over rows 0..n-1 in order, where a row for which alone(k)
// holds goes in a single-row statement between the batches around it.
template <typename A, typename F>
Error inStatements(size_t n, A&& alone, F&& fn) {
  size_t from = 0;
  auto batch = [&](size_t to) -> Error {
    if (to == from) return Error();
    return inStatements(to - from, [&](size_t at, size_t rows, size_t size) { return fn(from + at, rows, size); });
  };
  for (size_t k = 0; k < n; ++k) {
    if (!alone(k)) continue;
    if (Error err = batch(k)) return err;
    if (Error err = fn(k, 1, 1)) return err;
    from = k + 1;
  }
  return batch(n);
}

// "(VALUES (?,?,?),(?,?,?)) AS v": rows rows of width anonymous parameters;
// its columns are v.column1, v.column2 ...
std::string valueList(size_t rows, size_t width) {
  std::string group = "(";
  for (size_t c = 0; c < width; ++c) group += c == 0 ? "?" : ",?";
  group += ")";
  std::string out = "(VALUES ";
  out.reserve(rows * (group.size() + 1) + 16);
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ",";
    out += group;
  }
  return out + ") AS v";
}

// One task row as a save writes it: its derived values and what differs
// from the stored row.
struct TaskRow {
  const Task* task = nullptr;
  std::string json, base, text;
  bool replaceBase = false;
  bool baseIsJSON = false;  // the base is json itself (not copied: a record may take megabytes)
  std::string_view Base() const { return baseIsJSON ? std::string_view(json) : std::string_view(base); }
  // The text the row's statement binds, near enough: its record, its base
  // and its search text (the record holds the name and notes too).
  size_t Bytes() const { return json.size() + (baseIsJSON ? 0 : base.size()) + text.size(); }
  Value v[kTaskColumnCount];
  // Filled from the stored row.
  bool exists = false;
  int64_t rowid = 0;
  uint32_t changed = 0;  // bit c: column kTaskColumns[c] differs
  bool setBase = false, clearRetry = false;
};

// The UPDATE of the given columns (and base, retry state) of rows rows: by
// rowid for one row, else from a list of values joined on the rowid.
std::string taskUpdateSQL(uint32_t changed, bool setBase, bool clearRetry, size_t rows) {
  std::string sql = "UPDATE tasks SET ";
  size_t width = 1;
  bool first = true;
  auto set = [&](const char* column) {
    if (!first) sql += ", ";
    first = false;
    sql += column;
    if (rows == 1) {
      sql += " = ?";
    } else {
      sql += " = v.column" + std::to_string(++width);
    }
  };
  for (int c = 0; c < kTaskColumnCount; ++c) {
    if (changed & (1u << c)) set(kTaskColumns[c]);
  }
  if (setBase) set("base_json");
  if (clearRetry) {
    if (!first) sql += ", ";
    sql += "sync_attempts = 0, sync_error = NULL, next_retry_at = 0";
  }
  if (rows == 1) return sql + " WHERE rowid = ?";
  // The row ID leads each value row, the new values follow.
  return sql + " FROM " + valueList(rows, width) + " WHERE tasks.rowid = v.column1";
}

std::string taskInsertSQL(size_t rows) {
  std::string sql =
      "INSERT INTO tasks (id, json, base_json, local_updated_at, context, category, project, name, flagged, "
      "completed, deleted, is_event, is_recurring, start_date, due_date, recurrence_end, latitude, longitude, "
      "has_location, created_sort, updated_sort, activity, changed_at, search) ";
  if (rows == 1) return sql + "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  return sql + "SELECT * FROM " + valueList(rows, kTaskColumnCount + 2) + " WHERE v.column1 IS NOT NULL";
}

std::string taskFilesSQL(size_t rows) {
  if (rows == 1) return kTaskFiles;
  return "UPDATE files SET context = v.column2, task_deleted = v.column3 FROM " + valueList(rows, 3) +
         " WHERE files.task_id = v.column1 AND (files.context != v.column2 OR files.task_deleted != v.column3)";
}

}  // namespace

// Why the writers work in batches: a statement that writes a task or file
// row fires the full-text triggers, so inside a transaction it runs in a
// statement savepoint of its own, and the full-text index writes out what it
// holds in memory at every savepoint: written one statement per row, every
// row becomes a segment of the index of its own, which the index then merges
// again and again. The writers therefore read every stored row first, then
// write all new rows with a few multi-row INSERTs, the changed rows with a
// few UPDATEs per set of changed columns, and the files' copies of their
// tasks' fields with a few more: the index gets a segment per statement.
// When one ID comes more than once, its last copy is saved at the place of
// its first, as saving the copies one after the other would leave it.
Error DB::SaveTasks(const std::vector<model::Task>& tasks, BaseMode mode, bool reset, bool textAsStored) {
  if (tasks.empty()) return Error();
  return Transaction([&]() -> Error {
    // The derived values point into each row's own strings: the rows never
    // move once made.
    std::vector<TaskRow> rows;
    rows.reserve(tasks.size());
    std::unordered_map<std::string_view, size_t> byID;
    byID.reserve(tasks.size());
    for (const model::Task& t : tasks) {
      auto [it, fresh] = byID.emplace(t.ID, rows.size());
      TaskRow& r = fresh ? rows.emplace_back() : rows[it->second];
      r.task = &t;
      r.json.clear();
      // Room for the record at once: grown by doubling, a note of megabytes
      // would leave a buffer of twice its size.
      r.json.reserve(t.Name.size() + t.Notes.size() + t.URL.size() + t.Tags.size() + t.Location.size() +
                     t.RecurrenceRuleJSON.size() + t.Context.size() + t.Category.size() + t.Project.size() + 1024);
      t.AppendJSON(r.json);
      r.replaceBase = false;
      r.baseIsJSON = false;
      r.base.clear();
      if (mode.kind == BaseMode::kUseRow) {
        r.baseIsJSON = true;
        r.replaceBase = true;
      } else if (mode.kind == BaseMode::kExplicit && mode.bases != nullptr) {
        auto b = mode.bases->find(t.ID);
        if (b != mode.bases->end()) {
          model::Task copy = b->second;
          copy.LocalUpdatedAt = base::Time::Epoch();
          copy.AppendJSON(r.base);
          r.replaceBase = true;
        }
      }
      // Folding is most of the cost of a row: a caller that changed no text
      // of a stored row keeps its stored search text (see below).
      r.text.clear();
      if (!textAsStored) r.text = taskSearch(t);
      double activity = seconds(t.UpdatedAt);
      if (t.LocalUpdatedAt > t.UpdatedAt) activity = seconds(t.LocalUpdatedAt);
      Value* v = r.v;
      v[0] = Value::Text(r.json);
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
      v[kChangedColumn] = Value::Real(activity);  // see below
      v[kSearchColumn] = Value::Text(r.text);
    }

    // The stored rows. An existing row is updated in the columns whose
    // values change only: SQLite rewrites every index (and fires the
    // full-text trigger) for each column an UPDATE names, whether or not its
    // value differs.
    {
      auto current = prepare(kTaskCurrent);
      if (!current) return current.error();
      for (TaskRow& r : rows) {
        current->bindText(1, r.task->ID);
        Error err = current->step(&r.exists);
        if (err) {
          current->reset();
          return err;
        }
        if (r.exists) {
          r.rowid = current->colInt(0);
          for (int c = 0; c < kTaskColumnCount; ++c) {
            if (c == kSearchColumn && textAsStored) continue;
            if (c == kChangedColumn) continue;
            if (!r.v[c].SameAs(*current, c + 1)) r.changed |= 1u << c;
          }
          const int base = kCurrentBase;
          r.setBase = r.replaceBase && (current->colNull(base) || current->colText(base) != r.Base());
          // (SB1): a row that is its own base and becomes pending with no
          // base given keeps what it was as its base.
          if (!r.replaceBase && current->colNull(base) && current->colDouble(2) == 0 &&
              seconds(r.task->LocalUpdatedAt) > 0) {
            r.base.assign(current->colText(1));
            r.baseIsJSON = false;
            r.replaceBase = true;
            r.setBase = true;
          }
          r.clearRetry = reset && (current->colInt(base + 1) != 0 || current->colInt(base + 2) != 0 ||
                                   current->colDouble(base + 3) != 0);
        }
        current->reset();
        if (!r.exists && textAsStored) {
          r.text = taskSearch(*r.task);
          r.v[kSearchColumn] = Value::Text(r.text);
        }
      }
    }

    // The change feed's order (changed_at): every row this save writes
    // moves past every value a row held before, whatever the row's own
    // times say (a merged row keeps the service's time as its activity, and
    // the clock may go back); see ChangeStamps.
    {
      std::vector<TaskRow*> written;
      std::vector<double> activities;
      for (TaskRow& r : rows) {
        if (r.exists && r.changed == 0) continue;
        written.push_back(&r);
        activities.push_back(r.v[kChangedColumn].d);
      }
      if (!written.empty()) {
        auto top = prepare("SELECT max(changed_at) FROM tasks");
        if (!top) return top.error();
        bool row = false;
        double before = 0;
        Error err = top->step(&row);
        if (!err && row) before = top->colDouble(0);
        top->reset();
        if (err) return err;
        const std::vector<double> stamps = ChangeStamps(activities, before);
        for (size_t i = 0; i < written.size(); ++i) {
          written[i]->v[kChangedColumn] = Value::Real(stamps[i]);
          if (written[i]->exists) written[i]->changed |= 1u << kChangedColumn;
        }
      }
    }

    // New rows, in order.
    std::vector<const TaskRow*> fresh;
    for (const TaskRow& r : rows) {
      if (!r.exists) fresh.push_back(&r);
    }
    auto freshAlone = [&](size_t k) { return fresh[k]->Bytes() > kRowAloneBytes; };
    if (Error err = inStatements(fresh.size(), freshAlone, [&](size_t at, size_t n, size_t size) -> Error {
          auto insert = prepare(taskInsertSQL(size));
          if (!insert) return insert.error();
          int p = 1;
          for (size_t k = at; k < at + n; ++k) {
            const TaskRow& r = *fresh[k];
            insert->bindText(p++, r.task->ID);
            r.v[0].Bind(*insert, p++);
            if (r.replaceBase) insert->bindText(p++, r.Base()); else insert->bindNull(p++);
            for (int c = 1; c < kTaskColumnCount; ++c) r.v[c].Bind(*insert, p++);
          }
          return insert->run();
        })) {
      return err;
    }

    // Changed rows, grouped by what changes.
    std::map<std::tuple<uint32_t, bool, bool>, std::vector<const TaskRow*>> updates;
    for (const TaskRow& r : rows) {
      if (r.exists && (r.changed != 0 || r.setBase || r.clearRetry)) {
        updates[{r.changed, r.setBase, r.clearRetry}].push_back(&r);
      }
    }
    for (const auto& entry : updates) {
      // Plain copies: a lambda cannot capture structured bindings in every
      // compiler the core is built with.
      const uint32_t changed = std::get<0>(entry.first);
      const bool setBase = std::get<1>(entry.first);
      const bool clearRetry = std::get<2>(entry.first);
      const std::vector<const TaskRow*>& group = entry.second;
      auto groupAlone = [&](size_t k) { return group[k]->Bytes() > kRowAloneBytes; };
      if (Error err = inStatements(group.size(), groupAlone, [&](size_t at, size_t n, size_t size) -> Error {
            auto update = prepare(taskUpdateSQL(changed, setBase, clearRetry, size));
            if (!update) return update.error();
            int p = 1;
            for (size_t k = at; k < at + n; ++k) {
              const TaskRow& r = *group[k];
              if (size > 1) update->bindInt(p++, r.rowid);
              for (int c = 0; c < kTaskColumnCount; ++c) {
                if (changed & (1u << c)) r.v[c].Bind(*update, p++);
              }
              if (setBase) update->bindText(p++, r.Base());
              if (size == 1) update->bindInt(p++, r.rowid);
            }
            return update->run();
          })) {
        return err;
      }
    }

    // The files of each task carry its context and deleted flag.
    return inStatements(rows.size(), [&](size_t at, size_t n, size_t size) -> Error {
      auto files = prepare(taskFilesSQL(size));
      if (!files) return files.error();
      int p = 1;
      for (size_t k = at; k < at + n; ++k) {
        const model::Task& t = *rows[k].task;
        if (size == 1) {
          files->bindText(1, t.Context);
          files->bindInt(2, t.Deleted ? 1 : 0);
          files->bindText(3, t.ID);
        } else {
          files->bindText(p++, t.ID);
          files->bindText(p++, t.Context);
          files->bindInt(p++, t.Deleted ? 1 : 0);
        }
      }
      return files->run();
    });
  });
}

namespace {

// One file row as a save writes it.
struct FileRow {
  const File* file = nullptr;
  std::string json, base, text, kind, upload;  // upload: pending_upload_path as stored
  bool replaceBase = false;
  model::ParsedLocation loc;
};

// The upsert of files: a row's base is replaced when it comes with one
// (bound NULL otherwise); reset clears the retry state of existing rows. Each
// file takes its task's context and deleted flag.
std::string fileUpsertSQL(size_t rows, bool reset) {
  std::string sql =
      "INSERT INTO files (id, json, base_json, local_updated_at, pending_upload_path, task_id, name, kind, "
      "deleted, created_sort, latitude, longitude, has_location, search, context, task_deleted) ";
  if (rows == 1) {
    sql += "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
           "COALESCE((SELECT context FROM tasks WHERE id = ?6), ''), "
           "COALESCE((SELECT deleted FROM tasks WHERE id = ?6), 0))";
  } else {
    sql += "SELECT v.column1, v.column2, v.column3, v.column4, v.column5, v.column6, v.column7, v.column8, "
           "v.column9, v.column10, v.column11, v.column12, v.column13, v.column14, "
           "COALESCE((SELECT context FROM tasks WHERE id = v.column6), ''), "
           "COALESCE((SELECT deleted FROM tasks WHERE id = v.column6), 0) FROM " +
           valueList(rows, 14) + " WHERE v.column1 IS NOT NULL";
  }
  sql +=
      " ON CONFLICT(id) DO UPDATE SET json = excluded.json, local_updated_at = excluded.local_updated_at, "
      "pending_upload_path = excluded.pending_upload_path, task_id = excluded.task_id, name = excluded.name, "
      "kind = excluded.kind, deleted = excluded.deleted, created_sort = excluded.created_sort, "
      "latitude = excluded.latitude, longitude = excluded.longitude, has_location = excluded.has_location, "
      "context = excluded.context, task_deleted = excluded.task_deleted, "
      "base_json = CASE WHEN excluded.base_json IS NOT NULL THEN excluded.base_json ELSE base_json END";
  if (reset) sql += ", sync_attempts = 0, sync_error = NULL, next_retry_at = 0";
  return sql;
}

std::string fileSearchSQL(size_t rows) {
  if (rows == 1) return kFileSearch;
  return "UPDATE files SET search = v.column2 FROM " + valueList(rows, 2) +
         " WHERE files.id = v.column1 AND files.search != v.column2";
}

}  // namespace

// See the declaration: the sent rows still holding the copy that was sent
// are marked clean (SB1) in a few statements (one per group of rows, those
// whose activity moves apart), which name the rows they cleaned; each other
// row is given the sent copy as its base on its own.
Error DB::MarkTasksUploaded(const std::vector<model::Task>& sent) {
  if (sent.empty()) return Error();
  return Transaction([&]() -> Error {
    std::unordered_set<std::string> cleaned;
    // The activity column follows the local change time only while the row
    // is pending and the change is later than the service's time.
    for (const bool activityMoves : {false, true}) {
      std::vector<const model::Task*> group;
      for (const model::Task& t : sent) {
        if ((t.LocalUpdatedAt > t.UpdatedAt) == activityMoves) group.push_back(&t);
      }
      const size_t width = activityMoves ? 3 : 2;
      if (Error err = inStatements(group.size(), [&](size_t at, size_t n, size_t size) -> Error {
            std::string sql = "UPDATE tasks SET local_updated_at = 0, base_json = NULL, ";
            if (activityMoves) sql += "activity = v.column3, ";
            sql += "sync_attempts = 0, sync_error = NULL, next_retry_at = 0 FROM " + valueList(size, width) +
                   " WHERE tasks.id = v.column1 AND tasks.local_updated_at = v.column2 RETURNING tasks.id";
            auto clean = prepare(sql);
            if (!clean) return clean.error();
            int p = 1;
            for (size_t k = at; k < at + n; ++k) {
              const model::Task& t = *group[k];
              clean->bindText(p++, t.ID);
              clean->bindDouble(p++, seconds(t.LocalUpdatedAt));
              if (activityMoves) clean->bindDouble(p++, seconds(t.UpdatedAt));
            }
            bool row = false;
            for (;;) {
              if (Error err = clean->step(&row)) return err;
              if (!row) return Error();
              cleaned.emplace(clean->colText(0));
            }
          })) {
        return err;
      }
    }

    std::string base;
    for (const model::Task& t : sent) {
      // The push is confirmed: the copy it sent is no longer tentative.
      if (Error err = ForgetSentCopy(t)) return err;
      if (cleaned.count(t.ID) != 0) continue;

      // Edited since it was sent (or gone): what the service now holds is
      // the base of the next push.
      model::Task copy = t;
      copy.LocalUpdatedAt = base::Time::Epoch();
      base.clear();
      copy.AppendJSON(base);
      auto rebase = prepare(
          "UPDATE tasks SET base_json = ?3, sync_attempts = 0, sync_error = NULL, next_retry_at = 0 "
          "WHERE id = ?1 AND local_updated_at != ?2");
      if (!rebase) return rebase.error();
      rebase->bindText(1, t.ID);
      rebase->bindDouble(2, seconds(t.LocalUpdatedAt));
      rebase->bindText(3, base);
      if (Error err = rebase->run()) return err;
    }
    return Error();
  });
}

// In batches, as SaveTasks (see there). The upsert leaves the search column
// out (the full-text trigger fires for any statement that names it); a
// second pass sets it where it differs. A repeated ID is saved as its last
// copy at the place of its first.
Error DB::SaveFiles(const std::vector<model::File>& files, bool rowIsBase,
                    const std::map<std::string, model::File>* bases, bool reset) {
  if (files.empty()) return Error();
  return Transaction([&]() -> Error {
    std::vector<FileRow> rows;
    rows.reserve(files.size());
    std::unordered_map<std::string_view, size_t> byID;
    byID.reserve(files.size());
    for (const model::File& f : files) {
      auto [it, fresh] = byID.emplace(f.ID, rows.size());
      FileRow& r = fresh ? rows.emplace_back() : rows[it->second];
      r.file = &f;
      r.json.clear();
      if (f.PendingUploadPath.empty()) {
        f.AppendJSON(r.json);
      } else {
        // The column alone says where the copy is (uploads.cc).
        model::File copy = f;
        copy.PendingUploadPath.clear();
        copy.AppendJSON(r.json);
      }
      r.replaceBase = false;
      r.base.clear();
      if (rowIsBase) {
        r.base = r.json;
        r.replaceBase = true;
      } else if (bases != nullptr) {
        auto b = bases->find(f.ID);
        if (b != bases->end()) {
          model::File copy = b->second;
          copy.LocalUpdatedAt = base::Time::Epoch();
          copy.PendingUploadPath.clear();
          copy.AppendJSON(r.base);
          r.replaceBase = true;
        }
      }
      r.upload = StoredUploadPath(f.PendingUploadPath);
      r.loc = f.ParsedMetadata();
      r.text = Fold(f.Name);
      r.kind = model::KindOf(f.Name);
    }
    if (Error err = inStatements(rows.size(), [&](size_t at, size_t n, size_t size) -> Error {
          auto up = prepare(fileUpsertSQL(size, reset));
          if (!up) return up.error();
          int p = 1;
          for (size_t k = at; k < at + n; ++k) {
            const FileRow& r = rows[k];
            const model::File& f = *r.file;
            up->bindText(p++, f.ID);
            up->bindText(p++, r.json);
            if (r.replaceBase) up->bindText(p++, r.base); else up->bindNull(p++);
            up->bindDouble(p++, seconds(f.LocalUpdatedAt));
            up->bindTextOrNull(p++, r.upload);
            up->bindText(p++, f.TaskID);
            up->bindText(p++, f.Name);
            up->bindText(p++, r.kind);
            up->bindInt(p++, f.Deleted ? 1 : 0);
            up->bindDouble(p++, model::SortableDate(f.CreatedAt));
            up->bindDouble(p++, r.loc.Latitude);
            up->bindDouble(p++, r.loc.Longitude);
            up->bindInt(p++, r.loc.HasLocation ? 1 : 0);
            up->bindText(p++, r.text);
          }
          return up->run();
        })) {
      return err;
    }
    return inStatements(rows.size(), [&](size_t at, size_t n, size_t size) -> Error {
      auto st = prepare(fileSearchSQL(size));
      if (!st) return st.error();
      int p = 1;
      for (size_t k = at; k < at + n; ++k) {
        if (size == 1) {
          st->bindText(1, rows[k].text);
          st->bindText(2, rows[k].file->ID);
        } else {
          st->bindText(p++, rows[k].file->ID);
          st->bindText(p++, rows[k].text);
        }
      }
      return st->run();
    });
  });
}

Error DB::DeleteRow(std::string_view table, std::string_view id) {
  if (table == "tasks") return exec("DELETE FROM tasks WHERE id = ?", {id});
  if (table == "files") return exec("DELETE FROM files WHERE id = ?", {id});
  return Errorf("bad table %q", table);
}

}  // namespace nimbrel::store
