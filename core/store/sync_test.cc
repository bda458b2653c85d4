// Tests of the store's side of syncing: merging server rows, marking pushed
// rows, the pending pages, failures with back-off, problems, and reads that
// must tell a failure from a missing row.
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/json.h"
#include "base/testing/temp_dir.h"
#include "store/store.h"
#include "testing_hooks.h"

namespace nimbrel::store {
namespace {

using base::Error;
using base::Time;
using model::File;
using model::Task;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr int64_t kNow = 1'767'225'600;  // the fake clock's start, 2026-01-01

Time at(int64_t sec) { return Time::FromUnix(sec); }

Task task(const std::string& id, const std::string& name) {
  Task t;
  t.ID = id;
  t.Name = name;
  t.Context = "Work";
  t.Category = "Jobs";
  t.Project = "Report";
  t.RecurrenceRuleJSON = "{}";
  t.CreatedAt = at(1'700'000'000);
  t.UpdatedAt = at(1'700'000'000);
  return t;
}

SyncProblem problem(const char* table, const char* id) {
  SyncProblem p;
  p.Table = table;
  p.ID = id;
  return p;
}

File file(const std::string& id, const std::string& taskID, const std::string& name, const std::string& hash) {
  File f;
  f.ID = id;
  f.TaskID = taskID;
  f.Name = name;
  f.Hash = hash;
  f.Size = 10;
  f.CreatedAt = at(1'700'000'000);
  f.UpdatedAt = at(1'700'000'000);
  return f;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = DB::Open("");
    ASSERT_TRUE(r.ok()) << r.error().text();
    db_ = std::move(*r);
    store_ = std::make_unique<Store>(*db_, nullptr, clock_);
    localChanges_ = remoteChanges_ = 0;
    store_->OnChange = [this](bool local) { (local ? localChanges_ : remoteChanges_)++; };
  }
  void TearDown() override { testhooks::Reset(); }

  // A row the service has (its own base), then optionally a local edit of it
  // that is pending and keeps that base.
  void synced(const Task& t) { ASSERT_FALSE(db_->SaveTasks({t}, BaseMode::UseRow(), true)); }
  void editLocally(Task t, int64_t when = kNow - 10) {
    t.LocalUpdatedAt = at(when);
    ASSERT_FALSE(db_->SaveTasks({t}, BaseMode::Keep(), true));
  }
  Task row(const std::string& id) { return db_->Task(id).first; }
  std::optional<Task> baseOf(const std::string& id) {
    auto b = db_->TaskBases({id});
    if (b.empty()) return std::nullopt;
    return b.begin()->second;
  }
  // sync_attempts, sync_error, next_retry_at of a row.
  std::vector<std::string> retryState(const std::string& table, const std::string& id) {
    auto rows = db_->Rows("SELECT sync_attempts, sync_error, next_retry_at FROM " + table + " WHERE id = ?", 3, {id});
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }

  base::FakeClock clock_;
  std::unique_ptr<DB> db_;
  std::unique_ptr<Store> store_;
  int localChanges_ = 0;
  int remoteChanges_ = 0;
};

struct MergeCase {
  const char* what;
  std::optional<Task> base;   // the synced row, when the store has one
  std::optional<Task> local;  // a pending local edit over it
  Task server;
  std::string wantName, wantNotes;
  bool wantDeleted;
  bool wantPending;
};

TEST_F(SyncTest, MergeTasksThreeWays) {
  const Task b = task("T", "Base name");
  auto with = [](Task t, const char* name, const char* notes, bool deleted = false) {
    t.Name = name;
    t.Notes = notes;
    t.Deleted = deleted;
    t.UpdatedAt = at(1'700'000'500);
    return t;
  };
  const MergeCase cases[] = {
      {"new to the store", std::nullopt, std::nullopt, with(b, "Server", "s"), "Server", "s", false, false},
      {"no local edit: the service's copy replaces it", b, std::nullopt, with(b, "Server", "s"), "Server", "s", false,
       false},
      {"local edit meets a service edit of another field", b, with(b, "Local", ""), with(b, "Base name", "s"), "Local",
       "s", false, true},
      {"both edited one field: the local value wins", b, with(b, "Local", ""), with(b, "Server", "s"), "Local", "s",
       false, true},
      {"local edit already in the service's copy", b, with(b, "Local", ""), with(b, "Local", "s"), "Local", "s", false,
       false},
      {"a deletion on the service beats a local edit", b, with(b, "Local", ""), with(b, "Base name", "", true),
       "Base name", "", true, false},
      {"pending row never confirmed: kept whole", std::nullopt, with(b, "Local", "l"), with(b, "Server", "s"), "Local",
       "l", false, true},
      {"pending row equal to the service's copy", std::nullopt, with(b, "Same", "x"), with(b, "Same", "x"), "Same", "x",
       false, false},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.base) synced(*c.base);
    if (c.local) editLocally(*c.local);
    std::vector<Task> reported;
    store_->OnTasksChanged = [&](const std::vector<Task>& ts) { reported = ts; };

    ASSERT_FALSE(store_->MergeServerTasks({c.server}, "tasksCursor", "2026-01-01T00:00:00.5Z", [] { return true; }));
    Task got = row("T");
    EXPECT_EQ(got.Name, c.wantName);
    EXPECT_EQ(got.Notes, c.wantNotes);
    EXPECT_EQ(got.Deleted, c.wantDeleted);
    EXPECT_EQ(got.IsPending(), c.wantPending);
    if (c.wantPending) {
      EXPECT_EQ(got.LocalUpdatedAt, at(kNow - 10));  // the local change time survives
      EXPECT_EQ(got.UpdatedAt, c.server.UpdatedAt);  // the service's times
    }
    // Either way the service's copy is the new base.
    ASSERT_TRUE(baseOf("T").has_value());
    EXPECT_TRUE(baseOf("T")->SameContent(c.server));
    EXPECT_EQ(db_->Meta("tasksCursor"), "2026-01-01T00:00:00.5Z");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(remoteChanges_, 1);
    EXPECT_EQ(localChanges_, 0);
  }
}

struct LostReplyCase {
  const char* what;
  bool synced;                                 // the row has a base (else it was never confirmed)
  std::function<void(Task&)> sentEdit;         // the edit that was pushed
  std::function<void(Task&)> laterEdit;        // the user's edit after the push (none: null)
  std::function<void(Task&)> serverAfterPush;  // what happened on the service after the push arrived
  bool pushArrived;
  std::string wantName, wantNotes;
  bool wantFlagged, wantDeleted, wantPending;
};

// A push the service applied whose reply never came back: the next pull
// brings this device's own copy, and an edit the user made meanwhile must
// survive it (and go up with the next push).
TEST_F(SyncTest, APushWhoseReplyWasLostIsRecognisedAsThisDevicesOwn) {
  auto flag = [](Task& t) { t.Flagged = true; };
  auto unflag = [](Task& t) { t.Flagged = false; };
  auto notesElsewhere = [](Task& t) { t.Notes = "from elsewhere"; };
  const LostReplyCase cases[] = {
      {"flagged, reply lost, then unflagged", true, flag, unflag, nullptr, true, "Base", "", false, false, true},
      {"the service changed another field since", true, flag, unflag, notesElsewhere, true, "Base", "from elsewhere",
       false, false, true},
      {"deleted, reply lost, then restored", true, [](Task& t) { t.Deleted = true; },
       [](Task& t) { t.Deleted = false; }, nullptr, true, "Base", "", false, false, true},
      {"a new task renamed after its first push", false, [](Task& t) { t.Name = "New"; },
       [](Task& t) { t.Name = "Renamed"; }, notesElsewhere, true, "Renamed", "from elsewhere", false, false, true},
      {"nothing changed since the push: the pull confirms it", true, flag, nullptr, nullptr, true, "Base", "", true,
       false, false},
      {"the push never arrived: the service's edit and the undone flag agree", true, flag, unflag, notesElsewhere,
       false, "Base", "from elsewhere", false, false, false},
  };
  for (const LostReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const Task b = task("T", "Base");
    if (c.synced) synced(b);
    Task sent = b;
    c.sentEdit(sent);
    sent.LocalUpdatedAt = at(kNow - 20);
    ASSERT_FALSE(db_->SaveTasks({sent}, BaseMode::Keep(), true));
    ASSERT_FALSE(store_->RecordSent(store_->PendingTasks(std::nullopt, 100)));
    // ... the service applies it and the reply is lost ...
    Task server = c.pushArrived ? sent : b;
    server.LocalUpdatedAt = Time::Epoch();
    server.UpdatedAt = at(1'700'000'900);
    if (c.serverAfterPush) c.serverAfterPush(server);
    if (c.laterEdit) {
      Task later = row("T");
      c.laterEdit(later);
      editLocally(later, kNow - 10);
    }

    ASSERT_FALSE(store_->MergeServerTasks({server}, "tasksCursor", "c", [] { return true; }));
    Task got = row("T");
    EXPECT_EQ(got.Name, c.wantName);
    EXPECT_EQ(got.Notes, c.wantNotes);
    EXPECT_EQ(got.Flagged, c.wantFlagged);
    EXPECT_EQ(got.Deleted, c.wantDeleted);
    EXPECT_EQ(got.IsPending(), c.wantPending);
    ASSERT_TRUE(baseOf("T").has_value());
    EXPECT_TRUE(baseOf("T")->SameContent(server));
    // The pulled copy settled the push: nothing is tentative any more.
    EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent"), 0);
    if (c.wantPending) {
      // The next push sends the user's edit.
      auto pending = store_->PendingTasks(std::nullopt, 100);
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].Flagged, c.wantFlagged);
    }
  }
}

// A page read and recorded in one transaction is recorded by reference to
// its rows; the copy it stands for survives whatever happens to a row next.
TEST_F(SyncTest, APageRecordedByReferenceKeepsWhatWasSent) {
  for (int i = 0; i < 3; ++i) {
    // Edit times as the clock gives them, not whole seconds: the page's
    // times must find their rows again.
    Task t = task("p" + std::to_string(i), "sent " + std::to_string(i));
    t.LocalUpdatedAt = base::Time{kNow - 50 + i, 123'456'789 + 2'000'000 * i};
    ASSERT_FALSE(db_->SaveTasks({t}, BaseMode::Keep(), true));
  }
  const std::vector<Task> page = store_->PendingTasks(std::nullopt, 3);
  ASSERT_EQ(page.size(), 3u);
  ASSERT_FALSE(db_->SaveSentTaskRefs(page));
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent WHERE json = x''"), 3) << "no second copy of any task";

  Task edited = row("p0");
  edited.Name = "edited";
  editLocally(edited, kNow - 10);
  ASSERT_FALSE(db_->DeleteRow("tasks", "p1"));
  std::map<std::string, Task> sent;
  ASSERT_FALSE(db_->ReadSentTasks({"p0", "p1", "p2"}, &sent));
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Task& copy = sent["p" + std::to_string(i)];
    EXPECT_EQ(copy.Name, "sent " + std::to_string(i));
    EXPECT_FALSE(copy.IsPending());  // kept as a base is kept
  }
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent WHERE json = x''"), 1) << "only the untouched row still stands";

  // The edited row goes out again; confirming the first page forgets only
  // the copies that page sent.
  ASSERT_FALSE(store_->RecordSent({row("p0")}));
  store_->MarkUploaded(page);
  auto left = db_->Rows("SELECT id, json FROM sent", 2, {});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0][0], "p0");
  EXPECT_THAT(left[0][1], ::testing::HasSubstr("edited"));
  EXPECT_FALSE(row("p2").IsPending());
  EXPECT_TRUE(row("p0").IsPending());

  // A page with a row changed since it was read is not recorded at all.
  editLocally(task("q0", "read"), kNow - 8);
  editLocally(task("q1", "read"), kNow - 7);
  const std::vector<Task> stale = store_->PendingTasks(Position{row("p0").LocalUpdatedAt, "p0"}, 2);
  ASSERT_EQ(stale.size(), 2u);
  editLocally(task("q1", "changed"), kNow - 6);
  EXPECT_TRUE(db_->SaveSentTaskRefs(stale));
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent WHERE id LIKE 'q%'"), 0);
}

TEST_F(SyncTest, AConfirmedPushForgetsItsSentCopyButNotALaterOne) {
  Task a = task("A", "A");
  synced(a);
  a.Flagged = true;
  editLocally(a, kNow - 20);
  const std::vector<Task> first = store_->PendingTasks(std::nullopt, 100);
  ASSERT_FALSE(store_->RecordSent(first));
  // Edited and sent again while the first reply is on its way.
  Task again = row("A");
  again.Name = "A again";
  editLocally(again, kNow - 10);
  ASSERT_FALSE(store_->RecordSent(store_->PendingTasks(std::nullopt, 100)));
  store_->MarkUploaded(first);
  auto left = db_->Rows("SELECT json FROM sent WHERE tbl = 'tasks' AND id = 'A'", 1, {});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0][0], ::testing::HasSubstr("A again"));

  store_->MarkUploaded(store_->PendingTasks(std::nullopt, 100));
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent"), 0);
  EXPECT_FALSE(row("A").IsPending());

  // A discarded problem's sent copy goes with its change.
  Task b = task("B", "B");
  synced(b);
  b.Name = "B local";
  editLocally(b);
  ASSERT_FALSE(store_->RecordSent({row("B")}));
  ASSERT_FALSE(store_->DiscardProblem(problem("tasks", "B")));
  EXPECT_EQ(row("B").Name, "B");
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent"), 0);
}

// The store's step of a push while a page is on its way: mark the page
// before, read the next, and record it as sent when it is full and none of
// it may be on the service; whatever is not recorded is left for the caller.
TEST_F(SyncTest, AStepOfAPushMarksReadsAndRecordsTheNextPage) {
  struct Case {
    const char* what;
    int next;         // pending new tasks after the sent page
    bool oneSynced;   // one of them was on the service
    bool failCommit;  // the step's commit fails
    bool wantRecorded;
  };
  const Case cases[] = {
      {"a full page of new tasks", 2, false, false, true},
      {"a page holding a task the service has", 2, true, false, false},
      {"a short page", 1, false, false, false},
      {"a commit that fails", 2, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (int i = 0; i < 2; ++i) editLocally(task("a" + std::to_string(i), "sent"), kNow - 100 + i);
    for (int i = 0; i < c.next; ++i) {
      Task t = task("b" + std::to_string(i), "next");
      if (c.oneSynced && i == 1) synced(t);
      editLocally(t, kNow - 50 + i);
    }
    const std::vector<Task> sent = store_->PendingTasks(std::nullopt, 2);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_FALSE(store_->RecordSent(sent));
    if (c.failCommit) testhooks::Get().failCommits = 1;

    bool recorded = !c.wantRecorded;
    const Position pos{sent.back().LocalUpdatedAt, sent.back().ID};
    const std::vector<Task> page = store_->MarkThenNextPage(sent, pos, 2, &recorded);
    ASSERT_EQ(page.size(), static_cast<size_t>(c.next));
    EXPECT_EQ(page[0].ID, "b0");
    EXPECT_EQ(recorded, c.wantRecorded);
    // The sent page is marked unless the commit failed; the next page's
    // copies are there exactly when it says it recorded them.
    EXPECT_EQ(row("a0").IsPending(), c.failCommit);
    EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent WHERE id LIKE 'a%'"), c.failCommit ? 2 : 0);
    EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent WHERE id LIKE 'b%'"), recorded ? c.next : 0);
    if (recorded) {
      std::map<std::string, Task> copies;
      ASSERT_FALSE(db_->ReadSentTasks({"b0", "b1"}, &copies));
      ASSERT_EQ(copies.size(), 2u);
      EXPECT_EQ(copies["b0"].Name, "next");
      EXPECT_FALSE(copies["b0"].IsPending());  // kept as a base is kept
    }
    testhooks::Reset();
  }
}

TEST_F(SyncTest, AFileRenamedAfterAPushWhoseReplyWasLostKeepsItsName) {
  synced(task("T", "Task"));
  const File b = file("F", "T", "photo.jpg", "h1");
  ASSERT_FALSE(db_->SaveFiles({b}, true, nullptr, true));
  File sent = b;
  sent.Name = "holiday.jpg";
  sent.LocalUpdatedAt = at(kNow - 20);
  ASSERT_FALSE(db_->SaveFiles({sent}, false, nullptr, true));
  ASSERT_FALSE(store_->RecordSentFile(db_->File("F").first));
  File back = sent;  // renamed back by the user after the push
  back.Name = "photo.jpg";
  back.LocalUpdatedAt = at(kNow - 10);
  ASSERT_FALSE(db_->SaveFiles({back}, false, nullptr, true));

  File server = sent;
  server.LocalUpdatedAt = Time::Epoch();
  server.UpdatedAt = at(1'700'000'900);
  ASSERT_FALSE(store_->MergeServerFiles({server}, "filesCursor", "c"));
  File got = db_->File("F").first;
  EXPECT_EQ(got.Name, "photo.jpg");
  EXPECT_TRUE(got.IsPending());
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM sent"), 0);
}

// An edit of one field passes the whole task back. Values it did not change
// (blanks another device left around the notes, an empty project) must stay
// as they were stored, or the merge would count them as local changes and
// put the old values over the other device's newer ones.
TEST_F(SyncTest, EditingOneFieldKeepsAnotherDevicesEditsOfTheOthers) {
  Task t = task("t1", "Plan");
  t.Notes = "  packed by the web client ";
  t.URL = " https://example.com ";
  t.Project = "";
  t.Context = "";
  synced(t);
  Task edit = row("t1");
  edit.Name = "Plan the trip";
  ASSERT_FALSE(store_->UpdateTask(edit).err);
  Task stored = row("t1");
  EXPECT_EQ(stored.Notes, t.Notes);
  EXPECT_EQ(stored.URL, t.URL);
  EXPECT_EQ(stored.Project, "");
  EXPECT_EQ(stored.Context, "");

  Task server = t;
  server.Notes = "rewritten elsewhere";
  server.Project = "Travel";
  server.UpdatedAt = at(1'700'000'100);
  ASSERT_FALSE(store_->MergeServerTasks({server}, "tasksCursor", "c", [] { return true; }));
  Task merged = row("t1");
  EXPECT_EQ(merged.Name, "Plan the trip");
  EXPECT_EQ(merged.Notes, "rewritten elsewhere");
  EXPECT_EQ(merged.Project, "Travel");

  // What the caller does change is still cleaned up.
  edit = row("t1");
  edit.Notes = "  new notes  ";
  edit.Name = "   ";
  ASSERT_FALSE(store_->UpdateTask(edit).err);
  EXPECT_EQ(row("t1").Notes, "new notes");
  EXPECT_EQ(row("t1").Name, "Plan the trip");
}

TEST_F(SyncTest, MergeFiles) {
  synced(task("T", "Task"));
  const File b = file("F", "T", "photo.jpg", "h1");
  ASSERT_FALSE(db_->SaveFiles({b}, true, nullptr, true));
  File local = b;
  local.Name = "renamed.jpg";
  local.LocalUpdatedAt = at(kNow - 5);
  ASSERT_FALSE(db_->SaveFiles({local}, false, nullptr, true));
  File fresh = file("N", "T", "new.jpg", "");
  fresh.LocalUpdatedAt = at(kNow - 4);
  fresh.PendingUploadPath = "/uploads/N/new.jpg";
  ASSERT_FALSE(db_->SaveFiles({fresh}, false, nullptr, true));

  File server = b;
  server.Hash = "h2";  // the service has new content; the local rename stays
  File serverNew = fresh;
  serverNew.Hash = "h9";
  serverNew.Name = "other.jpg";
  serverNew.LocalUpdatedAt = Time::Epoch();
  serverNew.PendingUploadPath.clear();
  File serverGone = file("G", "T", "gone.jpg", "h3");
  serverGone.Deleted = true;
  ASSERT_FALSE(store_->MergeServerFiles({server, serverNew, serverGone}, "filesCursor", "c1"));

  File f = db_->File("F").first;
  EXPECT_EQ(f.Name, "renamed.jpg");
  EXPECT_EQ(f.Hash, "h2");
  EXPECT_TRUE(f.IsPending());
  // Without a base the pending row is kept whole, upload path included.
  File n = db_->File("N").first;
  EXPECT_EQ(n.Name, "new.jpg");
  EXPECT_EQ(n.PendingUploadPath, "/uploads/N/new.jpg");
  EXPECT_TRUE(n.IsPending());
  File g = db_->File("G").first;
  EXPECT_TRUE(g.Deleted);
  EXPECT_FALSE(g.IsPending());
  EXPECT_EQ(db_->Meta("filesCursor"), "c1");
  EXPECT_EQ(remoteChanges_, 1);
}

TEST_F(SyncTest, MergeWritesAllOrNothing) {
  synced(task("A", "Old A"));
  ASSERT_FALSE(db_->SetMeta("tasksCursor", "before"));
  std::vector<Task> batch = {task("A", "New A"), task("B", "New B"), task("C", "New C")};

  // An empty batch moves nothing and reports nothing.
  ASSERT_FALSE(store_->MergeServerTasks({}, "tasksCursor", "empty"));
  EXPECT_EQ(db_->Meta("tasksCursor"), "before");

  // A stale run writes nothing.
  EXPECT_TRUE(store_->MergeServerTasks(batch, "tasksCursor", "stale", [] { return false; }).Is(ErrStaleSync()));
  EXPECT_EQ(store_->MergeServerTasks(batch, "tasksCursor", "stale", [] { return false; }).text(), "stale sync");

  // A row failing in the middle of the batch rolls back the rows before it
  // and the cursor together.
  ASSERT_FALSE(db_->exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON tasks WHEN new.id = 'B' "
                         "BEGIN SELECT RAISE(ABORT, 'refused row'); END"));
  Error err = store_->MergeServerTasks(batch, "tasksCursor", "failed");
  EXPECT_THAT(err.text(), ::testing::HasSubstr("refused row"));

  // A read of the stored rows that fails writes nothing either: the rows
  // are never taken for missing ones.
  ASSERT_FALSE(db_->exec("DROP TRIGGER refuse"));
  testhooks::Get().failPrepare = [](std::string_view sql) {
    return sql.starts_with("SELECT json, local_updated_at FROM tasks WHERE id IN");
  };
  err = store_->MergeServerTasks(batch, "tasksCursor", "unread");
  EXPECT_THAT(err.text(), StartsWith("cannot read the stored tasks: "));
  testhooks::Reset();

  EXPECT_EQ(row("A").Name, "Old A");
  EXPECT_FALSE(db_->Task("B").second);
  EXPECT_EQ(db_->Meta("tasksCursor"), "before");
  EXPECT_EQ(remoteChanges_, 0);

  ASSERT_FALSE(store_->MergeServerTasks(batch, "tasksCursor", "after"));
  EXPECT_EQ(row("A").Name, "New A");
  EXPECT_TRUE(db_->Task("C").second);
  EXPECT_EQ(db_->Meta("tasksCursor"), "after");
}

TEST_F(SyncTest, FailedReadsNeverCountAsMissingRows) {
  // A pending local edit whose base cannot be read must not be merged as if
  // it had none (which would send the local row whole over the service's).
  Task b = task("T", "Base");
  synced(b);
  Task local = b;
  local.Name = "Local";
  editLocally(local);
  testhooks::Get().failPrepare = [](std::string_view sql) {
    return sql.starts_with("SELECT id, COALESCE(base_json, json) FROM tasks");
  };
  Task server = b;
  server.Notes = "server";
  EXPECT_THAT(store_->MergeServerTasks({server}, "tasksCursor", "x").text(),
              StartsWith("cannot read the tasks' last synced copies: "));
  // Discarding a problem whose base cannot be read must not delete the row.
  Error err = store_->DiscardProblem(problem("tasks", "T"));
  EXPECT_THAT(err.text(), StartsWith("cannot read the task's last synced copy: "));
  EXPECT_TRUE(db_->Task("T").second);
  EXPECT_EQ(row("T").Name, "Local");

  // The sync engine's question "does this file's task still exist?".
  testhooks::Get().failPrepare = [](std::string_view sql) { return sql.starts_with("SELECT json"); };
  EXPECT_TRUE(store_->LookupTask("T").failed());
  EXPECT_TRUE(store_->LookupTask("missing").failed());
  EXPECT_TRUE(store_->LookupFile("F").failed());
  EXPECT_FALSE(store_->Task("T").second);  // the interface's read shows nothing, as reads do
  testhooks::Reset();

  EXPECT_TRUE(store_->LookupTask("T").found());
  EXPECT_EQ(store_->LookupTask("T").row.Name, "Local");
  EXPECT_TRUE(store_->LookupTask("missing").notFound());
  ASSERT_FALSE(store_->Delete({"T"}).err);
  EXPECT_TRUE(store_->LookupTask("T").notFound());

  // ResolveTask itself refuses a failed lookup.
  auto r = ResolveTask(Lookup<Task>::Failed(Error::New("disk I/O error")), Lookup<Task>::NotFound(), server);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cannot read the stored task: disk I/O error");
  EXPECT_FALSE(ResolveFile(Lookup<File>::NotFound(), Lookup<File>::Failed(Error::New("busy")), File{}).ok());
}

// Whoever follows the change feed (the desktop's search index) sees every
// write of a row once, whatever times the row carries: a merged pull keeps
// the service's time, which may lie before the cursor, and the local clock
// may stand still or go back.
TEST_F(SyncTest, EveryWriteMovesTheTaskPastTheChangeFeedsCursor) {
  for (const char* id : {"A", "B", "C"}) synced(task(id, id));
  ASSERT_FALSE(store_->SetFlagged({"A"}, true).err);  // at the clock's time, after every service time
  double cursor = 0;
  for (Changes c = store_->ChangedSince(0, 500); !c.tasks.empty(); c = store_->ChangedSince(cursor, 500)) {
    cursor = c.next;
  }
  ASSERT_GE(cursor, static_cast<double>(kNow));

  struct Step {
    const char* what;
    std::function<void()> write;
    const char* wantID;  // the one task the feed brings next (null: none)
    std::function<bool(const Task&)> holds;
  };
  Task renamed = task("B", "Renamed elsewhere");
  renamed.UpdatedAt = at(1'700'000'100);
  Task arrived = task("N", "New elsewhere");
  arrived.UpdatedAt = at(1'600'000'000);
  const Step steps[] = {
      {"a pull merges a task renamed on another device before the cursor",
       [&] { ASSERT_FALSE(store_->MergeServerTasks({renamed}, "tasksCursor", "c1")); }, "B",
       [](const Task& t) { return t.Name == "Renamed elsewhere"; }},
      {"a pull brings a new task stamped long ago", [&] { ASSERT_FALSE(store_->MergeServerTasks({arrived}, "tasksCursor", "c2")); },
       "N", [](const Task& t) { return t.Name == "New elsewhere"; }},
      {"an edit in the same instant as the last one", [&] { ASSERT_FALSE(store_->SetFlagged({"C"}, true).err); }, "C",
       [](const Task& t) { return t.Flagged; }},
      {"a deletion after the clock went back an hour",
       [&] {
         clock_.Set(at(kNow - 3600));
         ASSERT_FALSE(store_->Delete({"B"}).err);
       },
       "B", [](const Task& t) { return t.Deleted; }},
      {"a pull of a copy the store already holds changes nothing",
       [&] { ASSERT_FALSE(store_->MergeServerTasks({arrived}, "tasksCursor", "c3")); }, nullptr, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    Changes c = store_->ChangedSince(cursor, 500);
    if (step.wantID == nullptr) {
      EXPECT_THAT(c.tasks, IsEmpty());
      EXPECT_EQ(c.next, cursor);
      continue;
    }
    ASSERT_EQ(c.tasks.size(), 1u);
    EXPECT_EQ(c.tasks[0].ID, step.wantID);
    EXPECT_TRUE(step.holds(c.tasks[0]));
    EXPECT_GT(c.next, cursor);
    cursor = c.next;
  }
}

TEST_F(SyncTest, MarksAfterAPush) {
  Task a = task("A", "A");
  Task b = task("B", "B");
  synced(a);
  synced(b);
  a.Name = "A edited";
  b.Name = "B edited";
  editLocally(a, kNow - 20);
  editLocally(b, kNow - 20);
  std::vector<Task> sent = {row("A"), row("B"), task("gone", "never stored")};
  // B is edited again while the push is under way.
  Task again = row("B");
  again.Notes = "more";
  editLocally(again, kNow - 1);

  EXPECT_EQ(db_->scalarInt("SELECT activity = ? FROM tasks WHERE id = 'A'", {double(kNow - 20)}), 1);
  store_->MarkUploaded(sent);
  EXPECT_FALSE(row("A").IsPending());
  EXPECT_EQ(baseOf("A")->Name, "A edited");
  // No longer pending, its activity is the service's time again.
  EXPECT_EQ(db_->scalarInt("SELECT activity = ? FROM tasks WHERE id = 'A'", {double(1'700'000'000)}), 1);
  EXPECT_TRUE(row("B").IsPending());
  EXPECT_EQ(row("B").LocalUpdatedAt, at(kNow - 1));
  EXPECT_EQ(baseOf("B")->Name, "B edited");
  EXPECT_EQ(baseOf("B")->Notes, "");
  EXPECT_FALSE(db_->Task("gone").second);
  store_->MarkUploaded({});
  EXPECT_EQ(remoteChanges_, 1);

  // A is its own base now (no second copy is written): edited again, it
  // keeps what was pushed as its base, so a change the service made to
  // another field meanwhile merges field by field instead of being lost.
  Task a2 = row("A");
  a2.Notes = "local notes";
  editLocally(a2, kNow - 5);
  ASSERT_TRUE(baseOf("A"));
  EXPECT_EQ(baseOf("A")->Name, "A edited");
  EXPECT_EQ(baseOf("A")->Notes, "");
  Task onService = *baseOf("A");
  onService.Name = "A renamed on the service";
  onService.UpdatedAt = at(kNow - 3);
  ASSERT_FALSE(store_->MergeServerTasks({onService}, "tasksCursor", "c"));
  EXPECT_EQ(row("A").Name, "A renamed on the service");
  EXPECT_EQ(row("A").Notes, "local notes");
  EXPECT_TRUE(row("A").IsPending());

  // Files: the service's copy gives the hash, size and metadata, and the
  // upload copy is no longer needed even when the row was edited meanwhile.
  File up = file("F", "A", "photo.jpg", "");
  up.LocalUpdatedAt = at(kNow - 30);
  up.PendingUploadPath = "/uploads/F/photo.jpg";
  ASSERT_FALSE(db_->SaveFiles({up}, false, nullptr, true));
  File sentFile = db_->File("F").first;
  File renamed = sentFile;
  renamed.Name = "beach.jpg";
  renamed.LocalUpdatedAt = at(kNow - 2);
  ASSERT_FALSE(db_->SaveFiles({renamed}, false, nullptr, true));
  File server = sentFile;
  server.Hash = "h1";
  server.Size = 99;
  server.Metadata = R"({"Latitude":1,"Longitude":2})";
  server.MetadataVersion = 3;
  server.LocalUpdatedAt = Time::Epoch();
  server.PendingUploadPath.clear();
  store_->MarkFileUploaded(server, sentFile);
  File f = db_->File("F").first;
  EXPECT_EQ(f.Hash, "h1");
  EXPECT_EQ(f.Size, 99);
  EXPECT_EQ(f.MetadataVersion, 3);
  EXPECT_EQ(f.Name, "beach.jpg");
  EXPECT_TRUE(f.PendingUploadPath.empty());
  EXPECT_TRUE(f.IsPending());
  // Without the service's copy and with the row unchanged, it only stops
  // being pending.
  store_->MarkFileUploaded(std::nullopt, f);
  EXPECT_FALSE(db_->File("F").first.IsPending());
  EXPECT_EQ(db_->File("F").first.Hash, "h1");

  // A never-uploaded file that is given up is removed, not marked deleted;
  // a stale run removes nothing.
  File dropped = file("D", "A", "draft.txt", "");
  ASSERT_FALSE(db_->SaveFiles({dropped}, false, nullptr, true));
  EXPECT_TRUE(store_->DiscardUnuploaded(dropped, [] { return false; }).Is(ErrStaleSync()));
  EXPECT_TRUE(db_->File("D").second);
  EXPECT_FALSE(store_->DiscardUnuploaded(dropped));
  EXPECT_FALSE(db_->File("D").second);
  EXPECT_THAT(store_->FilesForTask("A"), ::testing::SizeIs(1));
}

// A pull asks for rows from the cursor less five minutes, so the service's
// copy of a deletion this device pushed comes again on the next run. It must
// not undo the user's undelete of that row made in between.
TEST_F(SyncTest, RepeatedDeletionDoesNotUndoAnUndelete) {
  auto onService = [&](auto row) {
    row.LocalUpdatedAt = Time::Epoch();
    row.UpdatedAt = clock_.Now();
    return row;
  };
  synced(task("T", "Dentist"));
  ASSERT_FALSE(db_->SaveFiles({file("F", "T", "x-ray.png", "h1")}, true, nullptr, true));

  // The user deletes the task (and so its file); the deletions are pushed and
  // pulled back.
  auto del = store_->Delete({"T"});
  ASSERT_NE(del.action.ID, 0);
  auto tasks = store_->PendingTasks(std::nullopt, 100);
  auto files = store_->PendingFiles(std::nullopt, 100, false);
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_EQ(files.size(), 1u);
  store_->MarkUploaded(tasks);
  store_->MarkFileUploaded(std::nullopt, files[0]);
  const Task deletedTask = onService(tasks[0]);
  const File deletedFile = onService(files[0]);
  ASSERT_FALSE(store_->MergeServerTasks({deletedTask}, "tasksCursor", "c1"));
  ASSERT_FALSE(store_->MergeServerFiles({deletedFile}, "filesCursor", "c1"));
  clock_.Advance(std::chrono::seconds(5));

  // The user undoes the delete; the next run's pull repeats the deletions.
  ASSERT_NE(store_->Undo(del.action.ID).action.ID, 0);
  ASSERT_FALSE(store_->MergeServerTasks({deletedTask}, "tasksCursor", "c1"));
  ASSERT_FALSE(store_->MergeServerFiles({deletedFile}, "filesCursor", "c1"));
  EXPECT_TRUE(store_->Task("T").second) << "the restored task stays";
  EXPECT_TRUE(store_->File("F").second) << "and so does its file";
  EXPECT_EQ(store_->PendingCount(), 2) << "both undeletes are still to be pushed";

  // A deletion that is news still beats a pending edit.
  synced(task("U", "Old"));
  editLocally(task("U", "Edited"));
  Task gone = task("U", "Old");
  gone.Deleted = true;
  ASSERT_FALSE(store_->MergeServerTasks({gone}, "tasksCursor", "c2"));
  EXPECT_FALSE(store_->Task("U").second);
}

// The sync engine reads a page of rows, then works through it for a while; a
// row the user changed meanwhile is no longer the row it read.
TEST_F(SyncTest, StepsOnAnOldCopyLeaveANewerEditAlone) {
  // A never-uploaded file given up by the upload pass, restored by the user
  // (a new local change) before the pass removes it: it stays.
  synced(task("A", "Trip"));
  File draft = file("D", "A", "draft.txt", "");
  draft.LocalUpdatedAt = at(kNow - 60);
  ASSERT_FALSE(db_->SaveFiles({draft}, false, nullptr, true));
  File read = store_->PendingFiles(std::nullopt, 10, true).at(0);
  ASSERT_NE(store_->RenameFile("D", "plan.txt").action.ID, 0);
  EXPECT_FALSE(store_->DiscardUnuploaded(read));
  EXPECT_EQ(store_->File("D").first.Name, "plan.txt");
  // The copy it read is the row: removed.
  EXPECT_FALSE(store_->DiscardUnuploaded(store_->PendingFiles(std::nullopt, 10, true).at(0)));
  EXPECT_FALSE(store_->File("D").second);

  // A refusal of the pushed copy does not block the user's newer edit.
  editLocally(task("T", "Typo"), kNow - 60);
  Task sent = store_->PendingTasks(std::nullopt, 10).at(0);
  ASSERT_NE(store_->UpdateTask([&] {
    Task t = row("T");
    t.Name = "Fixed";
    return t;
  }()).action.ID, 0);
  store_->RecordFailure("tasks", "T", "bad request", true, sent.LocalUpdatedAt);
  EXPECT_EQ(store_->ProblemCount(), 0);
  EXPECT_EQ(store_->PendingTasks(std::nullopt, 10).size(), 1u);
  // Of the copy still in the row, it counts.
  store_->RecordFailure("tasks", "T", "bad request", true, store_->PendingTasks(std::nullopt, 10).at(0).LocalUpdatedAt);
  EXPECT_EQ(store_->ProblemCount(), 1);
}

// A never-uploaded file of a deleted task is set aside by the upload pass,
// not removed: undoing the deletion brings task and file back, the file
// pending again with its upload copy.
TEST_F(SyncTest, SetAsideNewFileComesBackWithUndo) {
  synced(task("A", "Trip"));
  File draft = file("D", "A", "map.png", "");
  draft.PendingUploadPath = "/uploads/D/map.png";
  draft.LocalUpdatedAt = at(kNow - 60);
  ASSERT_FALSE(db_->SaveFiles({draft}, false, nullptr, true));
  auto del = store_->Delete({"A"});
  ASSERT_NE(del.action.ID, 0);
  clock_.Advance(std::chrono::seconds(5));

  File read = store_->PendingFiles(std::nullopt, 10, true).at(0);
  ASSERT_TRUE(read.Deleted);
  EXPECT_TRUE(store_->SetAsideUnuploaded(read, [] { return false; }).Is(ErrStaleSync()));
  EXPECT_EQ(store_->PendingFiles(std::nullopt, 10, true).size(), 1u) << "a stale pass changes nothing";
  const int before = remoteChanges_;
  EXPECT_FALSE(store_->SetAsideUnuploaded(read));
  EXPECT_EQ(remoteChanges_, before + 1);
  EXPECT_THAT(store_->PendingFiles(std::nullopt, 10, true), IsEmpty());
  EXPECT_EQ(store_->PendingCount(), 1) << "only the task's deletion is still to be pushed";
  auto [kept, found] = db_->File("D");
  ASSERT_TRUE(found) << "the row stays";
  EXPECT_EQ(kept.PendingUploadPath, "/uploads/D/map.png");

  ASSERT_NE(store_->Undo(del.action.ID).action.ID, 0);
  EXPECT_TRUE(store_->Task("A").second);
  auto back = store_->PendingFiles(std::nullopt, 10, true);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0].Deleted);
  EXPECT_EQ(back[0].PendingUploadPath, "/uploads/D/map.png");

  // A copy read before the user changed the row again leaves the row alone.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_NE(store_->RenameFile("D", "route.png").action.ID, 0);
  EXPECT_FALSE(store_->SetAsideUnuploaded(back[0]));
  EXPECT_EQ(store_->PendingFiles(std::nullopt, 10, true).size(), 1u);
}

// Another device deletes the task of a file still waiting for its upload;
// the upload pass sets the file aside. When that device brings the task back,
// the file must be waiting again, or it never reaches the service.
TEST_F(SyncTest, SetAsideFileWaitsAgainWhenAPullBringsItsTaskBack) {
  Task t = task("A", "Trip");
  synced(t);
  File draft = file("D", "A", "map.png", "");
  draft.PendingUploadPath = "/uploads/D/map.png";
  draft.LocalUpdatedAt = at(kNow - 60);
  File gone = file("G", "A", "old.png", "");
  gone.PendingUploadPath = "/uploads/G/old.png";
  gone.Deleted = true;
  gone.LocalUpdatedAt = at(kNow - 60);
  ASSERT_FALSE(db_->SaveFiles({draft, gone}, false, nullptr, true));

  Task deleted = t;
  deleted.Deleted = true;
  deleted.UpdatedAt = at(1'700'000'100);
  ASSERT_FALSE(store_->MergeServerTasks({deleted}, "tasksCursor", "c1", [] { return true; }));
  for (const File& f : store_->PendingFiles(std::nullopt, 10, true)) ASSERT_FALSE(store_->SetAsideUnuploaded(f));
  ASSERT_THAT(store_->PendingFiles(std::nullopt, 10, true), IsEmpty());

  Task back = t;
  back.UpdatedAt = at(1'700'000'200);
  ASSERT_FALSE(store_->MergeServerTasks({back}, "tasksCursor", "c2", [] { return true; }));
  auto waiting = store_->PendingFiles(std::nullopt, 10, true);
  ASSERT_EQ(waiting.size(), 1u) << "the deleted file stays aside";
  EXPECT_EQ(waiting[0].ID, "D");
  EXPECT_EQ(waiting[0].PendingUploadPath, "/uploads/D/map.png");
}

TEST_F(SyncTest, PendingPagesStayStableWhilePushedRowsLeave) {
  // Seven pending rows; r2 and r3 share a local change time and are paged by
  // ID. A page boundary falls between them.
  const int64_t times[] = {100, 200, 300, 300, 400, 500, 600};
  for (int i = 0; i < 7; ++i) {
    Task t = task("r" + std::to_string(i), "row");
    editLocally(t, kNow - 1000 + times[i]);
  }
  std::vector<std::string> seen;
  std::optional<Position> pos;
  int pages = 0;
  for (;;) {
    auto page = store_->PendingTasks(pos, 3);
    if (page.empty()) break;
    ++pages;
    for (const Task& t : page) seen.push_back(t.ID);
    pos = Position{page.back().LocalUpdatedAt, page.back().ID};
    store_->MarkUploaded(page);  // pushed rows stop being pending
    if (pages == 1) {
      // r0 is edited again during the paging: it comes again at the end.
      Task r0 = row("r0");
      r0.Notes = "again";
      editLocally(r0, kNow - 1);
    }
  }
  EXPECT_THAT(seen, ElementsAre("r0", "r1", "r2", "r3", "r4", "r5", "r6", "r0"));
  EXPECT_EQ(store_->PendingCount(), 0);

  // Files: the upload pass asks for never-uploaded ones, the push for the
  // others.
  File fresh = file("new", "r1", "a.jpg", "");
  File known = file("old", "r1", "b.jpg", "h");
  fresh.LocalUpdatedAt = known.LocalUpdatedAt = at(kNow - 5);
  ASSERT_FALSE(db_->SaveFiles({fresh, known}, false, nullptr, true));
  auto ids = [](const std::vector<File>& fs) {
    std::vector<std::string> out;
    for (const File& f : fs) out.push_back(f.ID);
    return out;
  };
  EXPECT_THAT(ids(store_->PendingFiles(std::nullopt, 20, true)), ElementsAre("new"));
  EXPECT_THAT(ids(store_->PendingFiles(std::nullopt, 20, false)), ElementsAre("old"));
  EXPECT_EQ(store_->PendingCount(), 2);
}

TEST_F(SyncTest, FailuresBackOffAndBecomeProblems) {
  editLocally(task("T", "Task"));
  editLocally(task("P", "Refused"), kNow - 5);
  auto due = [&] {
    std::set<std::string> ids;
    for (const Task& t : store_->PendingTasks(std::nullopt, 100)) ids.insert(t.ID);
    return ids;
  };
  const int64_t waits[] = {60, 120, 240};
  for (int64_t wait : waits) {
    store_->RecordFailure("tasks", "T", "server said no", false);
    EXPECT_FALSE(due().count("T"));
    clock_.Advance(std::chrono::seconds(wait - 1));
    EXPECT_FALSE(due().count("T")) << "before its wait of " << wait << " s";
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(due().count("T")) << "after its wait of " << wait << " s";
  }
  // Three failures make a problem that is still retried when due.
  EXPECT_EQ(store_->ProblemCount(), 1);
  EXPECT_THAT(store_->Problems(), ElementsAre(SyncProblem{"tasks", "T", "Task", "server said no", 3, false}));

  // From the tenth failure on, the wait is six hours.
  for (int i = 0; i < 8; ++i) store_->RecordFailure("tasks", "T", "again", false);
  auto state = retryState("tasks", "T");
  EXPECT_EQ(state[0], "11");
  EXPECT_EQ(state[1], "again");
  EXPECT_EQ(std::stod(state[2]) - clock_.Now().UnixSeconds(), 21600);

  // A permanent refusal blocks at once and never comes due.
  store_->RecordFailure("tasks", "P", "bad request", true);
  clock_.Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(due(), (std::set<std::string>{"T"}));
  EXPECT_EQ(store_->ProblemCount(), 2);
  auto problems = store_->Problems();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[1], (SyncProblem{"tasks", "P", "Refused", "bad request", 1, true}));

  // Other tables are ignored, but the change is still reported.
  int before = remoteChanges_;
  store_->RecordFailure("meta", "T", "x", true);
  EXPECT_EQ(remoteChanges_, before + 1);
  EXPECT_EQ(store_->ProblemCount(), 2);
}

TEST_F(SyncTest, ErrorTextIsCutAtACharacterBoundary) {
  editLocally(task("T", "Task"));
  std::string text(499, 'x');
  text += "é";  // bytes 500 and 501: the cut would split it
  text += std::string(300, 'y');
  store_->RecordFailure("tasks", "T", text, false);
  std::string stored = retryState("tasks", "T")[1];
  EXPECT_EQ(stored, std::string(499, 'x'));
  EXPECT_TRUE(base::IsValidUTF8(stored));

  std::string ascii(800, 'z');
  store_->RecordFailure("tasks", "T", ascii, false);
  EXPECT_EQ(retryState("tasks", "T")[1], std::string(500, 'z'));
  std::string euro;
  for (int i = 0; i < 200; ++i) euro += "€";  // 600 bytes of three-byte characters
  store_->RecordFailure("tasks", "T", euro, false);
  stored = retryState("tasks", "T")[1];
  EXPECT_EQ(stored.size(), 498u);
  EXPECT_TRUE(base::IsValidUTF8(stored));
}

TEST_F(SyncTest, RetryAndDiscard) {
  Task a = task("A", "Synced");
  synced(a);
  a.Name = "Edited";
  editLocally(a);
  editLocally(task("N", "Never synced"));
  File f = file("F", "A", "f.jpg", "h");
  ASSERT_FALSE(db_->SaveFiles({f}, true, nullptr, true));
  f.Name = "renamed.jpg";
  f.LocalUpdatedAt = at(kNow - 3);
  ASSERT_FALSE(db_->SaveFiles({f}, false, nullptr, true));
  for (const char* id : {"A", "N"}) {
    for (int i = 0; i < 3; ++i) store_->RecordFailure("tasks", id, "no", false);
  }
  for (int i = 0; i < 3; ++i) store_->RecordFailure("files", "F", "no", false);
  EXPECT_EQ(store_->ProblemCount(), 3);

  // A list with one file problem resets that file only.
  const int local = localChanges_;
  store_->RetryProblems(std::vector<SyncProblem>{problem("files", "F")});
  EXPECT_EQ(retryState("files", "F"), (std::vector<std::string>{"0", "", "0.0"}));
  EXPECT_EQ(retryState("tasks", "A")[0], "3");
  EXPECT_EQ(localChanges_, local + 1);
  // No list resets every pending row, waits included.
  store_->RecordFailure("files", "F", "no", false);
  store_->RetryProblems(std::nullopt);
  for (auto [table, id] : {std::pair{"tasks", "A"}, {"tasks", "N"}, {"files", "F"}}) {
    EXPECT_EQ(retryState(table, id), (std::vector<std::string>{"0", "", "0.0"})) << id;
  }
  EXPECT_EQ(store_->ProblemCount(), 0);

  // Discarding: a row with a base goes back to it; one without goes.
  ASSERT_FALSE(store_->DiscardProblem(problem("tasks", "A")));
  EXPECT_EQ(row("A").Name, "Synced");
  EXPECT_FALSE(row("A").IsPending());
  ASSERT_FALSE(store_->DiscardProblem(problem("tasks", "N")));
  EXPECT_FALSE(db_->Task("N").second);
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM tasks_fts WHERE tasks_fts MATCH '\"never\"'"), 0);
  ASSERT_FALSE(store_->DiscardProblem(problem("other", "F")));  // any other table is files
  EXPECT_EQ(db_->File("F").first.Name, "f.jpg");
  EXPECT_FALSE(db_->File("F").first.IsPending());
  EXPECT_EQ(store_->PendingCount(), 0);
}

TEST(Records, JSON) {
  Query q;
  q.Context = "Work";
  q.List = List{"project", "", "Jobs", "Report"};
  q.Search = "crème";
  std::string j;
  q.AppendJSON(j);
  EXPECT_EQ(j, R"({"context":"Work","list":{"kind":"project","category":"Jobs","project":"Report"},)"
               R"("search":"crème"})");
  Query back;
  ASSERT_FALSE(back.UnmarshalJSON(j));
  EXPECT_EQ(back, q);
  j.clear();
  Query{}.AppendJSON(j);
  EXPECT_EQ(j, R"({"context":""})");

  // Lenient reading: keys in any letter case, null as absent, unknown keys
  // skipped, the later of repeated keys.
  ASSERT_FALSE(back.UnmarshalJSON(
      R"({"CONTEXT":"Home","List":{"Kind":"inbox","inbox":"links","extra":[1]},"sort":"nameAscending",)"
      R"("limit":7,"sort":"manual"})"));
  EXPECT_EQ(back.Context, "Home");
  ASSERT_TRUE(back.List.has_value());
  EXPECT_EQ(*back.List, (List{"inbox", "links", "", ""}));
  EXPECT_EQ(back.Sort, "manual");
  EXPECT_EQ(back.Limit, 7);
  ASSERT_FALSE(back.UnmarshalJSON(R"({"list":null,"view":null})"));
  EXPECT_EQ(back, Query{});
  // A wrong type is an error and leaves the record unchanged.
  q.Limit = 3;
  Query kept = q;
  EXPECT_TRUE(q.UnmarshalJSON(R"({"list":"inbox"})"));
  EXPECT_TRUE(q.UnmarshalJSON(R"({"limit":"ten"})"));
  EXPECT_TRUE(q.UnmarshalJSON(R"([1])"));
  EXPECT_EQ(q, kept);

  FileQuery fq{"", "video", "", 20};
  j.clear();
  fq.AppendJSON(j);
  EXPECT_EQ(j, R"({"context":"","kind":"video","limit":20})");
  FileQuery fback;
  ASSERT_FALSE(fback.UnmarshalJSON(j));
  EXPECT_EQ(fback, fq);

  Box box{-1.5, 2, 3, 4.25};
  j.clear();
  box.AppendJSON(j);
  EXPECT_EQ(j, R"({"minLatitude":-1.5,"maxLatitude":2,"minLongitude":3,"maxLongitude":4.25})");

  SyncProblem p{"files", "f1", "a.jpg", "", 3, true};
  j.clear();
  p.AppendJSON(j);
  EXPECT_EQ(j, R"({"table":"files","id":"f1","name":"a.jpg","error":"","attempts":3,"blocked":true})");
  SyncProblem pback;
  ASSERT_FALSE(pback.UnmarshalJSON(j));
  EXPECT_EQ(pback, p);

  Sidebar s;
  s.Contexts = {"Home", "Work"};
  s.Categories = {{"Jobs", 2}};
  s.Recent = {{"Jobs", "Report", 1.5}};
  s.Inbox = {{"all", 3}, {"text", 1}};
  s.Flagged = 4;
  j.clear();
  s.AppendJSON(j);
  EXPECT_EQ(j, R"({"contexts":["Home","Work"],"categories":[{"name":"Jobs","open":2}],)"
               R"("recent":[{"category":"Jobs","project":"Report","updatedAt":1.5}],"inbox":{"all":3,"text":1},)"
               R"("flagged":4})");
  Sidebar sback;
  ASSERT_FALSE(sback.UnmarshalJSON(j));
  EXPECT_EQ(sback, s);
  j.clear();
  Sidebar{}.AppendJSON(j);
  EXPECT_EQ(j, R"({"contexts":[],"categories":[],"recent":[],"inbox":{},"flagged":0})");
  ASSERT_FALSE(sback.UnmarshalJSON(R"({"contexts":null,"categories":null})"));
  EXPECT_EQ(sback, Sidebar{});

  FileSummary sum{2, "a.jpg", std::nullopt};
  j.clear();
  sum.AppendJSON(j);
  EXPECT_EQ(j, R"({"count":2,"firstName":"a.jpg"})");
  sum.Preview = file("f", "t", "a.jpg", "h");
  j.clear();
  sum.AppendJSON(j);
  FileSummary sumBack;
  ASSERT_FALSE(sumBack.UnmarshalJSON(j));
  EXPECT_EQ(sumBack, sum);
}

// A pulled batch whose write sets off a merge of the full-text index's
// segments frees the merged segments' pages, each copied into the journal of
// the batch's savepoint. Segments of records of a megabyte each, merged two
// at a time (crisismerge 2) so that every batch merges what the ones before
// wrote: SQLite's memory at its highest stays within the page cache (8 MB)
// and a few copies of one record, however much the merges free (the last
// ones free the segments of 16 records at a time).
TEST(PulledBatches, JournalsOfLargeMergesStayOutOfMemory) {
  base::testing::TempDir dir("sync-journal");
  auto r = DB::Open(dir.Path("journal.sqlite"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::unique_ptr<DB> db = std::move(*r);
  base::FakeClock clock;
  Store store(*db, nullptr, clock);
  ASSERT_FALSE(db->exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('crisismerge', 2)"));

  const std::string sentence = "the quick brown fox jumps over the lazy dog while the kettle boils again. ";
  std::string note;
  while (note.size() < (1u << 20)) note += sentence;
  constexpr int kBatches = 32;
  sqlite3_int64 highest = 0;
  for (int i = 0; i < kBatches; ++i) {
    Task t = task("big" + std::to_string(i), "Big " + std::to_string(i));
    t.Notes = "mark" + std::to_string(i) + "x " + note;
    sqlite3_int64 now = 0, high = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &high, 1);
    const sqlite3_int64 before = now;
    ASSERT_FALSE(store.MergeServerTasks({t}, "tasksCursor", "c" + std::to_string(i)));
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &high, 0);
    highest = std::max(highest, high - before);
  }
  EXPECT_EQ(db->scalarInt("SELECT count(*) FROM tasks"), kBatches);
  // Held in memory, the journals took over 30 MB at the largest merge.
  EXPECT_LT(highest, 16 << 20) << "SQLite held " << highest / (1 << 20) << " MB at once";
  // Every record is found by a word it alone holds, so the merges lost none.
  std::vector<Task> found;
  ASSERT_FALSE(db->selectTasks("rowid IN (SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH 'mark7x')", {},
                               "id", 10, &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ID, "big7");
}

}  // namespace
}  // namespace nimbrel::store
