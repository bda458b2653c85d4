// How the database is tuned for large loads: the full-text indexes' merge
// settings.
//
// Design note. An FTS5 index is a set of segments, arranged in levels. Each
// batch the writers save adds a small segment (see SaveTasks); segments are
// merged into larger ones so that a search reads few of them. Two settings,
// which SQLite keeps in each full-text table's configuration
// (tasks_fts_config, files_fts_config) and so in the file itself, decide
// how much merging every write pays for:
//   automerge    a level is merged, a little with every write, once it holds
//                this many segments (SQLite's default 4);
//   crisismerge  a level holding this many is merged at once (default 16).
// A first sync brings tens of thousands of rows in batches of 200, each in a
// transaction of its own: with the defaults every posting is rewritten about
// log4(batches) times as the levels fill. Between BeginBulk and EndBulk a
// level is merged once it holds kBulkAutomerge segments, so every posting is
// rewritten about half as often. EndBulk puts the defaults back; a level the
// load left with more than four segments is then merged a little with every
// later write, as FTS5 does anyway. Merging it at once after the load takes
// seconds (about 3 s for 100,000 tasks) for searches a fraction of a
// millisecond faster, so it is left to the later writes.
//
// Invariants:
//   (B1) Outside a bulk load the file holds the steady values. Open()
//        writes them back when a crash left the bulk values behind.
//   (B2) The bulk values are safe for any build that opens the file,
//        older ones included: every level still merges, and never more than
//        kBulkCrisismerge segments wait on one level (an FTS5 index holds at
//        most 2000).
//   (B3) Only values that differ are written: opening a tuned file writes
//        nothing.
#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sql.h"
#include "store/db.h"
#include "store/store.h"

namespace nimbrel::store {

using base::Error;

namespace {

const char* const kFullText[] = {"tasks_fts", "files_fts"};

struct IndexSetting {
  const char* key;
  int steady;  // SQLite's default
  int bulk;
};

constexpr int kBulkAutomerge = 8;
constexpr int kBulkCrisismerge = 32;

const IndexSetting kIndexSettings[] = {
    {"automerge", 4, kBulkAutomerge},
    {"crisismerge", 16, kBulkCrisismerge},
};


}  // namespace

Error DB::setIndexSettings(bool bulk) {
  // Read first, outside a transaction: opening a file that holds the right
  // values writes nothing (B3).
  std::vector<std::pair<std::string, Args>> writes;
  for (const char* table : kFullText) {
    std::map<std::string, int64_t> have;
    for (const auto& row : Rows(std::string("SELECT k, v FROM ") + table + "_config", 2, {})) {
      have[row[0]] = std::atoll(row[1].c_str());
    }
    for (const IndexSetting& s : kIndexSettings) {
      const int64_t want = bulk ? s.bulk : s.steady;
      auto it = have.find(s.key);
      // A missing row means SQLite's default.
      if ((it == have.end() ? s.steady : it->second) == want) continue;
      writes.emplace_back(std::string("INSERT INTO ") + table + "(" + table + ", rank) VALUES (?, ?)",
                          Args{s.key, want});
    }
  }
  if (writes.empty()) return Error();
  return Transaction([&]() -> Error {
    for (const auto& [sql, args] : writes) {
      if (Error err = exec(sql, args)) return err;
    }
    return Error();
  });
}

Error DB::BeginBulk() {
  if (bulk_++ > 0) return Error();
  Error err = setIndexSettings(true);
  if (err) --bulk_;
  return err;
}

Error DB::EndBulk() {
  if (bulk_ == 0) return Error();
  if (--bulk_ > 0) return Error();
  return setIndexSettings(false);
}

Error Store::BeginLargeMerge() {
  base::MutexLock l(mu_);
  awaitBulk();
  return db_.BeginBulk();
}

Error Store::EndLargeMerge() {
  base::MutexLock l(mu_);
  awaitBulk();
  return db_.EndBulk();
}

}  // namespace nimbrel::store
