// The crash loop: the core as a child process edits tasks and syncs them
// with the stand-in of the service while the test kills it (SIGKILL) at a
// random moment. After every kill the database file must be sound (SQLite's
// integrity check and both full-text indexes' own), every edit whose reply
// the test received must be in it, and after a restart and a sync every such
// edit must be on the service.
//
// NIMBREL_SOAK_CYCLES sets the number of kills (3 by default: the short form
// of `make test`; `make soak` runs 100), NIMBREL_SOAK_SEED the random seed.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "child.h"
#include "model/task.h"
#include "store/db.h"
#include "testservice/testservice.h"

namespace nimbrel::soak {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoll(v, nullptr, 10) : fallback;
}

// What the test knows of a task: the fields its edits set.
struct Known {
  std::string name;
  bool flagged = false;
  bool deleted = false;
  bool operator==(const Known&) const = default;
};

std::string describe(const Known& k) {
  return "{" + k.name + (k.flagged ? ", flagged" : "") + (k.deleted ? ", deleted" : "") + "}";
}

Known knownOf(const model::Task& t) { return Known{t.Name, t.Flagged, t.Deleted}; }
Known knownOf(const json& t) {
  return Known{t.value("name", ""), t.value("flagged", false), t.value("deleted", false)};
}

// The outcome of a sound-file check: empty when sound.
std::vector<std::string> checkFile(const std::string& path, std::map<std::string, model::Task>* rows) {
  std::vector<std::string> out;
  auto db = store::DB::Open(path);
  if (!db) return {"cannot open the database after the kill: " + db.error().text()};
  sqlite3* h = (*db)->handle();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      if (line != "ok") out.push_back("integrity_check: " + line);
    }
  } else {
    out.push_back(std::string("integrity_check: ") + sqlite3_errmsg(h));
  }
  sqlite3_finalize(st);
  for (const char* fts : {"tasks_fts", "files_fts"}) {
    // rank 1: also compares the index with the rows of its content table.
    std::string sql = std::string("INSERT INTO ") + fts + "(" + fts + ", rank) VALUES('integrity-check', 1)";
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      out.push_back(std::string(fts) + " integrity-check: " + sqlite3_errmsg(h));
    }
  }
  std::vector<model::Task> tasks;
  base::Error err = (*db)->selectTasks("1", {}, "id", 1000000, &tasks);
  if (err) out.push_back("reading the tasks: " + err.text());
  for (model::Task& t : tasks) {
    std::string id = t.ID;
    (*rows)[id] = std::move(t);
  }
  return out;
}

class CrashLoop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(svc_.Start()); }
  void TearDown() override { svc_.Stop(); }

  json config() const {
    return json{{"dataDir", dir_.Path("data")},
                {"cacheDir", dir_.Path("cache")},
                {"baseURL", svc_.BaseURL()},
                {"testing", true}};
  }

  // Starts the core, configures it and signs it in; false (with a test
  // failure) when any of that fails.
  bool start(std::unique_ptr<Child>& c) {
    c = std::make_unique<Child>(NIMBREL_CORE_PROGRAM, dir_.Path("core.stderr"));
    if (!c->Started()) {
      ADD_FAILURE() << "cannot start " << NIMBREL_CORE_PROGRAM;
      return false;
    }
    auto st = c->Call("configure", config());
    if (!st || !st->contains("p") || (*st)["p"]["ready"] != true) {
      ADD_FAILURE() << "configure: " << (st ? st->dump() : "no reply");
      return false;
    }
    auto sent = c->Call("login.sendCode", {{"text", kEmail}});
    auto code = svc_.LastCode(kEmail);
    if (!sent || !code) {
      ADD_FAILURE() << "no sign-in code";
      return false;
    }
    auto verified = c->Call("login.verify", {{"text", *code}});
    auto state = c->Call("configure", json::object());
    if (!verified || !state || (*state)["p"]["auth"]["loggedIn"] != true) {
      ADD_FAILURE() << "sign-in: " << (verified ? verified->dump() : "no reply");
      return false;
    }
    return true;
  }

  // Asks for a sync and waits until nothing is pending and the run is over.
  bool syncAndSettle(Child& c) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    c.Call("sync.now", json::object());
    while (std::chrono::steady_clock::now() < deadline) {
      auto st = c.Call("configure", json::object());
      if (!st) return false;
      const json& s = (*st)["p"];
      if (s["pending"] == 0 && s["sync"]["state"] == "idle" && s["sync"]["lastSyncedAt"] != 0) return true;
      if (s["sync"]["state"] == "failed" || s["sync"]["state"] == "offline") c.Call("sync.now", json::object());
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static constexpr const char* kEmail = "crash@example.com";
  base::testing::TempDir dir_{"soak-crash"};
  testservice::Service svc_;
};

TEST_F(CrashLoop, EveryAcknowledgedEditSurvivesAKillAndReachesTheService) {
  const int64_t cycles = envInt("NIMBREL_SOAK_CYCLES", 3);
  const uint64_t seed = static_cast<uint64_t>(envInt("NIMBREL_SOAK_SEED", 20261214));
  std::mt19937_64 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };

  std::map<std::string, Known> known;  // every task an acknowledged edit made or changed
  int64_t acknowledged = 0, lostLocal = 0, lostService = 0;
  const std::string dbPath = dir_.Path("data/nimbrel.sqlite");

  std::unique_ptr<Child> core;
  for (int64_t cycle = 0; cycle < cycles; ++cycle) {
    ASSERT_TRUE(start(core)) << "cycle " << cycle << " (seed " << seed << ")";

    // The edits acknowledged before the last kill are here: the service
    // gets them with the next sync.
    ASSERT_TRUE(syncAndSettle(*core)) << "cycle " << cycle << ": the sync did not settle (seed " << seed << ")";
    for (const auto& [id, want] : known) {
      auto got = svc_.Task(kEmail, id);
      if (!got || !(knownOf(*got) == want)) {
        ++lostService;
        ADD_FAILURE() << "cycle " << cycle << ": the service has " << (got ? describe(knownOf(*got)) : "nothing")
                      << " for " << id << ", the last acknowledged edit made " << describe(want);
      }
    }

    // Edits until the kill.
    std::vector<std::string> live;
    for (const auto& [id, k] : known) {
      if (!k.deleted) live.push_back(id);
    }
    std::optional<std::pair<std::string, Known>> inFlight;  // an edit sent, its reply not received
    const auto delay = std::chrono::milliseconds(10 + rng() % 600);
    std::thread killer([&core, delay] {
      std::this_thread::sleep_for(delay);
      core->Kill();
    });
    for (int n = 0;; ++n) {
      inFlight.reset();
      const std::string tag = "c" + std::to_string(cycle) + "e" + std::to_string(n);
      std::optional<json> reply;
      if (live.empty() || chance(30)) {
        reply = core->Call("task.add", {{"name", tag}});
        if (!reply) break;
        ASSERT_TRUE(reply->contains("p")) << reply->dump();
        const std::string id = (*reply)["p"]["task"]["id"];
        known[id] = Known{tag, false, false};
        live.push_back(id);
        ++acknowledged;
        continue;
      }
      if (chance(8)) {
        if (!core->Call("sync.now", json::object())) break;
        continue;
      }
      const size_t pick = rng() % live.size();
      const std::string id = live[pick];
      Known next = known[id];
      const int what = static_cast<int>(rng() % 10);
      if (what < 4) {
        auto got = core->Call("tasks.get", {{"ids", {id}}});
        if (!got) break;
        ASSERT_TRUE(got->contains("p") && (*got)["p"].size() == 1) << got->dump();
        json t = (*got)["p"][0];
        t["name"] = tag;
        next.name = tag;
        inFlight.emplace(id, next);
        reply = core->Call("task.update", t);
      } else if (what < 9) {
        next.flagged = !next.flagged;
        inFlight.emplace(id, next);
        reply = core->Call("tasks.setFlagged", {{"ids", {id}}, {"value", next.flagged}});
      } else {
        next.deleted = true;
        inFlight.emplace(id, next);
        reply = core->Call("tasks.delete", {{"ids", {id}}});
      }
      if (!reply) break;
      ASSERT_TRUE(reply->contains("p")) << id << ": " << reply->dump();
      known[id] = next;
      ++acknowledged;
      inFlight.reset();
      if (next.deleted) live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    killer.join();
    core.reset();

    // The file as the kill left it.
    std::map<std::string, model::Task> rows;
    std::vector<std::string> unsound = checkFile(dbPath, &rows);
    for (const std::string& u : unsound) ADD_FAILURE() << "cycle " << cycle << ": " << u;
    ASSERT_TRUE(unsound.empty()) << "seed " << seed;
    for (auto& [id, want] : known) {
      auto it = rows.find(id);
      const std::optional<Known> have = it == rows.end() ? std::nullopt : std::optional(knownOf(it->second));
      if (have && *have == want) continue;
      if (!have && want.deleted) continue;  // a deletion the service confirmed may drop the row
      // The edit whose reply never came may or may not have been kept.
      if (have && inFlight && inFlight->first == id && *have == inFlight->second) {
        want = *have;
        continue;
      }
      ++lostLocal;
      ADD_FAILURE() << "cycle " << cycle << ": after the kill " << id << " is "
                    << (have ? describe(*have) : "missing") << ", the last acknowledged edit made "
                    << describe(want) << " (seed " << seed << ")";
    }
  }

  // The last kill's edits, after one more start and sync.
  ASSERT_TRUE(start(core));
  ASSERT_TRUE(syncAndSettle(*core)) << "the final sync did not settle";
  for (const auto& [id, want] : known) {
    auto got = svc_.Task(kEmail, id);
    if (!got || !(knownOf(*got) == want)) {
      ++lostService;
      ADD_FAILURE() << "at the end the service has " << (got ? describe(knownOf(*got)) : "nothing") << " for "
                    << id << ", the last acknowledged edit made " << describe(want);
    }
  }
  // And the core shows what the service has.
  for (const auto& [id, want] : known) {
    if (want.deleted) continue;
    auto got = core->Call("tasks.get", {{"ids", {id}}});
    ASSERT_TRUE(got && got->contains("p"));
    if ((*got)["p"].size() != 1 || !(knownOf((*got)["p"][0]) == want)) {
      ++lostLocal;
      ADD_FAILURE() << "after the restart " << id << " reads " << (*got)["p"].dump();
    }
  }
  core.reset();

  std::printf("crash loop: %lld cycles, %lld acknowledged edits, %lld lost edits (%lld locally, %lld on the service), "
              "seed %llu\n",
              static_cast<long long>(cycles), static_cast<long long>(acknowledged),
              static_cast<long long>(lostLocal + lostService), static_cast<long long>(lostLocal),
              static_cast<long long>(lostService), static_cast<unsigned long long>(seed));
  EXPECT_GT(acknowledged, 0);
  EXPECT_EQ(lostLocal + lostService, 0);
}

}  // namespace
}  // namespace nimbrel::soak
