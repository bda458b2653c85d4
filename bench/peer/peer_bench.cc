// nimbrel against Taskwarrior 2.6 on the same 10,000 pending tasks (same
// names, projects, tags, due dates and UUIDs; peer_fixture.h):
//
//   peer.taskwarrior.add.*     add one task with a project and a due date
//   peer.taskwarrior.list.*    list pending tasks: the first 5,000 (the most
//                              one nimbrel request returns) and the total
//   peer.taskwarrior.search.*  pending tasks whose name holds one word (~1 %)
//   peer.taskwarrior.modify.*  change one task's due date
//   peer.taskwarrior.done.*    mark one task done
//
// nimbrel side: requests to build/bin/nimbrel-core serving on its standard
// streams (RUVEL_SERVE=1), configured with a data folder of its own and
// "testing" (no session kept, no syncing). ".warm": one core, started and
// configured before the clock starts, answers the request; the time runs
// from writing the request to reading the reply's last byte. ".cold": a
// fresh core is started, configured (it opens the database), answers the one
// request and ends when its input closes; the time runs from the start to
// its end.
//
// Taskwarrior side: the `task` command, with an rc file and a data folder of
// its own under build/bench/peer-run/taskwarrior; the time runs from the start to
// the end of the command, its output read through a pipe. Its settings:
//   confirmation=off          never asks
//   hooks=off                 runs no hook scripts
//   color=off                 plain text
//   gc=off                    no renumbering or moving of completed tasks
//                             inside a measured command; tasks are named by
//                             UUID, so no command depends on the numbers
//   detection=off, defaultwidth=0
//                             no terminal probing, no wrapping in the pipe
//   verbose=affected,new-uuid prints only what the benchmark checks: the
//                             counts of listed and changed tasks, the new UUID
//   search.case.sensitive=no  matches like nimbrel's search
//   news.version=2.6.0        no upgrade notice
// Both sides run with TZ=UTC and HOME in the bench folder.
//
// Each figure is the median of kReps runs; the three measurements of one run
// (Taskwarrior, nimbrel cold, nimbrel warm) follow each other, so a load that
// comes and goes touches all three. The warm and cold cores work on two copies
// of one database, so every side starts each operation from the same tasks.
// Every run's output is checked (the listed count and total, the search
// hits, a new task's UUID, one changed task), and at the end both sides'
// stored tasks are read back: each modified due date, each completed task,
// each added task and the number of pending tasks.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "benchkit.h"
#include "peer_fixture.h"
#include "procs.h"

namespace fs = std::filesystem;
namespace peer = nimbrel::bench::peer;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nlohmann::json;

namespace {

const int kReps = nimbrel::bench::Pick(11, 1);
// The most tasks one "tasks.list" returns (fewer than the tasks in the quick
// form too, so that the lists are cut in the same way).
const int kListLimit = nimbrel::bench::Pick(5000, 500);
constexpr int64_t kModifiedDue = 1'800'000'000;  // 2027-01-15T08:00:00Z, plus one hour per run

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "bench-peer: check failed: %s\n", what.c_str());
  ++failures;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-peer: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) { return Percentile(std::move(v), 50); }

// The reply's payload ("p") as an object; a failed or unreadable reply
// counts as a failed check and gives an empty object.
json payload(const std::string& reply, const std::string& what) {
  json env = json::parse(reply, nullptr, false);
  if (env.is_discarded() || !env.is_object()) {
    check(false, what + ": unreadable reply");
  } else if (env.contains("e")) {
    check(false, what + ": refused: " + env["e"].dump());
  } else if (env.contains("p") && env["p"].is_object()) {
    return env["p"];
  } else {
    check(false, what + ": no record in the reply");
  }
  return json::object();
}

// The object under key, or an empty one.
json field(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : json::object();
}

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) v.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

struct Setup {
  std::string dir, task, core, taskrc, errLog;
  std::string warmData, coldData;
  std::vector<std::string> twEnv, coreEnv;
};

peer::Ran tw(const Setup& s, const std::vector<std::string>& args) {
  return peer::RunProgram(s.task, args, s.twEnv, s.errLog);
}

std::string configureArgs(const std::string& dataDir) {
  return "{\"dataDir\":" + nimbrel::base::JSONString(dataDir) +
         ",\"cacheDir\":" + nimbrel::base::JSONString(dataDir + "/cache") + ",\"testing\":true}";
}

// One request through a fresh core: start, configure, the request, the end.
std::string cold(const Setup& s, const std::string& name, const std::string& args, double* ms) {
  auto t0 = std::chrono::steady_clock::now();
  peer::Core core(s.core, s.coreEnv, s.errLog);
  std::string configured = core.Call("configure", configureArgs(s.coldData));
  std::string reply = core.Call(name, args);
  int status = core.Close();
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  check(payload(configured, "cold configure").value("ready", false), "cold configure: not ready");
  check(status == 0, "cold nimbrel-core exit status " + std::to_string(status));
  return reply;
}

Setup prepare() {
  Setup s;
  s.dir = fs::absolute(nimbrel::bench::Dir() + "/peer-run").string();
  s.task = peer::FindInPath("task");
  if (s.task.empty()) die("Taskwarrior's `task` is not installed (scripts/install-deps installs it)");
  s.core = NIMBREL_CORE_PROGRAM;
  std::error_code ec;
  fs::remove_all(s.dir, ec);
  fs::create_directories(s.dir + "/taskwarrior/data");
  s.errLog = s.dir + "/stderr.log";
  s.taskrc = s.dir + "/taskwarrior/taskrc";
  std::ofstream(s.taskrc) << "# Taskwarrior for the head-to-head: see bench/peer/peer_bench.cc\n"
                          << "data.location=" << s.dir << "/taskwarrior/data\n"
                          << "confirmation=off\nhooks=off\ncolor=off\ngc=off\ndetection=off\ndefaultwidth=0\n"
                          << "verbose=affected,new-uuid\nsearch.case.sensitive=no\nnews.version=2.6.0\nnag=\n";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  s.twEnv = {"TASKRC=" + s.taskrc, "TZ=UTC", "HOME=" + s.dir, "PATH=" + path, "LANG=C.UTF-8"};
  s.coreEnv = {"RUVEL_SERVE=1", "TZ=UTC", "HOME=" + s.dir, "PATH=" + path, "LANG=C.UTF-8",
               "XDG_CONFIG_HOME=" + s.dir + "/xdg", "XDG_DATA_HOME=" + s.dir + "/xdg",
               "XDG_CACHE_HOME=" + s.dir + "/xdg"};

  // Taskwarrior's tasks, through its own import.
  const std::string importFile = s.dir + "/taskwarrior/import.json";
  if (auto err = peer::WriteTaskwarriorImport(importFile)) die(err.text());
  peer::Ran imported = tw(s, {"import", importFile});
  if (imported.status != 0) die("task import failed: see " + s.errLog);
  peer::Ran counted = tw(s, {"status:pending", "count"});
  if (counted.out != std::to_string(peer::Tasks()) + "\n") die("Taskwarrior holds " + counted.out + " pending tasks");

  // nimbrel's: one database, copied for the warm and the cold core.
  const std::string original = s.dir + "/nimbrel.sqlite";
  if (auto err = peer::WriteNimbrelDatabase(original)) die("cannot write nimbrel's database: " + err.text());
  s.warmData = s.dir + "/nimbrel-warm";
  s.coldData = s.dir + "/nimbrel-cold";
  for (const std::string& d : {s.warmData, s.coldData}) {
    fs::create_directories(d);
    fs::copy_file(original, d + "/nimbrel.sqlite");
  }
  fs::remove(original);
  return s;
}

struct Sample {
  std::vector<double> tw, cold, warm;
};

void record(const std::string& op, const std::string& anchor, const Sample& s) {
  const double anchorMs = median(s.tw);
  Record({"peer.taskwarrior." + op + ".warm", "ms", median(s.warm), anchor, anchorMs});
  Record({"peer.taskwarrior." + op + ".cold", "ms", median(s.cold), anchor, anchorMs});
}

// The two list figures: every pending task (first page) and a search.
void listChecks(const std::string& what, const peer::Ran& t, const std::string& coldReply,
                const std::string& warmReply, int total, int shown) {
  std::vector<std::string> out = lines(t.out);
  const std::string footer = total > shown ? std::to_string(total) + " tasks, " + std::to_string(shown) + " shown"
                                           : std::to_string(total) + " tasks";
  check(t.status == 0 && !out.empty() && out.back() == footer,
        what + ": Taskwarrior's footer is not \"" + footer + "\"");
  check(out.size() == static_cast<size_t>(shown) + 1, what + ": Taskwarrior listed " +
                                                           std::to_string(out.size() - 1) + " tasks");
  for (const auto& [side, reply] : {std::pair{"cold", &coldReply}, std::pair{"warm", &warmReply}}) {
    json p = payload(*reply, what + " " + side);
    check(p.value("total", -1) == total, what + " " + side + ": total " + p.value("total", json()).dump());
    const json tasks = p.value("tasks", json::array());
    check(tasks.is_array() && tasks.size() == static_cast<size_t>(shown),
          what + " " + side + ": listed " + std::to_string(tasks.size()));
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes
  Setup s = prepare();
  const peer::Search search = peer::PickSearch();
  std::vector<std::string> version = lines(tw(s, {"--version"}).out);
  std::printf("bench-peer: %d tasks on both sides; Taskwarrior %s; search word \"%s\" (%d tasks); %d runs each\n",
              peer::Tasks(), version.empty() ? "?" : version.front().c_str(), search.word.c_str(), search.hits, kReps);

  // What starting and ending each program costs on this machine, with no
  // data touched: a floor under the cold figures (printed, not a row).
  {
    std::vector<double> coreMs, taskMs;
    for (int r = 0; r < kReps; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      check(peer::Core(s.core, s.coreEnv, s.errLog).Close() == 0, "an idle nimbrel-core did not end cleanly");
      coreMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      taskMs.push_back(tw(s, {"--version"}).ms);
    }
    std::printf("  start and end alone: nimbrel-core with no request %.1f ms, task --version %.1f ms (medians)\n",
                median(coreMs), median(taskMs));
  }

  peer::Core warm(s.core, s.coreEnv, s.errLog);
  check(payload(warm.Call("configure", configureArgs(s.warmData)), "warm configure").value("ready", false),
        "warm configure: not ready");

  // Read-only operations first, one untimed round to bring every side's
  // files into the page cache, while all 10,000 tasks are pending.
  const std::string listArgs = "{\"context\":\"\",\"view\":\"open\",\"limit\":" + std::to_string(kListLimit) + "}";
  const std::string searchArgs = "{\"context\":\"\",\"view\":\"open\",\"search\":\"" + search.word +
                                 "\",\"limit\":" + std::to_string(kListLimit) + "}";
  const std::vector<std::string> twList = {"limit:" + std::to_string(kListLimit), "list"};
  const std::vector<std::string> twSearch = {"/" + search.word + "/", "list"};
  for (int warmUp = 0; warmUp < nimbrel::bench::Pick(2, 1); ++warmUp) {
    double ms = 0;
    tw(s, twList);
    tw(s, twSearch);
    cold(s, "tasks.list", listArgs, &ms);
    cold(s, "tasks.list", searchArgs, &ms);
    warm.Call("tasks.list", listArgs);
    warm.Call("tasks.list", searchArgs);
  }

  auto measure = [&](const std::string& what, const std::function<void(int, Sample&)>& run) {
    Sample sample;
    for (int r = 0; r < kReps; ++r) run(r, sample);
    std::printf("  %-8s Taskwarrior %.1f ms, nimbrel cold %.1f ms, warm %.3f ms (medians)\n", what.c_str(),
                median(sample.tw), median(sample.cold), median(sample.warm));
    return sample;
  };

  Sample list = measure("list", [&](int, Sample& out) {
    double c = 0, w = 0;
    peer::Ran t = tw(s, twList);
    std::string coldReply = cold(s, "tasks.list", listArgs, &c);
    std::string warmReply = warm.Call("tasks.list", listArgs, &w);
    listChecks("list", t, coldReply, warmReply, peer::Tasks(), kListLimit);
    out.tw.push_back(t.ms), out.cold.push_back(c), out.warm.push_back(w);
  });

  Sample found = measure("search", [&](int, Sample& out) {
    double c = 0, w = 0;
    peer::Ran t = tw(s, twSearch);
    std::string coldReply = cold(s, "tasks.list", searchArgs, &c);
    std::string warmReply = warm.Call("tasks.list", searchArgs, &w);
    listChecks("search", t, coldReply, warmReply, search.hits, search.hits);
    out.tw.push_back(t.ms), out.cold.push_back(c), out.warm.push_back(w);
  });

  // Run r changes task 100 + r to a due date of its own.
  auto modifiedDue = [](int r) { return kModifiedDue + static_cast<int64_t>(r) * 3600; };
  Sample modified = measure("modify", [&](int r, Sample& out) {
    peer::Item item = peer::MakeItem(100 + r);
    nimbrel::model::Task task = peer::NimbrelTask(item);
    task.DueDate = nimbrel::base::Time::FromUnix(modifiedDue(r));
    const std::string args = task.MarshalJSON();
    double c = 0, w = 0;
    peer::Ran t = tw(s, {item.uuid, "modify", "due:" + peer::RFC3339(modifiedDue(r))});
    std::string coldReply = cold(s, "task.update", args, &c);
    std::string warmReply = warm.Call("task.update", args, &w);
    check(t.status == 0 && t.out.find("Modified 1 task.") != std::string::npos, "modify: Taskwarrior: " + t.out);
    check(payload(coldReply, "modify cold").value("id", 0) > 0, "modify cold: no action: " + coldReply);
    check(payload(warmReply, "modify warm").value("id", 0) > 0, "modify warm: no action: " + warmReply);
    out.tw.push_back(t.ms), out.cold.push_back(c), out.warm.push_back(w);
  });

  // Run r adds "peer added task r" to errands.p01 with a due date.
  auto addedName = [](int r) { return "peer added task " + std::to_string(r); };
  Sample added = measure("add", [&](int r, Sample& out) {
    const std::string due = peer::RFC3339(kModifiedDue + static_cast<int64_t>(r) * 86400);
    const std::string args = "{\"name\":\"" + addedName(r) +
                             "\",\"placement\":{\"context\":\"Home\",\"category\":\"errands\",\"project\":\"p01\"},"
                             "\"fields\":{\"dueDate\":\"" + due + "\"}}";
    double c = 0, w = 0;
    peer::Ran t = tw(s, {"add", addedName(r), "project:errands.p01", "due:" + due});
    std::string coldReply = cold(s, "task.add", args, &c);
    std::string warmReply = warm.Call("task.add", args, &w);
    check(t.status == 0 && t.out.rfind("Created task ", 0) == 0, "add: Taskwarrior: " + t.out);
    for (const auto& [side, reply] : {std::pair{"cold", &coldReply}, std::pair{"warm", &warmReply}}) {
      json p = payload(*reply, std::string("add ") + side);
      check(field(p, "task").value("name", "") == addedName(r) && field(p, "action").value("id", 0) > 0,
            std::string("add ") + side + ": " + *reply);
    }
    out.tw.push_back(t.ms), out.cold.push_back(c), out.warm.push_back(w);
  });

  // Run r marks task 200 + r done.
  Sample done = measure("done", [&](int r, Sample& out) {
    const std::string uuid = peer::MakeItem(200 + r).uuid;
    const std::string args = "{\"ids\":[\"" + uuid + "\"],\"value\":true}";
    double c = 0, w = 0;
    peer::Ran t = tw(s, {uuid, "done"});
    std::string coldReply = cold(s, "tasks.setCompleted", args, &c);
    std::string warmReply = warm.Call("tasks.setCompleted", args, &w);
    check(t.status == 0 && t.out.find("Completed 1 task.") != std::string::npos, "done: Taskwarrior: " + t.out);
    check(payload(coldReply, "done cold").value("id", 0) > 0, "done cold: no action: " + coldReply);
    check(payload(warmReply, "done warm").value("id", 0) > 0, "done warm: no action: " + warmReply);
    out.tw.push_back(t.ms), out.cold.push_back(c), out.warm.push_back(w);
  });
  check(warm.Close() == 0, "warm nimbrel-core did not end cleanly");

  // Read back what both sides stored.
  {
    json exported = json::parse(tw(s, {"export"}).out, nullptr, false);
    std::map<std::string, json> byUUID;
    int pending = 0, addedFound = 0;
    for (const json& t : exported.is_array() ? exported : json::array()) {
      if (!t.is_object()) continue;
      byUUID[t.value("uuid", "")] = t;
      pending += t.value("status", "") == "pending";
      addedFound += t.value("description", "").rfind("peer added task ", 0) == 0;
    }
    check(pending == peer::Tasks(), "Taskwarrior ends with " + std::to_string(pending) + " pending tasks");
    check(addedFound == kReps, "Taskwarrior holds " + std::to_string(addedFound) + " added tasks");
    auto stored = [&](int i) {
      auto it = byUUID.find(peer::MakeItem(i).uuid);
      return it != byUUID.end() ? it->second : json::object();
    };
    for (int r = 0; r < kReps; ++r) {
      check(stored(100 + r).value("due", "") == peer::TaskwarriorDate(modifiedDue(r)),
            "Taskwarrior: modified due date of run " + std::to_string(r));
      check(stored(200 + r).value("status", "") == "completed",
            "Taskwarrior: task of run " + std::to_string(r) + " not completed");
    }
  }
  for (const std::string& data : {s.warmData, s.coldData}) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((data + "/nimbrel.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      die("cannot read " + data);
    auto text = [&](const std::string& sql, const std::string& arg) {
      sqlite3_stmt* st = nullptr;
      std::string v;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
          v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
      return v;
    };
    check(text("SELECT count(*) FROM tasks WHERE deleted = 0 AND completed = 0", "") ==
              std::to_string(peer::Tasks()),
          data + ": pending tasks");
    check(text("SELECT count(*) FROM tasks WHERE name LIKE ?1", "peer added task %") == std::to_string(kReps),
          data + ": added tasks");
    for (int r = 0; r < kReps; ++r) {
      check(text("SELECT json_extract(json, '$.dueDate') FROM tasks WHERE id = ?1", peer::MakeItem(100 + r).uuid) ==
                peer::RFC3339(modifiedDue(r)),
            data + ": modified due date of run " + std::to_string(r));
      check(text("SELECT completed FROM tasks WHERE id = ?1", peer::MakeItem(200 + r).uuid) == "1",
            data + ": task of run " + std::to_string(r) + " not completed");
    }
    sqlite3_close(db);
  }
  if (failures) die(std::to_string(failures) + " checks failed; no rows recorded");

  record("add", "Taskwarrior: task add", added);
  record("list", "Taskwarrior: task limit:5000 list", list);
  record("search", "Taskwarrior: task /" + search.word + "/ list", found);
  record("modify", "Taskwarrior: task <uuid> modify due:", modified);
  record("done", "Taskwarrior: task <uuid> done", done);
  return 0;
}
