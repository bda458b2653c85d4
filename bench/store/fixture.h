// The store benchmarks' fixture: 100,000 tasks and 50,000 files, generated
// from a fixed seed so that every run and every machine measures the same
// data. Item i is a pure function of the seed and i, so a benchmark can
// rebuild any task or file without reading the fixture.
//
// Distribution: 5 contexts, 50 categories (10 per context, category 0 being
// the inbox category "Inbox" with the six default inbox projects), 500
// projects (10 per category), 30 % completed, 10 % flagged, 5 % events of
// which 20 % repeat, 10 % located, names and notes of about 250 characters
// of search text (some of it accented) whose words follow Zipf's law over a
// vocabulary of 4,000; 50,000 files on random tasks, mostly
// photos, 95 % uploaded, 30 % of the photos located.
#pragma once

#include <string>

#include "base/error.h"
#include "model/task.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nimbrel::bench::fixture {

// 100,000 tasks and 50,000 files; in the quick form (bench::Quick()) 2,000
// and 1,000, with the same distribution.
int Tasks();
int Files();
inline constexpr int kCategories = 50;
inline constexpr int kProjects = 500;
// Changes whenever the generator or the schema changes, so a stale fixture
// is made again.
inline constexpr const char* kVersion = "store-fixture-3 schema-3 feed";

std::string ContextName(int c);   // 0..4
std::string CategoryName(int c);  // 0..49
std::string ProjectName(int p);   // 0..499; project p is in category p / 10

// The first word of the given length at or after the given frequency rank
// (1 is the most frequent word of the fixture's text).
std::string Word(size_t rank, size_t letters);

std::string TaskID(int i);
model::Task MakeTask(int i);  // 0 <= i < Tasks()
model::File MakeFile(int i);  // 0 <= i < Files()

// True when path holds a complete fixture of this generator and schema.
bool Valid(const std::string& path);

// The fixture's file (bench::FixturePath()), generated first when it is
// missing or stale; stops the program when that fails.
std::string Ready();

// Writes the fixture to path (through a temporary sibling renamed into
// place). Takes tens of seconds: most of it is the full-text index.
base::Error Generate(const std::string& path);

// The columns a raw INSERT of a task needs beyond the record's own fields,
// computed before any clock starts.
struct RawTaskRow {
  std::string json, search;
  double end = 0, created = 0, updated = 0, activity = 0;
};
RawTaskRow MakeRawTaskRow(const model::Task& t);

// Puts a connection opened by DB::Open back to the settings the store used
// before it was tuned (the anchors measure SQLite the naive way): SQLite's
// default place for temporary files, its own checkpoints inside the commit
// that grows the log past 10,000 pages, and the full-text indexes' default
// merge settings, written into the file.
void Untune(sqlite3* db);

// The anchors' writer: INSERTs task rows into a raw connection with every
// derived column the store writes and the JSON as its own base, without any
// store code on the way (the schema's triggers still fire). Stops the program
// on an SQLite error.
class RawTaskInserter {
 public:
  explicit RawTaskInserter(sqlite3* db);
  ~RawTaskInserter();
  RawTaskInserter(const RawTaskInserter&) = delete;
  RawTaskInserter& operator=(const RawTaskInserter&) = delete;

  void Insert(const model::Task& t, const RawTaskRow& r);

 private:
  sqlite3* db_;
  sqlite3_stmt* ins_ = nullptr;
};

}  // namespace nimbrel::bench::fixture
