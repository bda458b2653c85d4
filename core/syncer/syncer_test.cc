// Runs of the sync engine against the stand-in: pulls with their cursors,
// pushes in batches, how a run ends, and the timers that start runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "sync_fixture_test.h"

namespace nimbrel::syncer {
namespace {

using base::Time;
using ::testing::Contains;
using ::testing::HasSubstr;
using testservice::Fault;

using SyncerTest = testing::SyncFixture;


TEST(StatusJSON, KeysInOrderEmptyTextsLeftOut) {
  EXPECT_EQ(Status{}.MarshalJSON(), R"({"state":"idle","lastSyncedAt":0,"uploadPercent":-1})");
  Status s;
  s.State = "failed";
  s.Message = "name too \"long\"";
  s.LastSyncedAt = 1767225600;
  s.Uploading = "Beach.jpg";
  s.UploadPercent = 0.25;
  s.StorageFull = "full";
  EXPECT_EQ(s.MarshalJSON(),
            R"({"state":"failed","message":"name too \"long\"","lastSyncedAt":1767225600,)"
            R"("uploading":"Beach.jpg","uploadPercent":0.25,"storageFull":"full"})");
  EXPECT_EQ(ErrText(base::Error()), "Some changes couldn't sync.");
}

// A user's first session: 1,000 local edits go up in batches of 100, the run
// that pushed pulls twice, another client's edits arrive, and edits of
// different fields of one task on both sides are merged.
TEST_F(SyncerTest, RoundTrip) {
  makeSyncer();
  login();
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(addTask("Task " + std::to_string(i)).ID);
  ASSERT_EQ(store_->PendingCount(), 1000);

  runNow();
  EXPECT_EQ(requests(Endpoint::kTasksUpsert), 10u);
  EXPECT_EQ(requests(Endpoint::kTaskUpsert), 0u);
  // Both pulls ask for everything: the empty account gave no cursor before
  // the push.
  EXPECT_EQ(requests(Endpoint::kTasksAll), 2u) << "a run that pushed pulls again";
  EXPECT_EQ(requests(Endpoint::kFilesAll), 2u);
  EXPECT_EQ(store_->PendingCount(), 0);
  EXPECT_EQ(svc_->Tasks(testing::kEmail).size(), 1000u);
  Status st = sync_->Status();
  EXPECT_EQ(st.State, "idle");
  EXPECT_EQ(st.LastSyncedAt, clock_.Now().sec);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].PushedTasks, 1000);
  EXPECT_EQ(reports()[0].PulledTasks, 1000) << "the second pull brings the pushed rows back";

  // The cursor is the latest stamp seen; the next pull asks from 5 minutes
  // before it.
  const std::string cursor = meta("tasksCursor");
  auto mark = base::ParseRFC3339(cursor);
  ASSERT_TRUE(mark.ok()) << cursor;
  const nlohmann::json all = svc_->Tasks(testing::kEmail);
  EXPECT_EQ(*mark, *base::ParseRFC3339(all.back()["updatedAt"].get<std::string>()));

  // Another client edits the notes of a task while this one renames it.
  model::Task mine = store_->Task(ids[7]).first;
  mine.Name = "Renamed here";
  ASSERT_NE(store_->UpdateTask(mine).action.ID, 0);
  nlohmann::json theirs = *svc_->Task(testing::kEmail, ids[7]);
  theirs["notes"] = "Noted there";
  ASSERT_TRUE(svc_->PutTask(testing::kEmail, theirs).ok());
  nlohmann::json added = *svc_->Task(testing::kEmail, ids[8]);
  added["id"] = "second-client-task";
  added["name"] = "From the phone";
  ASSERT_TRUE(svc_->PutTask(testing::kEmail, added).ok());

  svc_->ClearRequests();
  runNow();
  // The run's pull, the pull just before the page that holds the renamed
  // task (it is on the service), and the pull after the push.
  auto after = svc_->Requests(Endpoint::kTasksAfter);
  ASSERT_EQ(after.size(), 3u);
  const Time since = mark->Add(-std::chrono::minutes(5));
  EXPECT_EQ(after[0].path, "tasks/get/aftertimestamp/" + base::FormatRFC3339(Time{since.sec, 0}));
  EXPECT_EQ(requests(Endpoint::kTasksAll), 0u);

  model::Task merged = store_->Task(ids[7]).first;
  EXPECT_EQ(merged.Name, "Renamed here");
  EXPECT_EQ(merged.Notes, "Noted there");
  EXPECT_FALSE(merged.IsPending());
  EXPECT_EQ((*svc_->Task(testing::kEmail, ids[7]))["name"], "Renamed here");
  EXPECT_EQ((*svc_->Task(testing::kEmail, ids[7]))["notes"], "Noted there");
  EXPECT_EQ(store_->Task("second-client-task").first.Name, "From the phone");
}

TEST_F(SyncerTest, BatchRefusedWithNotFoundSendsOneByOneForTheEnginesLife) {
  makeSyncer();
  login();
  addTask("One");
  addTask("Two");
  Fault f;
  f.status = 404;
  f.body = "404 page not found";
  svc_->SetFault(Endpoint::kTasksUpsert, f);
  runNow();
  EXPECT_EQ(requests(Endpoint::kTasksUpsert), 1u);
  EXPECT_EQ(requests(Endpoint::kTaskUpsert), 2u);
  EXPECT_EQ(store_->PendingCount(), 0);
  EXPECT_EQ(sync_->Status().State, "idle");

  // The batch endpoint is never asked again, even once it would answer.
  svc_->ClearFaults();
  addTask("Three");
  runNow();
  EXPECT_EQ(requests(Endpoint::kTasksUpsert), 1u);
  EXPECT_EQ(requests(Endpoint::kTaskUpsert), 3u);
  EXPECT_EQ(svc_->Tasks(testing::kEmail).size(), 3u);
}

// Per-task outcomes of a batch: a refused task is blocked, one the reply
// left out is retried later, the others are done; the run ends "failed" with
// the first refusal's message.
TEST_F(SyncerTest, RowFailuresDoNotEndTheRun) {
  makeSyncer();
  login();
  addTask("A");
  addTask("B");
  addTask("C");
  auto page = store_->PendingTasks(std::nullopt, 10);
  ASSERT_EQ(page.size(), 3u);
  Fault f;
  f.status = 200;
  f.contentType = "application/json";
  f.body = R"([{"id":")" + page[0].ID + R"(","status":200},{"id":")" + page[1].ID +
           R"(","status":400,"error":"name too long"}])";
  f.times = 1;
  svc_->SetFault(Endpoint::kTasksUpsert, f);
  runNow();

  EXPECT_FALSE(store_->LookupTask(page[0].ID).row.IsPending());
  auto problems = store_->Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].ID, page[1].ID);
  EXPECT_EQ(problems[0].Error, "name too long");
  EXPECT_TRUE(problems[0].Blocked);
  EXPECT_TRUE(store_->LookupTask(page[2].ID).row.IsPending()) << "left out of the reply: tried again later";
  EXPECT_THAT(store_->PendingTasks(std::nullopt, 10), ::testing::IsEmpty()) << "both wait";
  Status st = sync_->Status();
  EXPECT_EQ(st.State, "failed");
  EXPECT_EQ(st.Message, "name too long");
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].Failures, 2);
  EXPECT_EQ(reports()[0].PushedTasks, 1);
  EXPECT_EQ(requests(Endpoint::kTasksAll), 2u) << "it pushed one task, so it pulled again";
}

// A refusal of a copy the user has since replaced does not block the newer
// edit.
TEST_F(SyncerTest, RefusalOfAnOldCopyLeavesANewerEditAlone) {
  makeSyncer();
  login();
  model::Task t = addTask("Dentist");
  Fault refuse;
  refuse.status = 200;
  refuse.contentType = "application/json";
  refuse.body = R"([{"id":")" + t.ID + R"(","status":400,"error":"bad date"}])";
  refuse.stallAfterBytes = 0;  // the reply waits until the edit below is made
  refuse.times = 1;
  svc_->SetFault(Endpoint::kTasksUpsert, refuse);
  sync_->Now();
  ASSERT_TRUE(svc_->WaitForStall(std::chrono::seconds(10)));
  clock_.Advance(std::chrono::seconds(1));
  model::Task edited = store_->Task(t.ID).first;
  edited.Name = "Dentist at 9";
  ASSERT_NE(store_->UpdateTask(edited).action.ID, 0);
  svc_->ResumeStalls();
  sync_->WaitIdle();
  EXPECT_EQ(sync_->Status().Message, "bad date") << "the run reports what happened";
  EXPECT_EQ(store_->ProblemCount(), 0) << "the newer edit is not blocked";
  // It comes later in the order of pending rows: a later page of the same
  // push sent it.
  EXPECT_EQ(requests(Endpoint::kTasksUpsert), 2u);
  EXPECT_EQ((*svc_->Task(testing::kEmail, t.ID))["name"], "Dentist at 9");
  EXPECT_EQ(store_->PendingCount(), 0);
}

// Pushes the service applies whose replies never arrive: the pull that
// brings this device's own copies back must not undo what the user did
// meanwhile (here: put back what was pushed).
TEST_F(SyncerTest, AnEditMadeAfterAPushWhoseReplyWasLostSurvivesThePull) {
  makeSyncer();
  login();
  model::Task t = addTask("Water the plants");
  model::File f = addFile(t.ID, "plan.txt", 100);
  runNow();
  ASSERT_EQ(store_->PendingCount(), 0);
  Fault lose;
  lose.loseReply = true;

  ASSERT_EQ(store_->SetFlagged({t.ID}, true).action.Name, "Flag");
  svc_->SetFault(Endpoint::kTasksUpsert, lose);
  runNow();
  EXPECT_EQ((*svc_->Task(testing::kEmail, t.ID))["flagged"], true) << "the service applied the push";
  EXPECT_EQ(store_->PendingCount(), 1) << "but the device never heard";
  EXPECT_EQ(sync_->Status().State, "offline");
  svc_->ClearFaults();
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(store_->SetFlagged({t.ID}, false).action.Name, "Unflag");
  runNow();
  EXPECT_FALSE(store_->Task(t.ID).first.Flagged);
  EXPECT_EQ((*svc_->Task(testing::kEmail, t.ID))["flagged"], false);
  EXPECT_EQ(store_->PendingCount(), 0);

  ASSERT_NE(store_->RenameFile(f.ID, "garden.txt").action.ID, 0);
  svc_->SetFault(Endpoint::kFileUpdate, lose);
  runNow();
  EXPECT_EQ((*svc_->File(testing::kEmail, f.ID))["name"], "garden.txt");
  EXPECT_EQ(store_->PendingCount(), 1);
  svc_->ClearFaults();
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_NE(store_->RenameFile(f.ID, "plan.txt").action.ID, 0);
  runNow();
  EXPECT_EQ(store_->File(f.ID).first.Name, "plan.txt");
  EXPECT_EQ((*svc_->File(testing::kEmail, f.ID))["name"], "plan.txt");
  EXPECT_EQ(store_->PendingCount(), 0);
}

// A push of several pages: what the service takes from another device while
// the first page is on its way reaches a later page before it is sent, and
// the pages already sent, which the pulls before the later pages bring back,
// settle as confirmed.
TEST_F(SyncerTest, ALaterPageOfPushesCarriesWhatAnotherDeviceWroteMeanwhile) {
  makeSyncer();
  login();
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(addTask("Task " + std::to_string(i)).ID);
  runNow();
  ASSERT_EQ(store_->PendingCount(), 0);
  for (const std::string& id : ids) {
    model::Task t = store_->Task(id).first;
    t.Name += " renamed";
    ASSERT_NE(store_->UpdateTask(t).action.ID, 0);
  }
  // The pages go in the order of local change time, then ID.
  std::vector<model::Task> order = store_->PendingTasks(std::nullopt, 1000);
  ASSERT_EQ(order.size(), 250u);
  const std::string first = order.front().ID, last = order.back().ID;

  Fault held;
  held.hold = true;
  held.times = 1;
  svc_->SetFault(Endpoint::kTasksUpsert, held);
  svc_->ClearRequests();
  sync_->Now();
  ASSERT_TRUE(svc_->WaitForStall(std::chrono::seconds(10)));
  nlohmann::json theirs = *svc_->Task(testing::kEmail, last);
  theirs["notes"] = "Noted there";
  ASSERT_TRUE(svc_->PutTask(testing::kEmail, theirs).ok());
  svc_->ResumeStalls();
  sync_->WaitIdle();

  EXPECT_EQ(requests(Endpoint::kTasksUpsert), 3u);
  const nlohmann::json kept = *svc_->Task(testing::kEmail, last);
  EXPECT_EQ(kept["notes"], "Noted there");
  EXPECT_EQ(kept["name"], order.back().Name);
  EXPECT_EQ(store_->Task(last).first.Notes, "Noted there");
  EXPECT_EQ((*svc_->Task(testing::kEmail, first))["name"], order.front().Name);
  EXPECT_EQ(store_->PendingCount(), 0);
  // Nothing is left to send, and nothing comes back changed.
  svc_->ClearRequests();
  runNow();
  EXPECT_EQ(requests(Endpoint::kTasksUpsert), 0u);
  EXPECT_EQ(store_->Task(first).first.Name, order.front().Name);
}

// The pages of new tasks after the first are recorded as sent while the page
// before is on its way. A page whose reply is lost still counts as this
// device's own when it comes back, so another device's edit of one of its
// tasks and a later local edit of the same task both stand.
TEST_F(SyncerTest, APageRecordedAheadWhoseReplyWasLostMergesLikeAnyOther) {
  makeSyncer();
  login();
  for (int i = 0; i < 250; ++i) addTask("Task " + std::to_string(i));
  const std::vector<model::Task> order = store_->PendingTasks(std::nullopt, 1000);
  ASSERT_EQ(order.size(), 250u);
  const model::Task second = order[150];  // on the second page

  Fault lose;
  lose.loseReply = true;
  lose.skip = 1;
  lose.times = 2;  // libcurl may send a request once more on a fresh connection
  svc_->SetFault(Endpoint::kTasksUpsert, lose);
  runNow();
  EXPECT_EQ(sync_->Status().State, "offline");
  ASSERT_TRUE(svc_->Task(testing::kEmail, second.ID)) << "the service applied the second page";
  EXPECT_TRUE(store_->Task(second.ID).first.IsPending()) << "but the device never heard";
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent"), 100) << "the first page's copies went, the second's stay";
  svc_->ClearFaults();

  nlohmann::json theirs = *svc_->Task(testing::kEmail, second.ID);
  theirs["notes"] = "Noted there";
  ASSERT_TRUE(svc_->PutTask(testing::kEmail, theirs).ok());
  clock_.Advance(std::chrono::seconds(1));
  model::Task mine = store_->Task(second.ID).first;
  mine.Name = "Renamed here";
  ASSERT_NE(store_->UpdateTask(mine).action.ID, 0);
  runNow();

  const model::Task merged = store_->Task(second.ID).first;
  EXPECT_EQ(merged.Name, "Renamed here");
  EXPECT_EQ(merged.Notes, "Noted there");
  EXPECT_EQ((*svc_->Task(testing::kEmail, second.ID))["name"], "Renamed here");
  EXPECT_EQ((*svc_->Task(testing::kEmail, second.ID))["notes"], "Noted there");
  EXPECT_EQ(store_->PendingCount(), 0);
  // Every page the service confirmed forgot the copies recorded for it.
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent"), 0);
}

// A record another device put on the service that no pull can take (over
// the 4 MiB element limit) does not stop this device's syncing: it is
// skipped with a message the user sees, the rest arrives and local edits go
// up.
TEST_F(SyncerTest, ARecordThePullCannotTakeIsSkippedAndSyncGoesOn) {
  // Megabytes go by: a loaded machine may pause a reply longer than the
  // fixture's one-second pull silence bound, which would end the run as
  // offline.
  api::Options co;
  co.timeouts.pullSilence = std::chrono::seconds(30);
  useClient(co);
  makeSyncer();
  login();
  model::Task big = addTask("Huge");
  big.Notes = std::string(5 << 20, 'n');
  big.LocalUpdatedAt = base::Time::Epoch();
  ASSERT_TRUE(svc_->PutTask(testing::kEmail, nlohmann::json::parse(big.MarshalJSON())));
  model::Task small = big;  // only on the service
  small.ID = "from-elsewhere";
  small.Name = "Small";
  small.Notes = "from elsewhere";
  ASSERT_TRUE(svc_->PutTask(testing::kEmail, nlohmann::json::parse(small.MarshalJSON())));
  model::Task mine = addTask("Made here");

  runNow();
  EXPECT_EQ(store_->Task(small.ID).first.Notes, "from elsewhere");
  EXPECT_TRUE(svc_->Task(testing::kEmail, mine.ID).has_value()) << "local edits still go up";
  Status st = sync_->Status();
  EXPECT_EQ(st.State, "failed");
  EXPECT_EQ(st.Message, "skipped a task the service sent (ID " + big.ID + "): it is larger than 4 MiB");
  EXPECT_NE(st.LastSyncedAt, 0);
  EXPECT_THAT(logs(), Contains("sync: " + st.Message));

  // A pull that reconciles (as after signing in again) drops the confirmed
  // rows the service no longer sends; one it skipped is still there.
  model::Task grown = mine;
  grown.Notes = std::string(5 << 20, 'g');
  ASSERT_TRUE(svc_->PutTask(testing::kEmail, nlohmann::json::parse(grown.MarshalJSON())));
  ASSERT_FALSE(store_->Lock([&](store::DB& db) { return db.SetMeta(kReconcileKey, "1"); }));
  runNow();
  EXPECT_TRUE(store_->Task(mine.ID).second) << "a skipped record is no absent one";
  EXPECT_EQ(store_->Task(mine.ID).first.Name, "Made here");
}

// How a failure of the whole connection ends a run.
struct Outcome {
  const char* what;
  Fault fault;  // on the first pull; none: the service is not listening
  bool listening;
  const char* state;
  const char* message;
  bool loggedIn;
  bool logged;  // "sync failed: ..." in the diagnostic log
};

Fault withStatus(int status, const char* body) {
  Fault f;
  f.status = status;
  f.body = body;
  return f;
}

Fault garbage() {
  Fault f;
  f.mangle = testservice::Mangle::kGarbage;
  return f;
}

class RunOutcome : public testing::SyncFixture, public ::testing::WithParamInterface<Outcome> {};

TEST_P(RunOutcome, EndsTheRun) {
  const Outcome& c = GetParam();
  makeSyncer();
  login();
  addTask("Waiting to go up");
  if (c.listening) {
    svc_->SetFault(Endpoint::kTasksAll, c.fault);
  } else {
    svc_->Stop();
  }
  runNow();
  Status st = sync_->Status();
  EXPECT_EQ(st.State, c.state);
  EXPECT_EQ(st.Message, c.message);
  EXPECT_EQ(st.LastSyncedAt, 0);
  EXPECT_EQ(auth_->LoggedIn(), c.loggedIn);
  if (!c.loggedIn) {
    EXPECT_EQ(auth_->State().Error, auth::kSessionExpired);
  }
  bool logged = false;
  for (const std::string& l : logs()) logged |= l.rfind("sync failed: ", 0) == 0;
  EXPECT_EQ(logged, c.logged);
  if (c.listening) {
    EXPECT_EQ(requests(Endpoint::kTasksUpsert) + requests(Endpoint::kFilesAll), 0u) << "nothing more is sent";
  }
  EXPECT_EQ(store_->PendingCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunOutcome,
    ::testing::Values(Outcome{"a service error", withStatus(500, "boom"), true, "failed", "boom", true, true},
                      Outcome{"an unreadable reply", garbage(), true, "failed",
                              "the server sent a response nimbrel could not read", true, true},
                      Outcome{"a refused session", withStatus(401, "token has invalid claims: token is expired"),
                              true, "idle", "", false, false},
                      Outcome{"no connection", Fault{}, false, "offline", "", true, false}));

TEST_F(SyncerTest, ExpiredDuringAPushSendsNothingMore) {
  makeSyncer();
  login();
  model::Task t = addTask("Call the bank");
  addFile(t.ID, "scan.pdf", 100);
  Fault f;
  f.status = 401;
  f.body = "session has ended";
  svc_->SetFault(Endpoint::kTasksUpsert, f);
  runNow();
  EXPECT_EQ(sync_->Status().State, "idle");
  EXPECT_FALSE(auth_->LoggedIn());
  EXPECT_EQ(auth_->State().Error, auth::kSessionExpired);
  EXPECT_EQ(requests(Endpoint::kTasksAfter) + requests(Endpoint::kFileUpdate) + requests(Endpoint::kFileAdd), 0u);
  EXPECT_EQ(store_->PendingCount(), 2) << "the local changes stay for the next session";

  // Nobody is logged in: Now does nothing at all.
  clearObserved();
  svc_->ClearRequests();
  runNow();
  EXPECT_TRUE(svc_->Requests().empty());
  EXPECT_TRUE(statuses().empty());
}

// Offline in the middle of a pull: the merged batches keep their cursor, and
// the next run completes the pull without losing or duplicating a row.
TEST_F(SyncerTest, OfflineMidPullResumes) {
  makeSyncer();
  login();
  std::vector<std::string> ids = svc_->SeedTasks(testing::kEmail, 450);
  Fault cut;
  cut.cutAfterElements = 300;
  cut.times = 1;
  svc_->SetFault(Endpoint::kTasksAll, cut);
  runNow();
  Status st = sync_->Status();
  EXPECT_EQ(st.State, "offline");
  EXPECT_EQ(st.Message, "");
  EXPECT_EQ(st.LastSyncedAt, 0);
  const nlohmann::json all = svc_->Tasks(testing::kEmail);
  EXPECT_EQ(*base::ParseRFC3339(meta("tasksCursor")), *base::ParseRFC3339(all[199]["updatedAt"].get<std::string>()))
      << "the first batch of 200 was merged with its cursor";
  EXPECT_EQ(localTasks().total, 200);

  // Reconnection syncs only while offline.
  sync_->Reconnected();
  sync_->WaitIdle();
  EXPECT_EQ(sync_->Status().State, "idle");
  EXPECT_EQ(requests(Endpoint::kTasksAfter), 1u);
  auto page = localTasks();
  EXPECT_EQ(page.total, 450);
  std::set<std::string> got;
  for (const auto& t : page.tasks) got.insert(t.ID);
  EXPECT_EQ(got, std::set<std::string>(ids.begin(), ids.end()));
  svc_->ClearRequests();
  sync_->Reconnected();
  sync_->WaitIdle();
  EXPECT_TRUE(svc_->Requests().empty()) << "while idle, a reconnection does nothing";
}

// A batch the store fails to merge ends the pull with that failure: the
// batches before it keep their rows and cursor, no batch after it is merged,
// and the next run takes the pull up again from that cursor.
TEST_F(SyncerTest, AFailedMergeEndsThePullAtItsBatch) {
  makeSyncer();
  login();
  svc_->SeedTasks(testing::kEmail, 650);
  const nlohmann::json all = svc_->Tasks(testing::kEmail);
  const std::string refused = all[450]["id"].get<std::string>();  // in the third batch of 200
  ASSERT_FALSE(store_->Lock([&](store::DB& db) {
    // A trigger takes no parameters: the id (hex digits and dashes) is written in.
    return db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.tasks WHEN NEW.id = '" + refused +
                   "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }));
  runNow();
  Status st = sync_->Status();
  EXPECT_EQ(st.State, "failed");
  EXPECT_NE(st.Message.find("refused by the test"), std::string::npos) << st.Message;
  EXPECT_EQ(localTasks().total, 400);
  EXPECT_EQ(*base::ParseRFC3339(meta("tasksCursor")), *base::ParseRFC3339(all[399]["updatedAt"].get<std::string>()));

  ASSERT_FALSE(store_->Lock([&](store::DB& db) { return db.exec("DROP TRIGGER temp.refuse"); }));
  runNow();
  EXPECT_EQ(sync_->Status().State, "idle");
  EXPECT_EQ(localTasks().total, 650);
}

// A first pull merges in the store's large-merge settings and puts the
// steady ones back however it ends; a later pull, which resumes from a
// cursor, keeps the steady settings throughout.
TEST_F(SyncerTest, OnlyAFirstPullMergesInBulk) {
  makeSyncer();
  login();
  svc_->SeedTasks(testing::kEmail, 450);
  Fault cut;
  cut.cutAfterElements = 300;
  cut.times = 1;
  svc_->SetFault(Endpoint::kTasksAll, cut);
  std::vector<bool> merging;
  store_->OnChange = [&](bool local) {
    if (local) return;
    EXPECT_FALSE(store_->Lock([&](store::DB& db) {
      merging.push_back(db.bulk());
      return base::Error();
    }));
  };
  runNow();
  ASSERT_EQ(sync_->Status().State, "offline");
  EXPECT_EQ(merging, std::vector<bool>{true}) << "the one batch merged before the cut";
  EXPECT_FALSE(db_->bulk()) << "the cut pull still ends the large merge";

  merging.clear();
  sync_->Reconnected();
  sync_->WaitIdle();
  ASSERT_EQ(localTasks().total, 450);
  ASSERT_FALSE(merging.empty());
  EXPECT_EQ(std::count(merging.begin(), merging.end(), true), 0);
  store_->OnChange = nullptr;
}

// An account with nothing on the service keeps an empty cursor: its runs
// still write nothing (no settings changed for a large merge that never
// comes).
TEST_F(SyncerTest, RunsWithNothingToDoWriteNothing) {
  makeSyncer();
  login();
  runNow();
  ASSERT_EQ(sync_->Status().State, "idle");
  // Another connection sees the file's data version move with every commit.
  sqlite3* watcher = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_.Path("nimbrel.sqlite").c_str(), &watcher, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto version = [&] {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(watcher, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  };
  const int64_t before = version();
  for (int i = 0; i < 3; ++i) runNow();
  EXPECT_EQ(version(), before);
  EXPECT_EQ(sync_->Status().State, "idle");
  // The service writes a row: the next run is a first pull that merges it,
  // and that does write.
  svc_->SeedTasks(testing::kEmail, 1);
  runNow();
  EXPECT_NE(version(), before);
  sqlite3_close(watcher);
}

// A service that does not sort its pulls (all rows newest first, or runs of
// rows each newest first). A pull that completes raises the cursor to the
// latest row it merged, so the next pull asks only from there (less the
// overlap); a pull cut short keeps the mark below every row not yet
// received, so the next one brings them all.
struct PullOrder {
  const char* what;
  bool newestFirst;
  bool mixed;
  bool cut;
};

class PullOrderTest : public testing::SyncFixture, public ::testing::WithParamInterface<PullOrder> {};

TEST_P(PullOrderTest, TheCursorRisesToTheLatestRowOfACompletePullAndNeverPassesAMissingRow) {
  const PullOrder& c = GetParam();
  makeSyncer();
  login();
  std::set<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    nlohmann::json t = {{"id", "t" + std::to_string(1000 + i)}, {"name", "Row " + std::to_string(i)}};
    ASSERT_TRUE(svc_->PutTask(testing::kEmail, t).ok());
    ids.insert(t["id"]);
    clock_.Advance(std::chrono::minutes(10));  // stamps far more than the overlap apart
  }
  const nlohmann::json rows = svc_->Tasks(testing::kEmail);
  auto latest = base::ParseRFC3339(rows.back()["updatedAt"].get<std::string>());
  ASSERT_TRUE(latest.ok());
  auto localIDs = [&] {
    std::set<std::string> got;
    for (const auto& t : localTasks().tasks) got.insert(t.ID);
    return got;
  };
  // The time the last pull of the tasks asked from.
  auto askedFrom = [&]() -> std::optional<Time> {
    auto reqs = svc_->Requests(Endpoint::kTasksAfter);
    if (reqs.empty()) return std::nullopt;
    const std::string& path = reqs.back().path;
    auto t = base::ParseRFC3339(path.substr(path.rfind('/') + 1));
    if (!t.ok()) return std::nullopt;
    return *t;
  };

  Fault f;
  f.newestFirst = c.newestFirst;
  f.outOfOrder = c.mixed;
  if (c.cut) f.cutAfterElements = 250;
  f.times = 1;
  svc_->SetFault(Endpoint::kTasksAll, f);
  runNow();
  if (c.cut) {
    EXPECT_EQ(sync_->Status().State, "offline");
    EXPECT_EQ(localTasks().total, 200) << "one batch arrived";
    EXPECT_EQ(meta("tasksCursor"), "") << "a batch out of order does not raise the cursor";
    // The next pull asks for everything again, and the rows all arrive.
    runNow();
    EXPECT_EQ(requests(Endpoint::kTasksAll), 2u);
  }
  EXPECT_EQ(sync_->Status().State, "idle");
  EXPECT_EQ(localIDs(), ids);
  EXPECT_EQ(meta("tasksCursor"), base::FormatRFC3339(*latest));

  // The next pull asks from the latest row less the overlap (to the second).
  svc_->ClearRequests();
  runNow();
  EXPECT_EQ(requests(Endpoint::kTasksAll), 0u);
  std::optional<Time> from = askedFrom();
  ASSERT_TRUE(from.has_value());
  const Time want = latest->Add(-std::chrono::minutes(5));
  EXPECT_LE(*from, want);
  EXPECT_GT(*from, want.Add(-std::chrono::seconds(1)));
  EXPECT_EQ(reports().back().PulledTasks, 1) << "only the latest row, inside the overlap, came again";
}

INSTANTIATE_TEST_SUITE_P(Orders, PullOrderTest,
                         ::testing::Values(PullOrder{"newest first", true, false, false},
                                           PullOrder{"mixed", false, true, false},
                                           PullOrder{"newest first, cut", true, false, true},
                                           PullOrder{"mixed, cut", false, true, true}),
                         [](const ::testing::TestParamInfo<PullOrder>& p) {
                           std::string n;
                           for (const char* ch = p.param.what; *ch != '\0'; ++ch) {
                             if (std::isalnum(static_cast<unsigned char>(*ch))) n += *ch;
                           }
                           return n;
                         });

TEST_F(SyncerTest, StallEndsAsOffline) {
  makeSyncer();
  login();
  svc_->SeedTasks(testing::kEmail, 50);
  Fault f;
  f.stallAfterBytes = 1;  // the stream opens, then nothing more comes
  svc_->SetFault(Endpoint::kTasksAll, f);
  sync_->Now();
  ASSERT_TRUE(svc_->WaitForStall(std::chrono::seconds(10)));
  sync_->WaitIdle();  // ends through the pull's silence bound, not by a resume
  svc_->ResumeStalls();
  EXPECT_EQ(sync_->Status().State, "offline");
}

// A push the service answers slowly, inside its limit, is a success; one it
// never answers (a stopped process: it takes the push and sends nothing)
// ends the run offline when the push's own limit passes, not before, the
// change stays pending, and the next interval sends it once the service
// answers again. The status reads "syncing" only until then.
TEST_F(SyncerTest, APushWaitsItsOwnLimitAndOneNeverAnsweredEndsTheRunOffline) {
  api::Options co;
  co.timeouts.json = std::chrono::seconds(3);
  co.timeouts.pullSilence = std::chrono::seconds(1);
  useClient(co);
  makeSyncer();
  login();
  runNow();

  const model::Task slow = addTask("Sent to a slow service");
  Fault late;
  late.delay = std::chrono::milliseconds(1500);
  late.times = 1;
  svc_->SetFault(Endpoint::kTasksUpsert, late);
  clearObserved();
  runNow();
  EXPECT_EQ(sync_->Status().State, "idle");
  EXPECT_EQ(store_->PendingCount(), 0);
  EXPECT_TRUE(svc_->Task(testing::kEmail, slow.ID).has_value());
  for (const Status& s : statuses()) EXPECT_NE(s.State, "offline");

  const model::Task t = addTask("Made while the service was stopped");
  Fault stopped;
  stopped.hold = true;
  svc_->SetFault(Endpoint::kTasksUpsert, stopped);
  clearObserved();
  sync_->Start();
  const auto t0 = std::chrono::steady_clock::now();
  sched_.Advance(base::Duration::zero());
  ASSERT_TRUE(svc_->WaitForStall(std::chrono::seconds(10)));
  EXPECT_EQ(sync_->Status().State, "syncing");
  const auto deadline = t0 + std::chrono::seconds(20);
  while (sync_->Status().State != "offline" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(sync_->Status().State, "offline");
  EXPECT_GE(took, std::chrono::seconds(3)) << "the push waited its own limit";
  sync_->WaitIdle();
  EXPECT_EQ(sync_->Status().Message, "");
  EXPECT_EQ(store_->PendingCount(), 1);
  std::vector<std::string> states;
  for (const Status& s : statuses()) {
    if (states.empty() || states.back() != s.State) states.push_back(s.State);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"syncing", "offline"}));

  svc_->ClearFaults();
  svc_->ResumeStalls();  // the held push goes on, its reply lost
  sched_.Advance(std::chrono::seconds(60));
  sync_->WaitIdle();
  EXPECT_EQ(sync_->Status().State, "idle");
  EXPECT_EQ(store_->PendingCount(), 0);
  EXPECT_TRUE(svc_->Task(testing::kEmail, t.ID).has_value());
  sync_->Stop();
}

// A refresh of the session the service never answers ends the run offline
// when the refresh's limit passes: no pull follows it to wait as long
// again while the status says "syncing".
TEST_F(SyncerTest, ARefreshNeverAnsweredEndsTheRunOfflineAtOnce) {
  api::Options co;
  co.timeouts.auth = std::chrono::seconds(2);
  useClient(co);
  makeSyncer();
  login();
  runNow();
  clock_.Advance(std::chrono::hours(25));  // a refresh is due
  Fault stopped;
  stopped.hold = true;
  svc_->SetFault(Endpoint::kRefreshToken, stopped);
  svc_->ClearRequests();
  const auto t0 = std::chrono::steady_clock::now();
  runNow();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(sync_->Status().State, "offline");
  EXPECT_GE(took, std::chrono::seconds(2)) << "the refresh waited its own limit";
  EXPECT_EQ(requests(Endpoint::kTasksAll) + requests(Endpoint::kTasksAfter), 0u);
  EXPECT_TRUE(auth_->LoggedIn());

  svc_->ClearFaults();
  svc_->ResumeStalls();
  runNow();
  EXPECT_EQ(sync_->Status().State, "idle");
}

TEST_F(SyncerTest, FileChangesArePushed) {
  makeSyncer();
  login();
  model::Task t = addTask("Holiday");
  model::File f = addFile(t.ID, "beach.jpg", 1000);
  runNow();
  runNow();  // the task went up in the first run; its file in a later pass
  ASSERT_FALSE(store_->File(f.ID).first.Hash.empty());

  ASSERT_NE(store_->RenameFile(f.ID, "shore.jpg").action.ID, 0);
  runNow();
  EXPECT_EQ((*svc_->File(testing::kEmail, f.ID))["name"], "shore.jpg");
  EXPECT_EQ(store_->PendingCount(), 0);
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_EQ(reports()[2].PushedFiles, 1);

  // A change the service refuses for good is blocked and shown.
  Fault gone;
  gone.status = 404;
  gone.body = "file not found";
  svc_->SetFault(Endpoint::kFileUpdate, gone);
  ASSERT_NE(store_->RenameFile(f.ID, "sea.jpg").action.ID, 0);
  runNow();
  auto problems = store_->Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Table, "files");
  EXPECT_TRUE(problems[0].Blocked);
  EXPECT_EQ(sync_->Status().Message, "file not found");
}

TEST_F(SyncerTest, StatisticsRefreshedOnceAfterABigFirstPull) {
  makeSyncer();
  login();
  std::vector<std::string> tasks = svc_->SeedTasks(testing::kEmail, 1500);
  for (int i = 0; i < 501; ++i) {
    nlohmann::json f = {{"id", "f" + std::to_string(i)}, {"taskID", tasks[i]}, {"name", "n.txt"}};
    ASSERT_TRUE(svc_->PutFile(testing::kEmail, f, "x").ok());
  }
  auto stats = [&] {
    int64_t n = 0;
    EXPECT_FALSE(store_->Lock([&](store::DB& db) {
      n = db.scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'");
      return base::Error();
    }));
    return n;
  };
  ASSERT_EQ(stats(), 0);
  runNow();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].PulledTasks + reports()[0].PulledFiles, 2001);
  EXPECT_EQ(stats(), 1);
}

// ---- Timers and the runner

TEST_F(SyncerTest, SoonCoalescesLocalEdits) {
  makeSyncer();
  login();
  for (int i = 0; i < 10; ++i) {
    sync_->Soon();
    sched_.Advance(std::chrono::milliseconds(100));
  }
  sched_.Advance(std::chrono::milliseconds(1899));
  sync_->WaitIdle();
  EXPECT_EQ(requests(Endpoint::kTasksAll), 0u) << "not yet 2 s after the last call";
  sched_.Advance(std::chrono::milliseconds(1));
  sync_->WaitIdle();
  EXPECT_EQ(requests(Endpoint::kTasksAll), 1u);
  EXPECT_EQ(sched_.Pending(), 0u);
  sync_->Soon();
  sync_->Stop();
  sched_.Advance(std::chrono::seconds(5));
  sync_->WaitIdle();
  EXPECT_EQ(reports().size(), 1u) << "Stop drops a pending Soon";
}

TEST_F(SyncerTest, PeriodicLoopRunsEveryIntervalUntilStopped) {
  makeSyncer();
  login();
  sync_->Start();
  sync_->Start();  // already running: nothing more
  sched_.Advance(base::Duration::zero());
  sync_->WaitIdle();
  EXPECT_EQ(reports().size(), 1u) << "the first run is immediate";
  sched_.Advance(std::chrono::seconds(59));
  sync_->WaitIdle();
  EXPECT_EQ(reports().size(), 1u);
  sched_.Advance(std::chrono::seconds(1));
  sync_->WaitIdle();
  EXPECT_EQ(reports().size(), 2u) << "60 s when no interval is set";

  sync_->Interval = [] { return std::chrono::seconds(15); };
  sched_.Advance(std::chrono::seconds(60));
  sync_->WaitIdle();
  EXPECT_EQ(reports().size(), 3u);
  sched_.Advance(std::chrono::seconds(15));
  sync_->WaitIdle();
  EXPECT_EQ(reports().size(), 4u);
  sync_->Stop();
  sched_.Advance(std::chrono::minutes(10));
  sync_->WaitIdle();
  EXPECT_EQ(reports().size(), 4u);
  EXPECT_EQ(sched_.Pending(), 0u);
}

// Any number of Now calls during a run make exactly one more run.
TEST_F(SyncerTest, NowDuringARunMakesOneMoreRun) {
  makeSyncer();
  sync_->Now();
  EXPECT_TRUE(statuses().empty()) << "nobody logged in: not even a status change";
  login();
  Fault hold;
  hold.stallAfterBytes = 0;
  hold.times = 1;
  svc_->SetFault(Endpoint::kTasksAll, hold);
  sync_->Now();
  ASSERT_TRUE(svc_->WaitForStall(std::chrono::seconds(10)));
  EXPECT_EQ(sync_->Status().State, "syncing");
  for (int i = 0; i < 3; ++i) sync_->Now();
  svc_->ResumeStalls();
  sync_->WaitIdle();
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_EQ(requests(Endpoint::kTasksAll), 2u);
  EXPECT_EQ(sync_->Status().State, "idle");
}


// ---- A silent service: "offline" between tries

// A service that takes every request and never answers.
Fault silent() {
  Fault f;
  f.hold = true;
  return f;
}

// What asks for a run: the loop's tick, the debounce after an edit, the
// user's Sync, a reconnection.
enum class Trigger { kTick, kEdit, kSync, kReconnected };

class OfflineRun : public testing::SyncFixture, public ::testing::WithParamInterface<Trigger> {
 protected:
  void fire() {
    switch (GetParam()) {
      case Trigger::kTick:
        sched_.Advance(std::chrono::seconds(60));
        break;
      case Trigger::kEdit:
        sync_->Soon();
        sched_.Advance(std::chrono::seconds(2));
        break;
      case Trigger::kSync:
        sync_->Now();
        break;
      case Trigger::kReconnected:
        sync_->Reconnected();
        break;
    }
  }
};

// A run that ends offline is not followed by the run that a trigger during
// it asked for: "offline" stays. The same trigger after the run's end starts
// a run at once, and that run sends the change once the service answers.
TEST_P(OfflineRun, StaysOfflineUntilATriggerAfterItsEnd) {
  makeSyncer();
  login();
  runNow();
  const model::Task t = addTask("Made while the service is silent");
  svc_->SetFault(Endpoint::kAny, silent());
  clearObserved();
  sync_->Start();
  sched_.Advance(base::Duration::zero());  // the loop's first run
  ASSERT_TRUE(svc_->WaitForStall(std::chrono::seconds(10)));
  EXPECT_EQ(sync_->Status().State, "syncing");
  fire();  // during the run
  sync_->WaitIdle();  // the pull's silence limit ends it
  EXPECT_EQ(sync_->Status().State, "offline");
  EXPECT_EQ(reports().size(), 1u) << "no run straight after the offline one";
  std::vector<std::string> states;
  for (const Status& s : statuses()) states.push_back(s.State);
  EXPECT_EQ(states, (std::vector<std::string>{"syncing", "offline"}));
  EXPECT_EQ(store_->PendingCount(), 1);

  svc_->ClearFaults();
  svc_->ResumeStalls();  // the service answers again
  fire();                // after the run's end
  sync_->WaitIdle();
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1].PushedTasks, 1);
  EXPECT_EQ(sync_->Status().State, "idle");
  EXPECT_EQ(store_->PendingCount(), 0);
  EXPECT_TRUE(svc_->Task(testing::kEmail, t.ID).has_value());
  sync_->Stop();
}

std::string triggerName(const ::testing::TestParamInfo<Trigger>& p) {
  switch (p.param) {
    case Trigger::kTick:
      return "Tick";
    case Trigger::kEdit:
      return "Edit";
    case Trigger::kSync:
      return "Sync";
    case Trigger::kReconnected:
      return "Reconnected";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Triggers, OfflineRun,
                         ::testing::Values(Trigger::kTick, Trigger::kEdit, Trigger::kSync, Trigger::kReconnected),
                         triggerName);

// A run that ends offline gives up its claim on the engine first (a request
// from then on starts a run of its own) and tells its change after: cancelling
// or closing the engine meanwhile waits for that call, which would otherwise
// reach an engine already gone.
using OfflineRunEnd = testing::SyncFixture;

TEST_F(OfflineRunEnd, CancellingWaitsForTheChangeItIsStillTelling) {
  makeSyncer();
  login();
  runNow();
  svc_->SetFault(Endpoint::kAny, silent());
  std::atomic<bool> telling{false}, release{false}, returned{false};
  sync_->OnChange = [&] {
    if (sync_->Status().State != "offline") return;
    telling = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  sync_->Now();
  for (int i = 0; i < 30000 && !telling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(telling) << "the run did not end offline";
  std::thread canceller([&] {
    sync_->CancelAndWait();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned) << "returned while the run's end was still telling its change";
  release = true;
  canceller.join();
  EXPECT_TRUE(returned);
  svc_->ClearFaults();
  svc_->ResumeStalls();
}

// The engine's durations scaled down for a test of the real loop: a real
// ThreadScheduler that waits each timer's duration divided by kScale, and
// notes every timer as it is armed and as it fires (with its duration as the
// engine asked for it) in the test's event log.
constexpr int kScale = 60;  // 120 s of silence: 2 s; an interval of 15 s: 250 ms

base::Duration scaled(base::Duration nominal) { return nominal / kScale; }

struct LoopEvent {
  std::chrono::steady_clock::time_point at;
  enum Kind { kArmed, kFired, kRunEnded, kState } kind;
  uint64_t timer = 0;       // kArmed, kFired: which timer (in the order armed)
  base::Duration after{0};  // kArmed, kFired: the engine's duration of the timer
  std::string state;        // kState: the status's state
};

class ScaledScheduler : public Scheduler {
 public:
  explicit ScaledScheduler(std::function<void(LoopEvent)> note) : note_(std::move(note)) {}
  TimerID After(base::Duration d, std::function<void()> fn) override {
    const uint64_t n = ++armed_;
    note_({{}, LoopEvent::kArmed, n, d, ""});
    return real_.After(scaled(d), [this, n, d, fn = std::move(fn)] {
      note_({{}, LoopEvent::kFired, n, d, ""});
      fn();
    });
  }
  void Cancel(TimerID id) override { real_.Cancel(id); }

 private:
  std::function<void(LoopEvent)> note_;
  std::atomic<uint64_t> armed_{0};
  ThreadScheduler real_;
};

// The periodic loop at the intervals the settings offer, on a real timer
// with every duration scaled down alike (the request limits too, so that a
// run started by a tick ends among later ticks as it does at full length),
// against a service that takes every request and never answers.
class SilentServiceLoop : public testing::SyncFixture, public ::testing::WithParamInterface<int> {
 protected:
  base::Duration interval() const { return std::chrono::seconds(GetParam()); }

  void note(LoopEvent e) {
    e.at = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> l(eventsMu_);
      events_.push_back(std::move(e));
    }
    eventsCv_.notify_all();
  }
  std::vector<LoopEvent> events() {
    std::lock_guard<std::mutex> l(eventsMu_);
    return events_;
  }
  // The state changes noted so far, repeats left out.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const LoopEvent& e : events()) {
      if (e.kind == LoopEvent::kState && (out.empty() || out.back() != e.state)) out.push_back(e.state);
    }
    return out;
  }
  // Waits (at most a minute) until the n-th "offline" is noted.
  bool waitForOffline(int n) {
    std::unique_lock<std::mutex> l(eventsMu_);
    return eventsCv_.wait_for(l, std::chrono::seconds(60), [&] {
      return std::count_if(events_.begin(), events_.end(), [](const LoopEvent& e) {
               return e.kind == LoopEvent::kState && e.state == "offline";
             }) >= n;
    });
  }

  // Written by the engine's callbacks (one run at a time); read once the
  // loop has stopped.
  int offlines_ = 0;
  std::optional<model::Task> during_;
  size_t pullsByThird_ = 0;  // the pulls the service had seen at the third "offline"

  std::mutex eventsMu_;
  std::condition_variable eventsCv_;
  std::vector<LoopEvent> events_;
  ScaledScheduler timers_{[this](LoopEvent e) { note(std::move(e)); }};
};

// Each try ends at the limit and publishes "offline", which stays until the
// loop's next tick one whole interval after that end, whichever ticks came
// during the try; an edit while offline starts a try once its debounce has
// passed; the first try after the service answers again sends the change
// made before it fell silent and the one made while offline.
TEST_P(SilentServiceLoop, OfflineStaysAnIntervalAfterEachTryAndAnEditStartsOneAfterItsDebounce) {
  const base::Duration limit = std::chrono::seconds(120);
  auto ms = [](base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(scaled(d)); };
  api::Options co;
  co.timeouts.json = ms(limit);
  co.timeouts.pullSilence = ms(limit);
  co.timeouts.connect = ms(limit);
  co.timeouts.auth = ms(std::chrono::seconds(60));
  useClient(co);
  makeSyncer(nullptr, {}, &timers_);
  const base::Duration I = interval();
  sync_->Interval = [I] { return I; };
  login();
  runNow();
  const model::Task before = addTask("Made before the service fell silent");
  sync_->OnRun = [this](const Report& r) {
    note({{}, LoopEvent::kRunEnded, 0, {}, ""});
    std::lock_guard<std::mutex> l(mu_);
    reports_.push_back(r);
  };
  sync_->OnChange = [this] {
    const std::string state = sync_->Status().State;
    note({{}, LoopEvent::kState, 0, {}, state});
    if (state != "offline") return;
    ++offlines_;
    // The user edits a task as the second "offline" shows.
    if (offlines_ == 2) {
      during_ = addTask("Made while offline");
      sync_->Soon();
    }
    if (offlines_ == 3) pullsByThird_ = requests(Endpoint::kTasksAll) + requests(Endpoint::kTasksAfter);
  };
  svc_->SetFault(Endpoint::kAny, silent());
  svc_->ClearRequests();

  sync_->Start();
  ASSERT_TRUE(waitForOffline(3)) << "states: " << ::testing::PrintToString(states());
  // The service answers again: the loop's next try sends both changes.
  const size_t runsBefore = reports().size();
  svc_->ClearFaults();
  svc_->ResumeStalls();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (store_->PendingCount() != 0 || sync_->Status().State != "idle") {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "never synced once the service answered";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sync_->Stop();
  sync_->WaitIdle();
  ASSERT_TRUE(during_.has_value());
  EXPECT_TRUE(svc_->Task(testing::kEmail, before.ID).has_value());
  EXPECT_TRUE(svc_->Task(testing::kEmail, during_->ID).has_value());
  const std::vector<Report> all = reports();
  int64_t pushed = 0;
  for (size_t i = runsBefore; i < all.size(); ++i) pushed += all[i].PushedTasks;
  EXPECT_EQ(pushed, 2) << "both changes, once each";

  // Up to the third "offline" (the loop may have begun a fourth try before
  // the service answered again).
  std::vector<std::string> seen;
  for (const LoopEvent& e : events()) {
    if (e.kind != LoopEvent::kState || (!seen.empty() && seen.back() == e.state)) continue;
    seen.push_back(e.state);
    if (std::count(seen.begin(), seen.end(), "offline") == 3) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"syncing", "offline", "syncing", "offline", "syncing", "offline"}))
      << "every try ends \"offline\", and no try starts straight after another";
  EXPECT_EQ(pullsByThird_, 3u) << "one pull a try";

  // What happened between each "offline" and the "syncing" after it: which
  // timers armed since the try ended fired (one armed before, during the
  // try, may still fire just after its end: the engine must ignore it), and
  // how long after the end of the try the next one began.
  struct Gap {
    std::chrono::steady_clock::time_point ended, offline, next;
    int ticks = 0, debounces = 0;
  };
  std::vector<Gap> gaps;
  std::optional<std::chrono::steady_clock::time_point> ended;
  std::set<uint64_t> armedSinceEnd;
  std::string state;
  for (const LoopEvent& e : events()) {
    switch (e.kind) {
      case LoopEvent::kRunEnded:
        ended = e.at;
        armedSinceEnd.clear();
        break;
      case LoopEvent::kArmed:
        armedSinceEnd.insert(e.timer);
        break;
      case LoopEvent::kFired:
        if (state == "offline" && !gaps.empty() && armedSinceEnd.count(e.timer) != 0) {
          (e.after == I ? gaps.back().ticks : gaps.back().debounces) += 1;
        }
        break;
      case LoopEvent::kState:
        if (e.state == "offline" && state != "offline") {
          ASSERT_TRUE(ended.has_value());
          gaps.push_back({*ended, e.at, {}});
        } else if (e.state == "syncing" && state == "offline") {
          gaps.back().next = e.at;
        }
        state = e.state;
        break;
    }
  }
  ASSERT_GE(gaps.size(), 3u);
  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE("after try " + std::to_string(i + 1));
    ASSERT_NE(gaps[i].next, std::chrono::steady_clock::time_point{}) << "no try after it";
    EXPECT_EQ(gaps[i].ticks, 1);
    EXPECT_EQ(gaps[i].debounces, 0);
    // The tick is armed at the try's end: the next try cannot start sooner
    // than one interval after it, however the end fell between ticks.
    EXPECT_GE(gaps[i].next - gaps[i].ended, scaled(I));
  }
  // The edit made as the second "offline" showed: its debounce, not a tick,
  // started the third try, once its 2 s had passed.
  EXPECT_EQ(gaps[1].debounces, 1);
  EXPECT_EQ(gaps[1].ticks, 0);
  EXPECT_GE(gaps[1].next - gaps[1].offline, scaled(std::chrono::seconds(2)));
}

INSTANTIATE_TEST_SUITE_P(Intervals, SilentServiceLoop, ::testing::Values(15, 30, 60),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "s"; });

}  // namespace
}  // namespace nimbrel::syncer
