// Test helper: holds an exclusive lock on a SQLite database from another
// process. Prints "locked" once the lock is held and keeps it until its
// standard input ends.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  char* err = nullptr;
  if (sqlite3_exec(db,
                   "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                   "CREATE TABLE IF NOT EXISTS held_by_another_process(x);",
                   nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "lock: %s\n", err ? err : "?");
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  sqlite3_close(db);
  return 0;
}
