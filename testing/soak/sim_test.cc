// Two devices on one account, seeded: random edits of the same tasks on both
// sides (names, notes, contexts, tags, links, flags, completion, deletions,
// undo), files attached, renamed and deleted, syncs one device at a time or
// both at once, and random service faults (a write applied whose reply is
// lost among them). After the faults are lifted, both devices have synced
// twice and a further round changes nothing, both replicas and the service
// must agree field by field, and no field written on a device may be lost
// unless the merge rule lets the other side win: a field's final value is
// the latest value one of the two devices wrote to it (the local side wins a
// field both changed; a deletion on the service beats an edit, so a task
// that was ever deleted is only checked for agreement, as is a task both
// devices pushed at the same moment, which the service stores whole from the
// later push).
//
// NIMBREL_SIM_SEEDS sets how many seeds run (50 by default; `make soak` runs
// 1,000), NIMBREL_SIM_SEED runs one seed (to replay a failure). The overlap
// mode (at the end) runs as many seeded runs of its own.
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "app_device.h"
#include "base/testing/temp_dir.h"

namespace nimbrel::soak {
namespace {

using namespace std::chrono_literals;
using testservice::Endpoint;
using testservice::Fault;


// Fields that change on their own (bookkeeping and service stamps).
bool bookkeeping(const std::string& key) {
  return key == "localUpdatedAt" || key == "updatedAt" || key == "createdAt" || key == "etag";
}

// Every non-bookkeeping field of every task of a device, by ID.
std::map<std::string, json> snapshot(AppDevice& d) {
  std::map<std::string, json> out;
  for (const model::Task& t : d.Tasks()) {
    json j = Shared(t);
    for (auto it = j.begin(); it != j.end();) {
      if (bookkeeping(it.key())) {
        it = j.erase(it);
      } else {
        ++it;
      }
    }
    out[t.ID] = std::move(j);
  }
  return out;
}

class Simulation {
 public:
  Simulation(uint64_t seed, testservice::Service& svc, const std::string& dir)
      : seed_(seed), rng_(seed), svc_(svc), dir_(dir), email_("sim" + std::to_string(seed) + "@example.com") {}

  // Runs the seed; returns the failures, empty when it passed.
  std::vector<std::string> Run() {
    AppDevice a(dir_ + "/a", svc_.BaseURL(), ShortLimits());
    AppDevice b(dir_ + "/b", svc_.BaseURL(), ShortLimits());
    devices_ = {&a, &b};
    if (!a.Login(svc_, email_) || !b.Login(svc_, email_)) return {"cannot sign in"};
    for (int i = 0; i < 4; ++i) a.Ok("task.add", {{"name", "shared " + std::to_string(i)}});
    a.Sync();
    b.Sync();

    const int steps = 30 + static_cast<int>(rng_() % 30);
    for (int s = 0; s < steps; ++s) step();

    svc_.SetQuota(email_, int64_t{1} << 40);
    Settle(svc_, email_, devices_);
    // Quiescence: a round of syncs that changes nothing anywhere. (An upload
    // made in the last round leaves the uploader with its own stamps of the
    // file until its next pull.)
    for (int round = 0; round < 3; ++round) {
      const auto before = everything();
      for (AppDevice* d : devices_) d->Sync();
      if (everything() == before) break;
    }
    std::vector<std::string> out = Disagreements(svc_, email_, devices_);
    checkFields(out);
    checkFiles(out);
    return out;
  }

 private:
  // NIMBREL_SIM_TRACE=1: every step on standard error (to follow a replay).
  void trace(const std::string& line) {
    static const bool on = std::getenv("NIMBREL_SIM_TRACE") != nullptr;
    if (on) std::fprintf(stderr, "sim: %s\n", line.c_str());
  }

  // Every row of both devices and of the service, as text.
  std::vector<std::string> everything() {
    std::vector<std::string> out;
    for (AppDevice* d : devices_) {
      for (const model::Task& t : d->Tasks()) out.push_back(t.MarshalJSON());
      for (const model::File& f : d->Files()) out.push_back(f.MarshalJSON());
    }
    out.push_back(svc_.Tasks(email_).dump());
    out.push_back(svc_.Files(email_).dump());
    return out;
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  void step() {
    const int di = pick(2);
    AppDevice& d = *devices_[static_cast<size_t>(di)];
    const int what = pick(100);
    if (what < 20) {
      if (!d.LoggedIn()) d.Login(svc_, email_);
      trace("device " + std::to_string(di + 1) + " syncs");
      d.Sync();
      trace("  pending " + std::to_string(d.Pending()) + ", signed in " + std::to_string(d.LoggedIn()));
      return;
    }
    if (what < 24) {
      // Both at once: the stand-in sees their requests interleaved.
      for (AppDevice* x : devices_) {
        if (!x->LoggedIn()) x->Login(svc_, email_);
      }
      trace("both sync at once");
      // The service stores a pushed task whole: when both push the same
      // task at once, the later push wins all of its fields. That is the
      // service's rule, not the merge's: such tasks are only checked for
      // agreement.
      std::set<std::string> pendingA;
      for (const model::Task& t : devices_[0]->Tasks()) {
        if (t.IsPending()) pendingA.insert(t.ID);
      }
      for (const model::Task& t : devices_[1]->Tasks()) {
        if (t.IsPending() && pendingA.count(t.ID)) contested_.insert(t.ID);
      }
      devices_[0]->StartSync();
      devices_[1]->StartSync();
      devices_[0]->Wait();
      devices_[1]->Wait();
      return;
    }
    if (what < 30) {
      trace("fault");
      armFault();
      return;
    }
    if (what < 33) {
      trace("faults lifted");
      svc_.ClearFaults();
      svc_.SetQuota(email_, int64_t{1} << 40);
      return;
    }
    edit(di, d, what);
  }

  void armFault() {
    Fault f;
    f.times = 1 + pick(2);
    const int kind = pick(7);
    trace("  kind " + std::to_string(kind) + " times " + std::to_string(f.times));
    switch (kind) {
      case 0:
        f.status = 503;
        svc_.SetFault(Endpoint::kAny, f);
        break;
      case 1:
        f.cutAfterElements = pick(4);
        svc_.SetFault(Endpoint::kTasksAfter, f);
        break;
      case 2:
        f.status = 401;
        svc_.SetFault(Endpoint::kTasksUpsert, f);
        break;
      case 3:
        f.cutRequestAfterBytes = 200;
        svc_.SetFault(pick(2) ? Endpoint::kTasksUpsert : Endpoint::kFileAdd, f);
        break;
      case 4:
        f.outOfOrder = true;
        f.times = -1;
        svc_.SetFault(Endpoint::kTasksAfter, f);
        break;
      case 5:
        svc_.SetQuota(email_, 10);
        break;
      case 6:
        // Applied, but the reply never arrives.
        f.loseReply = true;
        svc_.SetFault(pick(2) ? Endpoint::kTasksUpsert : Endpoint::kFileUpdate, f);
        break;
    }
  }

  // A live (not deleted) task of d, or "".
  std::string liveTask(AppDevice& d) {
    std::vector<std::string> ids;
    for (const model::Task& t : d.Tasks()) {
      if (!t.Deleted) ids.push_back(t.ID);
    }
    return ids.empty() ? std::string() : ids[static_cast<size_t>(pick(static_cast<int>(ids.size())))];
  }

  void edit(int di, AppDevice& d, int what) {
    const auto before = snapshot(d);
    const std::string tag = "s" + std::to_string(++n_);
    const std::string id = liveTask(d);
    json reply;
    if (id.empty() || what < 40) {
      reply = d.Ok("task.add", {{"name", "new " + tag}});
    } else if (what < 62) {
      json t = d.Ok("tasks.get", {{"ids", {id}}})[0];
      switch (pick(5)) {
        case 0: t["name"] = "name " + tag; break;
        case 1: t["notes"] = "notes " + tag; break;
        case 2: t["context"] = pick(2) ? "Home" : "Work"; break;
        case 3: t["tags"] = "tag" + std::to_string(pick(3)); break;
        case 4: t["url"] = "https://example.com/" + tag; break;
      }
      reply = d.Ok("task.update", t);
    } else if (what < 70) {
      reply = d.Ok("tasks.setFlagged", {{"ids", {id}}, {"value", pick(2) == 0}});
    } else if (what < 74) {
      reply = d.Ok("tasks.setCompleted", {{"ids", {id}}, {"value", pick(2) == 0}});
    } else if (what < 78) {
      reply = d.Ok("tasks.delete", {{"ids", {id}}});
      everDeleted_.insert(id);
    } else if (what < 86) {
      if (!undo_[di].empty()) {
        // Undo may refuse (an action whose rows are gone); that is no fault.
        trace("  undo " + std::to_string(undo_[di].back()) + ": " + d.Call("undo", json{{"id", undo_[di].back()}}.dump()));
        undo_[di].pop_back();
      }
    } else if (what < 93) {
      const std::string path = dir_ + "/" + tag + ".txt";
      const std::string bytes = "content of " + tag + std::string(static_cast<size_t>(pick(5000)), 'z');
      std::ofstream(path, std::ios::binary) << bytes;
      contents_.insert(Sha256Hex(bytes));
      reply = d.Ok("files.add", {{"taskID", id}, {"paths", {path}}});
      trace("  added " + tag + ".txt");
    } else {
      auto files = d.Files();
      std::vector<std::string> live;
      for (const auto& f : files) {
        if (!f.Deleted) live.push_back(f.ID);
      }
      if (!live.empty()) {
        const std::string fid = live[static_cast<size_t>(pick(static_cast<int>(live.size())))];
        trace("  file " + fid);
        if (pick(2)) {
          reply = d.Ok("files.delete", {{"ids", {fid}}});
        } else {
          reply = d.Ok("file.rename", {{"id", fid}, {"name", "renamed " + tag + ".txt"}});
        }
      }
    }
    trace("device " + std::to_string(di + 1) + " edit " + std::to_string(what) + " of " + id + ": " + reply.dump());
    if (reply.is_object()) {
      const json& action = reply.contains("action") ? reply["action"] : reply;
      if (action.contains("id") && action["id"].is_number()) undo_[di].push_back(action["id"].get<int64_t>());
    }
    // Every field this device's operation changed is a write.
    for (const auto& [tid, now] : snapshot(d)) {
      auto was = before.find(tid);
      for (const auto& [key, value] : now.items()) {
        if (was == before.end() || !was->second.contains(key) || was->second[key] != value) {
          latest_[di][tid][key] = value;
          // Undoing an addition deletes too.
          if (key == "deleted" && value == true) everDeleted_.insert(tid);
        }
      }
      if (was != before.end()) {
        for (const auto& [key, value] : was->second.items()) {
          if (!now.contains(key)) latest_[di][tid][key] = nullptr;
        }
      }
    }
  }

  void checkFields(std::vector<std::string>& out) {
    std::map<std::string, json> service;
    for (const model::Task& t : ServiceTasks(svc_, email_)) {
      json j = Shared(t);
      service[t.ID] = j;
    }
    for (int di = 0; di < 2; ++di) {
      for (const auto& [id, fields] : latest_[di]) {
        if (everDeleted_.count(id) || contested_.count(id)) continue;
        auto it = service.find(id);
        if (it == service.end()) {
          out.push_back("task " + id + " written on device " + std::to_string(di + 1) + " is not on the service");
          continue;
        }
        for (const auto& [key, value] : fields.items()) {
          const json have = it->second.contains(key) ? it->second[key] : json(nullptr);
          if (have == value) continue;
          const auto& other = latest_[1 - di];
          auto o = other.find(id);
          if (o != other.end() && o->second.contains(key) && o->second[key] == have) continue;  // the other side won
          out.push_back("task " + id + " \"" + key + "\": device " + std::to_string(di + 1) + " wrote " +
                        value.dump() + ", the service has " + have.dump() + " and the other device never wrote it");
        }
      }
    }
  }

  void checkFiles(std::vector<std::string>& out) {
    for (const model::File& f : ServiceFiles(svc_, email_)) {
      if (f.Deleted) continue;
      if (!contents_.count(f.Hash)) out.push_back("file " + f.ID + " has the hash " + f.Hash + " of no attached content");
    }
  }

  uint64_t seed_;
  std::mt19937_64 rng_;
  testservice::Service& svc_;
  std::string dir_;
  std::string email_;
  std::vector<AppDevice*> devices_;
  int n_ = 0;
  std::map<std::string, json> latest_[2];  // per device: task -> field -> the latest value it wrote
  std::vector<int64_t> undo_[2];
  std::set<std::string> everDeleted_;
  std::set<std::string> contested_;  // pushed by both devices at once
  std::set<std::string> contents_;  // hashes of every attached content
};

// The seeds to run: NIMBREL_SIM_SEED alone, or 1 to NIMBREL_SIM_SEEDS (50).
std::vector<uint64_t> seedList() {
  std::vector<uint64_t> seeds;
  if (const char* one = std::getenv("NIMBREL_SIM_SEED"); one != nullptr && *one != '\0') {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    const char* n = std::getenv("NIMBREL_SIM_SEEDS");
    const uint64_t count = n != nullptr && *n != '\0' ? std::strtoull(n, nullptr, 10) : 50;
    for (uint64_t s = 1; s <= count; ++s) seeds.push_back(s);
  }
  return seeds;
}

TEST(TwoDevices, SeededSimulationsConverge) {
  const std::vector<uint64_t> seeds = seedList();
  testservice::Service svc;
  ASSERT_FALSE(svc.Start());
  int failed = 0;
  size_t ran = 0;
  for (uint64_t seed : seeds) {
    ++ran;
    base::testing::TempDir dir("soak-sim");
    std::vector<std::string> problems = Simulation(seed, svc, dir.Path("")).Run();
    svc.ClearFaults();
    if (problems.empty()) continue;
    ++failed;
    std::string text;
    for (const std::string& p : problems) text += "\n  " + p;
    ADD_FAILURE() << "seed " << seed << " failed (replay: NIMBREL_SIM_SEED=" << seed << "):" << text;
    if (failed >= 5) break;
  }
  std::printf("two devices: %zu seeds run, %d failed\n", ran, failed);
}

// ---- Overlap mode ----
//
// Each run: two devices share three synced tasks; one device edits some of
// their fields and starts a sync that the service holds back at a random
// point, either the reply of its pull (after the service took the rows it
// holds) or its page of pushes (before the service applies it); meanwhile
// the other device edits some fields of the same tasks and syncs; then the
// held sync goes on and both devices settle. A field that only one device
// wrote must end with that value on the service (and, through the agreement
// check, on both devices); one that does not is lost. The runs print the
// fields lost per 1,000 runs for each place the sync was held. A pull held
// back must lose nothing: the device pulls again just before each page it
// sends and merges what came meanwhile. A page held back on its way can
// still overwrite fields written while it travels: the service takes no
// precondition on a write, so that window stays open.
class Overlap {
 public:
  enum Held { kPull, kPush };
  struct Outcome {
    Held held = kPull;
    int written = 0;  // fields written by one device only
    int lost = 0;
    std::vector<std::string> problems;
  };

  Overlap(uint64_t seed, testservice::Service& svc, const std::string& dir)
      : rng_(seed), svc_(svc), dir_(dir), email_("overlap" + std::to_string(seed) + "@example.com") {}

  Outcome Run() {
    Outcome out;
    AppDevice a(dir_ + "/a", svc_.BaseURL(), ShortLimits());
    AppDevice b(dir_ + "/b", svc_.BaseURL(), ShortLimits());
    if (!a.Login(svc_, email_) || !b.Login(svc_, email_)) {
      out.problems.push_back("cannot sign in");
      return out;
    }
    for (int i = 0; i < 3; ++i) ids_.push_back(a.Ok("task.add", {{"name", "shared " + std::to_string(i)}})["task"]["id"]);
    a.Sync();
    b.Sync();

    const int xi = pick(2);
    AppDevice& x = xi == 0 ? a : b;
    AppDevice& y = xi == 0 ? b : a;
    out.held = pick(2) == 0 ? kPull : kPush;
    edit(x, xi);
    Fault f;
    f.times = 1;
    if (out.held == kPull) {
      f.stallAfterElements = 1;  // its rows taken, the first one sent
      svc_.SetFault(Endpoint::kTasksAfter, f);
    } else {
      f.hold = true;
      svc_.SetFault(Endpoint::kTasksUpsert, f);
    }
    x.StartSync();
    if (!svc_.WaitForStall(std::chrono::seconds(10))) out.problems.push_back("the sync was never held back");
    edit(y, 1 - xi);
    y.Sync();
    svc_.ResumeStalls();
    x.Wait();
    Settle(svc_, email_, {&a, &b});

    for (std::string& p : Disagreements(svc_, email_, {&a, &b})) out.problems.push_back(std::move(p));
    std::map<std::string, json> service;
    for (const model::Task& t : ServiceTasks(svc_, email_)) service[t.ID] = Shared(t);
    for (const auto& [field, w] : writes_) {
      if (w.both) continue;
      ++out.written;
      const json& have = service[field.first];
      if (!have.contains(field.second) || have[field.second] != w.value) ++out.lost;
    }
    return out;
  }

 private:
  struct Write {
    json value;
    int device = 0;
    bool both = false;
  };

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  // Changes one field of some of the shared tasks (at least one).
  void edit(AppDevice& d, int di) {
    static const char* const kFields[] = {"name", "notes", "url", "tags", "context"};
    bool any = false;
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (pick(2) == 0 && (any || i + 1 < ids_.size())) continue;
      any = true;
      json t = d.Ok("tasks.get", {{"ids", {ids_[i]}}})[0];
      const std::string field = kFields[pick(5)];
      const std::string value = field == "url" ? "https://example.com/" + std::to_string(++n_)
                                               : field + " " + std::to_string(++n_);
      t[field] = value;
      d.Ok("task.update", t);
      auto [it, fresh] = writes_.try_emplace({ids_[i], field}, Write{value, di, false});
      if (!fresh && it->second.device != di) it->second.both = true;
      if (!fresh && it->second.device == di) it->second.value = value;
    }
  }

  std::mt19937_64 rng_;
  testservice::Service& svc_;
  std::string dir_;
  std::string email_;
  std::vector<std::string> ids_;
  std::map<std::pair<std::string, std::string>, Write> writes_;
  int n_ = 0;
};

TEST(TwoDevices, OverlapModeLosesNoFieldToAHeldPull) {
  const std::vector<uint64_t> seeds = seedList();
  const size_t runs = seeds.size();
  testservice::Service svc;
  ASSERT_FALSE(svc.Start());
  int written[2] = {0, 0}, lost[2] = {0, 0};
  size_t held[2] = {0, 0};
  for (uint64_t run : seeds) {
    base::testing::TempDir dir("soak-overlap");
    Overlap::Outcome o = Overlap(run, svc, dir.Path("")).Run();
    svc.ClearFaults();
    ++held[o.held];
    written[o.held] += o.written;
    lost[o.held] += o.lost;
    for (const std::string& p : o.problems) ADD_FAILURE() << "run " << run << ": " << p;
  }
  auto per1000 = [&](int n) { return 1000.0 * n / static_cast<double>(runs); };
  std::printf("overlap mode: %zu runs, %d fields written by one device, %d lost (%.1f per 1,000 runs): "
              "%d of %d with the pull held (%zu runs), %d of %d with a page of pushes held (%zu runs)\n",
              runs, written[0] + written[1], lost[0] + lost[1], per1000(lost[0] + lost[1]), lost[0], written[0],
              held[0], lost[1], written[1], held[1]);
  EXPECT_EQ(lost[Overlap::kPull], 0) << "a field written while another device's pull was held back was lost";
}

}  // namespace
}  // namespace nimbrel::soak
