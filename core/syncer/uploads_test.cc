// The upload pass against the stand-in: progress, adoption into the cache,
// storage full, what happens to files that were deleted or lost their copy,
// and abandoning a generation in the middle of an upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "progress.h"
#include "sync_fixture_test.h"
#include "testing_hooks.h"  // the store's fault injection

namespace nimbrel::syncer {
namespace {

namespace fs = std::filesystem;
using testservice::Fault;

class UploadTest : public testing::SyncFixture {
 protected:
  void TearDown() override {
    store::testhooks::Reset();
    SyncFixture::TearDown();
  }

  // A task the service already has.
  model::Task syncedTask(const std::string& name) {
    model::Task t = addTask(name);
    runNow();
    EXPECT_FALSE(store_->Task(t.ID).first.IsPending());
    return t;
  }

  std::vector<std::string> retryState(const std::string& id) {
    auto rows = db_->Rows("SELECT sync_attempts, sync_error, next_retry_at FROM files WHERE id = ?", 3, {id});
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }

  bool logged(const std::string& prefix) {
    for (const std::string& l : logs()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

TEST(ProgressGate, AtMostOneReportPerInterval) {
  base::FakeClock clock;
  internal::ProgressGate gate(clock, std::chrono::milliseconds(200));
  EXPECT_FALSE(gate.Pass()) << "the first report (0) was just made";
  clock.Advance(std::chrono::milliseconds(199));
  EXPECT_FALSE(gate.Pass());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(gate.Pass());
  EXPECT_FALSE(gate.Pass());
  clock.Advance(std::chrono::milliseconds(450));
  EXPECT_TRUE(gate.Pass());
  EXPECT_FALSE(gate.Pass());
}

// A 50 MB file goes up with its progress in the status, lands in the cache
// without a download and is no longer pending.
TEST_F(UploadTest, LargeFileWithProgressIntoTheCache) {
  // Progress is paced by real time here, by the client alone (the engine's
  // own pace has its test above).
  makeSyncer(&base::SystemClock(), base::Duration::zero());
  login();
  model::Task t = syncedTask("Holiday");
  model::File f = addFile(t.ID, "holiday.mp4", 50'000'000);
  const std::string copyDir = fs::path(f.PendingUploadPath).parent_path();
  clearObserved();
  svc_->ClearRequests();

  const auto t0 = std::chrono::steady_clock::now();
  runNow();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // Each change of the fraction is one progress report (the runner's own
  // status changes may repeat a fraction).
  std::vector<double> progress;
  for (const Status& s : statuses()) {
    if (s.Uploading != "holiday.mp4") continue;
    if (progress.empty() || progress.back() != s.UploadPercent) progress.push_back(s.UploadPercent);
  }
  // 0 as the upload starts, then the fractions sent, the first at once and
  // the next at most every 200 ms; no report of its own for the end.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_GT(progress.back(), 0);
  EXPECT_LE(progress.back(), 1);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  const size_t after = progress.size() - 1;
  EXPECT_LE(static_cast<double>(after), elapsed * 5 + 1) << "at most 5 reports a second";
  EXPECT_EQ(statuses().back().Uploading, "");
  EXPECT_EQ(statuses().back().UploadPercent, -1);

  model::File row = store_->File(f.ID).first;
  EXPECT_FALSE(row.IsPending());
  EXPECT_EQ(row.PendingUploadPath, "");
  EXPECT_EQ(row.Hash, (*svc_->File(testing::kEmail, f.ID))["hash"]);
  EXPECT_EQ(row.Size, 50'000'000);
  const std::string cached = cache_->Cached("download", row);
  ASSERT_NE(cached, "");
  EXPECT_EQ(fs::file_size(cached), 50'000'000u);
  EXPECT_EQ(requests(Endpoint::kDownload) + requests(Endpoint::kDownloadToken), 0u);
  EXPECT_FALSE(fs::exists(copyDir)) << "the upload copy was moved, not copied";
  Status st = sync_->Status();
  EXPECT_EQ(st.State, "idle");
  EXPECT_EQ(st.Uploading, "");
  EXPECT_EQ(st.UploadPercent, -1);
}

// The service's storage is full: uploads stop while pushes and pulls go on,
// until RetryUploads.
TEST_F(UploadTest, StorageFullStopsOnlyUploads) {
  makeSyncer();
  login();
  model::Task t = syncedTask("Photos");
  svc_->SetQuota(testing::kEmail, 1000);
  model::File a = addFile(t.ID, "a.jpg", 5000);
  runNow();
  EXPECT_EQ(sync_->Status().StorageFull, testservice::kStorageFullMessage);
  EXPECT_EQ(sync_->Status().State, "idle") << "the run itself went well";
  auto state = retryState(a.ID);
  ASSERT_EQ(state.size(), 3u);
  EXPECT_EQ(state[0], "1");
  EXPECT_EQ(state[1], testservice::kStorageFullMessage);
  EXPECT_LT(std::stod(state[2]), 9e15) << "not blocked: tried again later";

  model::File b = addFile(t.ID, "b.jpg", 10);
  model::Task edited = store_->Task(t.ID).first;
  edited.Notes = "from the beach";
  ASSERT_NE(store_->UpdateTask(edited).action.ID, 0);
  svc_->ClearRequests();
  runNow();
  EXPECT_EQ(requests(Endpoint::kFileAdd), 0u) << "no upload starts while storage is full";
  EXPECT_EQ(requests(Endpoint::kTasksUpsert), 1u);
  // The run's pull, the one just before the page holding the synced task,
  // and the one after the push.
  EXPECT_EQ(requests(Endpoint::kTasksAfter), 3u);
  EXPECT_EQ((*svc_->Task(testing::kEmail, t.ID))["notes"], "from the beach");

  svc_->SetQuota(testing::kEmail, int64_t{1} << 30);
  sync_->RetryUploads();
  sync_->WaitIdle();
  EXPECT_EQ(sync_->Status().StorageFull, "");
  EXPECT_EQ(requests(Endpoint::kFileAdd), 2u);
  EXPECT_FALSE(store_->File(a.ID).first.Hash.empty());
  EXPECT_FALSE(store_->File(b.ID).first.Hash.empty());
  EXPECT_EQ(store_->PendingCount(), 0);
}

// A task with a file that was never uploaded is deleted; the upload pass
// runs; undo brings both back, and the file still goes up.
TEST_F(UploadTest, UndoBringsBackANeverUploadedFile) {
  makeSyncer();
  login();
  model::Task t = addTask("Trip");
  model::File f = addFile(t.ID, "map.png", 300);
  auto del = store_->Delete({t.ID});
  ASSERT_NE(del.action.ID, 0);
  runNow();

  auto [kept, found] = db_->File(f.ID);
  ASSERT_TRUE(found) << "the row is set aside, not removed";
  EXPECT_FALSE(kept.IsPending());
  EXPECT_TRUE(fs::exists(f.PendingUploadPath)) << "and its copy is kept";
  EXPECT_EQ(requests(Endpoint::kFileAdd), 0u);

  clock_.Advance(std::chrono::seconds(1));
  ASSERT_NE(store_->Undo(del.action.ID).action.ID, 0);
  EXPECT_TRUE(store_->Task(t.ID).second);
  ASSERT_TRUE(store_->File(f.ID).second);
  EXPECT_TRUE(store_->File(f.ID).first.IsPending());

  // The task goes up first; a later pass of the same runs takes the file.
  runNow();
  runNow();
  model::File up = store_->File(f.ID).first;
  EXPECT_FALSE(up.Hash.empty());
  EXPECT_FALSE(up.IsPending());
  EXPECT_EQ((*svc_->Task(testing::kEmail, t.ID))["deleted"], false);
  EXPECT_EQ((*svc_->File(testing::kEmail, f.ID))["hash"], up.Hash);
}

// Only a proven absence drops a pending file: a task that could not be read
// or a copy the file system would not tell about skips the file this pass.
TEST_F(UploadTest, OnlyProvenAbsenceDropsAFile) {
  struct Case {
    const char* what;
    std::function<void(const model::File&)> harm;
    std::function<void(const model::File&)> repair;  // null: the file is dropped for good
    const char* log;
  };
  const Case cases[] = {
      {"the task cannot be read",
       [](const model::File&) {
         store::testhooks::Get().failPrepare = [](std::string_view sql) {
           return sql.find("FROM tasks WHERE id IN") != std::string_view::npos;
         };
       },
       [](const model::File&) { store::testhooks::Reset(); }, "cannot read the task of a pending file"},
      {"the copy's folder is not a folder",
       [](const model::File& f) {
         const fs::path dir = fs::path(f.PendingUploadPath).parent_path();
         fs::rename(dir, dir.string() + ".aside");
         ASSERT_FALSE(base::WriteFileAtomic(dir, "not a folder"));
       },
       [](const model::File& f) {
         const fs::path dir = fs::path(f.PendingUploadPath).parent_path();
         fs::remove(dir);
         fs::rename(dir.string() + ".aside", dir);
       },
       "cannot look at the upload copy of a pending file"},
      {"the copy is gone", [](const model::File& f) { fs::remove(f.PendingUploadPath); }, nullptr,
       "upload copy missing for a pending file; dropping it"},
  };
  makeSyncer();
  login();
  model::Task t = syncedTask("Receipts");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::File f = addFile(t.ID, std::string("receipt-") + std::to_string(&c - cases) + ".pdf", 64);
    c.harm(f);
    clearObserved();
    svc_->ClearRequests();
    runNow();
    store::testhooks::Reset();
    EXPECT_EQ(requests(Endpoint::kFileAdd), 0u);
    EXPECT_TRUE(logged(c.log));
    auto [row, found] = db_->File(f.ID);
    if (!c.repair) {
      EXPECT_FALSE(found) << "a proven absence drops the row";
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_TRUE(row.IsPending()) << "skipped, not dropped";
    EXPECT_EQ(retryState(f.ID).at(0), "0") << "not even counted as a failure";
    c.repair(f);
    runNow();
    EXPECT_FALSE(store_->File(f.ID).first.Hash.empty());
  }
}

// An upload that fails for one file is recorded against it; the pass goes on
// with the next file.
TEST_F(UploadTest, FailedUploadIsRecordedAndThePassGoesOn) {
  makeSyncer();
  login();
  model::Task t = syncedTask("Scans");
  model::File first = addFile(t.ID, "one.pdf", 10);
  clock_.Advance(std::chrono::seconds(1));
  model::File second = addFile(t.ID, "two.pdf", 10);
  Fault f;
  f.status = 500;
  f.body = "disk trouble";
  f.times = 1;
  svc_->SetFault(Endpoint::kFileAdd, f);
  runNow();
  EXPECT_EQ(retryState(first.ID).at(1), "disk trouble");
  EXPECT_TRUE(store_->File(first.ID).first.Hash.empty());
  EXPECT_FALSE(store_->File(second.ID).first.Hash.empty());
  EXPECT_EQ(sync_->Status().StorageFull, "");
}

// CancelAndWait in the middle of an upload (or of anything else the jobs are
// doing) returns after both jobs ended and leaves the initial status, with no
// later change from the old jobs.
TEST_F(UploadTest, CancelAndWaitDuringAnUpload) {
  makeSyncer();
  login();
  model::Task t = syncedTask("Clips");
  model::File f = addFile(t.ID, "clip.mov", 200'000);
  // The service takes the upload but its reply waits; it keeps nothing (a
  // file it kept would come back with the next pull, uploaded).
  Fault hold;
  hold.status = 200;
  hold.body = "{}";
  hold.stallAfterBytes = 0;
  svc_->SetFault(Endpoint::kFileAdd, hold);

  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    sync_->Now();
    if (i % 2 == 0) {
      ASSERT_TRUE(svc_->WaitForStall(std::chrono::seconds(10)));
    }
    sync_->CancelAndWait();
    const size_t seen = statuses().size();
    EXPECT_EQ(sync_->Status(), Status{});
    ASSERT_GT(seen, 0u);
    EXPECT_EQ(statuses().back(), Status{}) << "CancelAndWait's own report comes last";
    svc_->ResumeStalls();
    sync_->WaitIdle();
    EXPECT_EQ(statuses().size(), seen) << "no change from the old jobs after CancelAndWait";
    EXPECT_EQ(sync_->Status(), Status{});
  }

  // The engine is usable right after.
  svc_->ClearFaults();
  runNow();
  EXPECT_FALSE(store_->File(f.ID).first.Hash.empty());
  EXPECT_EQ(sync_->Status().State, "idle");
}

}  // namespace
}  // namespace nimbrel::syncer
