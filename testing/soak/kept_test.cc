// A user's change is kept through what happens around the core: a damaged
// database set aside at start, a data folder moved or restored, a restart
// between a deletion and its undoing on another device. Each test drives
// whole cores (App instances of this process) through their requests against
// the local stand-in of the service.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app_device.h"
#include "base/testing/temp_dir.h"
#include "base/time.h"
#include "syncer/syncer.h"

namespace nimbrel::soak {
namespace {

namespace fs = std::filesystem;
using TempDir = base::testing::TempDir;

void writeFile(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Every regular file below dir.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().string());
  }
  return out;
}

void sql(const std::string& path, const std::string& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// A task with one attached file that has not uploaded; the file's ID.
std::string attachUnsent(AppDevice& d, const std::string& path, std::string_view bytes) {
  writeFile(path, bytes);
  const std::string task = d.Ok("task.add", {{"name", "with a file"}})["task"]["id"];
  d.Ok("files.add", {{"taskID", task}, {"paths", {path}}});
  std::vector<model::File> files = d.Files();
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? std::string() : files.front().ID;
}

// The IDs of a device's tasks (deleted ones included), or of the service's.
std::set<std::string> ids(const std::vector<model::Task>& tasks) {
  std::set<std::string> out;
  for (const model::Task& t : tasks) out.insert(t.ID);
  return out;
}

std::string meta(AppDevice& d, const std::string& key) {
  std::string value;
  (void)d.App().Store().Lock([&](store::DB& db) {
    value = db.Meta(key);
    return base::Error();
  });
  return value;
}

class Kept : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(svc_.Start()); }
  testservice::Service svc_;
  TempDir dir_{"kept"};
};
using UploadCopies = Kept;
using PullCursor = Kept;
using Accounts = Kept;
using Overlapping = Kept;

TEST_F(UploadCopies, ADamagedDatabaseSetAsideKeepsTheCopiesItNames) {
  const std::string bytes = "a photo that never reached the service";
  const std::string device = dir_.Path("device");
  {
    AppDevice d(device, svc_.BaseURL(), ShortLimits());
    attachUnsent(d, dir_.Path("photo.jpg"), bytes);
  }
  const std::string uploads = device + "/data/Uploads";
  ASSERT_EQ(filesBelow(uploads).size(), 1u);
  const std::string db = device + "/data/nimbrel.sqlite";
  for (const char* companion : {"-wal", "-shm"}) fs::remove(db + companion);
  writeFile(db, std::string(8192, 'x'));

  // The start that sets the file aside, and every later one while the
  // set-aside copy lies there, keep the copy that copy names.
  for (int start = 0; start < 2; ++start) {
    AppDevice d(device, svc_.BaseURL(), ShortLimits());
    if (start == 0) {
      EXPECT_NE(d.State().Notice.find("set it aside"), std::string::npos) << d.State().Notice;
    }
    EXPECT_TRUE(d.Files().empty());
    std::vector<std::string> kept = filesBelow(uploads);
    ASSERT_EQ(kept.size(), 1u) << "start " << start;
    std::ifstream in(kept.front(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  }
}

TEST_F(UploadCopies, AMovedDataFolderUploadsEveryCopy) {
  struct Case {
    const char* what;
    bool writtenAbsolute;  // as an older build recorded the copy
  } cases[] = {{"recorded by this build", false}, {"recorded absolute by an older build", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string email = "moved" + std::to_string(++n) + "@example.com";
    const std::string bytes = std::string("attached before the move, ") + c.what;
    const std::string before = dir_.Path("before" + std::to_string(n));
    const std::string after = dir_.Path("after" + std::to_string(n));
    std::string fileID;
    {
      AppDevice d(before, svc_.BaseURL(), ShortLimits());
      ASSERT_TRUE(d.Login(svc_, email));  // signed in, but it never syncs here
      fileID = attachUnsent(d, dir_.Path("note" + std::to_string(n) + ".txt"), bytes);
      ASSERT_FALSE(fileID.empty());
    }
    if (c.writtenAbsolute) {
      const std::string copy = before + "/data/Uploads/" + fileID + "/note" + std::to_string(n) + ".txt";
      ASSERT_TRUE(fs::exists(copy));
      sql(before + "/data/nimbrel.sqlite", "UPDATE files SET pending_upload_path = '" + copy + "'");
    }
    fs::rename(before, after);

    AppDevice d(after, svc_.BaseURL(), ShortLimits());
    ASSERT_TRUE(d.Login(svc_, email));
    d.Sync();
    auto content = svc_.FileContent(email, fileID);
    ASSERT_TRUE(content) << content.error().text();
    EXPECT_EQ(*content, bytes);
    EXPECT_EQ(d.Pending(), 0);
  }
}

TEST_F(UploadCopies, AFileSetAsideWithItsDeletedTaskKeepsItsCopyAcrossARestart) {
  const std::string email = "aside@example.com";
  const std::string bytes = "attached here while the other device deleted the task";
  AppDevice b(dir_.Path("b"), svc_.BaseURL(), ShortLimits());
  ASSERT_TRUE(b.Login(svc_, email));
  std::string task, fileID;
  {
    AppDevice a(dir_.Path("a"), svc_.BaseURL(), ShortLimits());
    ASSERT_TRUE(a.Login(svc_, email));
    task = a.Ok("task.add", {{"name", "shared"}})["task"]["id"];
    a.Sync();
    b.Sync();
    writeFile(dir_.Path("late.txt"), bytes);
    a.Ok("files.add", {{"taskID", task}, {"paths", {dir_.Path("late.txt")}}});
    fileID = a.Files().at(0).ID;
    // An edit of the task here holds the file back until the task is up;
    // the other device's deletion wins over it.
    a.Ok("tasks.setFlagged", {{"ids", {task}}, {"value", true}});
    const int64_t deletion = b.Ok("tasks.delete", {{"ids", {task}}})["id"];
    b.Sync();
    // The file is set aside, never uploaded.
    a.Sync();
    std::vector<model::File> files = a.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].IsPending());
    EXPECT_FALSE(files[0].PendingUploadPath.empty());
    // The other device undoes the deletion while this one is not running.
    b.Ok("undo", {{"id", deletion}});
    b.Sync();
  }
  AppDevice a(dir_.Path("a"), svc_.BaseURL(), ShortLimits());
  ASSERT_TRUE(a.Login(svc_, email));
  a.Sync();
  auto content = svc_.FileContent(email, fileID);
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(*content, bytes);
}

// ---- the pull cursor and the service's clock ----

TEST_F(PullCursor, ACursorAheadOfTheClockNeverHoldsLaterEditsBack) {
  struct Case {
    const char* what;
    // How the cursor got ahead: a row the service stamped an hour ahead
    // (its clock ran fast for a while), or a cursor an older build saved
    // from such a row.
    bool savedByOlderBuild;
  } cases[] = {{"a row stamped ahead", false}, {"a cursor saved ahead before", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string email = "clock" + std::to_string(++n) + "@example.com";
    AppDevice a(dir_.Path("a" + std::to_string(n)), svc_.BaseURL(), ShortLimits());
    AppDevice b(dir_.Path("b" + std::to_string(n)), svc_.BaseURL(), ShortLimits());
    ASSERT_TRUE(a.Login(svc_, email));
    ASSERT_TRUE(b.Login(svc_, email));
    if (c.savedByOlderBuild) {
      b.Sync();
      const std::string ahead = base::FormatRFC3339(base::Now().Add(std::chrono::hours(2)));
      ASSERT_FALSE(b.App().Store().Lock([&](store::DB& db) { return db.SetMeta("tasksCursor", ahead); }));
    } else {
      svc_.SetStampSkew(std::chrono::hours(1));
      a.Ok("task.add", {{"name", "stamped ahead"}});
      a.Sync();
      svc_.SetStampSkew(base::Duration::zero());
      b.Sync();
    }
    const std::string later = a.Ok("task.add", {{"name", "written once the clock is right"}})["task"]["id"];
    a.Sync();
    b.Sync();
    EXPECT_EQ(ids(b.Tasks()), ids(ServiceTasks(svc_, email)));
    EXPECT_TRUE(ids(b.Tasks()).count(later));
    // And the cursor it keeps now is not ahead of this machine's clock.
    auto cursor = base::ParseRFC3339(meta(b, "tasksCursor"));
    ASSERT_TRUE(cursor);
    EXPECT_LE(*cursor, base::Now().Add(std::chrono::minutes(1)));
  }
}

// ---- two devices syncing at overlapping times ----

// The first device's sync has read what the service holds when the second
// device changes another field of the same task and syncs; the first then
// pushes its own change. The push must carry the second device's field, not
// the older copy its own pull brought.
TEST_F(Overlapping, AFieldWrittenWhileAnotherDevicesSyncWasUnderWayIsKept) {
  const std::string email = "overlap@example.com";
  AppDevice a(dir_.Path("a"), svc_.BaseURL(), ShortLimits());
  AppDevice b(dir_.Path("b"), svc_.BaseURL(), ShortLimits());
  ASSERT_TRUE(a.Login(svc_, email));
  ASSERT_TRUE(b.Login(svc_, email));
  const std::string id = a.Ok("task.add", {{"name", "shared"}})["task"]["id"];
  a.Sync();
  b.Sync();
  auto edit = [&](AppDevice& d, const char* field, const char* value) {
    json t = d.Ok("tasks.get", {{"ids", {id}}})[0];
    t[field] = value;
    d.Ok("task.update", t);
  };

  edit(a, "notes", "written on a");
  testservice::Fault held;
  held.times = 1;
  held.stallAfterElements = 1;  // the pull's rows read, the first one sent
  svc_.SetFault(testservice::Endpoint::kTasksAfter, held);
  a.StartSync();
  ASSERT_TRUE(svc_.WaitForStall(std::chrono::seconds(10)));
  edit(b, "name", "renamed on b");
  b.Sync();
  svc_.ResumeStalls();
  a.Wait();
  b.Sync();

  std::vector<model::Task> service = ServiceTasks(svc_, email);
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0].Name, "renamed on b");
  EXPECT_EQ(service[0].Notes, "written on a");
  EXPECT_EQ(a.Pending(), 0);
  EXPECT_TRUE(Disagreements(svc_, email, {&a, &b}).empty());
}

// ---- accounts ----

TEST_F(Accounts, ADeviceSignedInAgainAfterItsAccountWasMadeAnewKeepsOnlyWhatTheAccountHolds) {
  const std::string email = "anew@example.com";
  AppDevice a(dir_.Path("a"), svc_.BaseURL(), ShortLimits());
  AppDevice b(dir_.Path("b"), svc_.BaseURL(), ShortLimits());
  ASSERT_TRUE(a.Login(svc_, email));
  ASSERT_TRUE(b.Login(svc_, email));
  const std::string gone = a.Ok("task.add", {{"name", "of the deleted account"}})["task"]["id"];
  const std::string edited = a.Ok("task.add", {{"name", "edited after the session ended"}})["task"]["id"];
  a.Sync();
  b.Sync();
  ASSERT_EQ(b.Tasks().size(), 2u);

  // The account is deleted on the first device; the second one's session is
  // refused at its next sync, and it keeps its data.
  a.Ok("deleteAccount");
  b.Sync();
  ASSERT_FALSE(b.LoggedIn());
  // Meanwhile a change is made there, and the account is made again.
  b.Ok("tasks.setFlagged", {{"ids", {edited}}, {"value", true}});
  ASSERT_TRUE(a.Login(svc_, email));
  const std::string fresh = a.Ok("task.add", {{"name", "of the new account"}})["task"]["id"];
  a.Sync();

  ASSERT_TRUE(b.Login(svc_, email));
  b.Sync();
  a.Sync();
  // What the new account never had and nobody changed goes; the change made
  // meanwhile is kept and reaches the account.
  EXPECT_EQ(ids(b.Tasks()), (std::set<std::string>{edited, fresh}));
  EXPECT_EQ(ids(ServiceTasks(svc_, email)), (std::set<std::string>{edited, fresh}));
  EXPECT_EQ(ids(a.Tasks()), (std::set<std::string>{edited, fresh}));
  EXPECT_TRUE(Disagreements(svc_, email, {&a, &b}).empty());
  EXPECT_EQ(meta(b, std::string(syncer::kReconcileKey)), "");
  EXPECT_FALSE(ids(b.Tasks()).count(gone));
}

}  // namespace
}  // namespace nimbrel::soak
