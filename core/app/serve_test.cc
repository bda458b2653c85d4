// The core's worker end to end through the hosting library's pipes: the real
// Serve under a supervisor, as RuvelStart runs it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app.h"
#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "ruvel/envelope.h"
#include "ruvel/supervisor.h"
#include "store/db.h"
#include "testservice/testservice.h"

// Handed to posix_spawn, so that the lock-holding process inherits the test's environment.
extern char** environ;

namespace nimbrel::app {
namespace {

namespace fs = std::filesystem;
using base::Context;
using json = nlohmann::json;
using namespace std::chrono_literals;
using TempDir = base::testing::TempDir;

// An upper limit and not a delay: a wait ends as soon as its condition holds, so only a failing
// test takes this long.
constexpr auto kWatchdog = 30s;

// Polls every 5 ms on the calling thread until the condition holds, or gives false once the
// watchdog time has passed. The condition is tested before the clock, so it runs at least once. It
// holds no lock, so whatever the condition reads must do its own locking, as Core's getters do.
template <typename Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The core under a supervisor, its worker run in-process over two pipes.
class Core {
 public:
  // The callbacks set here may run on other threads while the test thread reads the results, so
  // what they share is kept under mu_. They never touch sup_, which is not yet assigned while
  // Supervise is still running.
  explicit Core(Options options = {}) {
    ruvel::SupervisorOptions o;
    o.NoLock = true;
    o.Backoff = 10ms;
    // Called once for each run. The options are captured by value, so a restarted run gets the
    // same ones; a pointer in them, such as the keychain, is shared and must outlive this object.
    o.Serve = [this, options](ruvel::Reader& in, ruvel::Writer& out) {
      {
        // The inner block gives the lock up before Serve blocks. Held for the whole run, it would
        // stall OnEvent, KillRun and the getters until the run was over.
        std::lock_guard<std::mutex> l(mu_);
        // The test's hook to end this run as if its input broke.
        input_ = dynamic_cast<ruvel::PipeReader*>(&in);
        ++runs_;
      }
      // Returns only when the run has ended and its App has been shut down, so ended_ counts runs
      // that are completely finished.
      base::Error err = Serve(&in, &out, options);
      std::lock_guard<std::mutex> l(mu_);
      // The reader belongs to the run that is ending. Clearing the pointer under the lock keeps
      // KillRun from closing a reader that is gone.
      input_ = nullptr;
      ++ended_;
      return err;
    };
    // The payload is only a view, so each event is copied. Events of successive runs gather in one
    // list, in order of arrival.
    o.OnEvent = [this](std::string_view payload) {
      std::lock_guard<std::mutex> l(mu_);
      events_.emplace_back(payload);
    };
    sup_ = ruvel::Supervise(std::move(o));
  }
  // Stops the supervisor while the mutex and the lists its callbacks use still exist.
  ~Core() { sup_->Stop().IgnoreError(); }

  // The reply's payload, or "refused: " and the handler's message.
  std::string Call(std::string_view name, std::string_view arg = "") {
    // Only "not running" leads to another attempt. A handler's refusal and any other error return
    // at once, under different prefixes, so a test comparing with "refused: " cannot mistake a
    // transport error for a refusal.
    for (;;) {
      base::Result<std::string> r = sup_->Call(Context(), name, arg);
      if (r) return *r;
      if (const ruvel::RemoteError* re = r.error().As<ruvel::RemoteError>()) return "refused: " + re->Message;
      if (!r.error().Is(ruvel::ErrNotRunning())) return "error: " + r.error().text();
      std::this_thread::sleep_for(5ms);  // the run is starting: ask again, as the interface does
    }
  }
  // Parses without exceptions: a reply that is not JSON, which includes a "refused: " text, is
  // recorded as a failure showing the request's name and the reply, and the discarded value is
  // returned.
  json CallJSON(std::string_view name, std::string_view arg = "") {
    std::string r = Call(name, arg);
    json j = json::parse(r, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << name << ": " << r;
    return j;
  }

  // Answers a copy, so the caller can look through it without the lock while further events
  // arrive.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  // Ends the current run by closing its input; the supervisor starts another.
  void KillRun() {
    std::lock_guard<std::mutex> l(mu_);
    // Null between runs, so a test must call this only while a run is being served. The lock is
    // held from this check through the close, so the run cannot clear the pointer in between.
    ASSERT_NE(input_, nullptr);
    input_->Close();
  }
  // Counts runs begun. After one restart this is 2 while Ended() is 1.
  int Runs() {
    std::lock_guard<std::mutex> l(mu_);
    return runs_;
  }
  int Ended() {
    std::lock_guard<std::mutex> l(mu_);
    return ended_;
  }

 private:
  // Guards the events, the input pointer and both counters.
  std::mutex mu_;
  std::vector<std::string> events_;
  // Borrowed from the current run and never deleted here; null when no run is being served.
  ruvel::PipeReader* input_ = nullptr;
  int runs_ = 0;
  int ended_ = 0;
  // Declared last, so it is destroyed first, before the members its callbacks use.
  std::shared_ptr<ruvel::Supervisor> sup_;
};

// Keys in "extra" replace the defaults or are added to them: {"testing": false} turns syncing on
// for the restart test, and "baseURL" is a new key.
std::string configureIn(const TempDir& dir, json extra = json::object()) {
  json c = {{"dataDir", dir.Path("data")}, {"cacheDir", dir.Path("cache")}, {"testing", true}};
  c.update(extra);
  return c.dump();
}

// A failed read gives a fixed text instead of an exception, so that the comparison in the test
// reports it.
std::string readFile(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("(unreadable)");
}

// Every task row's JSON, by ID: what the database holds.
std::map<std::string, std::string> rows(const std::string& path) {
  // The file is opened read-only, so looking never creates a database. If it cannot be opened or
  // queried, the map stays empty and the caller's check on its size or contents fails.
  std::map<std::string, std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  // The worker may be writing to the same file, so a busy database is waited for, up to five
  // seconds, instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  // Tasks and files share one map keyed by ID; a caller tells them apart by the "taskID" in a
  // file's JSON.
  if (sqlite3_prepare_v2(db, "SELECT id, json FROM tasks UNION ALL SELECT id, json FROM files", -1, &st, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    }
  }
  // The statement has to go first: sqlite3_close refuses a connection that still has an
  // unfinalized one. Finalizing null, after a failed prepare, does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Finds databases the core has moved out of the way, by the mark in their names. Only the folder
// itself is searched, not its subfolders.
std::vector<std::string> setAside(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".unreadable-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

TEST(ServeTest, ConfigureOnAFreshFolderPublishesTheState) {
  TempDir dir("serve");
  Core core;
  // Before "configure": the first event shows the initial state.
  ASSERT_TRUE(eventually([&] { return !core.Events().empty(); }));
  // Taken from the settings code and not spelled out, so the exact texts below follow a change of
  // the defaults.
  const std::string defaults = settings::Defaults().MarshalJSON();
  EXPECT_EQ(core.Events().front(),
            R"({"ready":false,"revision":0,"auth":{"loggedIn":false,"email":"","step":"","working":false},)"
            R"("sync":{"state":"","lastSyncedAt":0,"uploadPercent":0},"pending":0,"problems":0,"settings":)" +
                defaults + R"(,"demo":false,"wiping":false,"noticeID":0})");
  // The request is well formed, so the refusal comes from the ready gate and not from reading the
  // argument.
  EXPECT_EQ(core.Call("tasks.delete", R"({"ids":["x"]})"), "refused: nimbrel is starting");

  // Against the first event, "ready" is now true, the login step goes from empty to "email", the
  // sync state from empty to "idle" and uploadPercent from 0 to -1. The revision stays 0, since
  // configuring is not an edit.
  const std::string configured =
      R"({"ready":true,"revision":0,"auth":{"loggedIn":false,"email":"","step":"email","working":false},)"
      R"("sync":{"state":"idle","lastSyncedAt":0,"uploadPercent":-1},"pending":0,"problems":0,"settings":)" +
      defaults + R"(,"demo":false,"wiping":false,"noticeID":0})";
  EXPECT_EQ(core.Call("configure", configureIn(dir)), configured);
  // The reply and the event travel separately, so the event may arrive after the reply and has to
  // be waited for.
  ASSERT_TRUE(eventually([&] { return core.Events().back() == configured; }));
  EXPECT_TRUE(fs::is_regular_file(dir.Path("data/nimbrel.sqlite")));
  // Nothing was written that the run did not need.
  EXPECT_FALSE(fs::exists(dir.Path("data/settings.json")));
  EXPECT_FALSE(fs::exists(dir.Path("data/session.json")));
}

// A settings file holding what no person chose (a default context of 20 MiB,
// a count of 2^63-1) still starts: those values take their defaults, the
// others count, and the state stays small. A sort order the list does not
// know is kept as it is: the list reads it as "manual".
// "settings.update" bounds the same values the same way.
TEST(ServeTest, SettingsOfWhatNoPersonChoseTakeTheirDefaults) {
  TempDir dir("serve");
  fs::create_directories(dir.Path("data"));
  {
    // The stream is closed at the end of this block, so the whole file is on disk before the
    // worker reads it.
    std::ofstream out(dir.Path("data/settings.json"), std::ios::binary);
    out << R"({"inboxLinksProject":"Web","sortOrder":"byMood","recentProjectCount":9223372036854775807,)"
        << R"("defaultContext":")" << std::string(20 << 20, 'x') << R"("})";
  }
  Core core;
  const json state = core.CallJSON("configure", configureIn(dir));
  // The printed state is cut to 300 characters, because a failure here could otherwise print the
  // 20 MiB context.
  ASSERT_EQ(state["ready"], true) << state.dump().substr(0, 300);
  EXPECT_EQ(state["settings"]["inboxLinksProject"], "Web");
  EXPECT_EQ(state["settings"]["defaultContext"], "General");
  EXPECT_EQ(state["settings"]["sortOrder"], "byMood");
  // The count of 2^63-1 comes back as 1000; further down, -2 comes back as 0.
  EXPECT_EQ(state["settings"]["recentProjectCount"], 1000);

  // Starts from the settings just received, so the request is complete and differs only in the
  // three fields set below.
  json update = state["settings"];
  update["viewType"] = "sideways";
  update["defaultProject"] = std::string(2000, 'p');
  update["recentProjectCount"] = -2;
  const json saved = core.CallJSON("settings.update", update.dump());
  // An unknown view type is kept, as the unknown sort order was, while the 2000-character project
  // name is replaced.
  EXPECT_EQ(saved["viewType"], "sideways");
  EXPECT_EQ(saved["defaultProject"], "Inbox");
  EXPECT_EQ(saved["recentProjectCount"], 0);
  EXPECT_EQ(saved["inboxLinksProject"], "Web");
}

TEST(ServeTest, AGarbageDatabaseIsSetAsideAndAFreshOneWorks) {
  TempDir dir("serve");
  fs::create_directories(dir.Path("data"));
  // 4096 bytes of the letter Z lack the header every SQLite database begins with, so SQLite cannot
  // take the file for one.
  const std::string garbage(4096, '\x5a');
  std::ofstream(dir.Path("data/nimbrel.sqlite"), std::ios::binary) << garbage;
  Core core;
  json st = core.CallJSON("configure", configureIn(dir));
  EXPECT_EQ(st["notice"], kSetAsideNotice);
  EXPECT_EQ(st["noticeID"], 1);
  EXPECT_EQ(st["ready"], true);
  std::vector<std::string> aside = setAside(dir.Path("data"));
  ASSERT_EQ(aside.size(), 1u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print the whole content. Equality shows
  // that the old file was moved without being altered.
  EXPECT_TRUE(readFile(aside[0]) == garbage);
  json added = core.CallJSON("intake.text", R"({"text":"kept"})");
  ASSERT_TRUE(added.contains("task")) << added;
  // Looking the new task up in the file itself shows that the run writes to a fresh database on
  // disk and has not fallen back to memory.
  EXPECT_EQ(rows(dir.Path("data/nimbrel.sqlite")).count(added["task"]["id"]), 1u);
}

// Another process holding the database: the file is left alone and the run
// goes on in memory.
TEST(ServeTest, ADatabaseLockedByAnotherProcessIsLeftUntouched) {
  TempDir dir("serve");
  {
    // This first worker creates the database with one task. The block ends it before the other
    // process takes the lock.
    Core first;
    ASSERT_EQ(first.CallJSON("configure", configureIn(dir))["ready"], true);
    ASSERT_TRUE(first.CallJSON("intake.text", R"({"text":"before"})").contains("task"));
  }
  const std::string path = dir.Path("data/nimbrel.sqlite");
  int in[2], out[2];
  // Close-on-exec keeps the original descriptors out of the child, which gets only the copies made
  // as its 0 and 1. If it inherited in[1] as well, it would hold its own input open and never see
  // it end.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char* argv[] = {NIMBREL_LOCK_HOLDER, path.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, NIMBREL_LOCK_HOLDER, &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  char buf[16] = {};
  // Blocks until the holder reports its lock, so the core cannot start too early. As the parent's
  // copy of the write end is closed, a holder that dies gives a read of 0 and a failed check
  // instead of a hang. Reading one byte less than the buffer keeps the text terminated.
  ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
  ASSERT_STREQ(buf, "locked\n");
  // Read after the lock is taken, so whatever the holder did to the file to get it is already in
  // the snapshot.
  const std::string before = readFile(path);

  Core core;
  json st = core.CallJSON("configure", configureIn(dir));
  EXPECT_EQ(st["ready"], true);
  EXPECT_EQ(st["notice"], kInMemoryNotice);
  // A locked database must not be treated like a damaged one: nothing is set aside.
  EXPECT_TRUE(setAside(dir.Path("data")).empty());
  EXPECT_TRUE(readFile(path) == before);
  // The run works, in memory.
  EXPECT_TRUE(core.CallJSON("intake.text", R"({"text":"in memory"})").contains("task"));

  ::close(in[1]);  // the holder lets go
  // Waiting for the process to exit ensures that its lock is gone before the file is read again.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(readFile(path) == before);
  // The file's own data is intact for the next run.
  std::map<std::string, std::string> kept = rows(path);
  // Only "before" is in the file; the task added during the locked run lived in memory alone.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept.begin()->second.find(R"("name":"before")"), std::string::npos);
}

// ---- the task-edit and intake rows ----

// The reply with what each run makes anew (IDs, times of now) replaced by
// "*", so that fixtures can be exact.
json normalised(json j) {
  // Works on its own copy and goes down into objects and arrays, so it reaches a task under "task"
  // as well as those in a "tasks" list. Action IDs stay exact, because an action has no
  // "localUpdatedAt".
  if (j.is_object()) {
    // A task made by the request (the seeded ones are named t1, t2, t3).
    if (j.contains("localUpdatedAt") && !(j["id"].is_string() && std::string(j["id"]).size() == 2)) {
      // A time of 1970-01-01T00:00:00Z stands for one that is not set and is kept. The pasted task
      // relies on this: its createdAt must be exactly that, while its localUpdatedAt becomes "*".
      for (const char* k : {"id", "createdAt", "updatedAt", "localUpdatedAt"}) {
        if (j.contains(k) && j[k] != "1970-01-01T00:00:00Z") j[k] = "*";
      }
    }
    for (auto& [k, v] : j.items()) v = normalised(v);
  } else if (j.is_array()) {
    for (auto& v : j) v = normalised(v);
  }
  return j;
}

// Builds a task with a fixed creation time, so its JSON is the same on each test run and can serve
// as the expected reply of "tasks.list". The two-character IDs keep it out of normalised().
model::Task seedTask(const std::string& id, const std::string& context, const std::string& category,
                     const std::string& project, const std::string& name) {
  model::Task t;
  t.ID = id;
  t.Context = context;
  t.Category = category;
  t.Project = project;
  t.Name = name;
  t.CreatedAt = base::Time::FromUnix(1'700'000'000);
  t.UpdatedAt = t.CreatedAt;
  t.Normalise();
  return t;
}

// "task.update" is sent a whole task, so everything but the name is carried over from the given
// one.
std::string taskJSON(const model::Task& t, const std::string& name) {
  model::Task copy = t;
  copy.Name = name;
  return copy.MarshalJSON();
}

TEST(ServeTest, TaskEditAndIntakeRows) {
  TempDir dir("rows");
  fs::create_directories(dir.Path("data"));
  const model::Task t1 = seedTask("t1", "Work", "C1", "P1", "one");
  const model::Task t2 = seedTask("t2", "Work", "C1", "P1", "two");
  const model::Task t3 = seedTask("t3", "Home", "C2", "P2", "three");
  {
    // The seeding connection is closed at the end of the block, before the worker opens the same
    // file.
    auto db = store::DB::Open(dir.Path("data/nimbrel.sqlite"));
    ASSERT_TRUE(db);
    // The call returns an error that converts to true when set, hence ASSERT_FALSE for success.
    ASSERT_FALSE((*db)->SaveTasks({t1, t2, t3}, store::BaseMode::UseRow(), true));
  }
  settings::Settings s = settings::Defaults();
  // The two contexts differ so that the later renames can be told apart: Work to Office must
  // change this one, Home to House the default one.
  s.Context = "Work";
  s.DefaultContext = "Home";
  ASSERT_FALSE(settings::Save(dir.Path("data/settings.json"), s));
  // Each temporary stream is flushed and closed at the end of its statement. The contents are no
  // real image or document; the files are told apart by their names.
  std::ofstream(dir.Path("photo.jpg")) << "jpeg";
  std::ofstream(dir.Path("notes.pdf")) << "pdf";

  Core core;
  ASSERT_EQ(core.CallJSON("configure", configureIn(dir))["ready"], true);
  const std::string db = dir.Path("data/nimbrel.sqlite");
  // The expected form of a task made by a request, after normalised(). Its name is "new" although
  // " new " is sent, so the reply must be trimmed.
  const std::string newTask =
      R"({"id":"*","context":"Work","category":"C1","project":"P1","tags":"","type":"","status":"","name":"new",)"
      R"("notes":"","flagged":false,"deleted":false,"startDate":"1970-01-01T00:00:00Z",)"
      R"("dueDate":"1970-01-01T00:00:00Z","completionDate":"1970-01-01T00:00:00Z","duration":0,"url":"",)"
      R"("contentLength":0,"etag":"","uid":"","location":"","latitude":0,"longitude":0,"altitude":0,)"
      R"("recurrenceRule":"","recurrenceRuleJSON":"{}","recurrenceUntil":"1970-01-01T00:00:00Z",)"
      R"("createdAt":"*","updatedAt":"*","localUpdatedAt":"*"})";
  // Replaces the first occurrence in a copy of the text. The sought text must be there: otherwise
  // find gives npos and replace throws.
  auto withName = [&](std::string task, const std::string& from, const std::string& to) {
    return task.replace(task.find(from), from.size(), to);
  };
  // The action of a request that changed nothing: ID 0 and no name, so there is nothing to undo.
  const std::string none = R"({"id":0,"name":""})";

  // Each row: request → reply (normalised) or "refused: " and the exact
  // text. A refused row, and a row that changes nothing, must leave every
  // stored row and the revision as they were.
  struct Row {
    // "changes" says whether the request must alter the store. Refusals and requests without
    // effect set it to false.
    std::string name, arg, reply;
    bool changes = true;
  } rowsTable[] = {
      {"tasks.list", R"({"sort":"nameAscending","limit":2})",
       R"({"tasks":[)" + t1.MarshalJSON() + "," + t3.MarshalJSON() + R"(],"total":3})", false},
      {"tasks.list", R"({"context":"nowhere"})", R"({"tasks":[],"total":0})", false},
      {"tasks.list", R"({"limit":"2"})",
       R"(refused: cannot read a tasks.list request: "limit" must be a number, not a string)", false},
      {"task.add", "", "refused: the task needs a name", false},
      {"task.add", R"({"name":5})", R"(refused: cannot read a task.add request: "name" must be a string, not a number)",
       false},
      {"task.add", R"({"name":" new ","placement":{"context":"Work","category":"C1","project":"P1"}})",
       R"({"task":)" + newTask + R"(,"action":{"id":1,"name":"New Task"}})"},
      {"task.update", "", "refused: that task no longer exists", false},
      {"task.update", R"({"id":"t1","name":7})",
       R"(refused: cannot read a task.update request: "name" must be a string, not a number)", false},
      {"task.update", taskJSON(t1, "one, edited"), R"({"id":2,"name":"Edit Task"})"},
      {"tasks.setCompleted", "", none, false},
      {"tasks.setCompleted", R"({"ids":["t2"],"value":"yes"})",
       R"(refused: cannot read a tasks.setCompleted request: "value" must be a boolean, not a string)", false},
      {"tasks.setCompleted", R"({"ids":["t2"],"value":true})", R"({"id":3,"name":"Mark as Done"})"},
      {"tasks.setFlagged", "", none, false},
      {"tasks.setFlagged", R"({"ids":"t3","value":true})",
       R"(refused: cannot read a tasks.setFlagged request: "ids" must be an array, not a string)", false},
      {"tasks.setFlagged", R"({"IDS":["t1","t2"],"VALUE":true,"other":1})", R"({"id":4,"name":"Flag"})"},
      {"tasks.setFlagged", R"({"ids":["t3"],"value":false})", none, false},  // t3 was never flagged
      {"tasks.delete", "", none, false},
      {"tasks.delete", R"({"ids":[1]})", R"(refused: cannot read a tasks.delete request: "ids" must be a string, not a number)",
       false},
      {"tasks.move", "", none, false},
      {"tasks.move", R"({"ids":["t3"],"placement":"C1"})",
       R"(refused: cannot read a tasks.move request: "placement" must be an object, not a string)", false},
      {"tasks.move", R"({"ids":["t3"],"placement":{"context":"Work","category":"C1","project":"P1"},"keepContext":true})",
       R"({"id":5,"name":"Move"})"},
      {"tasks.copy", "", R"({"tasks":[],"action":{"id":0,"name":""}})", false},
      {"tasks.copy", R"({"ids":["gone"]})", R"({"tasks":[],"action":{"id":0,"name":""}})", false},
      {"tasks.copy", R"({"keepContext":"yes"})",
       R"(refused: cannot read a tasks.copy request: "keepContext" must be a boolean, not a string)", false},
      {"tasks.copy", R"({"ids":["t3"],"placement":{"context":"Office","category":"C9","project":"P9"},"keepContext":true})",
       R"({"tasks":[{"id":"*","context":"Office","category":"C9","project":"P9","tags":"","type":"","status":"",)"
       R"("name":"three","notes":"","flagged":false,"deleted":false,"startDate":"1970-01-01T00:00:00Z",)"
       R"("dueDate":"1970-01-01T00:00:00Z","completionDate":"1970-01-01T00:00:00Z","duration":0,"url":"",)"
       R"("contentLength":0,"etag":"","uid":"","location":"","latitude":0,"longitude":0,"altitude":0,)"
       R"("recurrenceRule":"","recurrenceRuleJSON":"{}","recurrenceUntil":"1970-01-01T00:00:00Z",)"
       R"("createdAt":"1970-01-01T00:00:00Z","updatedAt":"1970-01-01T00:00:00Z","localUpdatedAt":"*"}],)"
       R"("action":{"id":6,"name":"Paste"}})"},
      {"tasks.delete", R"({"ids":["t2"]})", R"({"id":7,"name":"Delete Task"})"},
      {"undo", "", "refused: that can no longer be undone", false},
      {"undo", R"({"id":"7"})", R"(refused: cannot read a undo request: "id" must be a number, not a string)", false},
      {"undo", R"({"id":7})", R"({"id":8,"name":"Delete Task"})"},
      {"rename", "", "refused: unknown field", false},
      {"rename", R"({"field":"Context","from":"Work","to":"Office"})", "refused: unknown field", false},
      {"rename", R"({"field":1})", R"(refused: cannot read a rename request: "field" must be a string, not a number)",
       false},
      {"rename", R"({"field":"context","from":"Work","to":"Work"})", none, false},
      {"rename", R"({"field":"context","from":"Work","to":" all CONTEXTS "})", none, false},
      {"rename", R"({"field":"context","from":"Work","to":"  Office  "})", R"({"id":9,"name":"Rename Context"})"},
      {"rename", R"({"field":"context","from":"Home","to":"House"})", R"({"id":10,"name":"Rename Context"})"},
      {"rename", R"({"field":"category","from":"C1","to":"K1","context":""})", R"({"id":11,"name":"Rename Category"})"},
      {"rename", R"({"field":"project","category":"K1","from":"P1","to":"Q1","context":""})",
       R"({"id":12,"name":"Rename Project"})"},
      {"intake.text", "", "refused: nothing to add", false},
      {"intake.text", R"({"text":["x"]})", R"(refused: cannot read a intake.text request: "text" must be a string, not an array)",
       false},
      {"intake.text", R"({"text":"  https://example.com/x  "})",
       R"({"task":)" + withName(withName(withName(withName(newTask, R"("name":"new")", R"("name":"https://example.com/x")"),
                                                  R"("url":"")", R"("url":"https://example.com/x")"),
                                         R"("category":"C1","project":"P1")", R"("category":"Inbox","project":"Links")"),
                                R"("context":"Work")", R"("context":"Office")") +
           R"(,"action":{"id":13,"name":"New Task"}})"},
      {"intake.files", "", "{}", false},
      {"intake.files", R"({"paths":"x"})",
       R"(refused: cannot read a intake.files request: "paths" must be an array, not a string)", false},
      {"intake.files", json{{"paths", {dir.Path("missing.png")}}}.dump(), "{}", false},
      {"intake.files",
       json{{"paths", {dir.Path("photo.jpg"), dir.Path("missing.png"), dir.Path("notes.pdf")}},
            {"latitude", 1.5},
            {"longitude", 2.5}}
           .dump(),
       "{}"},
  };
  // The requests share one worker and build on each other, so their order matters. Action IDs
  // count up only for rows that change something: the delete is 7, undoing it is itself action 8,
  // and the next rename is 9. A row added in the middle shifts the IDs after it.
  for (const Row& r : rowsTable) {
    SCOPED_TRACE(r.name + " " + r.arg);
    const json before = core.CallJSON("configure", "{}");  // a repeated configure answers the current state
    // Every stored task and file as text, so that even a changed timestamp in an untouched row
    // would show.
    const auto stored = rows(db);
    std::string got = core.Call(r.name, r.arg);
    // A refusal is plain text and is compared as it stands; other replies are parsed, so the order
    // of keys does not count.
    if (r.reply.starts_with("refused: ")) {
      EXPECT_EQ(got, r.reply);
    } else {
      json j = json::parse(got, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << got;
      EXPECT_EQ(normalised(j), json::parse(r.reply));
    }
    const json after = core.CallJSON("configure", "{}");
    if (!r.changes) {
      EXPECT_TRUE(rows(db) == stored);
      EXPECT_EQ(after["revision"], before["revision"]);
    } else {
      // Only growth is required, not a step of exactly one, because one request may make several
      // edits, as the intake of two files does.
      EXPECT_GT(after["revision"], before["revision"]);
    }
  }

  // What the rows did, as stored.
  auto task = [&](const std::string& id) { return json::parse(rows(db).at(id)); };
  EXPECT_EQ(task("t1")["name"], "one, edited");
  // Set by the request that spells its keys "IDS" and "VALUE" and carries an extra "other": keys
  // are matched without regard to case, and unknown ones are ignored.
  EXPECT_EQ(task("t1")["flagged"], true);
  EXPECT_EQ(task("t1")["context"], "Office");  // renamed with its context
  EXPECT_EQ(task("t1")["category"], "K1");
  EXPECT_EQ(task("t1")["project"], "Q1");
  // Undoing the delete brought the task back with the completion date it had been given before.
  EXPECT_NE(task("t2")["completionDate"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(task("t2")["deleted"], false);  // deleted, then undone
  EXPECT_EQ(task("t3")["context"], "House");  // moved keeping its context, which was renamed
  EXPECT_EQ(task("t3")["category"], "K1");     // moved into C1, which was renamed
  // From P2 to P1 by the move, then to Q1 by the project rename.
  EXPECT_EQ(task("t3")["project"], "Q1");
  // The settings followed the context renames, trimmed, in the file and the
  // state alike.
  settings::Settings now = settings::Load(dir.Path("data/settings.json"));
  // Sent as "  Office  " in the rename and stored without the spaces.
  EXPECT_EQ(now.Context, "Office");
  EXPECT_EQ(now.DefaultContext, "House");
  const json state = core.CallJSON("configure", "{}");
  EXPECT_EQ(state["settings"]["context"], "Office");
  EXPECT_EQ(state["settings"]["defaultContext"], "House");
  // The two files became two tasks with their files.
  int media = 0, files = 0, attached = 0;
  // File rows carry a "taskID" and are counted as attachments; the other rows are tasks, of which
  // only the two made from files match.
  for (const auto& [id, text] : rows(db)) {
    json j = json::parse(text);
    if (j.contains("taskID")) {
      ++attached;
      continue;
    }
    if (j["project"] == "Media" && j["name"] == "photo.jpg") ++media;
    if (j["project"] == "Files" && j["name"] == "notes.pdf") ++files;
  }
  EXPECT_EQ(media, 1);
  EXPECT_EQ(files, 1);
  // Three paths were sent and one does not exist, so there are two attachments and no task for the
  // third.
  EXPECT_EQ(attached, 2);
}

// ---- a worker restart ----

int threads() {
  // Linux lists one numbered entry per thread in this folder; the check on the first character
  // leaves out "." and "..".
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Open descriptors of the database file and its companions.
int databaseHandles(const std::string& path) {
  // The comparison is by prefix, so names that extend the path, such as those ending in "-wal" and
  // "-shm", count too.
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed by another thread between the listing and this read, so an error
    // skips the entry instead of throwing.
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(path)) ++n;
  }
  return n;
}

TEST(ServeTest, ARestartedWorkerLeavesNothingOfTheOldRunBehind) {
  TempDir dir("restart");
  // Declared before the core and therefore destroyed after it, so the service outlives each run
  // that talks to it.
  testservice::Service svc;
  ASSERT_FALSE(svc.Start());
  // A kept session, so that each run's App starts its sync engine.
  ruvel::keychain::MemoryBackend keychain;
  auth::Session session{"r@example.com", svc.IssueToken("r@example.com"), base::Now()};
  // The keychain entry is derived from the data folder, so this must be the folder given to
  // "configure"; otherwise the worker would not find the session and would start logged out.
  const ruvel::keychain::Item item = auth::SessionItem(dir.Path("data"));
  ASSERT_FALSE(keychain.Set(item.Service, item.Account, session.MarshalJSON()).code);
  Options o;
  o.keychain = &keychain;
  const std::string db = dir.Path("data/nimbrel.sqlite");
  // "testing" has to be false here: with the default of configureIn the sync engine would not
  // start, and its threads would go untested.
  const std::string configure =
      configureIn(dir, {{"testing", false}, {"baseURL", svc.BaseURL()}});

  Core core(o);
  auto settle = [&] {
    // Let the sync started at configuration finish, and the job threads of
    // the pool go quiet.
    EXPECT_TRUE(eventually([&] { return svc.Requests(testservice::Endpoint::kFilesAll).size() +
                                            svc.Requests(testservice::Endpoint::kFilesAfter).size() >= 1; }));
    std::this_thread::sleep_for(300ms);
  };
  json st = core.CallJSON("configure", configure);
  ASSERT_EQ(st["auth"]["loggedIn"], true);
  ASSERT_TRUE(core.CallJSON("intake.text", R"({"text":"first run"})").contains("task"));
  settle();
  // The baseline includes the threads of the test, the supervisor and the service, so only a
  // comparison between the two runs has meaning.
  const int threadsFirst = threads();
  const int handlesFirst = databaseHandles(db);
  // Without this, a count of zero in both runs would let the later comparison pass while proving
  // nothing.
  EXPECT_GT(handlesFirst, 0);

  core.KillRun();
  // Waits for both sides of the restart: the old run has returned from Serve, and the next has
  // begun.
  ASSERT_TRUE(eventually([&] { return core.Ended() == 1 && core.Runs() == 2; }));
  // The new run begins unconfigured, and configures afresh on the same files.
  EXPECT_EQ(core.Call("intake.text", R"({"text":"x"})"), "refused: nimbrel is starting");
  // Otherwise the first run's requests would satisfy settle() at once, and the counts would be
  // taken before the second run had synced.
  svc.ClearRequests();
  st = core.CallJSON("configure", configure);
  EXPECT_EQ(st["ready"], true);
  // The revision starts again with each run and is not read from the database, which already holds
  // a task.
  EXPECT_EQ(st["revision"], 0);
  ASSERT_TRUE(core.CallJSON("intake.text", R"({"text":"second run"})").contains("task"));
  settle();
  // No thread and no database handle of the old run is left. (Counted
  // before the test reads the file itself: SQLite keeps a closed
  // connection's descriptor while another connection of the process holds
  // the file.)
  EXPECT_TRUE(eventually([&] { return threads() <= threadsFirst; })) << threads() << " > " << threadsFirst;
  // Exact, where the thread count may also be lower: the new run must hold as many descriptors as
  // the first did, no more and no fewer.
  EXPECT_EQ(databaseHandles(db), handlesFirst);
  // One task from each run, so the first one's survived the restart.
  EXPECT_EQ(rows(db).size(), 2u);
}

}  // namespace
}  // namespace nimbrel::app
