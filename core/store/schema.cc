// The file's layout (version 3 and what was added to it since) and the
// migration of older files; see the design note on opening in db.cc.
#include <sqlite3.h>

#include "schema.h"
#include "sql.h"
#include "store/db.h"
#include "testing_hooks.h"
#include "text.h"

namespace nimbrel::store {

using base::Error;
using base::Errorf;

namespace {

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS tasks ("
    "rowid INTEGER PRIMARY KEY, "
    "id TEXT NOT NULL UNIQUE, "
    "json BLOB NOT NULL, "
    "base_json BLOB, "
    "local_updated_at REAL NOT NULL DEFAULT 0, "
    "sync_attempts INTEGER NOT NULL DEFAULT 0, "
    "sync_error TEXT, "
    "next_retry_at REAL NOT NULL DEFAULT 0, "
    "context TEXT NOT NULL, "
    "category TEXT NOT NULL, "
    "project TEXT NOT NULL, "
    "name TEXT NOT NULL, "
    "flagged INTEGER NOT NULL, "
    "completed INTEGER NOT NULL, "
    "deleted INTEGER NOT NULL, "
    "is_event INTEGER NOT NULL, "
    "is_recurring INTEGER NOT NULL, "
    "start_date REAL NOT NULL, "
    "due_date REAL NOT NULL, "
    "recurrence_end REAL NOT NULL, "
    "latitude REAL NOT NULL, "
    "longitude REAL NOT NULL, "
    "has_location INTEGER NOT NULL, "
    "created_sort REAL NOT NULL, "
    "updated_sort REAL NOT NULL, "
    "activity REAL NOT NULL, "
    "search TEXT NOT NULL, "
    "changed_at REAL NOT NULL DEFAULT 0)",

    "CREATE TABLE IF NOT EXISTS files ("
    "rowid INTEGER PRIMARY KEY, "
    "id TEXT NOT NULL UNIQUE, "
    "json BLOB NOT NULL, "
    "base_json BLOB, "
    "local_updated_at REAL NOT NULL DEFAULT 0, "
    "sync_attempts INTEGER NOT NULL DEFAULT 0, "
    "sync_error TEXT, "
    "next_retry_at REAL NOT NULL DEFAULT 0, "
    "pending_upload_path TEXT, "
    "task_id TEXT NOT NULL, "
    "name TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "deleted INTEGER NOT NULL, "
    "created_sort REAL NOT NULL, "
    "latitude REAL NOT NULL, "
    "longitude REAL NOT NULL, "
    "has_location INTEGER NOT NULL, "
    "context TEXT NOT NULL DEFAULT '', "
    "task_deleted INTEGER NOT NULL DEFAULT 0, "
    "search TEXT NOT NULL)",

    "CREATE INDEX IF NOT EXISTS tasks_list ON tasks "
    "(deleted, category, project, completed, flagged DESC, created_sort DESC)",
    "CREATE INDEX IF NOT EXISTS tasks_context ON tasks (deleted, context, category, project, completed)",
    "CREATE INDEX IF NOT EXISTS tasks_open_manual ON tasks (deleted, completed, flagged DESC, created_sort DESC)",
    "CREATE INDEX IF NOT EXISTS tasks_name ON tasks (deleted, completed, name COLLATE LOCALIZED)",
    "CREATE INDEX IF NOT EXISTS tasks_flagged ON tasks (deleted, flagged, completed)",
    "CREATE INDEX IF NOT EXISTS tasks_events ON tasks (deleted, is_event, is_recurring, start_date)",
    "CREATE INDEX IF NOT EXISTS tasks_recurring ON tasks (deleted, is_recurring, recurrence_end)",
    "CREATE INDEX IF NOT EXISTS tasks_location ON tasks (deleted, has_location, latitude, longitude)",
    "CREATE INDEX IF NOT EXISTS tasks_activity ON tasks (deleted, category, project, activity)",
    "CREATE INDEX IF NOT EXISTS tasks_changes ON tasks (activity)",
    "CREATE INDEX IF NOT EXISTS tasks_pending ON tasks (next_retry_at, local_updated_at) "
    "WHERE local_updated_at > 0",
    "CREATE INDEX IF NOT EXISTS files_task ON files (task_id, deleted, created_sort)",
    "CREATE INDEX IF NOT EXISTS files_gallery ON files (deleted, task_deleted, created_sort DESC)",
    "CREATE INDEX IF NOT EXISTS files_gallery_context ON files (deleted, task_deleted, context, created_sort DESC)",
    "CREATE INDEX IF NOT EXISTS files_location ON files (deleted, task_deleted, has_location, latitude, longitude)",
    "CREATE INDEX IF NOT EXISTS files_pending ON files (next_retry_at, local_updated_at) "
    "WHERE local_updated_at > 0",
};

// Indexes added to the version 3 layout after files of that version existed:
// created with the schema, and on opening a version 3 file that lacks them.
// The pending rows are paged in (local_updated_at, id) order after a position:
// without an index in that order every page sorts all pending rows.
struct AddedIndex {
  const char* name;
  const char* sql;
};
const AddedIndex kAddedIndexes[] = {
    {"tasks_due",
     "CREATE INDEX IF NOT EXISTS tasks_due ON tasks (local_updated_at, id, next_retry_at) WHERE local_updated_at > 0"},
    {"files_due",
     "CREATE INDEX IF NOT EXISTS files_due ON files (local_updated_at, id, next_retry_at) WHERE local_updated_at > 0"},
    // A search word of fewer than three letters tests the folded names of all
    // live files (for the tasks they belong to) with LIKE; this index holds
    // them, so the test reads a few megabytes instead of every file row.
    {"files_search", "CREATE INDEX IF NOT EXISTS files_search ON files (deleted, search, task_id)"},
    // The few rows that name an upload copy: read at every start to keep
    // those copies, and to store their paths relative to the uploads folder.
    {"files_upload",
     "CREATE INDEX IF NOT EXISTS files_upload ON files (pending_upload_path) WHERE pending_upload_path IS NOT NULL"},
    // The change feed pages in the order of the rows' last local write.
    {"tasks_feed", "CREATE INDEX IF NOT EXISTS tasks_feed ON tasks (changed_at)"},
};

// Columns added to the version 3 layout after files of that version existed:
// in the schema's CREATE TABLE, and added (then filled) when a version 3 file
// lacks them, before the added indexes, which may use them.
//
// tasks.changed_at: the change feed's order. activity is the later of the
// service's and the local change time, so a row that a pull merges keeps the
// service's (possibly older) time; changed_at moves past every value any row
// held before on each write (rows.cc), so a reader that follows the feed sees
// every write, merges included. Existing rows start at their activity, each
// a value of its own (see fillChangeStamps).
//
// sent.ref: the local change time of the task row a copy was taken from (see
// sent below); rows recorded before it existed keep NULL and are matched by
// their JSON, as they were written.
struct AddedColumn {
  const char* table;
  const char* name;
  const char* add;
  bool fillStamps;  // fillChangeStamps runs in the transaction that adds it
};
const AddedColumn kAddedColumns[] = {
    {"tasks", "changed_at", "ALTER TABLE tasks ADD COLUMN changed_at REAL NOT NULL DEFAULT 0", true},
    {"sent", "ref", "ALTER TABLE sent ADD COLUMN ref REAL", false},
};

// Tables added to the version 3 layout after files of that version existed,
// made with the schema and when a version 3 file lacks them. Older builds
// never read them, so the file stays version 3.
//
// sent: the copy of a row last pushed to the service whose reply has not
// confirmed it yet (the tentative base). A pull that brings that copy back
// shows the push arrived, so the merge weighs a later local edit against
// what was sent rather than against the older base (merge.cc). ref is the
// local change time of the task row the copy was taken from (NULL in rows
// recorded before the column existed).
//
// (SR1) A task's sent row with an empty json (x'') stands for the task row's
//      own json: the task row has not changed since the copy was taken, as
//      tasks_sent_keep and tasks_sent_gone copy the row's json into sent
//      before any write changes it or deletes the row. A page of tasks
//      pushed is so recorded in a few hundred bytes rather than a second
//      copy of every task, which was most of what a push wrote to the log.
struct AddedTable {
  const char* name;
  const char* sql;
};
const AddedTable kAddedTables[] = {
    {"sent",
     "CREATE TABLE IF NOT EXISTS sent (tbl TEXT NOT NULL, id TEXT NOT NULL, json BLOB NOT NULL, ref REAL, "
     "PRIMARY KEY (tbl, id)) WITHOUT ROWID"},
};

// Triggers added to the version 3 layout, made after its added tables and
// columns (they name them) whenever a file lacks them. The WHEN clauses keep
// them to a primary-key probe for every other write.
struct AddedTrigger {
  const char* name;
  const char* sql;
};
const AddedTrigger kAddedTriggers[] = {
    // SR1: the copy a reference stands for is kept before the row changes.
    {"tasks_sent_keep",
     "CREATE TRIGGER IF NOT EXISTS tasks_sent_keep BEFORE UPDATE OF json ON tasks "
    "WHEN new.json IS NOT old.json AND "
    "EXISTS(SELECT 1 FROM sent WHERE tbl = 'tasks' AND id = old.id AND json = x'') "
    "BEGIN UPDATE sent SET json = old.json WHERE tbl = 'tasks' AND id = old.id AND json = x''; END"},
    {"tasks_sent_gone",
     "CREATE TRIGGER IF NOT EXISTS tasks_sent_gone BEFORE DELETE ON tasks "
    "WHEN EXISTS(SELECT 1 FROM sent WHERE tbl = 'tasks' AND id = old.id AND json = x'') "
    "BEGIN UPDATE sent SET json = old.json WHERE tbl = 'tasks' AND id = old.id AND json = x''; END"},
};

// The full-text table and its three triggers for table t, in creation order.
std::vector<std::string> ftsStatements(const std::string& t) {
  std::string f = t + "_fts";
  return {
      "CREATE VIRTUAL TABLE IF NOT EXISTS " + f + " USING fts5(search, content='" + t +
          "', content_rowid='rowid', tokenize='trigram')",
      "CREATE TRIGGER IF NOT EXISTS " + t + "_ai AFTER INSERT ON " + t + " BEGIN INSERT INTO " + f +
          "(rowid, search) VALUES (new.rowid, new.search); END",
      "CREATE TRIGGER IF NOT EXISTS " + t + "_ad AFTER DELETE ON " + t + " BEGIN INSERT INTO " + f + "(" + f +
          ", rowid, search) VALUES ('delete', old.rowid, old.search); END",
      "CREATE TRIGGER IF NOT EXISTS " + t + "_au AFTER UPDATE OF search ON " + t + " BEGIN INSERT INTO " + f +
          "(" + f + ", rowid, search) VALUES ('delete', old.rowid, old.search); INSERT INTO " + f +
          "(rowid, search) VALUES (new.rowid, new.search); END",
  };
}

// The indexes an older layout may have under names the new schema reuses.
const char* const kOldIndexes[] = {
    "tasks_list",     "tasks_context", "tasks_flagged", "tasks_events", "tasks_location", "tasks_activity",
    "tasks_pending",  "files_task",    "files_gallery", "files_location", "files_pending",
};

// "[CREATE TABLE IF]": the first three words of a statement.
std::string firstWords(std::string_view sql) {
  std::string out = "[";
  int words = 0;
  size_t i = 0;
  while (i < sql.size() && words < 3) {
    while (i < sql.size() && sql[i] == ' ') ++i;
    size_t j = i;
    while (j < sql.size() && sql[j] != ' ') ++j;
    if (j > i) {
      if (words > 0) out.push_back(' ');
      out.append(sql.substr(i, j - i));
      ++words;
    }
    i = j;
  }
  out.push_back(']');
  return out;
}

}  // namespace

Error DB::migrate() {
  int64_t version = 0;
  {
    auto st = prepare("PRAGMA user_version");
    if (!st) return st.error();
    bool row = false;
    if (Error err = st->step(&row)) return err;
    if (row) version = st->colInt(0);
  }
  if (version > kSchemaVersion) return ErrNewerData();
  if (version == kSchemaVersion) {
    if (Error err = exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")) return err;
    for (const AddedTable& t : kAddedTables) {
      if (!tableExists(t.name)) {
        if (Error err = exec(t.sql)) return err;
      }
    }
    for (const AddedColumn& c : kAddedColumns) {
      if (hasColumn(c.table, c.name)) continue;
      // Added and filled together, or not at all.
      if (Error err = Transaction([&]() -> Error {
            if (Error e = exec(c.add)) return e;
            return c.fillStamps ? fillChangeStamps() : Error();
          })) {
        return err;
      }
    }
    for (const AddedTrigger& t : kAddedTriggers) {
      if (scalarInt("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?", {t.name}) == 0) {
        if (Error err = exec(t.sql)) return err;
      }
    }
    for (const AddedIndex& idx : kAddedIndexes) {
      if (scalarInt("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {idx.name}) == 0) {
        if (Error err = exec(idx.sql)) return err;
        // Beside analysed indexes, one without statistics misleads the
        // planner for its whole table (it stops choosing the gallery's index
        // for the gallery's order): give it its own.
        if (tableExists("sqlite_stat1")) exec(std::string("ANALYZE ") + idx.name).IgnoreError();
      }
    }
    return checkCollation();
  }
  return Transaction([&] { return migrateLocked(static_cast<int>(version)); });
}

Error DB::migrateLocked(int version) {
  if (Error err = exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")) return err;
  // An older layout, or what a step-by-step migration of an older build left
  // behind when it was interrupted: tasks_old (files_old) is then the
  // complete old copy and tasks (files) a partial new table.
  bool tasksOld = tableExists("tasks_old");
  bool filesOld = tableExists("files_old");
  bool old = tasksOld || tableExists("tasks");
  if (old) {
    // Full-text tables and triggers of a partial new layout would keep stale
    // entries or shadow the new triggers' names.
    for (const char* t : {"tasks", "files"}) {
      for (const char* suffix : {"_ai", "_ad", "_au"}) {
        if (Error err = exec(std::string("DROP TRIGGER IF EXISTS ") + t + suffix)) return err;
      }
      if (Error err = exec(std::string("DROP TABLE IF EXISTS ") + t + "_fts")) return err;
    }
    for (const AddedTrigger& t : kAddedTriggers) {
      if (Error err = exec(std::string("DROP TRIGGER IF EXISTS ") + t.name)) return err;
    }
    if (tasksOld) {
      if (Error err = exec("DROP TABLE IF EXISTS tasks")) return err;
    } else if (Error err = exec("ALTER TABLE tasks RENAME TO tasks_old")) {
      return err;
    }
    if (filesOld) {
      if (Error err = exec("DROP TABLE IF EXISTS files")) return err;
    } else if (tableExists("files")) {
      if (Error err = exec("ALTER TABLE files RENAME TO files_old")) return err;
    }
    for (const char* idx : kOldIndexes) exec(std::string("DROP INDEX IF EXISTS ") + idx).IgnoreError();
    // Every other index a rename took along to an old table (one left by an
    // interrupted migration, or one of a name the new schema uses): left
    // there, its name would keep the new table from getting its own.
    for (const std::string& idx :
         strings("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
                 "tbl_name IN ('tasks_old', 'files_old')")) {
      if (Error err = exec("DROP INDEX IF EXISTS \"" + idx + "\"")) return err;
    }
  }
  if (Error err = createSchema()) return err;
  if (old) {
    if (Error err = copyOldRows()) return err;
    exec("DROP TABLE IF EXISTS tasks_old").IgnoreError();
    exec("DROP TABLE IF EXISTS files_old").IgnoreError();
  }
  if (Error err = SetMeta(kCollationKey, CollatorVersion())) return err;
  return exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
}

Error DB::createSchema() {
  std::vector<std::string> stmts(std::begin(kSchema), std::end(kSchema));
  for (const AddedIndex& idx : kAddedIndexes) stmts.emplace_back(idx.sql);
  for (const AddedTable& t : kAddedTables) stmts.emplace_back(t.sql);
  for (const AddedTrigger& t : kAddedTriggers) stmts.emplace_back(t.sql);
  for (const char* t : {"tasks", "files"}) {
    for (auto& s : ftsStatements(t)) stmts.push_back(std::move(s));
  }
  for (const std::string& s : stmts) {
    if (Error err = exec(s)) return Errorf("%w (%s)", err, firstWords(s));
  }
  return Error();
}

// The stamps of the rows there are, as if they were all written at once
// (see ChangeStamps); none is 0, so "after 0" finds every row.
Error DB::fillChangeStamps() {
  std::vector<int64_t> rowids;
  std::vector<double> activities;
  {
    auto st = prepare("SELECT rowid, activity FROM tasks");
    if (!st) return st.error();
    bool row = false;
    for (;;) {
      if (Error err = st->step(&row)) return err;
      if (!row) break;
      rowids.push_back(st->colInt(0));
      activities.push_back(st->colDouble(1));
    }
  }
  const std::vector<double> stamps = ChangeStamps(activities, 0);
  for (size_t i = 0; i < rowids.size(); ++i) {
    if (Error err = exec("UPDATE tasks SET changed_at = ? WHERE rowid = ?", {stamps[i], rowids[i]})) return err;
  }
  return Error();
}

bool DB::hasColumn(const char* table, std::string_view column) {
  for (const auto& row : Rows(std::string("PRAGMA table_info(") + table + ")", 2, {})) {
    if (row[1] == column) return true;
  }
  return false;
}

Error DB::copyOldRows() {
  const bool pendingColumn = hasColumn("files_old", "pending_upload_path");
  // A pending row keeps the last synced copy the old table holds for it:
  // without it, the first pull after the upgrade would take the service's
  // copy over the local change instead of merging the two.
  const std::string taskBase = hasColumn("tasks_old", "base_json") ? "base_json" : "NULL";
  const std::string fileBase = hasColumn("files_old", "base_json") ? "base_json" : "NULL";
  int pages = 0;
  int64_t after = 0;
  for (;;) {
    std::vector<model::Task> settled, pending;
    std::map<std::string, model::Task> bases;
    bool any = false;
    {
      auto st = prepare("SELECT rowid, json, local_updated_at, " + taskBase +
                        " FROM tasks_old WHERE rowid > ? ORDER BY rowid LIMIT 1000");
      if (!st) return st.error();
      st->bindInt(1, after);
      bool row = false;
      for (;;) {
        if (Error err = st->step(&row)) return err;
        if (!row) break;
        any = true;
        after = st->colInt(0);
        model::Task t;
        if (st->colNull(1) || t.UnmarshalJSON(st->colText(1))) continue;
        t.LocalUpdatedAt = fromUnix(st->colDouble(2));
        model::Task synced;
        if (t.IsPending() && !st->colNull(3) && !synced.UnmarshalJSON(st->colText(3))) bases[t.ID] = std::move(synced);
        (t.IsPending() ? pending : settled).push_back(std::move(t));
      }
    }
    if (!any) break;
    if (Error err = SaveTasks(settled, BaseMode::UseRow(), true)) return err;
    if (Error err = SaveTasks(pending, BaseMode::Explicit(bases), true)) return err;
    ++pages;
    if (auto& hook = testhooks::Get().migrationPage) hook(pages);
  }
  if (!tableExists("files_old")) return Error();
  std::string sql = std::string("SELECT rowid, json, local_updated_at, ") +
                    (pendingColumn ? "pending_upload_path" : "NULL") + ", " + fileBase +
                    " FROM files_old WHERE rowid > ? ORDER BY rowid LIMIT 1000";
  after = 0;
  for (;;) {
    std::vector<model::File> settled, pending;
    std::map<std::string, model::File> bases;
    bool any = false;
    {
      auto st = prepare(sql);
      if (!st) return st.error();
      st->bindInt(1, after);
      bool row = false;
      for (;;) {
        if (Error err = st->step(&row)) return err;
        if (!row) break;
        any = true;
        after = st->colInt(0);
        model::File f;
        if (st->colNull(1) || f.UnmarshalJSON(st->colText(1))) continue;
        f.LocalUpdatedAt = fromUnix(st->colDouble(2));
        f.PendingUploadPath = std::string(st->colText(3));
        model::File synced;
        if (f.IsPending() && !st->colNull(4) && !synced.UnmarshalJSON(st->colText(4))) bases[f.ID] = std::move(synced);
        (f.IsPending() ? pending : settled).push_back(std::move(f));
      }
    }
    if (!any) break;
    if (Error err = SaveFiles(settled, true, nullptr, true)) return err;
    if (Error err = SaveFiles(pending, false, &bases, true)) return err;
  }
  return Error();
}

Error DB::checkCollation() {
  std::string now = CollatorVersion();
  std::string stored = Meta(kCollationKey);
  if (stored == now) return Error();
  // Indexes ordered by another collator version may be out of order for this
  // one: rebuild them before any query relies on them.
  return Transaction([&]() -> Error {
    if (Error err = exec("REINDEX LOCALIZED")) return err;
    return SetMeta(kCollationKey, now);
  });
}

}  // namespace nimbrel::store
