// The sync engine under service faults: a device with edits of every kind
// (new tasks over several push pages, renames, flags, deletions, a file)
// syncs while the service misbehaves, while another device has
// changed some of the same tasks; then the faults are lifted and two rounds
// of syncs must leave both devices and the service in agreement, with no
// row lost or duplicated and no edit of either side dropped.
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app_device.h"
#include "base/testing/temp_dir.h"

namespace nimbrel::soak {
namespace {

using namespace std::chrono_literals;
using testservice::Endpoint;
using testservice::Fault;


// What the device's edits must leave on the service in the end.
struct Want {
  std::map<std::string, std::string> names;  // renamed task -> its name
  std::map<std::string, std::string> before;  // renamed task -> its name before the rename
  std::vector<std::string> flagged;
  bool flaggedValue = true;
};

struct Scenario {
  const char* name;
  std::function<void(testservice::Service&, const std::string& email)> arm;
  // Whether the fault keeps some of the edits from the service (all but a
  // stream out of order do): the proof that the fault struck.
  bool blocks = true;
  // More to check, or to edit, while the fault holds (may be empty).
  std::function<void(testservice::Service&, const std::string& email, AppDevice&, Want&)> during = nullptr;
};

Fault status(int code, int times = -1, int skip = 0) {
  Fault f;
  f.status = code;
  f.body = "<html>the service is unwell</html>";
  f.contentType = "text/html";
  f.times = times;
  f.skip = skip;
  return f;
}

const Scenario kScenarios[] = {
    {"5xx burst",
     [](testservice::Service& s, const std::string&) {
       s.SetFault(Endpoint::kAny, status(503, 4));
       s.SetFault(Endpoint::kTasksUpsert, status(500, 2));
     }},
    {"time-out",
     [](testservice::Service& s, const std::string&) {
       Fault f;
       f.delay = 5s;  // beyond the JSON calls' limit
       f.times = 1;
       s.SetFault(Endpoint::kTasksUpsert, f);
     }},
    {"stalled pull",
     [](testservice::Service& s, const std::string&) {
       Fault f;
       f.stallAfterElements = 30;
       s.SetFault(Endpoint::kTasksAfter, f);
     }},
    {"cut stream",
     [](testservice::Service& s, const std::string&) {
       Fault f;
       f.cutAfterElements = 7;
       s.SetFault(Endpoint::kTasksAfter, f);
       Fault clean = f;
       clean.endCleanly = true;
       s.SetFault(Endpoint::kFilesAfter, clean);
     }},
    {"cut upload",
     [](testservice::Service& s, const std::string&) {
       Fault f;
       f.cutRequestAfterBytes = 5000;
       s.SetFault(Endpoint::kTasksUpsert, f);
       s.SetFault(Endpoint::kFileAdd, f);
     }},
    {"401 in the middle of a push",
     [](testservice::Service& s, const std::string&) { s.SetFault(Endpoint::kTasksUpsert, status(401, 1, 1)); },
     true,
     [](testservice::Service& s, const std::string& email, AppDevice& a, Want&) {
       // The first page went through, the second signed the device out.
       EXPECT_EQ(s.Requests(Endpoint::kTasksUpsert).size(), 2u);
       EXPECT_GT(s.Tasks(email).size(), 150u);
       EXPECT_FALSE(a.LoggedIn());
     }},
    {"402 storage full",
     [](testservice::Service& s, const std::string& email) { s.SetQuota(email, 10); },
     true,
     [](testservice::Service&, const std::string&, AppDevice& a, Want&) {
       EXPECT_EQ(a.State().Sync.StorageFull, testservice::kStorageFullMessage);
     }},
    {"applied but the reply lost",
     [](testservice::Service& s, const std::string&) {
       // The first page goes through; the second (the renames, flags and
       // deletions) is stored, and its reply never arrives (nor that of
       // the client's own second try on a fresh connection).
       Fault f;
       f.loseReply = true;
       f.skip = 1;
       s.SetFault(Endpoint::kTasksUpsert, f);
     },
     true,
     [](testservice::Service& s, const std::string& email, AppDevice& a, Want& want) {
       // The user then takes the renames and the flags back: what the
       // service stored came from this device, and the later edits win.
       for (const auto& [id, name] : want.names) EXPECT_EQ((*s.Task(email, id))["name"], name) << "not applied";
       for (auto& [id, name] : want.names) {
         json t = a.Ok("tasks.get", {{"ids", {id}}})[0];
         t["name"] = want.before[id];
         a.Ok("task.update", t);
         name = want.before[id];
       }
       a.Ok("tasks.setFlagged", {{"ids", want.flagged}, {"value", false}});
       want.flaggedValue = false;
     }},
    {"pull out of order",
     [](testservice::Service& s, const std::string&) {
       Fault f;
       f.outOfOrder = true;
       s.SetFault(Endpoint::kTasksAfter, f);
       s.SetFault(Endpoint::kTasksAll, f);
       s.SetFault(Endpoint::kFilesAfter, f);
     },
     false},
};

class ServiceFaults : public ::testing::TestWithParam<Scenario> {};

TEST_P(ServiceFaults, TwoRunsAfterTheFaultsConverge) {
  const Scenario& sc = GetParam();
  base::testing::TempDir dir("soak-faults");
  testservice::Service svc;
  ASSERT_FALSE(svc.Start());
  const std::string email = "faults@example.com";
  const std::vector<std::string> seeded = svc.SeedTasks(email, 150);

  AppDevice a(dir.Path("a"), svc.BaseURL(), ShortLimits());
  ASSERT_TRUE(a.Login(svc, email));
  a.Sync();
  ASSERT_EQ(a.Tasks().size(), seeded.size());

  // Local edits: 150 new tasks (two push pages), renames, flags, deletions
  // and an attached file.
  std::set<std::string> added;
  for (int i = 0; i < 150; ++i) added.insert(a.Ok("task.add", {{"name", "new " + std::to_string(i)}})["task"]["id"]);
  Want want;
  for (int i = 0; i < 20; ++i) {
    const std::string& id = seeded[static_cast<size_t>(i * 7)];
    json t = a.Ok("tasks.get", {{"ids", {id}}})[0];
    want.before[id] = t["name"];
    t["name"] = "renamed here " + std::to_string(i);
    want.names[id] = t["name"];
    a.Ok("task.update", t);
  }
  want.flagged.assign(seeded.begin() + 100, seeded.begin() + 110);
  a.Ok("tasks.setFlagged", {{"ids", want.flagged}, {"value", true}});
  std::vector<std::string> deleted(seeded.begin() + 140, seeded.begin() + 145);
  a.Ok("tasks.delete", {{"ids", deleted}});
  const std::string photo = dir.Path("photo.bin");
  const std::string bytes(40000, 'x');
  std::ofstream(photo, std::ios::binary) << bytes;
  a.Ok("files.add", {{"taskID", *added.begin()}, {"paths", {photo}}});

  // Another device changed the notes of some of the renamed tasks, and
  // added a task, before the faults.
  std::map<std::string, std::string> notes;  // id -> the other device's notes
  for (int i = 0; i < 20; i += 2) {
    const std::string& id = seeded[static_cast<size_t>(i * 7)];
    json t = *svc.Task(email, id);
    t["notes"] = "notes from elsewhere " + std::to_string(i);
    notes[id] = t["notes"];
    ASSERT_TRUE(svc.PutTask(email, t));
  }

  sc.arm(svc, email);
  a.Sync();
  if (sc.blocks) {
    EXPECT_GT(a.Pending(), 0) << sc.name << ": the fault did not keep anything from the service";
  } else {
    EXPECT_EQ(a.Pending(), 0) << sc.name;
  }
  if (sc.during) sc.during(svc, email, a, want);

  // A request the device gave up on may still be carried out late (the
  // delayed push stores its tasks once more): let the service finish what it
  // received, as it would long before anyone looked.
  svc.ResumeStalls();
  EXPECT_TRUE(svc.WaitForCompleted(svc.Requests().size(), std::chrono::seconds(20)));

  AppDevice b(dir.Path("b"), svc.BaseURL(), ShortLimits());
  svc.SetQuota(email, int64_t{1} << 40);
  Settle(svc, email, {&a, &b});

  for (const std::string& d : Disagreements(svc, email, {&a, &b})) ADD_FAILURE() << sc.name << ": " << d;
  const json rows = svc.Tasks(email);
  std::set<std::string> ids;
  for (const json& t : rows) ids.insert(t["id"].get<std::string>());
  EXPECT_EQ(rows.size(), ids.size()) << sc.name << ": a task twice on the service";
  EXPECT_EQ(ids.size(), seeded.size() + added.size()) << sc.name;
  for (const std::string& id : added) EXPECT_TRUE(ids.count(id)) << sc.name << ": " << id << " lost";
  for (const auto& [id, name] : want.names) {
    json t = *svc.Task(email, id);
    EXPECT_EQ(t["name"], name) << sc.name;
    if (notes.count(id)) {
      EXPECT_EQ(t["notes"], notes[id]) << sc.name << ": the other device's notes lost";
    }
  }
  for (const std::string& id : want.flagged) {
    EXPECT_EQ((*svc.Task(email, id))["flagged"], want.flaggedValue) << sc.name;
  }
  for (const std::string& id : deleted) EXPECT_EQ((*svc.Task(email, id))["deleted"], true) << sc.name;
  const json files = svc.Files(email);
  ASSERT_EQ(files.size(), 1u) << sc.name << ": " << files.dump();
  EXPECT_EQ(files[0]["hash"], Sha256Hex(bytes)) << sc.name;
  EXPECT_TRUE(a.State().Sync.StorageFull.empty()) << sc.name;
}

INSTANTIATE_TEST_SUITE_P(Soak, ServiceFaults, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string n;
                           for (char c : std::string(info.param.name)) n += std::isalnum(c) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace nimbrel::soak
