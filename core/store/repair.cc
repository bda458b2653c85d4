// Damage found when a file is opened (DB::checkDamage) and its repair.
//
// A file opens without reading most of its pages, so a damaged page shows
// only when some request reaches it, and then every request that does fails.
// At open, SQLite's quick check reads every page of a file small enough for
// it to be cheap, and of any file marked damaged by an earlier run (a request
// that met a "malformed" error: MarkDamaged).
//
// What is damaged decides what happens. The rows (tasks, files, meta, sent,
// each checked with its indexes) are the user's data: damage there fails the
// open as corrupt, and the caller sets the file aside. Everything else is
// made from the rows (the full-text indexes, the planner's statistics, the
// free pages): the rows are copied into a fresh file made with the schema,
// whose triggers fill the full-text indexes again, and that file takes the
// damaged one's place.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "sql.h"
#include "store/db.h"

namespace nimbrel::store {

using base::Error;

namespace {

// Files up to this size (with their write-ahead log) are checked at every
// open: the check reads every page once, about 10 ms for 8 MiB.
constexpr off_t kCheckedAtOpen = 32 << 20;

constexpr const char* kDamagedSuffix = ".damaged";
constexpr const char* kRebuildSuffix = ".rebuilding";

// The tables that hold the user's data; the rest of the file is made from
// them.
constexpr const char* kDataTables[] = {"tasks", "files", "meta", "sent"};

off_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void removeWithCompanions(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) (void)::unlink((path + suffix).c_str());
}

Error corrupt(std::string what) {
  return Error::Typed("database disk image is malformed (" + what + ")",
                      SQLiteFailure{SQLITE_CORRUPT, FailureClass::kCorrupt});
}

}  // namespace

bool IsDamage(const Error& err) {
  if (!err) return false;
  if (ClassOf(err) == FailureClass::kCorrupt) return true;
  const std::string& text = err.text();
  // A full-text index whose own pages are unreadable fails to load with
  // "vtable constructor failed", whatever code its cause had.
  for (const char* sign : {"malformed", "corrupt", "vtable constructor failed"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

void DB::MarkDamaged() const {
  if (path_.empty()) return;
  const std::string marker = path_ + kDamagedSuffix;
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

DB::Check DB::quickCheck(const char* table) {
  std::string sql = "PRAGMA quick_check";
  if (table != nullptr) sql.append("(").append(table).append(")");
  auto st = prepare(sql);
  if (!st) return IsDamage(st.error()) ? Check::kDamaged : Check::kUnknown;
  bool row = false;
  if (Error err = st->step(&row)) return IsDamage(err) ? Check::kDamaged : Check::kUnknown;
  return row && st->colText(0) == "ok" ? Check::kIntact : Check::kDamaged;
}

DB::Check DB::textIndexCheck() {
  for (const char* index : {"tasks_fts", "files_fts"}) {
    const std::string sql = std::string("INSERT INTO ") + index + "(" + index + ", rank) VALUES ('integrity-check', 1)";
    if (Error err = exec(sql)) return IsDamage(err) ? Check::kDamaged : Check::kUnknown;
  }
  return Check::kIntact;
}

Error DB::checkDamage() {
  const std::string marker = path_ + kDamagedSuffix;
  const bool marked = exists(marker);
  if (!marked && sizeOf(path_) + sizeOf(path_ + "-wal") > kCheckedAtOpen) return Error();
  Check pages = quickCheck(nullptr);
  // A request met damage: the full-text indexes' contents are checked too
  // (their pages may be sound and what they hold not).
  if (pages == Check::kIntact && marked) pages = textIndexCheck();
  switch (pages) {
    case Check::kIntact:
      (void)::unlink(marker.c_str());
      return Error();
    case Check::kUnknown:  // busy, say: the file may be fine, and is checked next time
      return Error();
    case Check::kDamaged:
      break;
  }
  for (const char* table : kDataTables) {
    if (quickCheck(table) != Check::kIntact) return corrupt(std::string("the ") + table + " table");
  }
  if (Error err = rebuild()) return err;
  (void)::unlink(marker.c_str());
  return Error();
}

Error DB::rebuild() {
  const std::string fresh = path_ + kRebuildSuffix;
  removeWithCompanions(fresh);
  // Let go of the damaged file: the copy reads it on a connection of its
  // own, and its log is folded into it as this connection closes.
  close();
  Error err = [&]() -> Error {
    auto made = DB::Open(fresh);
    if (!made) return made.error();
    DB& to = **made;
    if (Error e = to.exec("ATTACH DATABASE ? AS damaged", {path_})) return e;
    Error copied = to.Transaction([&]() -> Error {
      for (const char* table : kDataTables) {
        std::string cols;
        for (const auto& row : to.Rows(std::string("PRAGMA main.table_info(") + table + ")", 2, {})) {
          if (!cols.empty()) cols += ", ";
          cols += "\"" + row[1] + "\"";
        }
        // meta already holds the fresh file's own keys: the damaged file's
        // values replace them.
        std::string sql = std::string(table == std::string_view("meta") ? "INSERT OR REPLACE" : "INSERT") +
                          " INTO main." + table + " (" + cols + ") SELECT " + cols + " FROM damaged." + table;
        if (Error e = to.exec(sql)) return base::Errorf("copy the %s table: %w", table, e);
      }
      return Error();
    });
    to.exec("DETACH DATABASE damaged").IgnoreError();
    if (copied) return copied;
    if (to.quickCheck(nullptr) != Check::kIntact) return corrupt("the rebuilt copy");
    return Error();
  }();
  if (err) {
    removeWithCompanions(fresh);
    return IsDamage(err) ? err : corrupt("it could not be rebuilt: " + err.text());
  }
  // The damaged file's log was folded in as its connections closed; one
  // left behind must not be read into the fresh file.
  for (const char* suffix : {"-wal", "-shm"}) (void)::unlink((path_ + suffix).c_str());
  if (::rename(fresh.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    removeWithCompanions(fresh);
    return Error::Typed("rebuild " + path_ + ": " + base::ErrnoText(e),
                        SQLiteFailure{SQLITE_CANTOPEN, FailureClass::kTransient});
  }
  return open();
}

}  // namespace nimbrel::store
