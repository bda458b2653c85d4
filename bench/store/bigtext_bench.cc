// A task with a note of megabytes, on a fresh file each round:
//   store.add.bigtext  Store::AddTask of a task whose note is 3.9 MiB of prose
//                      (a few accented words in every line; the largest note
//                      a record may take is just under 4 MiB), p50 | a raw
//                      INSERT of the same row, its full-text triggers firing
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchkit.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/store.h"

namespace fs = std::filesystem;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::Row;
using nimbrel::store::DB;
using nimbrel::store::Store;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "bench-store-bigtext: %s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<DB> fresh(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  auto r = DB::Open(path);
  if (!r) die("open " + path + ": " + r.error().text());
  return std::move(*r);
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The stored row of the only task, every column but the rowid.
struct StoredRow {
  std::vector<std::string> columns;
  std::vector<sqlite3_value*> values;
  ~StoredRow() {
    for (sqlite3_value* v : values) sqlite3_value_free(v);
  }
};

void readRow(const std::string& path, StoredRow* row) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), "open");
  sqlite3_stmt* st = nullptr;
  check(db, sqlite3_prepare_v2(db, "SELECT * FROM tasks", -1, &st, nullptr), "select");
  if (sqlite3_step(st) != SQLITE_ROW) die("no task was stored");
  for (int i = 0; i < sqlite3_column_count(st); ++i) {
    const std::string name = sqlite3_column_name(st, i);
    if (name == "rowid") continue;
    row->columns.push_back(name);
    row->values.push_back(sqlite3_value_dup(sqlite3_column_value(st, i)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace

int main() {
  const std::string dir = nimbrel::bench::Dir();
  const std::string path = dir + "/store-bigtext.sqlite";
  constexpr size_t kNote = 3900 * 1024;
  const std::string line = "The kettle boils while the café opens; we walk along the rivière and talk. ";
  std::string note;
  while (note.size() + line.size() <= kNote) note += line;
  const auto settings = [] { return nimbrel::settings::Defaults(); };

  const int kRounds = nimbrel::bench::Pick(5, 1);
  std::vector<double> ours, raw;
  for (int i = 0; i < kRounds; ++i) {
    {
      auto db = fresh(path);
      Store store(*db, settings);
      ours.push_back(nimbrel::bench::SampleMicros(1, [&] {
        auto r = store.AddTask("A task with a long note", {"Home", "Inbox", "Inbox"},
                               [&](nimbrel::model::Task& t) { t.Notes = note; });
        if (r.err) die("add: " + r.err.text());
      })[0]);
    }
    StoredRow row;
    readRow(path, &row);
    {
      // The schema, its indexes and full-text triggers; the connection's
      // handle has the collation the name's index uses.
      auto opened = fresh(path);
      sqlite3* db = opened->handle();
      std::string cols, marks;
      for (const std::string& c : row.columns) {
        cols += (cols.empty() ? "" : ", ") + c;
        marks += marks.empty() ? "?" : ", ?";
      }
      const std::string sql = "INSERT INTO tasks (" + cols + ") VALUES (" + marks + ")";
      sqlite3_stmt* st = nullptr;
      check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), "prepare");
      raw.push_back(nimbrel::bench::SampleMicros(1, [&] {
        for (size_t k = 0; k < row.values.size(); ++k) sqlite3_bind_value(st, static_cast<int>(k + 1), row.values[k]);
        check(db, sqlite3_step(st), "insert");
      })[0]);
      sqlite3_finalize(st);
    }
  }
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  Record(Row{"store.add.bigtext", "ms", Percentile(ours, 50) / 1000.0,
             "raw INSERT of the same row with its full-text triggers, p50", Percentile(raw, 50) / 1000.0});
  return 0;
}
