// The calendar's request and demo mode's configuration through RuvelCall,
// each beside its anchor in the same run:
//   app.request.events.month  "events" for a 42-day window on the 100,000-task fixture, p50
//                             | Store::Events over the same window, p50
//   app.demo.5000             "configure" with 5,000 demo tasks in fresh folders, median
//                             | raw INSERTs of the same rows in batches of 2,000, median
// The core runs in-process behind the C entry points of libnimbrel-core.so.
// "configure" answers once the demo's rows and pictures are there; the
// anchor writes the rows only.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchkit.h"
#include "demo.h"
#include "fixture.h"
#include "nimbrel/core.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/store.h"

namespace fs = std::filesystem;
namespace fx = nimbrel::bench::fixture;
using nimbrel::base::Time;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::Row;
using nimbrel::bench::SampleMicros;
using nimbrel::bench::TimeSeconds;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "bench-app-calendar-demo: %s\n", what.c_str());
  std::exit(1);
}

std::string take(char* text) {
  std::string s = text != nullptr ? text : "";
  RuvelFree(text);
  return s;
}

// Starts the core and waits until its worker answers (a gated request gets
// "nimbrel is starting" rather than "not running").
void startCore() {
  if (take(RuvelStart("", nullptr)) != "{}") die("RuvelStart");
  for (int i = 0; i < 2000; ++i) {
    if (take(RuvelCall("tasks.get", "{}")).find("not_running") == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  die("the worker never started");
}

void configure(const nlohmann::json& cfg) {
  std::string reply = take(RuvelCall("configure", cfg.dump().c_str()));
  if (reply.find(R"("ready":true)") == std::string::npos) die("configure: " + reply.substr(0, 300));
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string(sql) + ": " + (err ? err : ""));
}

double median(std::vector<double> v) { return Percentile(std::move(v), 50); }

// ---- app.request.events.month ----

void eventsMonth(const std::string& dir, const std::string& fixture) {
  auto copy = [&](const std::string& name) {
    const std::string d = dir + "/" + name;
    fs::remove_all(d);
    fs::create_directories(d);
    fs::copy_file(fixture, d + "/nimbrel.sqlite");
    return d;
  };
  const std::string coreDir = copy("calendar-core");
  startCore();
  configure({{"dataDir", coreDir}, {"cacheDir", coreDir + "/cache"}, {"testing", true}});

  const std::string anchorDir = copy("calendar-anchor");
  auto opened = nimbrel::store::DB::Open(anchorDir + "/nimbrel.sqlite");
  if (!opened) die(opened.error().text());
  nimbrel::store::Store store(**opened, [] { return nimbrel::settings::Defaults(); });

  // The window of bench-store-queries' store.events.month.
  const Time from = Time::FromUnix(1'771'804'800);  // 2026-02-23T00:00:00Z
  const Time to = from.Add(std::chrono::hours(42 * 24));
  const std::string arg = R"({"context":"","from":")" + nimbrel::base::FormatRFC3339(from) + R"(","to":")" +
                          nimbrel::base::FormatRFC3339(to) + R"("})";
  std::vector<double> ours, anchor;
  size_t occurrences = 0, replyBytes = 0;
  const int warm = nimbrel::bench::Pick(5, 0);
  for (int i = 0; i < warm + nimbrel::bench::Pick(40, 1); ++i) {
    double o = SampleMicros(1, [&] {
      std::string r = take(RuvelCall("events", arg.c_str()));
      if (r.compare(0, 6, R"({"p":[)") != 0) die("events: " + r.substr(0, 300));
      replyBytes = r.size();
    })[0];
    double a = SampleMicros(1, [&] {
      auto occ = store.Events("", "", from, to);
      occurrences = occ.size();
      benchmark::DoNotOptimize(occ);
    })[0];
    if (i >= warm) {
      ours.push_back(o);
      anchor.push_back(a);
    }
  }
  Record(Row{"app.request.events.month", "ms", median(ours) / 1000, "Store::Events over the same window, p50",
             median(anchor) / 1000});
  std::printf("  (%zu occurrences, a reply of %zu bytes)\n", occurrences, replyBytes);
  RuvelStop();
  fs::remove_all(coreDir);
  fs::remove_all(anchorDir);
}

// ---- app.demo.5000 ----

// The raw writer of the anchor: the demo's rows with every derived column,
// computed before the clock starts.
struct RawRows {
  std::vector<nimbrel::model::Task> tasks;
  std::vector<fx::RawTaskRow> taskRows;
  std::vector<nimbrel::model::File> files;
  std::vector<std::string> fileJSON, fileSearch, fileKind, fileContext;
};

RawRows demoRows(int n) {
  auto db = nimbrel::store::DB::Open("");
  if (!db) die(db.error().text());
  nimbrel::app::fillDemo(**db, n, nimbrel::base::Now());
  RawRows out;
  out.tasks = (*db)->TasksWhere("1", {}, "rowid", n);
  for (const auto& t : out.tasks) out.taskRows.push_back(fx::MakeRawTaskRow(t));
  out.files = (*db)->FilesWhere("1", {}, "rowid", n);
  for (const auto& f : out.files) {
    out.fileJSON.push_back(f.MarshalJSON());
    out.fileSearch.push_back(nimbrel::store::Fold(f.Name));
    out.fileKind.push_back(f.Kind());
    out.fileContext.push_back((*db)->Task(f.TaskID).first.Context);
  }
  return out;
}

// Inserts the rows as fillDemo writes them: per batch of 2,000 tasks, one
// transaction of tasks, then one of the batch's files.
void rawInsert(sqlite3* db, const RawRows& rows) {
  fx::RawTaskInserter tasks(db);
  sqlite3_stmt* files = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO files (id, json, base_json, local_updated_at, pending_upload_path, task_id, "
                         "name, kind, deleted, created_sort, latitude, longitude, has_location, search, context, "
                         "task_deleted) VALUES (?1, ?2, ?2, 0, NULL, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9, ?10, ?11, 0)",
                         -1, &files, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  size_t f = 0;
  for (size_t start = 0; start < rows.tasks.size(); start += 2000) {
    const size_t end = std::min(rows.tasks.size(), start + 2000);
    exec(db, "BEGIN");
    for (size_t i = start; i < end; ++i) tasks.Insert(rows.tasks[i], rows.taskRows[i]);
    exec(db, "COMMIT");
    exec(db, "BEGIN");
    const std::string last = rows.tasks[end - 1].ID;
    for (; f < rows.files.size() && rows.files[f].TaskID <= last; ++f) {
      const auto& file = rows.files[f];
      auto text = [&](int i, const std::string& v) {
        sqlite3_bind_text(files, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      };
      text(1, file.ID);
      text(2, rows.fileJSON[f]);
      text(3, file.TaskID);
      text(4, file.Name);
      text(5, rows.fileKind[f]);
      sqlite3_bind_double(files, 6, nimbrel::model::SortableDate(file.CreatedAt));
      auto loc = file.ParsedMetadata();
      sqlite3_bind_double(files, 7, loc.Latitude);
      sqlite3_bind_double(files, 8, loc.Longitude);
      sqlite3_bind_int(files, 9, loc.HasLocation ? 1 : 0);
      text(10, rows.fileSearch[f]);
      text(11, rows.fileContext[f]);
      if (sqlite3_step(files) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(files);
    }
    exec(db, "COMMIT");
  }
  sqlite3_finalize(files);
}

void demo(const std::string& dir) {
  constexpr int kTasks = 5000;
  const RawRows rows = demoRows(kTasks);
  if (rows.tasks.size() != static_cast<size_t>(kTasks) || rows.files.size() != 1667) die("unexpected demo rows");

  std::vector<double> ours, anchor;
  for (int rep = 0; rep < nimbrel::bench::Pick(5, 1); ++rep) {
    // Ours: a fresh core configured in fresh folders.
    const std::string d = dir + "/demo-" + std::to_string(rep);
    fs::remove_all(d);
    startCore();
    nlohmann::json cfg = {{"dataDir", d + "/data"}, {"cacheDir", d + "/cache"}, {"demoTasks", kTasks}};
    fs::create_directories(d + "/data");
    ours.push_back(TimeSeconds([&] { configure(cfg); }));
    std::string total = take(RuvelCall("tasks.list", R"({"limit":1})"));
    if (total.find(R"("total":5000)") == std::string::npos) die("demo tasks: " + total.substr(0, 200));
    RuvelStop();

    // The anchor: the same rows into a fresh database of the same schema
    // and settings (the connection of DB::Open, used raw: it has the
    // schema's collation).
    {
      auto made = nimbrel::store::DB::Open(d + "/raw.sqlite");
      if (!made) die(made.error().text());
      anchor.push_back(TimeSeconds([&] { rawInsert((*made)->handle(), rows); }));
    }
    fs::remove_all(d);
  }
  Record(Row{"app.demo.5000", "s", median(ours), "raw INSERTs of the same 5,000 tasks and 1,667 files, median",
             median(anchor)});
}

}  // namespace

int main() {
  const std::string dir = nimbrel::bench::Dir();
  const std::string fixture = fx::Ready();
  eventsMonth(dir, fixture);
  demo(dir);
  return 0;
}
