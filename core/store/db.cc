// The connection, savepoints, statements and meta keys (the schema and its
// migration: schema.cc).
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
#include "schema.h"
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

constexpr size_t kMaxCachedStatements = 512;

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

namespace {

// A write refused while DB::HoldWrites is on: some store operation failed to
// wait for a bulk rewrite (a fault of the store, never of the data).
const Error& errWritesHeld() {
  static const Error e = Error::New("a write was refused: a rename's transaction is still open");
  return e;
}

}  // namespace

const Error& ErrNewerData() {
  static const Error e = Error::Fixed(
      "this computer's nimbrel data was saved by a newer version of nimbrel; update the app to open it");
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
    if (writesHeld_ && !sqlite3_stmt_readonly(it->second.stmt)) return errWritesHeld();
    it->second.busy = true;
    return Stmt(this, it->second.stmt, &it->second);
  }
  bool cache = it == cache_.end() && cache_.size() < kMaxCachedStatements;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0,
                              &s, nullptr);
  if (rc != SQLITE_OK) return error(sqlite3_extended_errcode(db_));
  if (s == nullptr) return Error::New("empty statement");
  if (writesHeld_ && !sqlite3_stmt_readonly(s)) {
    sqlite3_finalize(s);
    return errWritesHeld();
  }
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
