// The App through its request table (routed without pipes), its database
// recovery, its settings, its counts loop, its published state and intake.
#include "app.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/testing/temp_dir.h"
#include "syncer/scheduler.h"
#include "testing_hooks.h"  // the store's fault injection
#include "testservice/testservice.h"

namespace nimbrel::app {
namespace {

namespace fs = std::filesystem;
using base::Context;
using base::Error;
using json = nlohmann::json;
using namespace std::chrono_literals;
using TempDir = base::testing::TempDir;

constexpr auto kWatchdog = 30s;

template <typename Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string readFile(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("(unreadable)");
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// One App attached to a worker that does not serve: requests are routed to
// the table directly. Every change of the published state is kept.
class Harness {
 public:
  explicit Harness(Options o = {}) : w_(ruvel::NewWorker({})) {
    o.observe = [this](const State& s) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(s);
    };
    app_ = std::make_shared<App>(std::move(o));
    app_->Attach(*w_);
  }
  ~Harness() { app_->Shutdown(); }

  // The reply's JSON, or "error: " and the refusal.
  std::string Call(std::string_view name, std::string_view payload = "") {
    ruvel::Outcome o = w_->Route(Context(), name, payload);
    if (o.Err) return "error: " + o.Err.text();
    return o.Result.value_or("");
  }
  json CallJSON(std::string_view name, std::string_view payload = "") {
    std::string r = Call(name, payload);
    json j = json::parse(r, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << name << " replied " << r;
    return j;
  }

  App& app() { return *app_; }
  std::vector<State> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  json StateJSON() { return json::parse(wire::Encode(app_->Snapshot())); }

 private:
  std::mutex mu_;
  std::vector<State> seen_;
  std::shared_ptr<ruvel::Worker> w_;
  std::shared_ptr<App> app_;
};

std::string configureIn(const TempDir& dir, std::string extra = "") {
  json c = {{"dataDir", dir.Path("data")}, {"cacheDir", dir.Path("cache")}, {"testing", true}};
  if (!extra.empty()) c.update(json::parse(extra));
  return c.dump();
}

// ---- configure ----

TEST(ConfigureTest, WithoutDataDirAndOnlyOnce) {
  TempDir other("other");
  std::string uploads, root;
  {
    Harness h;
    EXPECT_EQ(h.Call("tasks.setFlagged", R"({"ids":["x"],"value":true})"), "error: nimbrel is starting");
    EXPECT_EQ(h.app().ready().text(), "nimbrel is starting");
    json st = h.CallJSON("configure", "{}");
    EXPECT_EQ(st["ready"], true);
    EXPECT_EQ(st["revision"], 0);
    EXPECT_EQ(st["demo"], false);
    EXPECT_EQ(st["noticeID"], 0);
    EXPECT_FALSE(st.contains("dataAccount"));
    EXPECT_FALSE(st.contains("notice"));
    EXPECT_EQ(st["settings"], json::parse(settings::Defaults().MarshalJSON()));
    EXPECT_EQ(st["auth"]["loggedIn"], false);
    EXPECT_EQ(st["sync"]["state"], "idle");
    // The folders live in a temporary folder of the run's own.
    uploads = h.app().Cache().UploadsDir();
    root = h.app().Cache().Root();
    EXPECT_TRUE(fs::path(uploads).parent_path().filename().string().starts_with("nimbrel-test")) << uploads;
    EXPECT_EQ(fs::path(uploads).filename(), "Uploads");
    EXPECT_EQ(fs::path(root).filename(), "Cache");
    EXPECT_TRUE(fs::is_directory(uploads));
    EXPECT_TRUE(fs::is_directory(root));
    // A second configure changes nothing, whatever it carries.
    json again = h.CallJSON("configure", json{{"dataDir", other.Path("d")}, {"demoTasks", 3}}.dump());
    EXPECT_EQ(again, st);
    EXPECT_FALSE(fs::exists(other.Path("d")));
    // The database lives in memory: a task added is there.
    EXPECT_TRUE(h.CallJSON("intake.text", R"({"text":"x"})").contains("task"));
  }
  // The end of the run removes its temporary folder.
  EXPECT_FALSE(fs::exists(fs::path(uploads).parent_path()));
}

// A keychain whose reads wait until released, to hold configure in place.
class HeldKeychain : public ruvel::keychain::MemoryBackend {
 public:
  ruvel::keychain::Status Get(std::string_view service, std::string_view account, std::string* data) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
    return MemoryBackend::Get(service, account, data);
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kWatchdog, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(ConfigureTest, RequestsDuringConfigureWaitAndAreAnswered) {
  TempDir dir("gate");
  HeldKeychain keychain;
  Options o;
  o.keychain = &keychain;
  Harness h(o);
  // Not in test mode: the account reads its session from the keychain.
  std::thread configure([&] { h.Call("configure", configureIn(dir, R"({"testing":false})")); });
  ASSERT_TRUE(keychain.WaitEntered());
  std::atomic<bool> answered{false};
  std::string reply;
  std::thread request([&] {
    reply = h.Call("intake.text", R"({"text":"during configure"})");
    answered = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(answered.load()) << reply;
  keychain.Release();
  configure.join();
  request.join();
  EXPECT_NE(reply.find(R"("name":"during configure")"), std::string::npos) << reply;
}

TEST(ConfigureTest, SessionKeptOnlyOutsideTestAndDemoModes) {
  struct Case {
    const char* extra;
    int keychainReads;
    const char* file;
  } cases[] = {
      {R"({"testing":false})", 1, "nimbrel.sqlite"},
      {R"({"testing":true})", 0, "nimbrel.sqlite"},
      {R"({"testing":false,"demoTasks":-1})", 0, "nimbrel.sqlite"},
      {R"({"testing":false,"demoTasks":5})", 0, "nimbrel-demo.sqlite"},
  };
  for (const Case& c : cases) {
    TempDir dir("keep");
    ruvel::keychain::MemoryBackend keychain;
    Options o;
    o.keychain = &keychain;
    Harness h(o);
    json st = h.CallJSON("configure", configureIn(dir, c.extra));
    EXPECT_EQ(keychain.Calls(ruvel::keychain::MemoryBackend::Op::kGet), c.keychainReads) << c.extra;
    EXPECT_EQ(keychain.Calls(ruvel::keychain::MemoryBackend::Op::kSet), 0) << c.extra;
    EXPECT_TRUE(fs::exists(dir.Path("data") + "/" + c.file)) << c.extra;
    EXPECT_FALSE(fs::exists("session.json"));
  }
}

TEST(ConfigureTest, NothingGoesIntoTheWorkingDirectory) {
  TempDir dir("folders");
  Harness h;
  h.CallJSON("configure", json{{"dataDir", dir.Path("data")}, {"testing", true}}.dump());
  // No cache folder given: the cache lives with the data, not in "files"
  // of whatever folder the process runs in.
  EXPECT_EQ(h.app().Cache().Root(), dir.Path("data") + "/files");
  EXPECT_EQ(h.app().Cache().UploadsDir(), dir.Path("data") + "/Uploads");
}

TEST(ConfigureTest, WithoutDataDirNoSessionFileIsRead) {
  // A session file in the working directory is nobody's: without a data
  // folder the session has no file at all.
  TempDir dir("cwd");
  const fs::path was = fs::current_path();
  fs::current_path(dir.path());
  auth::Session s{"cwd@example.com", "a.b.c_token_x", base::Time::FromUnix(1'700'000'000)};
  writeFile(dir.Path("session.json"), s.MarshalJSON());
  ruvel::keychain::MemoryBackend keychain;
  Options o;
  o.keychain = &keychain;
  {
    Harness h(o);
    json st = h.CallJSON("configure", R"({"testing":false})");
    EXPECT_EQ(st["auth"]["loggedIn"], false);
  }
  fs::current_path(was);
  EXPECT_TRUE(fs::exists(dir.Path("session.json")));
  EXPECT_EQ(keychain.Calls(ruvel::keychain::MemoryBackend::Op::kSet), 0);
}

TEST(ConfigureTest, DemoSessionCanNeverBeSent) {
  TempDir dir("demo");
  ruvel::keychain::MemoryBackend keychain;
  Options o;
  o.keychain = &keychain;
  Harness h(o);
  json st = h.CallJSON("configure", configureIn(dir, R"({"testing":false,"demoTasks":5})"));
  EXPECT_EQ(st["demo"], true);
  EXPECT_EQ(st["auth"]["loggedIn"], true);
  EXPECT_EQ(st["auth"]["email"], "demo@example.com");
  std::string token = h.app().Auth().Token();
  EXPECT_EQ(token.size(), 29u);
  EXPECT_EQ(token.find("_token_"), std::string::npos);
  // Never stored, and the client refuses it without a connection.
  EXPECT_EQ(keychain.Calls(ruvel::keychain::MemoryBackend::Op::kSet), 0);
  EXPECT_FALSE(fs::exists(dir.Path("data") + "/session.json"));
  EXPECT_EQ(h.app().Client().Base(), "http://127.0.0.1:9/api/v1");
  EXPECT_TRUE(h.app().Client().ExportURL(Context()).error().Is(api::ErrOffline()));
}

// ---- the database ----

void sqlite(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::vector<std::string> setAside(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".unreadable-") != std::string::npos) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "nimbrel.sqlite.unreadable-" and a stamp like 2026-10-08T11-54-17.
bool isSetAsideName(const std::string& name) {
  const std::string prefix = "nimbrel.sqlite.unreadable-";
  const std::string shape = "dddd-dd-ddTdd-dd-dd";
  if (name.size() != prefix.size() + shape.size() || !name.starts_with(prefix)) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = name[prefix.size() + i];
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

TEST(OpenDatabaseTest, SetsAsideOnlyWhatCannotBeRead) {
  const base::Time now = base::Time::FromUnix(1'790'000'000);
  enum class Want { kSetAside, kUntouchedInMemory };
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    Want want;
    std::string notice;
    // For a file SQLite could read, the set-aside copy keeps its rows (a
    // failed migration may still have changed its header).
    bool sameBytes = true;
  } cases[] = {
      {"not a database, with companions",
       [](const std::string& p) {
         writeFile(p, std::string(8192, 'g'));
         writeFile(p + "-wal", "wal bytes");
         writeFile(p + "-shm", "shm bytes");
       },
       Want::kSetAside, std::string(kSetAsideNotice)},
      {"a readable file that cannot be brought up to date",
       [](const std::string& p) { sqlite(p, "CREATE TABLE tasks(x); INSERT INTO tasks VALUES ('kept'); PRAGMA user_version=1;"); },
       Want::kSetAside, std::string(kSetAsideNotice), false},
      {"written by a newer version", [](const std::string& p) { sqlite(p, "PRAGMA user_version=99;"); },
       Want::kUntouchedInMemory, store::ErrNewerData().text()},
      {"cannot be opened at all (a folder in its place)",
       [](const std::string& p) {
         fs::create_directories(p);
         writeFile(p + "/inside", "x");
       },
       Want::kUntouchedInMemory, std::string(kInMemoryNotice)},
  };
  for (const Case& c : cases) {
    TempDir dir("open");
    const std::string path = dir.Path("nimbrel.sqlite");
    c.make(path);
    std::map<std::string, std::string> before;
    for (const char* s : {"", "-wal", "-shm"}) {
      if (fs::is_regular_file(path + s)) before[s] = readFile(path + s);
    }
    OpenedDB got = OpenDatabase(path, now);
    ASSERT_TRUE(got.db) << c.what;
    EXPECT_EQ(got.notice.text(), c.notice) << c.what;
    if (c.want == Want::kSetAside) {
      EXPECT_TRUE(got.onDisk) << c.what;
      std::vector<std::string> aside = setAside(dir.path());
      ASSERT_FALSE(aside.empty()) << c.what;
      // One stamp for the file and its companions, each moved whole.
      ASSERT_TRUE(isSetAsideName(aside.front())) << aside.front();
      if (c.sameBytes) {
        ASSERT_EQ(aside.size(), before.size()) << c.what;
        for (const auto& [suffix, bytes] : before) {
          // The shared-memory index is SQLite's scratch space, rebuilt from
          // the log: only the file and its log must be exactly as they were.
          if (suffix == "-shm") {
            EXPECT_TRUE(fs::exists(dir.Path(aside.front() + suffix))) << c.what;
            continue;
          }
          EXPECT_TRUE(readFile(dir.Path(aside.front() + suffix)) == bytes) << c.what << " " << suffix;
        }
      } else {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dir.Path(aside.front()).c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM tasks", -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "kept");
        sqlite3_finalize(st);
        sqlite3_close(db);
      }
      // The fresh database works.
      EXPECT_FALSE(got.db->SetMeta("account", "a@b.c"));
      EXPECT_EQ(got.db->Meta("account"), "a@b.c");
    } else {
      EXPECT_FALSE(got.onDisk) << c.what;
      EXPECT_TRUE(setAside(dir.path()).empty()) << c.what;
      for (const auto& [suffix, bytes] : before) EXPECT_TRUE(readFile(path + suffix) == bytes) << c.what;
    }
  }
  // No path: a database in memory and nothing to tell.
  OpenedDB mem = OpenDatabase("", now);
  ASSERT_TRUE(mem.db);
  EXPECT_FALSE(mem.onDisk);
  EXPECT_FALSE(mem.notice);
}

// The root page of a b-tree of the file at path, zeroed where it lies in
// the file itself (the log folded in first, so no newer copy of it is read).
void zeroRootPage(const std::string& path, const std::string& btree) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  auto scalar = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  };
  const int64_t pageSize = scalar("PRAGMA page_size");
  const int64_t root = scalar("SELECT rootpage FROM sqlite_master WHERE name = '" + btree + "'");
  sqlite3_close(db);
  ASSERT_GT(root, 0) << btree;
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string zeros(static_cast<size_t>(pageSize), '\0');
  EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), (root - 1) * pageSize), static_cast<ssize_t>(zeros.size()));
  ::close(fd);
}

// A damaged page: found at open and mended when only a full-text index is
// hit (every task still there and found), the file set aside with its
// notice when the tasks are, and in both cases the user can go on adding.
TEST(DamageTest, FoundAtOpenRepairedOrSetAside) {
  for (const char* btree : {"tasks_fts_data", "tasks"}) {
    SCOPED_TRACE(btree);
    TempDir dir("damage");
    {
      Harness h;
      h.CallJSON("configure", configureIn(dir));
      for (int i = 0; i < 40; ++i) h.CallJSON("task.add", json{{"name", "Kettle " + std::to_string(i)}}.dump());
    }
    zeroRootPage(dir.Path("data/nimbrel.sqlite"), btree);
    Harness h;
    h.CallJSON("configure", configureIn(dir));
    const bool repaired = std::string(btree) != "tasks";
    EXPECT_EQ(h.app().Snapshot().Notice, repaired ? "" : std::string(kSetAsideNotice));
    EXPECT_EQ(setAside(dir.Path("data")).empty(), repaired);
    json found = h.CallJSON("tasks.list", R"({"search":"kettle","list":{"kind":"all"}})");
    EXPECT_EQ(found["total"], repaired ? 40 : 0) << found.dump().substr(0, 200);
    ASSERT_TRUE(h.CallJSON("task.add", R"({"name":"Kettle again"})").contains("task"));
    EXPECT_EQ(h.CallJSON("tasks.list", R"({"search":"kettle","list":{"kind":"all"}})")["total"], repaired ? 41 : 1);
  }
}

// Damage the open did not see (it came later): the request that meets it
// fails, the user is told once to open nimbrel again, and the next open
// repairs the file.
TEST(DamageTest, MetByARequestIsToldAndRepairedAtTheNextOpen) {
  TempDir dir("damage");
  const std::string path = dir.Path("data/nimbrel.sqlite");
  const std::string search = R"({"search":"kettle","list":{"kind":"all"}})";
  {
    Harness h;
    h.CallJSON("configure", configureIn(dir));
    for (int i = 0; i < 40; ++i) h.CallJSON("task.add", json{{"name", "Kettle " + std::to_string(i)}}.dump());
    zeroRootPage(path, "tasks_fts_data");
    // Another connection's write makes this one read the file afresh.
    sqlite(path, "INSERT OR REPLACE INTO meta (key, value) VALUES ('poke', '1')");
    for (int i = 0; i < 2; ++i) {
      std::string r = h.Call("task.add", R"({"name":"Kettle too many"})");
      EXPECT_TRUE(r.starts_with("error: ") && r.find("malformed") != std::string::npos) << r.substr(0, 200);
    }
    EXPECT_EQ(h.app().Snapshot().Notice, std::string(kDamagedNotice));
    // Told is a new notice (its ID raised), not every later state that
    // still carries it.
    int told = 0;
    int64_t noticeID = 0;
    for (const State& s : h.Seen()) {
      if (s.NoticeID != noticeID && s.Notice == kDamagedNotice) ++told;
      noticeID = s.NoticeID;
    }
    EXPECT_EQ(told, 1) << "told once";
    EXPECT_TRUE(fs::exists(path + ".damaged"));
  }
  Harness h;
  h.CallJSON("configure", configureIn(dir));
  EXPECT_EQ(h.app().Snapshot().Notice, "");
  EXPECT_EQ(h.CallJSON("tasks.list", search)["total"], 40);
  EXPECT_FALSE(fs::exists(path + ".damaged"));
}

// ---- settings ----

TEST(SettingsTest, AChangeDuringAnotherChangeWaitsAndBothStay) {
  TempDir dir("settings");
  Harness h;
  h.CallJSON("configure", configureIn(dir));
  std::thread other;
  std::atomic<bool> otherDone{false};
  settings::Settings saved = h.app().updateSettings([&](settings::Settings& s) {
    // A second change begins while this one is under way: it must wait for
    // it, then apply on top of it.
    other = std::thread([&] {
      h.app().updateSettings([](settings::Settings& s) { s.ViewType = "completed"; });
      otherDone = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(otherDone.load());
    s.Context = "Work";
  });
  other.join();
  EXPECT_EQ(saved.Context, "Work");
  settings::Settings now = h.app().currentSettings();
  EXPECT_EQ(now.Context, "Work");
  EXPECT_EQ(now.ViewType, "completed");
  // The file, the state and the App agree on the last change.
  EXPECT_EQ(settings::Load(dir.Path("data/settings.json")), now);
  EXPECT_EQ(h.app().Snapshot().Settings, now);
  EXPECT_EQ(h.app().Snapshot().Revision, 2);
}

TEST(SettingsTest, AFailedWriteIsANoticeAndTheChangeStands) {
  TempDir dir("settings");
  Harness h;
  h.CallJSON("configure", configureIn(dir));
  fs::create_directories(dir.Path("data/settings.json/blocked"));  // nothing can be renamed over it
  settings::Settings s = settings::Defaults();
  s.SortOrder = "nameAscending";
  settings::Settings saved = h.app().saveSettings(s);
  EXPECT_EQ(saved.SortOrder, "nameAscending");
  State st = h.app().Snapshot();
  EXPECT_EQ(st.Settings.SortOrder, "nameAscending");
  EXPECT_EQ(st.Revision, 1);
  EXPECT_EQ(st.NoticeID, 1);
  EXPECT_NE(st.Notice.find("settings.json"), std::string::npos) << st.Notice;
  EXPECT_TRUE(setAside(dir.Path("data")).empty());
  for (const auto& e : fs::directory_iterator(dir.Path("data"))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// ---- the published state ----

TEST(StateTest, RevisionAndNoticeRules) {
  TempDir dir("state");
  Harness h;
  h.CallJSON("configure", configureIn(dir));
  EXPECT_EQ(h.app().Snapshot().Revision, 0);  // configure does not raise it
  h.CallJSON("intake.text", R"({"text":"one"})");
  EXPECT_EQ(h.app().Snapshot().Revision, 1);  // one edit, exactly one
  h.app().saveSettings(h.app().currentSettings());
  EXPECT_EQ(h.app().Snapshot().Revision, 2);  // a save that changes nothing still counts
  // Two folders dropped as files: two notices, the second one stays.
  fs::create_directories(dir.Path("first"));
  fs::create_directories(dir.Path("second"));
  EXPECT_EQ(h.Call("intake.files", json{{"paths", {dir.Path("first"), dir.Path("second")}}}.dump()), "{}");
  State st = h.app().Snapshot();
  EXPECT_EQ(st.NoticeID, 2);
  EXPECT_TRUE(st.Notice.starts_with("Couldn't add second: ")) << st.Notice;
  // The end of configure was one change: ready with its settings, never a
  // ready state without them.
  std::vector<State> seen = h.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.front().Ready);
  EXPECT_EQ(seen.front().Revision, 0);
}

TEST(StateTest, CountsAreRefreshedAtMostOncePerGapAndAfterTheLastChange) {
  TempDir dir("counts");
  base::FakeClock clock;
  Options o;
  o.clock = &clock;
  Harness h(o);
  h.CallJSON("configure", configureIn(dir));
  ASSERT_TRUE(eventually([&] { return h.app().Counts().recounts == 1; }));
  EXPECT_EQ(h.app().Snapshot().Pending, 0);
  for (int i = 0; i < 20; ++i) h.CallJSON("intake.text", json{{"text", "task " + std::to_string(i)}}.dump());
  // The loop sees the token inside the gap and waits it out.
  ASSERT_TRUE(eventually([&] { return h.app().Counts().deferred >= 1; }));
  EXPECT_EQ(h.app().Counts().recounts, 1);
  EXPECT_EQ(h.app().Snapshot().Pending, 0);
  clock.Advance(300ms);
  h.app().countsSoon();
  ASSERT_TRUE(eventually([&] { return h.app().Counts().recounts == 2; }));
  EXPECT_EQ(h.app().Snapshot().Pending, 20);
  EXPECT_EQ(h.app().Snapshot().Revision, 20);
}

// ---- intake ----

TEST(IntakeTest, TextBecomesOneTask) {
  TempDir dir("intake");
  Harness h;
  h.CallJSON("configure", configureIn(dir));
  const std::string a300(300, 'a');
  // 199 letters, then a two-byte letter across the 200-byte cut.
  const std::string across = std::string(199, 'b') + "\xC3\xA9" + std::string(50, 'c');
  struct Case {
    std::string text;
    std::string name, notes, url, project;
  } cases[] = {
      {"  https://example.com/a?b=c  ", "https://example.com/a?b=c", "", "https://example.com/a?b=c", "Links"},
      {"http://x.org/1\nsecond line", "http://x.org/1", "second line", "", "Inbox"},
      {"HTTPS://EXAMPLE.COM", "HTTPS://EXAMPLE.COM", "", "", "Inbox"},
      {"https://a.b/ c", "https://a.b/ c", "", "", "Inbox"},
      {"  Buy milk \n\n  and bread\n ", "Buy milk", "and bread", "", "Inbox"},
      {a300, std::string(200, 'a'), a300, "", "Inbox"},
      {across + "\nmore", std::string(199, 'b'), across + "\nmore", "", "Inbox"},
  };
  for (const Case& c : cases) {
    json r = h.CallJSON("intake.text", json{{"text", c.text}}.dump());
    ASSERT_TRUE(r.contains("task")) << c.text << ": " << r;
    const json& t = r["task"];
    EXPECT_EQ(t["name"], c.name) << c.text;
    EXPECT_EQ(t["notes"], c.notes) << c.text;
    EXPECT_EQ(t["url"], c.url) << c.text;
    EXPECT_EQ(t["project"], c.project) << c.text;
    EXPECT_EQ(t["category"], "Inbox");
    EXPECT_EQ(t["context"], "General");
    EXPECT_EQ(t["flagged"], false);
    EXPECT_EQ(r["action"]["name"], "New Task");
  }
  EXPECT_EQ(h.Call("intake.text", R"({"text":" \n\t\u3000"})"), "error: nothing to add");
  EXPECT_EQ(h.Call("intake.text"), "error: nothing to add");
}

TEST(IntakeTest, AddTaskFillsTheFields) {
  TempDir dir("add");
  Harness h;
  h.CallJSON("configure", configureIn(dir));
  json r = h.CallJSON("task.add", R"({"name":" Meet ","placement":{"context":"Work","category":"C","project":"P",
      "flagged":true},"fields":{"notes":"n","url":"u","type":"VEVENT","startDate":"2026-03-01T09:30:00+01:00",
      "dueDate":"tomorrow","duration":3600000000000,"latitude":1.5,"longitude":2.5,"altitude":3,
      "recurrenceRule":"FREQ=DAILY"}})");
  const json& t = r["task"];
  EXPECT_EQ(t["name"], "Meet");
  EXPECT_EQ(t["context"], "Work");
  EXPECT_EQ(t["flagged"], true);
  EXPECT_EQ(t["startDate"], "2026-03-01T08:30:00Z");
  EXPECT_EQ(t["dueDate"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(t["duration"], 3600000000000);
  EXPECT_EQ(t["latitude"], 1.5);
  EXPECT_EQ(t["altitude"], 3);
  EXPECT_EQ(t["recurrenceRule"], "FREQ=DAILY");
  EXPECT_EQ(t["type"], "VEVENT");
  // No location without "attachLocation", nor at 0, 0.
  json zero = h.CallJSON("task.add", R"({"name":"z","fields":{"latitude":0,"longitude":0,"altitude":9}})");
  EXPECT_EQ(zero["task"]["altitude"], 0);
  settings::Settings s = h.app().currentSettings();
  s.AttachLocation = false;
  h.app().saveSettings(s);
  json off = h.CallJSON("task.add", R"({"name":"o","fields":{"latitude":1,"longitude":2}})");
  EXPECT_EQ(off["task"]["latitude"], 0);
  EXPECT_EQ(off["task"]["longitude"], 0);
}

// A task no pull could take back (over 4 MiB as the service would send it)
// is refused, whatever request would make it, and nothing changes.
TEST(IntakeTest, ATaskTooLargeToSyncIsRefused) {
  TempDir dir("large");
  Harness h;
  h.CallJSON("configure", configureIn(dir));
  const std::string refusal = "error: the task is too large to sync: its name, notes and other texts must stay under 4 MiB";
  const std::string big(4 << 20, 'n');
  json kept = h.CallJSON("task.add", json{{"name", "Kept"}, {"fields", {{"notes", std::string(1 << 20, 'k')}}}}.dump());
  ASSERT_TRUE(kept.contains("task")) << kept.dump().substr(0, 200);
  for (const auto& [name, arg] : std::vector<std::pair<std::string, json>>{
           {"task.add", json{{"name", "Big"}, {"fields", {{"notes", big}}}}},
           {"task.add", json{{"name", big}}},
           {"intake.text", json{{"text", "Big\n" + big}}},
           // Control characters are written six bytes each: 1 MiB of them passes.
           {"task.add", json{{"name", "Escaped"}, {"fields", {{"notes", std::string(1 << 20, '\x01')}}}}},
       }) {
    EXPECT_EQ(h.Call(name, arg.dump()), refusal) << name;
  }
  json t = kept["task"];
  t["notes"] = big;
  EXPECT_EQ(h.Call("task.update", t.dump()), refusal);
  json list = h.CallJSON("tasks.list", R"({"list":{"kind":"all"}})");
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["tasks"][0]["notes"].get<std::string>().size(), size_t{1} << 20) << "the stored task is unchanged";
}

TEST(IntakeTest, FilesBecomeOneTaskEach) {
  TempDir dir("files");
  Harness h;
  h.CallJSON("configure", configureIn(dir));
  writeFile(dir.Path("photo.JPG"), "jpeg");
  writeFile(dir.Path("notes.txt"), "text");
  const std::string badName = dir.Path("bad\xff\xfe.pdf");
  writeFile(badName, "pdf");
  EXPECT_EQ(h.Call("intake.files", json{{"paths", {dir.Path("photo.JPG"), dir.Path("missing.png"),
                                                    dir.Path("notes.txt")}},
                                        {"latitude", 1},
                                        {"longitude", 2}}
                                       .dump()),
            "{}");
  // A name that is not valid UTF-8 (it cannot come through JSON as it is,
  // but the shell hands such paths over).
  h.app().intakeFiles({badName});
  store::TaskPage page = h.app().Store().List(store::Query{});
  std::map<std::string, model::Task> byName;
  for (const auto& t : page.tasks) byName[t.Name] = t;
  ASSERT_EQ(byName.size(), 3u) << page.tasks.size();
  EXPECT_EQ(byName["photo.JPG"].Project, "Media");
  EXPECT_EQ(byName["notes.txt"].Project, "Files");
  const std::string shown = "bad\xEF\xBF\xBD\xEF\xBF\xBD.pdf";
  ASSERT_TRUE(byName.count(shown));
  for (const auto& [name, t] : byName) {
    std::vector<model::File> files = h.app().Store().FilesForTask(t.ID);
    ASSERT_EQ(files.size(), 1u) << name;
    EXPECT_EQ(files[0].Name, name) << name;
    EXPECT_TRUE(base::IsValidUTF8(files[0].MarshalJSON()));
  }
  EXPECT_EQ(h.app().Snapshot().NoticeID, 0);  // a missing path is skipped without a word
}

// A path that is no regular file makes no task: the file is checked first,
// and its problem is the notice (and, asked for, the reply's report).
TEST(IntakeTest, OnlyRegularFilesMakeTasksAndTheReportSaysWhatWasMade) {
  TempDir dir("files-report");
  Harness h;
  h.CallJSON("configure", configureIn(dir));
  writeFile(dir.Path("notes.txt"), "text");
  fs::create_directories(dir.Path("somedir"));
  const std::vector<std::string> paths{dir.Path("somedir"), dir.Path("missing.txt"), dir.Path("notes.txt"), "/dev/null"};
  const std::string refusedDir = "Couldn't add somedir: " + dir.Path("somedir") + " is not a regular file";
  const std::string refusedDevice = "Couldn't add null: /dev/null is not a regular file";

  EXPECT_EQ(h.Call("intake.files", json{{"paths", paths}}.dump()), "{}") << "the reply as ever, unasked";
  EXPECT_EQ(h.app().Snapshot().Notice, refusedDevice);
  const json report = json::parse(h.Call("intake.files", json{{"paths", paths}, {"report", true}}.dump()));
  EXPECT_EQ(report, (json{{"added", {"notes.txt"}}, {"problems", {refusedDir, refusedDevice}}}));
  EXPECT_EQ(h.Call("intake.files", json{{"paths", {dir.Path("missing.txt")}}, {"report", true}}.dump()), "{}");

  store::TaskPage page = h.app().Store().List(store::Query{});
  std::vector<std::string> names;
  for (const auto& t : page.tasks) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "notes.txt"})) << "no task for the folder or the device";
}

// ---- accounts ----

TEST(AccountTest, SigningInAsAnotherAccountWipesTheDataFirst) {
  TempDir dir("wipe");
  testservice::Service svc;
  ASSERT_FALSE(svc.Start());
  Harness h;
  h.CallJSON("configure", configureIn(dir, json{{"baseURL", svc.BaseURL()}}.dump()));
  auto login = [&](const std::string& email) {
    h.app().Auth().SendCode(Context(), email);
    std::optional<std::string> code = svc.LastCode(email);
    ASSERT_TRUE(code) << email;
    h.app().Auth().Verify(Context(), *code);
    ASSERT_TRUE(h.app().Auth().LoggedIn()) << email;
  };
  login("a@example.com");
  EXPECT_EQ(h.app().Snapshot().DataAccount, "a@example.com");
  json added = h.CallJSON("intake.text", R"({"text":"of A"})");
  const std::string id = added["task"]["id"];
  // The same address keeps its data.
  h.app().Auth().Expire();
  login("a@example.com");
  EXPECT_TRUE(h.app().Store().Task(id).second);

  h.app().Auth().Expire();  // A's data stays, nobody is signed in
  const size_t from = h.Seen().size();
  login("b@example.com");
  std::vector<State> seen = h.Seen();
  size_t i = from;
  while (i < seen.size() && !seen[i].Wiping) ++i;
  ASSERT_LT(i, seen.size()) << "never wiping";
  while (i < seen.size() && seen[i].Wiping) ++i;
  ASSERT_LT(i, seen.size()) << "never done wiping";
  EXPECT_EQ(seen[i].DataAccount, "");
  while (i < seen.size() && seen[i].DataAccount != "b@example.com") ++i;
  ASSERT_LT(i, seen.size()) << "never B's";
  EXPECT_FALSE(h.app().Store().Task(id).second);
  EXPECT_EQ(h.app().Store().List(store::Query{}).total, 0);
  State st = h.app().Snapshot();
  EXPECT_EQ(st.DataAccount, "b@example.com");
  EXPECT_FALSE(st.Wiping);
  EXPECT_TRUE(st.Auth.LoggedIn);
  EXPECT_EQ(st.Auth.Email, "b@example.com");
}

TEST(AccountTest, AnotherAccountIsNotSignedInWhileTheOldDataCannotBeWiped) {
  TempDir dir("wipefails");
  testservice::Service svc;
  ASSERT_FALSE(svc.Start());
  Harness h;
  h.CallJSON("configure", configureIn(dir, json{{"baseURL", svc.BaseURL()}}.dump()));
  auto login = [&](const std::string& email) {
    h.app().Auth().SendCode(Context(), email);
    std::optional<std::string> code = svc.LastCode(email);
    ASSERT_TRUE(code) << email;
    h.app().Auth().Verify(Context(), *code);
  };
  login("a@example.com");
  const std::string id = h.CallJSON("intake.text", R"({"text":"pending in A"})")["task"]["id"];
  h.app().Auth().Expire();

  // Neither the files nor the rows can go.
  store::testhooks::Get().removeFile = [](const std::string&) { return EACCES; };
  store::testhooks::Get().failPrepare = [](std::string_view sql) { return sql.starts_with("DELETE FROM tasks"); };
  login("b@example.com");
  store::testhooks::Reset();
  State st = h.app().Snapshot();
  EXPECT_FALSE(st.Auth.LoggedIn);
  EXPECT_FALSE(h.app().Auth().LoggedIn());
  EXPECT_NE(st.Auth.Error.find("didn't sign you in"), std::string::npos) << st.Auth.Error;
  EXPECT_NE(st.Notice.find("cannot wipe the local data"), std::string::npos) << st.Notice;
  EXPECT_EQ(st.DataAccount, "a@example.com");
  EXPECT_TRUE(h.app().Store().Task(id).second);
  EXPECT_TRUE(svc.Requests(testservice::Endpoint::kTasksUpsert).empty());

  // Once the wipe works, B signs in on an empty store.
  login("b@example.com");
  EXPECT_TRUE(h.app().Auth().LoggedIn());
  EXPECT_FALSE(h.app().Store().Task(id).second);
  EXPECT_EQ(h.app().Snapshot().DataAccount, "b@example.com");
}

// The user signs in again from "Your session has expired": the change made
// meanwhile syncs at once, as at the first sign-in, not at the loop's next
// tick. (The engine's timers stand still here: nothing but the sign-in
// itself can start that run.)
TEST(AccountTest, ASignInAfterTheSessionExpiredSyncsAtOnce) {
  TempDir dir("expired");
  testservice::Service svc;
  ASSERT_FALSE(svc.Start());
  ruvel::keychain::MemoryBackend keychain;
  syncer::ManualScheduler timers;
  Options o;
  o.keychain = &keychain;
  o.syncScheduler = &timers;
  Harness h(o);
  h.CallJSON("configure", configureIn(dir, json{{"baseURL", svc.BaseURL()}, {"testing", false}}.dump()));
  const std::string email = "e@example.com";
  auto login = [&] {
    h.app().Auth().SendCode(Context(), email);
    h.app().Auth().Verify(Context(), svc.LastCode(email).value_or(""));
    ASSERT_TRUE(h.app().Auth().LoggedIn());
  };
  auto runDue = [&](base::Duration d) {
    timers.Advance(d);
    h.app().Syncer().WaitIdle();
  };
  login();
  runDue(base::Duration::zero());
  EXPECT_GT(h.app().Snapshot().Sync.LastSyncedAt, 0) << "the first sign-in syncs at once";

  // The service ends the session; the run after an edit finds out.
  svc.RejectTokens(401, "token has invalid claims: token is expired");
  const std::string id = h.CallJSON("intake.text", R"({"text":"made as the session ended"})")["task"]["id"];
  runDue(std::chrono::seconds(2));
  ASSERT_FALSE(h.app().Auth().LoggedIn());
  EXPECT_EQ(h.app().Snapshot().Auth.Error, "Your session has expired. Log in again to sync your changes.");
  runDue(std::chrono::seconds(30));  // some of the loop's interval passes
  EXPECT_FALSE(svc.Task(email, id).has_value());

  svc.AcceptTokens();
  login();
  runDue(base::Duration::zero());
  EXPECT_TRUE(svc.Task(email, id).has_value()) << "the change waited for the loop's next tick";
  EXPECT_EQ(h.app().Store().PendingCount(), 0);
  EXPECT_EQ(h.app().Snapshot().Sync.State, "idle");
}

// A login the keyring will not keep signs in all the same and says that the
// next start will ask again.
TEST(AccountTest, ASessionTheKeyringRefusesIsANotice) {
  TempDir dir("notkept");
  testservice::Service svc;
  ASSERT_FALSE(svc.Start());
  ruvel::keychain::MemoryBackend keychain;
  keychain.Inject(ruvel::keychain::MemoryBackend::Op::kSet, {-1, "the prompt was dismissed"});
  Options o;
  o.keychain = &keychain;
  Harness h(o);
  // Kept sessions start syncing: point it at the stand-in too.
  h.CallJSON("configure", configureIn(dir, json{{"baseURL", svc.BaseURL()}, {"testing", false}}.dump()));
  h.app().Auth().SendCode(Context(), "k@example.com");
  h.app().Auth().Verify(Context(), svc.LastCode("k@example.com").value_or(""));
  State st = h.app().Snapshot();
  EXPECT_TRUE(st.Auth.LoggedIn);
  EXPECT_EQ(st.NoticeID, 1);
  EXPECT_EQ(st.Notice, std::string(kSessionNotKeptNotice)) << "the keyring's wording is for the log";
  EXPECT_EQ(st.Auth.Error, "") << "the code was right";

  // Testing mode keeps nothing, so it has nothing to say.
  TempDir other("notkept-testing");
  Harness t(o);
  t.CallJSON("configure", configureIn(other, json{{"baseURL", svc.BaseURL()}}.dump()));
  t.app().Auth().SendCode(Context(), "k@example.com");
  t.app().Auth().Verify(Context(), svc.LastCode("k@example.com").value_or(""));
  EXPECT_TRUE(t.app().Auth().LoggedIn());
  EXPECT_EQ(t.app().Snapshot().NoticeID, 0);
}

// The session of the keychain item every data folder once shared stays
// signed in, in the folder whose data is its account's, and in no other.
TEST(AccountTest, TheFormerSharedSessionStaysWithItsAccountsData) {
  TempDir dir("former");
  testservice::Service svc;
  ASSERT_FALSE(svc.Start());
  ruvel::keychain::MemoryBackend keychain;
  Options o;
  o.keychain = &keychain;
  const std::string email = "f@example.com";
  const std::string configure = configureIn(dir, json{{"baseURL", svc.BaseURL()}, {"testing", false}}.dump());
  {
    // This folder's data belongs to f@example.com.
    Harness h(o);
    h.CallJSON("configure", configure);
    h.app().Auth().SendCode(Context(), email);
    h.app().Auth().Verify(Context(), svc.LastCode(email).value_or(""));
    ASSERT_EQ(h.app().Snapshot().DataAccount, email);
  }
  // As an earlier version left it: one shared item, none of the folder's own.
  const auth::Session session{email, svc.IssueToken(email), base::Now()};
  const ruvel::keychain::Item own = auth::SessionItem(dir.Path("data"));
  const ruvel::keychain::Item former = auth::FormerSessionItem();
  ASSERT_TRUE(keychain.Del(own.Service, own.Account).ok());
  ASSERT_TRUE(keychain.Set(former.Service, former.Account, session.MarshalJSON()).ok());

  TempDir elsewhere("former-elsewhere");
  {
    Harness h(o);
    json st = h.CallJSON("configure", configureIn(elsewhere, json{{"baseURL", svc.BaseURL()}, {"testing", false}}.dump()));
    EXPECT_EQ(st["auth"]["loggedIn"], false) << "a folder with no data of that account";
  }
  Harness h(o);
  json st = h.CallJSON("configure", configure);
  EXPECT_EQ(st["auth"]["loggedIn"], true);
  EXPECT_EQ(st["auth"]["email"], email);
  EXPECT_EQ(keychain.Peek(own.Service, own.Account), session.MarshalJSON());
  EXPECT_FALSE(keychain.Peek(former.Service, former.Account));
}

// "sessionFile" (make run's stand-in) keeps the session in the data folder's
// private file and never asks the keyring, whose locked state would otherwise
// lose it at every start; the next run over the folder is signed in.
TEST(AccountTest, ASessionFileKeepsTheSessionWithoutTheKeyring) {
  TempDir dir("sessionfile");
  testservice::Service svc;
  ASSERT_FALSE(svc.Start());
  ruvel::keychain::MemoryBackend keychain;
  using Op = ruvel::keychain::MemoryBackend::Op;
  for (Op op : {Op::kGet, Op::kSet, Op::kDel}) keychain.Inject(op, {2, "the keyring is locked"});
  Options o;
  o.keychain = &keychain;
  const std::string email = "file@example.com";
  const std::string configure =
      configureIn(dir, json{{"baseURL", svc.BaseURL()}, {"testing", false}, {"sessionFile", true}}.dump());
  const std::string file = dir.Path("data") + "/session.json";
  {
    Harness h(o);
    h.CallJSON("configure", configure);
    h.app().Auth().SendCode(Context(), email);
    h.app().Auth().Verify(Context(), svc.LastCode(email).value_or(""));
    State st = h.app().Snapshot();
    EXPECT_TRUE(st.Auth.LoggedIn);
    EXPECT_EQ(st.NoticeID, 0) << st.Notice;
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (Op op : {Op::kGet, Op::kSet, Op::kDel}) EXPECT_EQ(keychain.Calls(op), 0) << "the keyring is never asked";
  {
    Harness h(o);
    json st = h.CallJSON("configure", configure);
    EXPECT_EQ(st["auth"]["loggedIn"], true);
    EXPECT_EQ(st["auth"]["email"], email);
    h.app().Auth().Logout(Context());
  }
  EXPECT_NE(::access(file.c_str(), F_OK), 0) << "logging out removes it";

  // Without the key the keyring keeps it, as before: here it refuses.
  TempDir other("sessionfile-off");
  Harness h(o);
  h.CallJSON("configure", configureIn(other, json{{"baseURL", svc.BaseURL()}, {"testing", false}}.dump()));
  h.app().Auth().SendCode(Context(), email);
  h.app().Auth().Verify(Context(), svc.LastCode(email).value_or(""));
  EXPECT_EQ(h.app().Snapshot().Notice, std::string(kSessionNotKeptNotice));
  EXPECT_NE(::access((other.Path("data") + "/session.json").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace nimbrel::app
