// Checkpoints of the write-ahead log, off the store's connection.
//
// A checkpoint copies the pages the log holds into the database file and
// syncs both files. SQLite runs it inside the commit that grows the log past
// its limit, on the committing connection: with the store's one connection,
// under the store's mutex, that commit (an edit, a pulled batch, a group of a
// rename) waited for the copy of tens of megabytes and two fsyncs, hundreds
// of milliseconds and on a busy disk over a second, and every request waited
// with it. Here a thread of the DB's own copies the log with a connection of
// its own while the store goes on: SQLite lets one checkpoint run beside the
// writer, taking no lock the writer needs (a PASSIVE checkpoint copies what
// was committed when it started and never waits).
//
// Design note:
//   - walHook runs after every commit, on the store's connection (so under
//     the store's mutex): past kCheckpointPages it wakes the thread; past
//     kInlineCheckpointPages, when the thread has fallen behind (a slow
//     disk, or it cannot open its connection: it was woken and has not yet
//     copied the log, behind_), the commit checkpoints itself as SQLite
//     would, so the log stays bounded whatever the thread does. A log that
//     one large transaction (a rename of thousands of tasks) took past that
//     size while the thread was idle goes to the thread like any other.
//   - The thread opens its connection on its first checkpoint (an open that
//     is never written to costs nothing) and closes it when stopped.
//   - Stop() (from DB::close, before the connection closes or the files are
//     deleted by Reset) wakes the thread and joins it; a checkpoint under way
//     finishes first.
//
// Locking rule: mu_ guards due_ and stop_. The thread holds no lock while it
// checkpoints; its connection is used by that thread only.
#include "checkpoint.h"

#include <sqlite3.h>

#include "store/db.h"

namespace nimbrel::store {

namespace {

// The log's size, in pages of 4 KB, at which the thread copies it.
constexpr int kCheckpointPages = 4000;
// The size at which a commit copies it itself.
constexpr int kInlineCheckpointPages = 40000;

}  // namespace

Checkpointer::Checkpointer(std::string path) : path_(std::move(path)) {}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Stop() {
  std::thread t;
  {
    base::MutexLock l(mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.NotifyAll();
  if (t.joinable()) t.join();
}

int Checkpointer::walHook(void* arg, sqlite3* db, const char* /*name*/, int pages) {
  auto* self = static_cast<Checkpointer*>(arg);
  if (pages >= kInlineCheckpointPages && self->behind_.load()) {
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages) {
    self->due();
  }
  return SQLITE_OK;
}

void Checkpointer::Attach(sqlite3* db) { sqlite3_wal_hook(db, walHook, this); }

void Checkpointer::due() {
  {
    base::MutexLock l(mu_);
    if (stop_) return;
    due_ = true;
    behind_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.NotifyOne();
}

void Checkpointer::run() {
  sqlite3* db = nullptr;
  base::MutexLock l(mu_);
  for (;;) {
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return due_ || stop_; });
    if (stop_) break;
    due_ = false;
    l.Unlock();
    if (db == nullptr) {
      // The file exists (the store's connection made it); never create one.
      if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
          sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
      }
    }
    if (db != nullptr) {
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      checkpoints_.fetch_add(1);
    }
    l.Lock();
    // Caught up, unless woken again meanwhile; a thread without its
    // connection stays behind, and commits checkpoint themselves.
    if (db != nullptr && !due_) behind_ = false;
  }
  l.Unlock();
  sqlite3_close_v2(db);
}

int64_t DB::backgroundCheckpoints() const { return checkpointer_ ? checkpointer_->checkpoints() : 0; }

}  // namespace nimbrel::store
