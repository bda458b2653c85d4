// The connection, the schema and its migration, savepoints and meta keys.
//
// Design note on opening (DB::open):
//   1. Create the folder (0700) and the file (0600) when missing, open the
//      plain path (never a URI: a folder holding '?' or '#' must not open
//      another file), register LOCALIZED, set the busy time-out and cache.
//   2. Read user_version. Above 3: ErrNewerData, before anything writes, so
//      the file stays byte for byte as it was.
//   3. File only: WAL, synchronous=NORMAL, journal size limit (these cannot
//      run inside a transaction).
//   4. Migrate. Everything from the first DROP to "user_version = 3" runs in
//      ONE transaction: DDL, FTS5 table creation, renames and user_version are
//      all transactional in SQLite, so a crash or error at any point leaves
//      the old layout exactly as it was and the next open starts again. The
//      copy also resumes from a tasks_old/files_old pair left by an older,
//      step-by-step migration instead of dropping it (it holds the only
//      complete copy).
//   5. When the ICU collator behind LOCALIZED changed version since the file
//      was last opened, REINDEX the indexes that use it.
//   6. Files only: look for damage (repair.cc); a file whose only damage is
//      in what the rows make (the full-text indexes, say) is rebuilt from its
//      rows and opened again.
//   7. PRAGMA optimize, errors ignored.
//
// Transactions are savepoints sp1, sp2 ...; the invariants:
//   (T1) sp_ == 0 exactly when no transaction of ours is open, and then
//        SQLite is in autocommit mode: a failed commit is always followed by a
//        full ROLLBACK, never by later statements joining the open transaction.
//   (T2) while sp_ > 0 SQLite is not in autocommit mode; when SQLite rolled
//        the transaction back on its own, every further statement and
//        savepoint is refused (ErrTransactionLost) until the levels unwind.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "checkpoint.h"
#include "rowset.h"
#include "searchcopy.h"
#include "sql.h"
#include "store/db.h"
#include "testing_hooks.h"
#include "text.h"

namespace nimbrel::store {

using base::Error;
using base::Errorf;

namespace testhooks {
Hooks& Get() {
  static Hooks h;
  return h;
}
}  // namespace testhooks

namespace {

constexpr int kSchemaVersion = 3;
constexpr size_t kMaxCachedStatements = 512;
constexpr const char* kCollationKey = "collationVersion";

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

std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int traceCallback(unsigned type, void* ctx, void* p, void* x) {
  if (type == SQLITE_TRACE_STMT) {
    auto& hooks = testhooks::Get();
    if (hooks.trace) {
      const char* text = static_cast<const char*>(x);
      // Statements inside triggers arrive as "-- ..." comments.
      if (text != nullptr && std::strncmp(text, "--", 2) != 0) {
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
        hooks.trace(expanded != nullptr ? expanded : text);
        sqlite3_free(expanded);
      }
    }
  }
  return 0;
}

int rejectCommit(void*) { return 1; }

// Every row written on the connection (SQLite's update hook).
void updateHook(void* db, int, const char* database, const char* table, sqlite3_int64 row) {
  static_cast<DB*>(db)->rowWritten(database, table, row);
}

int removeFile(const std::string& path) {
  auto& hooks = testhooks::Get();
  if (hooks.removeFile) return hooks.removeFile(path);
  if (::unlink(path.c_str()) == 0) return 0;
  return errno;
}

}  // namespace

const Error& ErrNewerData() {
  static const Error e = Error::Fixed(
      "this Mac's nimbrel data was saved by a newer version of nimbrel; update the app to open it");
  return e;
}

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  std::unique_ptr<DB> db(new DB(path));
  if (Error err = db->open()) return err;
  return db;
}

DB::DB(std::string path) : path_(std::move(path)), searchCopy_(std::make_unique<SearchCopy>()) {}

DB::~DB() { close(); }

void DB::close() {
  if (checkpointer_) {
    checkpointer_->Stop();
    checkpointer_.reset();
  }
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  searchCopy_->Clear();
  ++rowWrites_;  // a reopened file may hold anything
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  sp_ = 0;
  bulk_ = 0;
}

Error DB::error(int rc) const { return SQLiteError(db_, rc); }

void DB::rowWritten(std::string_view database, std::string_view table, int64_t row) {
  if (database != "main" || (table != "tasks" && table != "files")) return;
  ++rowWrites_;
  searchCopy_->Touched(table, row);
}

Error DB::rawExec(const char* sql) {
  if (db_ == nullptr) return Error::New("the database is closed");
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return error(sqlite3_extended_errcode(db_));
  return Error();
}

Error DB::open() {
  if (Error err = connect()) return err;
  if (!path_.empty()) {
    if (Error err = checkDamage()) {
      close();
      return err;
    }
    // Rebuilt: the fresh file has taken the damaged one's place.
    if (db_ == nullptr) {
      if (Error err = connect()) return err;
    }
    checkpointer_ = std::make_unique<Checkpointer>(path_);
    checkpointer_->Attach(db_);
  }
  exec("PRAGMA optimize=0x10002").IgnoreError();
  return Error();
}

Error DB::connect() {
  const char* name = ":memory:";
  if (!path_.empty()) {
    std::string dir = parentDir(path_);
    if (!dir.empty()) {
      if (Error err = base::MkdirAll(dir, 0700)) {
        return Error::Typed(err.text(), SQLiteFailure{SQLITE_CANTOPEN, FailureClass::kTransient});
      }
    }
    // Create the file private before SQLite does (its WAL and shared-memory
    // files take the database file's mode).
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      int code = (e == EACCES || e == EPERM) ? SQLITE_PERM : (e == ENOSPC ? SQLITE_FULL : SQLITE_CANTOPEN);
      return Error::Typed(Errorf("open %s: %s", path_, base::ErrnoText(e)).text(),
                          SQLiteFailure{code, ClassOfCode(code)});
    }
    ::close(fd);
    name = path_.c_str();
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name, &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = error(db_ != nullptr ? sqlite3_extended_errcode(db_) : rc);
    close();
    return err;
  }
  sqlite3_extended_result_codes(db_, 1);
  registerLocalized(db_);
  sqlite3_update_hook(db_, updateHook, this);
  if (int rc2 = RegisterSearchHit(db_); rc2 != SQLITE_OK) {
    Error err = error(rc2);
    close();
    return err;
  }
  if (testhooks::Get().trace) sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, traceCallback, nullptr);
  if (Error err = configure()) {
    close();
    return err;
  }
  return Error();
}

Error DB::configure() {
  if (Error err = exec("PRAGMA busy_timeout=5000")) return err;
  if (Error err = exec("PRAGMA cache_size=-8000")) return err;
  // Temporary files in memory: inside a transaction every statement that
  // fires a trigger (every write of a task or file row: the full-text
  // index's triggers) copies each page it changes into a statement journal,
  // and the savepoints of our transactions keep a journal of their own. On
  // disk those journals write about twice as much as the database does.
  // They hold one statement's or one transaction's pages (a pulled batch's
  // go to disk past a bound: SpillingJournals); every sort the store asks
  // for has a LIMIT, which SQLite keeps in a bounded tree.
  if (Error err = exec("PRAGMA temp_store=MEMORY")) return err;
  // Read the version before anything can write: a newer file stays exactly as
  // it is (switching it to WAL would already rewrite its header).
  {
    auto st = prepare("PRAGMA user_version");
    if (!st) return st.error();
    bool row = false;
    if (Error err = st->step(&row)) return err;
    if (row && st->colInt(0) > kSchemaVersion) return ErrNewerData();
  }
  if (!path_.empty()) {
    if (Error err = exec("PRAGMA journal_mode=WAL")) return err;
    if (Error err = exec("PRAGMA synchronous=NORMAL")) return err;
    if (Error err = exec("PRAGMA journal_size_limit=67108864")) return err;
    // Checkpoint when the WAL holds about 40 MB rather than SQLite's 4 MB: an
    // edit of a hundred tasks writes about a thousand pages, so the default
    // would run a checkpoint (scattered writes and two fsyncs) inside nearly
    // every such edit. The size limit above still trims the file. Once the
    // file is open, checkpoints move to a thread of their own (checkpoint.h);
    // this limit serves the migration.
    if (Error err = exec("PRAGMA wal_autocheckpoint=10000")) return err;
    // Reads map the file instead of copying each page through a system call:
    // a search that must look at the folded text of every task (a word of
    // fewer than three letters) runs about four times faster.
    if (Error err = exec("PRAGMA mmap_size=1073741824")) return err;
  }
  if (Error err = migrate()) return err;
  // A load the process did not live to end leaves the full-text indexes'
  // bulk settings in the file: put the steady ones back.
  if (Error err = setIndexSettings(false)) {
    // Only speed is lost: the file opens all the same.
  }
  return Error();
}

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

Error DB::Reset() {
  close();
  std::string failure;
  if (!path_.empty()) {
    // The WAL goes first: a fresh main file beside an old WAL could bring old
    // pages back. When it cannot go, the main file stays and its rows are
    // deleted below instead.
    bool sidecarsGone = true;
    for (const char* suffix : {"-wal", "-shm"}) {
      int e = removeFile(path_ + suffix);
      if (e != 0 && e != ENOENT) {
        sidecarsGone = false;
        failure = Errorf("remove %s%s: %s", path_, suffix, base::ErrnoText(e)).text();
      }
    }
    if (sidecarsGone) {
      int e = removeFile(path_);
      if (e != 0 && e != ENOENT) failure = Errorf("remove %s: %s", path_, base::ErrnoText(e)).text();
    }
  }
  if (Error err = open()) return err;
  if (Error err = verifyEmpty()) {
    if (!failure.empty()) return Errorf("%w (%s)", err, failure);
    return err;
  }
  return Error();
}

Error DB::verifyEmpty() {
  auto count = [&] {
    return scalarInt("SELECT (SELECT count(*) FROM tasks) + (SELECT count(*) FROM files) + "
                     "(SELECT count(*) FROM sent) + (SELECT count(*) FROM meta WHERE key != ?)",
                     {kCollationKey});
  };
  if (count() == 0) return Error();
  Error err = Transaction([&]() -> Error {
    if (Error e = exec("DELETE FROM tasks")) return e;
    if (Error e = exec("DELETE FROM files")) return e;
    if (Error e = exec("DELETE FROM sent")) return e;
    return exec("DELETE FROM meta WHERE key != ?", {kCollationKey});
  });
  if (err) return Errorf("cannot wipe the local data: %w", err);
  if (count() != 0) return Error::New("cannot wipe the local data");
  return Error();
}

std::string DB::Meta(std::string_view key) {
  auto v = strings("SELECT value FROM meta WHERE key = ?", {key});
  return v.empty() ? std::string() : v.front();
}

Error DB::SetMeta(std::string_view key, std::string_view value) {
  if (value.empty()) return exec("DELETE FROM meta WHERE key = ?", {key});
  return exec("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", {key, value});
}

Error DB::Transaction(const std::function<Error()>& work) {
  if (db_ == nullptr) return Error::New("the database is closed");
  if (sp_ > 0 && sqlite3_get_autocommit(db_)) return ErrTransactionLost();
  if (sp_ == 0 && !sqlite3_get_autocommit(db_)) {
    // (T1) should make this impossible; never build on a stray transaction.
    rawExec("ROLLBACK").IgnoreError();
    if (!sqlite3_get_autocommit(db_)) return Error::New("a transaction is stuck open");
  }
  ++sp_;
  const std::string name = "sp" + std::to_string(sp_);
  if (Error err = rawExec(("SAVEPOINT " + name).c_str())) {
    --sp_;
    return err;
  }
  Error werr = work();
  if (werr) {
    if (!sqlite3_get_autocommit(db_)) {
      rawExec(("ROLLBACK TO " + name).c_str()).IgnoreError();
      rawExec(("RELEASE " + name).c_str()).IgnoreError();
    }
    --sp_;
    return werr;
  }
  const bool outermost = sp_ == 1;
  Error rerr;
  auto& hooks = testhooks::Get();
  if (outermost && hooks.failCommits > 0) {
    --hooks.failCommits;
    if (hooks.commitLeavesOpen) {
      rerr = Error::Typed(std::string("database is locked"), SQLiteFailure{SQLITE_BUSY, FailureClass::kTransient});
    } else {
      sqlite3_commit_hook(db_, rejectCommit, nullptr);
      rerr = rawExec(("RELEASE " + name).c_str());
      sqlite3_commit_hook(db_, nullptr, nullptr);
    }
  } else {
    rerr = rawExec(("RELEASE " + name).c_str());
  }
  if (rerr && !sqlite3_get_autocommit(db_)) {
    if (outermost) {
      // A commit that failed leaves the transaction open: later statements
      // would join it and look saved until the process ends. Roll it back.
      rawExec("ROLLBACK").IgnoreError();
    } else {
      rawExec(("ROLLBACK TO " + name).c_str()).IgnoreError();
      rawExec(("RELEASE " + name).c_str()).IgnoreError();
    }
  }
  --sp_;
  return rerr;
}

// A pulled batch's journals. The full-text index merges its segments
// inside the writes that add to it, and a merge of segments that hold
// records of megabytes frees tens of megabytes of pages, each copied into
// the journal of the savepoint the batch runs in: held in memory, one such
// merge grew a pull of large records by over 100 MB. With temporary files
// on disk, SQLite keeps the first 64 KiB of a journal in memory and writes
// the rest to an unlinked temporary file. Where a transaction's journals go
// is settled when it begins, and the setting changes only outside one.
// Changing it drops the connection's temporary tables and triggers, which
// the store never makes: a connection that holds any keeps its setting.
Error DB::SpillingJournals(const std::function<Error()>& work) {
  const bool outside = db_ != nullptr && sp_ == 0 && sqlite3_get_autocommit(db_) &&
                       scalarInt("SELECT count(*) FROM temp.sqlite_master") == 0;
  // Failing to switch costs memory or speed only, never a write.
  if (outside) exec("PRAGMA temp_store=FILE").IgnoreError();
  Error err = work();
  if (outside) exec("PRAGMA temp_store=MEMORY").IgnoreError();
  return err;
}

void DB::Optimize() {
  if (scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") != 0) {
    exec("PRAGMA optimize=0x10002").IgnoreError();
  } else {
    exec("ANALYZE").IgnoreError();
  }
}

base::Result<Stmt> DB::prepare(std::string_view sql) {
  if (db_ == nullptr) return Error::New("the database is closed");
  if (const auto& fail = testhooks::Get().failPrepare; fail && fail(sql)) {
    return Error::Typed(std::string("database is locked"), SQLiteFailure{SQLITE_BUSY, FailureClass::kTransient});
  }
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Stmt(this, it->second.stmt, &it->second);
  }
  bool cache = it == cache_.end() && cache_.size() < kMaxCachedStatements;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0,
                              &s, nullptr);
  if (rc != SQLITE_OK) return error(sqlite3_extended_errcode(db_));
  if (s == nullptr) return Error::New("empty statement");
  if (!cache) return Stmt(this, s, nullptr);
  Cached& slot = cache_[std::string(sql)];
  slot.stmt = s;
  slot.busy = true;
  return Stmt(this, s, &slot);
}

Error DB::exec(std::string_view sql, const Args& args) {
  auto st = prepare(sql);
  if (!st) return st.error();
  st->bind(args);
  return st->run();
}

int64_t DB::scalarInt(std::string_view sql, const Args& args) {
  auto st = prepare(sql);
  if (!st) return 0;
  st->bind(args);
  bool row = false;
  if (st->step(&row) || !row) return 0;
  return st->colInt(0);
}

std::vector<std::string> DB::strings(std::string_view sql, const Args& args) {
  std::vector<std::string> out;
  auto st = prepare(sql);
  if (!st) return out;
  st->bind(args);
  bool row = false;
  for (;;) {
    if (st->step(&row) || !row) break;
    out.emplace_back(st->colText(0));
  }
  return out;
}

bool DB::tableExists(std::string_view name) {
  return scalarInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name}) > 0;
}

std::vector<std::vector<std::string>> DB::Rows(std::string_view query, int n, const Args& args) {
  std::vector<std::vector<std::string>> out;
  auto st = prepare(query);
  if (!st) return out;
  st->bind(args);
  bool row = false;
  for (;;) {
    if (st->step(&row) || !row) break;
    std::vector<std::string> r;
    r.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) r.emplace_back(st->colText(i));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace nimbrel::store
