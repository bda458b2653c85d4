// The sync engine against the local stand-in on 127.0.0.1 (in this process):
//   sync.pull.first  a first run into an empty store of an account holding
//                    the fixture's 100,000 tasks and 50,000 files | raw
//                    INSERTs of the same rows into the same schema (same
//                    triggers), in transactions of 1,000 rows
//   sync.pull.rss    how far the process's anonymous memory grew during that
//                    run (file-backed pages of the mapped database printed
//                    beside it)
//   sync.pull.rss.big  the peak growth of the process's anonymous memory
//                    during a first run that pulls 600 tasks of 3.9 MiB each |
//                    the 64 MB limit
//   sync.push.10k    a run that pushes 10,000 pending tasks (exactly 100
//                    requests) | 100 bare libcurl POSTs of the same bodies
//   sync.idle        a run with nothing to do (token check, two empty pulls,
//                    empty push pages, an upload pass that finds nothing),
//                    p50 | the 20 ms target; the run must not write to the
//                    database
#include <curl/curl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "auth/auth.h"
#include "base/clock.h"
#include "base/heap.h"
#include "benchkit.h"
#include "files/cache.h"
#include "fixture.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/store.h"
#include "syncer/syncer.h"
#include "testservice/testservice.h"

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;
namespace fx = nimbrel::bench::fixture;
using bench::Record;
using bench::Row;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-syncer: %s\n", what.c_str());
  std::exit(1);
}

double MB(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The processor time this process has used so far, every thread's, user and
// system, in seconds.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The resident set split into anonymous memory (the heap and stacks) and
// file-backed pages (here mostly the database file, which the store reads
// through a memory map: page cache, not memory the process holds), in bytes.
struct Rss {
  size_t anon = 0, file = 0;
};
Rss rss() {
  Rss r;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned long kb = 0;
      if (std::sscanf(line, "RssAnon: %lu kB", &kb) == 1) r.anon = kb * 1024;
      if (std::sscanf(line, "RssFile: %lu kB", &kb) == 1) r.file = kb * 1024;
    }
    std::fclose(f);
  }
  return r;
}

void removeDB(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

// One engine over a fresh store file, signed in to the stand-in's account.
struct Engine {
  std::unique_ptr<api::Client> client;
  std::unique_ptr<auth::Auth> account;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<files::Cache> cache;
  std::unique_ptr<syncer::Syncer> sync;
  std::vector<syncer::Report> reports;

  Engine(testservice::Service& svc, const std::string& email, const std::string& dbPath, const std::string& dir)
      : Engine(svc.BaseURL(), email, svc.IssueToken(email), dbPath, dir) {}
  Engine(const std::string& baseURL, const std::string& email, const std::string& token, const std::string& dbPath,
         const std::string& dir) {
    client = std::make_unique<api::Client>(baseURL);
    account = std::make_unique<auth::Auth>(*client, auth::SessionItem(""), false, "");
    account->SetSessionForTesting(auth::Session{email, token, base::Now()});
    removeDB(dbPath);
    auto r = store::DB::Open(dbPath);
    if (!r) die("open " + dbPath + ": " + r.error().text());
    db = std::move(*r);
    store = std::make_unique<store::Store>(*db, [] { return settings::Defaults(); });
    cache = std::make_unique<files::Cache>(dir + "/cache", dir + "/Uploads", client.get());
    sync = std::make_unique<syncer::Syncer>(*store, *account, *client, *cache);
    sync->OnRun = [this](const syncer::Report& r) { reports.push_back(r); };
  }
  ~Engine() {
    sync.reset();
    cache.reset();
    store.reset();
    db.reset();
    account.reset();
  }

  const syncer::Report& runNow() {
    sync->Now();
    sync->WaitIdle();
    if (reports.empty()) die("no run happened");
    const syncer::Report& r = reports.back();
    if (r.Err) die("the run failed: " + r.Err.text());
    if (sync->Status().State != "idle") die("the run ended " + sync->Status().State + ": " + sync->Status().Message);
    return r;
  }
};

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The anchor's file rows: every column SaveFiles writes, computed before the
// clock starts.
struct RawFileRow {
  std::string json, search, kind;
  double created = 0;
  model::ParsedLocation loc;
};

class RawFileInserter {
 public:
  explicit RawFileInserter(sqlite3* db) : db_(db) {
    check(db_,
          sqlite3_prepare_v2(db_,
                             "INSERT INTO files (id, json, base_json, local_updated_at, pending_upload_path, task_id, "
                             "name, kind, deleted, created_sort, latitude, longitude, has_location, search, context, "
                             "task_deleted) VALUES (?1, ?2, ?2, 0, NULL, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                             "COALESCE((SELECT context FROM tasks WHERE id = ?3), ''), "
                             "COALESCE((SELECT deleted FROM tasks WHERE id = ?3), 0))",
                             -1, &ins_, nullptr),
          "prepare the raw file insert");
  }
  ~RawFileInserter() { sqlite3_finalize(ins_); }

  void Insert(const model::File& f, const RawFileRow& r) {
    auto text = [&](int n, const std::string& v) {
      sqlite3_bind_text(ins_, n, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    text(1, f.ID);
    text(2, r.json);
    text(3, f.TaskID);
    text(4, f.Name);
    text(5, r.kind);
    sqlite3_bind_int(ins_, 6, f.Deleted);
    sqlite3_bind_double(ins_, 7, r.created);
    sqlite3_bind_double(ins_, 8, r.loc.Latitude);
    sqlite3_bind_double(ins_, 9, r.loc.Longitude);
    sqlite3_bind_int(ins_, 10, r.loc.HasLocation);
    text(11, r.search);
    check(db_, sqlite3_step(ins_), "raw file insert");
    sqlite3_reset(ins_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* ins_ = nullptr;
};

// The same bodies POSTed with bare libcurl on one reused connection.
double rawPosts(const std::string& url, const std::string& token, const std::vector<std::string>& bodies) {
  CURL* h = curl_easy_init();
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* hd = curl_slist_append(nullptr, auth.c_str());
  hd = curl_slist_append(hd, "Content-Type: application/json");
  hd = curl_slist_append(hd, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hd);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  double secs = bench::TimeSeconds([&] {
    for (const std::string& b : bodies) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      CURLcode rc = curl_easy_perform(h);
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (rc != CURLE_OK || status != 200) die("raw POST failed: " + std::string(curl_easy_strerror(rc)));
    }
  });
  curl_slist_free_all(hd);
  curl_easy_cleanup(h);
  return secs;
}

void pullFirst(const std::string& dir) {
  testservice::Service svc;
  if (base::Error err = svc.Start()) die(err.text());
  const std::string email = "pull@example.com";
  std::printf("seeding the stand-in with %d tasks and %d files ...\n", fx::Tasks(), fx::Files());
  for (int i = 0; i < fx::Tasks(); ++i) {
    auto r = svc.PutTask(email, nlohmann::json::parse(fx::MakeTask(i).MarshalJSON()));
    if (!r) die("seed a task: " + r.error().text());
  }
  for (int i = 0; i < fx::Files(); ++i) {
    auto r = svc.PutFile(email, nlohmann::json::parse(fx::MakeFile(i).MarshalJSON()), "x");
    if (!r) die("seed a file: " + r.error().text());
  }

  const std::string path = dir + "/sync-pull.sqlite";
  double ours = 0;
  Rss before, after;
  {
    Engine e(svc, email, path, dir + "/sync-pull");
    ::malloc_trim(0);
    before = rss();
    syncer::Report r;
    ours = bench::TimeSeconds([&] { r = e.runNow(); });
    after = rss();
    if (r.PulledTasks != fx::Tasks() || r.PulledFiles != fx::Files()) {
      die("pulled " + std::to_string(r.PulledTasks) + " tasks and " + std::to_string(r.PulledFiles) + " files");
    }
    if (e.store->PendingCount() != 0) die("pulled rows left pending");
  }
  removeDB(path);
  // The anchor's rows, computed before its clock starts.
  std::vector<model::Task> tasks;
  std::vector<fx::RawTaskRow> taskRows;
  std::vector<model::File> files;
  std::vector<RawFileRow> fileRows;
  for (int i = 0; i < fx::Tasks(); ++i) {
    tasks.push_back(fx::MakeTask(i));
    taskRows.push_back(fx::MakeRawTaskRow(tasks.back()));
  }
  for (int i = 0; i < fx::Files(); ++i) {
    model::File f = fx::MakeFile(i);
    f.PendingUploadPath.clear();
    RawFileRow r;
    r.json = f.MarshalJSON();
    r.search = store::Fold(f.Name);
    r.kind = model::KindOf(f.Name);
    r.created = model::SortableDate(f.CreatedAt);
    r.loc = f.ParsedMetadata();
    files.push_back(std::move(f));
    fileRows.push_back(std::move(r));
  }
  double anchor = 0;
  {
    const std::string path = dir + "/sync-pull-raw.sqlite";
    removeDB(path);
    auto adb = store::DB::Open(path);
    if (!adb) die(adb.error().text());
    sqlite3* raw = (*adb)->handle();
    fx::RawTaskInserter insTasks(raw);
    RawFileInserter insFiles(raw);
    constexpr size_t kBatch = 1000;
    anchor = bench::TimeSeconds([&] {
      for (size_t i = 0; i < tasks.size(); i += kBatch) {
        check(raw, sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), "begin");
        for (size_t k = i; k < std::min(tasks.size(), i + kBatch); ++k) insTasks.Insert(tasks[k], taskRows[k]);
        check(raw, sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), "commit");
      }
      for (size_t i = 0; i < files.size(); i += kBatch) {
        check(raw, sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), "begin");
        for (size_t k = i; k < std::min(files.size(), i + kBatch); ++k) insFiles.Insert(files[k], fileRows[k]);
        check(raw, sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), "commit");
      }
    });
    removeDB(path);
  }

  Record(Row{"sync.pull.first", "s", ours, "raw INSERTs of the same rows, same triggers", anchor});
  auto grew = [](size_t a, size_t b) { return a > b ? MB(a - b) : 0.0; };
  Record(Row{"sync.pull.rss", "MB", grew(after.anon, before.anon), "the 64 MB limit (anonymous memory)", 64});
  std::printf("  (resident set during the pull: anonymous %+.1f MB, file-backed %+.1f MB)\n",
              grew(after.anon, before.anon), grew(after.file, before.file));
  std::printf("  (%.0f rows/s through the first pull)\n", (fx::Tasks() + fx::Files()) / ours);
  svc.Stop();
}

extern "C" char** environ;

// The peak of the process's anonymous memory while it lives. Between two of
// the pull's trims (it gives freed memory back after each batch of
// megabytes) the heap only grows: the core keeps what it frees
// (base::KeepFreedMemory), so a batch's largest figure is the one at its end,
// however briefly it lasts before the trim. Sample() takes it there (the
// store's change callback, after each merged batch); a thread samples every
// few milliseconds besides. A sampling thread alone saw that end or missed
// it by chance: the same tree measured 68.6, 69.0 and 32.4 MB.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] {
      while (!stop_.load()) {
        timed_ = std::max<size_t>(timed_, rss().anon);
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  ~PeakSampler() { Stop(); }
  void Sample() {
    const size_t now = rss().anon;
    size_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  size_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }
  // The largest figure the sampling thread saw on its own.
  size_t Timed() const { return timed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  size_t timed_ = 0;  // the sampling thread's
  std::thread thread_;
};

// The stand-in as a program of its own, so that the rows it holds and
// streams are not counted in this process's memory.
class ServiceProcess {
 public:
  ServiceProcess() {
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(NIMBREL_TESTSERVICE_PROGRAM), nullptr};
    if (posix_spawn(&pid_, NIMBREL_TESTSERVICE_PROGRAM, &fa, nullptr, argv, environ) != 0) die("spawn the stand-in");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    const std::string first = Line();
    const std::string prefix = "listening on ";
    if (first.rfind(prefix, 0) != 0) die("the stand-in said: " + first);
    base_ = first.substr(prefix.size());
  }
  ~ServiceProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(out_);
  }
  const std::string& BaseURL() const { return base_; }
  // The next line the program prints, without its line feed.
  std::string Line() {
    char buf[512];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) die("the stand-in ended");
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
  std::string base_;
};

void pullBig(const std::string& dir) {
  ServiceProcess svc;
  const std::string email = "big@example.com";
  // Seeding sends hundreds of megabytes, which a loaded machine may take
  // minutes to store.
  api::Options seeding;
  seeding.timeouts.json = std::chrono::minutes(30);
  api::Client seeder(svc.BaseURL(), seeding);
  if (base::Error err = seeder.RequestEmail(base::Context(), email)) die("sign in: " + err.text());
  const std::string said = svc.Line();  // "code for <address>: <code>"
  auto token = seeder.RequestToken(base::Context(), email, said.substr(said.rfind(' ') + 1));
  if (!token) die("sign in: " + token.error().text());
  seeder.SetToken([t = *token] { return t; });

  const int kTasks = bench::Pick(600, 10);
  constexpr size_t kNote = 3900 * 1024;  // 3.9 MiB, just under a pull's 4 MiB
  std::printf("seeding the stand-in with %d tasks of %.1f MiB ...\n", kTasks, kNote / 1048576.0);
  // Prose-like notes: the full-text index of a note of random letters takes
  // seconds, which would only stretch the run.
  const std::string sentence = "the quick brown fox jumps over the lazy dog while the kettle boils again. ";
  std::string note;
  while (note.size() < kNote) note += sentence;
  note.resize(kNote);
  for (int i = 0; i < kTasks; i += 10) {
    std::vector<model::Task> batch;
    for (int k = i; k < i + 10 && k < kTasks; ++k) {
      model::Task t = fx::MakeTask(k);
      t.Notes = note;
      char mark[16];
      std::snprintf(mark, sizeof mark, "%012d", k);
      t.Notes.replace(0, 12, mark);
      batch.push_back(std::move(t));
    }
    auto r = seeder.UpsertTasks(base::Context(), batch);
    if (!r) die("seed tasks: " + r.error().text());
  }

  const std::string path = dir + "/sync-pull-big.sqlite";
  Rss before, after;
  size_t peak = 0;
  double secs = 0;
  {
    Engine e(svc.BaseURL(), email, *token, path, dir + "/sync-pull-big");
    ::malloc_trim(0);
    before = rss();
    sqlite3_int64 cur = 0, hi = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &cur, &hi, 1);
    const sqlite3_int64 sqlBefore = cur;
    PeakSampler sampler;
    e.store->OnChange = [&](bool) { sampler.Sample(); };
    syncer::Report r;
    secs = bench::TimeSeconds([&] { r = e.runNow(); });
    peak = sampler.Stop();
    e.store->OnChange = nullptr;
    after = rss();
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &cur, &hi, 0);
    std::printf("  (anonymous memory %.1f MB before the pull, %.1f MB at its peak, of which the timed samples alone "
                "saw %.1f MB; SQLite's own high-water mark %.1f MB from %.1f MB)\n",
                MB(before.anon), MB(peak), MB(sampler.Timed()), MB(static_cast<size_t>(hi)),
                MB(static_cast<size_t>(sqlBefore)));
    if (r.PulledTasks != kTasks) die("pulled " + std::to_string(r.PulledTasks) + " tasks");
  }
  removeDB(path);
  auto grew = [](size_t a, size_t b) { return a > b ? MB(a - b) : 0.0; };
  Record(Row{"sync.pull.rss.big", "MB", grew(std::max(peak, after.anon), before.anon),
             "the 64 MB limit (anonymous memory, peak)", 64});
  std::printf("  (%d tasks of 3.9 MiB in %.1f s; anonymous memory %+.1f MB after the run)\n", kTasks, secs,
              grew(after.anon, before.anon));
}

// The big pull's memory is measured in a process of its own. After the
// benchmarks before it (the stand-in of the first pull holds 150,000 records
// in this process), the allocator kept 186 MB of freed memory resident: its
// figure was then what the pull needed beyond whatever of that its thread's
// arena happened to reuse (31.3 MB in one run, 48.3 MB alone on the same
// tree).
void pullBigApart(const char* self) {
  std::fflush(stdout);
  char big[] = "big";
  char* args[] = {const_cast<char*>(self), big, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) die("start the big pull's process");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the big pull's process failed");
  }
}

void push10k(const std::string& dir) {
  testservice::Service svc;
  if (base::Error err = svc.Start()) die(err.text());
  // The pulls of this run find nothing, so the figure is the push itself.
  testservice::Fault none;
  none.mangle = testservice::Mangle::kNull;
  svc.SetFault(testservice::Endpoint::kTasksAll, none);
  svc.SetFault(testservice::Endpoint::kFilesAll, none);

  // Beside the times, the processor time each side used (the stand-in's
  // included, the same work on both sides): on a loaded machine, where the
  // time of a run is mostly its turn at a processor, it shows the work the
  // engine adds.
  std::vector<double> ours, anchors, oursCPU, anchorsCPU;
  const int kRounds = bench::Pick(5, 1);
  const int kPushed = bench::Pick(10'000, 200);  // in pages of 100
  for (int round = 0; round < kRounds; ++round) {
    const std::string email = "push" + std::to_string(round) + "@example.com";
    const std::string path = dir + "/sync-push.sqlite";
    std::vector<std::string> bodies;
    {
      Engine e(svc, email, path, dir + "/sync-push");
      std::vector<model::Task> tasks;
      const base::Time now = base::Now();
      for (int i = 0; i < kPushed; ++i) {
        model::Task t = fx::MakeTask(i);
        // Stamped as a local edit stamps a task: both times are the edit's.
        t.UpdatedAt = now;
        t.LocalUpdatedAt = now;
        tasks.push_back(std::move(t));
      }
      if (base::Error err = e.db->SaveTasks(tasks, store::BaseMode::Keep(), true)) die(err.text());
      svc.ClearRequests();
      syncer::Report r;
      const double cpu0 = cpuSeconds();
      ours.push_back(bench::TimeSeconds([&] { r = e.runNow(); }));
      oursCPU.push_back(cpuSeconds() - cpu0);
      auto upserts = svc.Requests(testservice::Endpoint::kTasksUpsert);
      if (r.PushedTasks != kPushed || static_cast<int>(upserts.size()) != kPushed / 100) {
        die("pushed " + std::to_string(r.PushedTasks) + " tasks in " + std::to_string(upserts.size()) +
            " requests");
      }
      for (const auto& u : upserts) bodies.push_back(u.body);
    }
    removeDB(path);
    const std::string other = "anchor" + std::to_string(round) + "@example.com";
    const std::string token = svc.IssueToken(other);
    const double cpu0 = cpuSeconds();
    anchors.push_back(rawPosts(svc.BaseURL() + "/tasks/upsert", token, bodies));
    anchorsCPU.push_back(cpuSeconds() - cpu0);
  }
  Record(Row{"sync.push.10k", "s", bench::Percentile(ours, 50), "100 bare libcurl POSTs of the same bodies",
             bench::Percentile(anchors, 50)});
  std::printf("  (processor time, p50: the run %.3f s, the bare POSTs %.3f s, ratio %.3f)\n",
              bench::Percentile(oursCPU, 50), bench::Percentile(anchorsCPU, 50),
              bench::Percentile(oursCPU, 50) / bench::Percentile(anchorsCPU, 50));
  svc.Stop();
}

void idle(const std::string& dir) {
  // The store holds 1,000 synced tasks; the service has nothing new for it,
  // so both pulls come back empty.
  testservice::Service svc;
  if (base::Error err = svc.Start()) die(err.text());
  const std::string email = "idle@example.com";
  const std::string path = dir + "/sync-idle.sqlite";
  {
    Engine e(svc, email, path, dir + "/sync-idle");
    std::vector<model::Task> synced;
    for (int i = 0; i < 1000; ++i) synced.push_back(fx::MakeTask(i));
    if (base::Error err = e.db->SaveTasks(synced, store::BaseMode::UseRow(), true)) die(err.text());
    e.runNow();

    sqlite3* watcher = nullptr;
    check(watcher, sqlite3_open_v2(path.c_str(), &watcher, SQLITE_OPEN_READONLY, nullptr), "open");
    auto dataVersion = [&] {
      sqlite3_stmt* st = nullptr;
      check(watcher, sqlite3_prepare_v2(watcher, "PRAGMA data_version", -1, &st, nullptr), "prepare");
      check(watcher, sqlite3_step(st), "data_version");
      int64_t v = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
      return v;
    };
    const int64_t v0 = dataVersion();
    svc.ClearRequests();
    const int kRuns = bench::Pick(100, 2);
    std::vector<double> samples = bench::SampleMicros(kRuns, [&] {
      const syncer::Report& r = e.runNow();
      if (r.PulledTasks + r.PulledFiles + r.PushedTasks + r.PushedFiles != 0) die("an idle run moved rows");
    });
    const int64_t v1 = dataVersion();
    sqlite3_close(watcher);
    if (v0 != v1) die("an idle run wrote to the database");
    if (static_cast<int>(svc.Requests(testservice::Endpoint::kTasksAll).size()) != kRuns ||
        static_cast<int>(svc.Requests(testservice::Endpoint::kFilesAll).size()) != kRuns) {
      die("an idle run is one pull of each");
    }
    Record(Row{"sync.idle", "ms", bench::Percentile(samples, 50) / 1000, "the 20 ms target, p50", 20});
    std::printf("  (sync.idle p95 %.2f ms; no write transaction: data_version %lld before and after)\n",
                bench::Percentile(samples, 95) / 1000, static_cast<long long>(v1));
  }
  removeDB(path);
  svc.Stop();
}

}  // namespace

// With arguments ("idle", "push", "pull", "big"), only those parts run.
int main(int argc, char** argv) {
  // The engine runs in the core's process, whose heap is kept so.
  base::KeepFreedMemory();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string dir = bench::Dir();
  fs::create_directories(dir);
  auto want = [&](const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == part) return true;
    }
    return false;
  };
  bool others = false;
  if (want("idle")) idle(dir), others = true;
  if (want("push")) push10k(dir), others = true;
  if (want("pull")) pullFirst(dir), others = true;
  if (want("big")) {
    if (others) {
      pullBigApart(argv[0]);
    } else {
      pullBig(dir);
    }
  }
  for (const char* sub : {"/sync-pull", "/sync-push", "/sync-idle", "/sync-pull-big"}) fs::remove_all(dir + sub);
  curl_global_cleanup();
  return 0;
}
