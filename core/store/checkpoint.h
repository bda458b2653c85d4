// Checkpoints of the write-ahead log on a thread of their own (private to
// the store; see checkpoint.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"

struct sqlite3;

namespace nimbrel::store {

class Checkpointer {
 public:
  // For the database file at path, which exists and is in WAL mode.
  explicit Checkpointer(std::string path);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Takes over the checkpoints of db, the store's connection to the file
  // (replacing SQLite's own automatic checkpoints). Call before db is
  // shared; Stop() before db is closed.
  void Attach(sqlite3* db);
  // Stops the thread, after the checkpoint under way. Idempotent.
  void Stop() EXCLUDES(mu_);

  // Checkpoints the thread has run.
  int64_t checkpoints() const { return checkpoints_.load(); }

 private:
  static int walHook(void* arg, sqlite3* db, const char* name, int pages);
  void due() EXCLUDES(mu_);
  void run() EXCLUDES(mu_);

  const std::string path_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool due_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
  std::atomic<int64_t> checkpoints_{0};
  // Woken and not yet caught up (set under mu_, read by walHook without it).
  std::atomic<bool> behind_{false};
};

}  // namespace nimbrel::store
