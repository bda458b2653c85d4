// Tests of the Store: edits, undo history, renames and file edits.
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "sql.h"
#include "testing_hooks.h"

namespace nimbrel::store {
namespace {

using base::Error;
using base::Time;
using model::File;
using model::Task;
using ::testing::ElementsAre;

namespace fs = std::filesystem;

constexpr auto kWatchdog = std::chrono::seconds(60);

// Turns a hang into a failure: a deadlocked thread cannot be joined, so the
// test program ends here.
template <typename F>
void within(const char* what, std::future<F>& f) {
  if (f.wait_for(kWatchdog) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish: deadlock";
    std::fprintf(stderr, "%s did not finish: deadlock\n", what);
    std::abort();
  }
}

// A clock that moves one millisecond each time it is read.
class TickingClock : public base::Clock {
 public:
  Time Now() const override { return Time::FromUnix(1'767'225'600).Add(std::chrono::milliseconds(++ticks_)); }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Task seedTask(const std::string& id, const std::string& name, const std::string& context, const std::string& category,
              const std::string& project) {
  Task t;
  t.ID = id;
  t.Context = context;
  t.Category = category;
  t.Project = project;
  t.Name = name;
  t.RecurrenceRuleJSON = "{}";
  t.CreatedAt = Time::FromUnix(1'700'000'000);
  t.UpdatedAt = Time::FromUnix(1'700'000'000);
  return t;
}

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    changes_ = 0;
    remoteChanges_ = 0;
    std::string tmpl = (fs::temp_directory_path() / "store-edit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    uploads_ = dir_ + "/Uploads";
    path_ = dir_ + "/nimbrel.sqlite";
    auto r = DB::Open(path_);
    ASSERT_TRUE(r.ok()) << r.error().text();
    db_ = std::move(*r);
    store_ = std::make_unique<Store>(*db_, [this] { return settings_; }, clock_);
    store_->OnChange = [this](bool local) {
      ++changes_;
      if (!local) ++remoteChanges_;
    };
  }
  void TearDown() override {
    testhooks::Reset();
    store_.reset();
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Tasks A (flagged, Work), B (Work), C (Home, with an uploaded and a
  // never-uploaded file), D (completed), X (deleted, context Gone).
  void seed() {
    Task a = seedTask("A", "Alpha", "Work", "Jobs", "Report");
    a.Flagged = true;
    Task b = seedTask("B", "Beta", "Work", "Jobs", "Report");
    Task c = seedTask("C", "Gamma", "Home", "Garden", "Roses");
    Task d = seedTask("D", "Delta", "Home", "Jobs", "Report");
    d.CompletionDate = Time::FromUnix(1'700'000'500);
    Task x = seedTask("X", "Gone", "Gone", "Jobs", "Report");
    x.Deleted = true;
    ASSERT_FALSE(db_->SaveTasks({a, b, c, d, x}, BaseMode::UseRow(), true));
    File f1;
    f1.ID = "f1";
    f1.TaskID = "C";
    f1.Name = "photo.jpg";
    f1.Hash = "h1";
    f1.Size = 3;
    File f2 = f1;
    f2.ID = "f2";
    f2.Name = "notes.txt";
    f2.Hash = "";
    fs::create_directories(uploads_ + "/f2");
    f2.PendingUploadPath = uploads_ + "/f2/notes.txt";
    std::ofstream(f2.PendingUploadPath) << "pending bytes";
    ASSERT_FALSE(db_->SaveFiles({f1, f2}, false, nullptr, true));
  }

  // Live rows without their bookkeeping times: what a user sees.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (Task t : db_->TasksWhere("1", {}, "rowid", 100000)) {
      if (t.Deleted) continue;
      t.CreatedAt = t.UpdatedAt = t.LocalUpdatedAt = Time::Epoch();
      out["task " + t.ID] = t.MarshalJSON();
    }
    for (File f : db_->FilesWhere("1", {}, "rowid", 100000)) {
      if (f.Deleted) continue;
      f.CreatedAt = f.UpdatedAt = f.LocalUpdatedAt = Time::Epoch();
      out["file " + f.ID] = f.MarshalJSON();
    }
    return out;
  }

  Task row(const std::string& id) { return db_->Task(id).first; }

  std::string dir_, uploads_, path_;
  TickingClock clock_;
  settings::Settings settings_ = settings::Defaults();
  std::unique_ptr<DB> db_;
  std::unique_ptr<Store> store_;
  // Counted from whichever thread makes a change.
  std::atomic<int> changes_{0};
  std::atomic<int> remoteChanges_{0};
};

struct EditCase {
  const char* name;  // the action's name
  std::function<EditResult(StoreTest&, Store&)> run;
};

TEST_F(StoreTest, EveryEditRecordsOneStepThatUndoesAndRedoes) {
  const EditCase cases[] = {
      {"New Task",
       [](StoreTest&, Store& s) {
         auto r = s.AddTask("  Buy milk ", Placement{});
         return EditResult{r.action, r.err};
       }},
      {"Edit Task",
       [](StoreTest& t, Store& s) {
         Task a = t.row("A");
         a.Notes = "  two litres  ";
         a.Name = "Alpha 2";
         return s.UpdateTask(a);
       }},
      {"Mark as Done", [](StoreTest&, Store& s) { return s.SetCompleted({"A", "B"}, true); }},
      {"Mark as Not Done", [](StoreTest&, Store& s) { return s.SetCompleted({"D"}, false); }},
      {"Flag", [](StoreTest&, Store& s) { return s.SetFlagged({"B", "C"}, true); }},
      {"Unflag", [](StoreTest&, Store& s) { return s.SetFlagged({"A"}, false); }},
      {"Delete Task", [](StoreTest&, Store& s) { return s.Delete({"C"}); }},
      {"Delete Tasks", [](StoreTest&, Store& s) { return s.Delete({"A", "nothing"}); }},
      {"Move", [](StoreTest&, Store& s) { return s.Move({"A", "C"}, Placement{"Home", "Errands", "Shop", true}, false); }},
      {"Paste",
       [](StoreTest& t, Store& s) {
         auto r = s.Copy({"C", "X"}, t.uploads_, Placement{"", "Copies", "", false});
         return EditResult{r.action, r.err};
       }},
      {"Rename Context", [](StoreTest&, Store& s) { return s.RenameContext("Work", " Office "); }},
      {"Rename Category", [](StoreTest&, Store& s) { return s.RenameCategory("Jobs", "Career", ""); }},
      {"Rename Project", [](StoreTest&, Store& s) { return s.RenameProject("Jobs", "Report", "Summary", "Home"); }},
      {"Add Files",
       [](StoreTest& t, Store& s) {
         std::string src = t.dir_ + "/scan.pdf";
         std::ofstream(src) << "%PDF";
         auto r = s.AddFiles({src}, "A", t.uploads_);
         EXPECT_TRUE(r.problems.empty());
         return EditResult{r.action, r.err};
       }},
      {"Rename File", [](StoreTest&, Store& s) { return s.RenameFile("f1", " garden.jpg "); }},
      {"Delete File", [](StoreTest&, Store& s) { return s.DeleteFiles({"f1", "f2"}); }},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    seed();
    auto before = snapshot();

    EditResult r = c.run(*this, *store_);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.action.ID, 1);
    EXPECT_EQ(r.action.Name, c.name);
    EXPECT_EQ(changes_, 1);
    auto after = snapshot();
    EXPECT_NE(after, before);

    EditResult undo = store_->Undo(r.action.ID);
    ASSERT_FALSE(undo.err) << undo.err.text();
    EXPECT_EQ(undo.action.ID, 2);
    EXPECT_EQ(undo.action.Name, c.name);
    EXPECT_EQ(snapshot(), before);

    EditResult redo = store_->Undo(undo.action.ID);
    ASSERT_FALSE(redo.err) << redo.err.text();
    EXPECT_EQ(redo.action.ID, 3);
    EXPECT_EQ(redo.action.Name, c.name);
    EXPECT_EQ(snapshot(), after);
    EXPECT_EQ(changes_, 3);
    EXPECT_EQ(remoteChanges_, 0);
    // Every saved row is pending with a clear retry state.
    EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM tasks WHERE local_updated_at > 0 AND sync_attempts != 0"), 0);
  }
}

TEST_F(StoreTest, EditsThatChangeNothingRecordNothing) {
  seed();
  const std::function<EditResult()> noops[] = {
      [&] { return store_->SetFlagged({"A"}, true); },
      [&] { return store_->SetFlagged({"missing"}, true); },
      [&] { return store_->SetCompleted({}, true); },
      [&] { return store_->Move({"A"}, Placement{"Work", "Jobs", "Report", false}, false); },
      [&] { return store_->RenameContext("Work", "  Work "); },
      [&] { return store_->RenameContext("Work", "all CONTEXTS"); },
      [&] { return store_->RenameContext("Work", "   "); },
      [&] { return store_->RenameContext("Gone", "Back"); },  // only a deleted task has it
      [&] { return store_->RenameCategory("Jobs", "Jobs", ""); },
      [&] { return store_->RenameProject("Garden", "Report", "Other", ""); },
      [&] { return store_->RenameFile("f1", "photo.jpg"); },
      [&] { return store_->RenameFile("f1", "  "); },
      [&] { return store_->Undo(0); },
      [&] {
        auto r = store_->Copy({"X"}, uploads_, Placement{});
        EXPECT_TRUE(r.tasks.empty());
        return EditResult{r.action, r.err};
      },
      [&] {
        auto r = store_->AddFiles({}, "A", uploads_);
        return EditResult{r.action, r.err};
      },
      [&] { return store_->UpdateTask(row("B")); },
  };
  for (const auto& run : noops) {
    EditResult r = run();
    EXPECT_EQ(r.action.ID, 0);
    EXPECT_EQ(r.action.Name, "");
  }
  EXPECT_EQ(changes_, 0);
  // No ID was used up.
  EXPECT_EQ(store_->SetFlagged({"B"}, true).action.ID, 1);
  EXPECT_EQ(store_->Undo(1).action.ID, 2);
  EXPECT_EQ(store_->Undo(1).action.ID, 0);  // already undone, nothing changed since
}

TEST_F(StoreTest, EditRules) {
  seed();
  auto blank = store_->AddTask(" \t ", Placement{});
  EXPECT_EQ(blank.err.text(), "the task needs a name");
  EXPECT_EQ(blank.action.ID, 0);

  auto added = store_->AddTask("  Call Bob  ", Placement{"All Contexts", " ", "", true},
                               [](Task& t) { t.Notes = "about the roof"; });
  ASSERT_FALSE(added.err);
  EXPECT_EQ(added.task.Name, "Call Bob");
  EXPECT_EQ(added.task.Context, "General");
  EXPECT_EQ(added.task.Category, "Inbox");
  EXPECT_EQ(added.task.Project, "Inbox");
  EXPECT_EQ(added.task.Notes, "about the roof");
  EXPECT_TRUE(added.task.Flagged);
  EXPECT_TRUE(added.task.CreatedAt.IsSet());
  EXPECT_EQ(added.task.CreatedAt, added.task.UpdatedAt);
  // The local time goes through the REAL column: the same instant to within
  // a microsecond.
  EXPECT_LT(std::abs(added.task.LocalUpdatedAt.Sub(added.task.CreatedAt).count()), 1000);
  EXPECT_EQ(added.task.ID.size(), 36u);

  Task gone = row("A");
  gone.ID = "nope";
  EditResult r = store_->UpdateTask(gone);
  EXPECT_TRUE(r.err.Is(ErrTaskGone()));
  EXPECT_EQ(r.err.text(), "that task no longer exists");

  Task edit = row("A");
  edit.Name = "   ";
  edit.Category = "";
  edit.Context = " Home ";
  ASSERT_FALSE(store_->UpdateTask(edit).err);
  EXPECT_EQ(row("A").Name, "Alpha");
  EXPECT_EQ(row("A").Category, "Inbox");
  EXPECT_EQ(row("A").Context, "Home");
  EXPECT_EQ(row("A").CreatedAt, Time::FromUnix(1'700'000'000));

  // Marking a flagged task done clears the flag; not done leaves it cleared.
  ASSERT_FALSE(store_->SetFlagged({"B"}, true).err);
  ASSERT_FALSE(store_->SetCompleted({"B"}, true).err);
  EXPECT_FALSE(row("B").Flagged);
  EXPECT_TRUE(row("B").CompletionDate.IsSet());
  ASSERT_FALSE(store_->SetCompleted({"B"}, false).err);
  EXPECT_FALSE(row("B").Flagged);
  EXPECT_FALSE(row("B").CompletionDate.IsSet());

  // Moving with the context kept changes category and project only.
  ASSERT_FALSE(store_->Move({"C"}, Placement{"Work", "Yard", "Trees", true}, true).err);
  EXPECT_EQ(row("C").Context, "Home");
  EXPECT_EQ(row("C").Category, "Yard");
  EXPECT_EQ(row("C").Project, "Trees");
  EXPECT_FALSE(row("C").Flagged);

  // Deleting one task also deletes its live files.
  EditResult del = store_->Delete({"C"});
  EXPECT_EQ(del.action.Name, "Delete Task");
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM files WHERE deleted = 1 AND task_deleted = 1"), 2);
  EXPECT_FALSE(store_->Task("C").second);
  EXPECT_TRUE(db_->Task("C").second);

  EXPECT_EQ(store_->Undo(999).err.text(), "that can no longer be undone");
}

TEST_F(StoreTest, UndoKeepsLaterChangesToOtherFields) {
  seed();
  EditResult flag = store_->SetFlagged({"B"}, true);
  Task b = row("B");
  b.Name = "Beta renamed";
  ASSERT_FALSE(store_->UpdateTask(b).err);
  ASSERT_FALSE(store_->Undo(flag.action.ID).err);
  EXPECT_FALSE(row("B").Flagged);
  EXPECT_EQ(row("B").Name, "Beta renamed");

  // Undoing a new task deletes it; redoing brings it back.
  auto added = store_->AddTask("Temp", Placement{});
  EditResult undo = store_->Undo(added.action.ID);
  EXPECT_TRUE(row(added.task.ID).Deleted);
  EXPECT_EQ(undo.action.Name, "New Task");
  ASSERT_FALSE(store_->Undo(undo.action.ID).err);
  EXPECT_FALSE(row(added.task.ID).Deleted);
}

TEST_F(StoreTest, HistoryKeepsTheLast300Actions) {
  seed();
  for (int i = 1; i <= 301; ++i) {
    Task b = row("B");
    b.Name = "Beta " + std::to_string(i);
    EditResult r = store_->UpdateTask(b);
    ASSERT_EQ(r.action.ID, i);
  }
  EXPECT_EQ(store_->Undo(1).err.text(), "that can no longer be undone");
  EditResult second = store_->Undo(2);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.action.ID, 302);
  EXPECT_EQ(row("B").Name, "Beta 1");
}

TEST_F(StoreTest, FailedCommitSavesNothingAndTheNextEditCommits) {
  for (bool leavesOpen : {false, true}) {
    SCOPED_TRACE(leavesOpen ? "commit reports busy" : "commit rolled back");
    TearDown();
    SetUp();
    seed();
    auto before = snapshot();
    testhooks::Get().failCommits = 1;
    testhooks::Get().commitLeavesOpen = leavesOpen;
    EditResult r = store_->Delete({"C", "A"});
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.action.ID, 0);
    EXPECT_EQ(changes_, 0);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(sqlite3_get_autocommit(db_->handle()));
    EXPECT_EQ(store_->Undo(1).err.text(), "that can no longer be undone");

    EditResult next = store_->SetFlagged({"B"}, true);
    ASSERT_FALSE(next.err);
    EXPECT_EQ(next.action.ID, 1);
    // Committed for real: another connection sees it, and not the failed edit.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "SELECT sum(flagged), sum(deleted) FROM tasks WHERE id IN ('A', 'B', 'C')", -1, &s,
                       nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 2);
    EXPECT_EQ(sqlite3_column_int(s, 1), 0);
    sqlite3_finalize(s);
    sqlite3_close(raw);
  }
}

TEST_F(StoreTest, CallbacksMayReadTheStore) {
  seed();
  int seen = 0;
  store_->OnChange = [&](bool) {
    if (store_->Task("A").second) ++seen;
  };
  store_->OnTasksChanged = [&](const std::vector<Task>& tasks) {
    if (!tasks.empty() && store_->Task(tasks.front().ID).second) ++seen;
  };
  auto f = std::async(std::launch::async, [&] {
    EditResult flag = store_->SetFlagged({"B"}, true);
    store_->RenameContext("Work", "Office");
    EditResult rename = store_->RenameCategory("Jobs", "Career", "");
    store_->Undo(rename.action.ID);
    store_->Undo(flag.action.ID);
  });
  within("edits with callbacks that read the store", f);
  EXPECT_EQ(seen, 10);
}

// A rename and its undo each write their 10,000 tasks in one transaction:
// another connection (another process) sees none of it until all of it.
// Between two groups of 200 the windows' reads get the store and see the
// groups written so far; a write waits for the commit.
TEST_F(StoreTest, RenameAndItsUndoAreOneTransactionWithTheWindowsReadsBetweenGroups) {
  std::vector<Task> tasks;
  for (int i = 0; i < 10000; ++i) {
    tasks.push_back(seedTask("t" + std::to_string(i), "Task " + std::to_string(i), "Work", "Big", "Plan"));
  }
  ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::Keep(), true));
  tasks.clear();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto otherCount = [&](const std::string& project) {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(other, "SELECT count(*) FROM tasks WHERE project = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, project.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  };
  // The open tasks of a project, as the sidebar reads them.
  auto open = [&](const std::string& project) -> int64_t {
    for (const NameCount& p : store_->Projects("Big", "", 100)) {
      if (p.Name == project) return p.Open;
    }
    return 0;
  };

  // Runs a rewrite towards project `to`. At each pause between two groups
  // (on the rewriting thread, the store's mutex let go): a read on another
  // thread, which must get in; the other connection's count; and, at the
  // first, an edit on another thread, which must wait for the commit.
  auto rewrite = [&](const std::string& to, bool flag, const std::function<EditResult()>& run) {
    std::vector<int64_t> read, seenElsewhere;
    std::atomic<bool> edited{false};
    bool editedEarly = false;
    std::future<EditResult> edit;
    testhooks::Get().bulkGroupDone = [&](size_t n) {
      auto reader = std::async(std::launch::async, [&] { return open(to); });
      if (reader.wait_for(kWatchdog) != std::future_status::ready) {
        ADD_FAILURE() << "a read never got the store between two groups";
        std::abort();
      }
      read.push_back(reader.get());
      seenElsewhere.push_back(otherCount(to));
      if (n == 1) {
        edit = std::async(std::launch::async, [&] {
          EditResult r = store_->SetFlagged({"t5"}, flag);
          edited = true;
          return r;
        });
      } else if (edited) {
        editedEarly = true;
      }
    };
    // The rewrite's own callbacks (the edit's come on its own thread).
    std::mutex mu;
    std::thread::id rewriting;
    std::vector<size_t> sizes;
    int64_t committed = -1;  // what the other connection sees at the first callback
    store_->OnTasksChanged = [&](const std::vector<Task>& group) {
      std::lock_guard<std::mutex> l(mu);
      if (std::this_thread::get_id() != rewriting) return;
      if (sizes.empty()) committed = otherCount(to);
      sizes.push_back(group.size());
    };
    auto f = std::async(std::launch::async, [&] {
      {
        std::lock_guard<std::mutex> l(mu);
        rewriting = std::this_thread::get_id();
      }
      return run();
    });
    within("rewrite", f);
    EditResult r = f.get();
    within("edit made during the rewrite", edit);
    EXPECT_FALSE(edit.get().err);
    testhooks::Get().bulkGroupDone = nullptr;
    store_->OnTasksChanged = nullptr;

    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.action.Name, "Rename Project");
    std::vector<int64_t> want;
    for (int64_t k = 1; k < 50; ++k) want.push_back(k * 200);
    EXPECT_EQ(read, want) << "the reads saw each group as it was written";
    EXPECT_EQ(seenElsewhere, std::vector<int64_t>(49, 0)) << "nothing was committed before the end";
    EXPECT_FALSE(editedEarly) << "an edit got in between two groups";
    EXPECT_EQ(sizes, std::vector<size_t>(50, 200));
    EXPECT_EQ(committed, 10000);
    EXPECT_EQ(otherCount(to), 10000);
    EXPECT_EQ(row("t5").Flagged, flag) << "the edit ran after the rewrite";
    EXPECT_EQ(row("t5").Project, to);
    return r;
  };

  EditResult renamed = rewrite("Plan 2", true, [&] { return store_->RenameProject("Big", "Plan", "Plan 2", ""); });
  rewrite("Plan", false, [&] { return store_->Undo(renamed.action.ID); });
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM tasks WHERE project = 'Plan'"), 10000);
  EXPECT_FALSE(db_->exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 1)"));
  sqlite3_close(other);
}

// A rename and its undo over 1,000 tasks, five groups. Edits made while one
// runs wait for it and then apply over it. The undo writes the old name back
// into every task the rename wrote, whatever it holds now, and the redo the
// new one.
TEST_F(StoreTest, EditsMadeDuringARenameOrItsUndoComeAfterIt) {
  std::vector<Task> tasks;
  for (int i = 0; i < 1000; ++i) {
    tasks.push_back(seedTask("t" + std::to_string(i), "Task " + std::to_string(i), "Work", "Big", "Plan"));
  }
  ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::Keep(), true));
  tasks.clear();
  const auto original = snapshot();
  auto inProject = [&](const char* project) {
    return db_->scalarInt("SELECT count(*) FROM tasks WHERE project = ?", {project});
  };

  // Rename without interference, undo, redo: the same rows as before and
  // after, each step one action.
  EditResult rename = store_->RenameProject("Big", "Plan", "Plan 2", "");
  ASSERT_FALSE(rename.err);
  const auto renamed = snapshot();
  EXPECT_EQ(inProject("Plan 2"), 1000);
  std::vector<size_t> pauses;
  testhooks::Get().bulkGroupDone = [&](size_t n) { pauses.push_back(n); };
  EditResult undo = store_->Undo(rename.action.ID);
  ASSERT_FALSE(undo.err);
  EXPECT_EQ(undo.action.Name, "Rename Project");
  // Five groups of 200 rows, a pause between each two.
  EXPECT_EQ(pauses, (std::vector<size_t>{1, 2, 3, 4}));
  EXPECT_EQ(snapshot(), original);
  EditResult redo = store_->Undo(undo.action.ID);
  ASSERT_FALSE(redo.err);
  EXPECT_EQ(snapshot(), renamed);
  ASSERT_FALSE(store_->Undo(redo.action.ID).err);
  EXPECT_EQ(snapshot(), original);

  // Edits made from another thread during the first pause. t10 is in the
  // first group, t450 and t900 in later ones.
  std::future<void> edits;
  auto during = [&](std::function<void()> fn) {
    testhooks::Get().bulkGroupDone = [&, fn](size_t n) {
      if (n == 1) edits = std::async(std::launch::async, fn);
    };
  };
  auto joinEdits = [&] {
    within("edits made during a rewrite", edits);
    edits.get();
    testhooks::Get().bulkGroupDone = nullptr;
  };
  during([&] {
    EXPECT_FALSE(store_->SetFlagged({"t450"}, true).err);
    EXPECT_FALSE(store_->Move({"t900"}, Placement{"", "Big", "Elsewhere", false}, true).err);
    EXPECT_FALSE(store_->SetFlagged({"t10"}, true).err);
  });
  rename = store_->RenameProject("Big", "Plan", "Plan 3", "");
  joinEdits();
  ASSERT_FALSE(rename.err);
  EXPECT_TRUE(row("t450").Flagged);
  EXPECT_EQ(row("t450").Project, "Plan 3");
  EXPECT_EQ(row("t900").Project, "Elsewhere");  // moved after the rename
  EXPECT_TRUE(row("t10").Flagged);
  EXPECT_EQ(inProject("Plan 3"), 999);

  during([&] {
    EXPECT_FALSE(store_->SetFlagged({"t450"}, false).err);
    EXPECT_FALSE(store_->Move({"t700"}, Placement{"", "Big", "Later", false}, true).err);
  });
  undo = store_->Undo(rename.action.ID);
  joinEdits();
  ASSERT_FALSE(undo.err);
  EXPECT_FALSE(row("t450").Flagged);
  EXPECT_EQ(row("t450").Project, "Plan");
  EXPECT_EQ(row("t700").Project, "Later");  // moved after the undo
  EXPECT_EQ(row("t900").Project, "Plan");   // renamed, so undone, wherever it was since
  EXPECT_TRUE(row("t10").Flagged);
  EXPECT_EQ(inProject("Plan"), 999);

  // The redo renames every task the undo wrote.
  ASSERT_FALSE(store_->Undo(undo.action.ID).err);
  EXPECT_EQ(inProject("Plan 3"), 1000);
  EXPECT_FALSE(db_->exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 1)"));
}

// A wipe (the account changed) that comes while a rename runs waits for it,
// then takes its rows and its undo step with everything else.
TEST_F(StoreTest, AWipeDuringARenameComesAfterIt) {
  std::vector<Task> tasks;
  for (int i = 0; i < 500; ++i) tasks.push_back(seedTask("t" + std::to_string(i), "T", "Work", "Big", "Plan"));
  ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::Keep(), true));
  std::future<Error> wipe;
  testhooks::Get().bulkGroupDone = [&](size_t n) {
    if (n == 1) wipe = std::async(std::launch::async, [&] { return store_->Wipe(); });
  };
  EditResult r = store_->RenameContext("Work", "Office");
  within("wipe", wipe);
  EXPECT_FALSE(wipe.get());
  EXPECT_FALSE(r.err);
  EXPECT_NE(r.action.ID, 0);
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(store_->Undo(r.action.ID).err.text(), "that can no longer be undone");
}

TEST_F(StoreTest, RenameScopes) {
  std::vector<Task> tasks = {
      seedTask("1", "a", "Work", "Jobs", "Report"), seedTask("2", "b", "Home", "Jobs", "Report"),
      seedTask("3", "c", "Home", "Garden", "Report"), seedTask("4", "d", "Work", "Jobs", "Other")};
  ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::Keep(), true));
  ASSERT_FALSE(store_->RenameCategory("Jobs", "Career", "Home").err);
  EXPECT_EQ(row("1").Category, "Jobs");
  EXPECT_EQ(row("2").Category, "Career");
  ASSERT_FALSE(store_->RenameProject("Jobs", "Report", "Summary", "").err);
  EXPECT_EQ(row("1").Project, "Summary");
  EXPECT_EQ(row("2").Project, "Report");  // now in Career
  EXPECT_EQ(row("3").Project, "Report");  // another category
  ASSERT_FALSE(store_->RenameContext("Work", "Office").err);
  EXPECT_EQ(row("4").Context, "Office");
  EXPECT_EQ(row("2").Context, "Home");
}

// Edits that would make a record larger than a pull can take are refused
// and change nothing: a file renamed, a context renamed in bulk.
TEST_F(StoreTest, RecordsTooLargeToSyncAreRefused) {
  seed();
  const auto before = snapshot();
  const std::string huge(4 << 20, 'x');
  EditResult r = store_->RenameFile("f1", huge);
  EXPECT_TRUE(r.err.Is(ErrFileTooLarge())) << r.err.text();
  EXPECT_EQ(r.action.ID, 0);
  r = store_->RenameContext("Work", huge);
  EXPECT_TRUE(r.err.Is(ErrTaskTooLarge())) << r.err.text();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM tasks WHERE local_updated_at > 0"), 0);
}

// SQLite's own peak memory while the store writes tasks of long names, in
// copies of the longest name: a few, not one per journal and temporary
// table. Pasting two such tasks held each row four times over in a
// temporary table; an edit of one kept every page the rewrite freed in
// its journals.
TEST_F(StoreTest, WritingLongTasksHoldsAFewCopiesOfThemInSQLite) {
  const size_t length = 3 << 20;
  auto longTask = [&](const std::string& id) {
    return seedTask(id, id + " " + std::string(length, 'n'), "Home", "Inbox", "Text");
  };
  ASSERT_FALSE(db_->SaveTasks({longTask("L1"), longTask("L2")}, BaseMode::UseRow(), true));
  // The peak of one write in copies of the name, over what SQLite held before.
  auto copiesHeld = [&](const std::function<void()>& write) {
    const sqlite3_int64 before = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
    write();
    return static_cast<double>(sqlite3_memory_highwater(0) - before) / static_cast<double>(length);
  };
  const double pasted = copiesHeld([&] {
    CopyResult r = store_->Copy({"L1", "L2"}, uploads_, Placement{});
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_EQ(r.tasks.size(), 2u);
  });
  const double edited = copiesHeld([&] {
    auto [t, found] = store_->Task("L1");
    ASSERT_TRUE(found);
    t.Name = "Edited " + t.Name;
    ASSERT_FALSE(store_->UpdateTask(t).err);
  });
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM tasks WHERE length(name) > ?", {static_cast<int64_t>(length)}), 4);
  // 6.4 and 12.4 here (an update reads the old row and writes the new one,
  // each with the name in its record, index and search text); 19.8 and 17.4
  // with such rows batched and the journals in memory.
  EXPECT_LT(pasted, 10) << "SQLite held " << pasted << " copies of the name while two tasks were copied";
  EXPECT_LT(edited, 15) << "SQLite held " << edited << " copies of the name while one task was edited";
}

TEST_F(StoreTest, DeleteAndCopyReadEveryFile) {
  std::vector<Task> tasks = {seedTask("many", "Many files", "Work", "Jobs", "Report"),
                             seedTask("some", "Some files", "Work", "Jobs", "Report")};
  ASSERT_FALSE(db_->SaveTasks(tasks, BaseMode::Keep(), true));
  std::vector<File> files;
  for (int i = 0; i < 5001; ++i) {
    File f;
    f.ID = "m" + std::to_string(i);
    f.TaskID = "many";
    f.Name = "scan" + std::to_string(i) + ".pdf";
    f.Hash = "h";
    files.push_back(f);
  }
  for (int i = 0; i < 501; ++i) {
    File f;
    f.ID = "s" + std::to_string(i);
    f.TaskID = "some";
    f.Name = "img" + std::to_string(i) + ".jpg";
    f.Hash = "h";
    files.push_back(f);
  }
  ASSERT_FALSE(db_->SaveFiles(files, false, nullptr, true));

  CopyResult copy = store_->Copy({"some"}, uploads_, Placement{});
  ASSERT_FALSE(copy.err);
  ASSERT_EQ(copy.tasks.size(), 1u);
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM files WHERE task_id = ? AND deleted = 0", {copy.tasks[0].ID}), 501);

  ASSERT_FALSE(store_->Delete({"many"}).err);
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM files WHERE task_id = 'many' AND deleted = 0"), 0);
}

TEST_F(StoreTest, CopyDuplicatesPendingUploads) {
  seed();
  Task c = row("C");
  c.UID = "uid";
  c.ETag = "etag";
  c.Flagged = true;
  ASSERT_FALSE(db_->SaveTasks({c}, BaseMode::Keep(), true));
  CopyResult r = store_->Copy({"C"}, uploads_, Placement{"Work", "", "", false});
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.tasks.size(), 1u);
  const Task& copy = r.tasks[0];
  EXPECT_NE(copy.ID, "C");
  EXPECT_EQ(copy.UID, "");
  EXPECT_EQ(copy.ETag, "");
  EXPECT_TRUE(copy.Flagged);
  EXPECT_EQ(copy.Context, "Work");
  EXPECT_EQ(copy.Category, "Inbox");
  auto files = db_->FilesWhere("task_id = ?", {copy.ID}, "name", 10);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Name, "notes.txt");
  EXPECT_EQ(files[0].PendingUploadPath, uploads_ + "/" + files[0].ID + "/notes.txt");
  EXPECT_EQ(readAll(files[0].PendingUploadPath), "pending bytes");
  EXPECT_EQ(files[1].Hash, "h1");  // refers to the uploaded content
  EXPECT_EQ(files[1].PendingUploadPath, "");

  // A pending copy that cannot be duplicated is left out of the paste.
  fs::remove(uploads_ + "/f2/notes.txt");
  CopyResult r2 = store_->Copy({"C"}, uploads_, Placement{});
  ASSERT_FALSE(r2.err);
  EXPECT_EQ(db_->FilesWhere("task_id = ?", {r2.tasks.at(0).ID}, "name", 10).size(), 1u);
}

TEST_F(StoreTest, AddFilesTakesOnlyRegularFiles) {
  seed();
  const std::string photo = dir_ + "/holiday.jpg";
  std::ofstream(photo) << "JPEGDATA";
  struct timespec times[2] = {{1'600'000'000, 5}, {1'600'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ + "/huge.mov";
  {
    std::ofstream(big).close();
    ASSERT_EQ(::truncate(big.c_str(), 10'737'418'241), 0);  // sparse: one byte over 10 GiB
  }
  fs::create_directory(dir_ + "/folder");

  AddFilesResult r;
  auto f = std::async(std::launch::async, [&] {
    r = store_->AddFiles({dir_ + "/missing.txt", fifo, photo, "/dev/zero", big, dir_ + "/folder"}, "A", uploads_);
  });
  within("AddFiles", f);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.action.Name, "Add Files");
  ASSERT_EQ(r.problems.size(), 5u);
  EXPECT_EQ(r.problems[0], "Couldn't add missing.txt: stat " + dir_ + "/missing.txt: no such file or directory");
  EXPECT_EQ(r.problems[1], "Couldn't add pipe: " + fifo + " is not a regular file");
  EXPECT_EQ(r.problems[2], "Couldn't add zero: /dev/zero is not a regular file");
  EXPECT_EQ(r.problems[3], "huge.mov is larger than 10 GB, the most nimbrel can store.");
  EXPECT_EQ(r.problems[4], "Couldn't add folder: " + dir_ + "/folder is not a regular file");

  auto files = db_->FilesWhere("task_id = 'A'", {}, "rowid", 10);
  ASSERT_EQ(files.size(), 1u);
  const File& added = files[0];
  EXPECT_EQ(added.Name, "holiday.jpg");
  EXPECT_EQ(added.Size, 8);
  EXPECT_EQ(added.Hash, "");
  EXPECT_EQ(added.ModTime, Time::FromUnix(1'600'000'000, 5));
  EXPECT_EQ(added.ChangeTime, added.ModTime);
  EXPECT_TRUE(added.LocalUpdatedAt.IsSet());
  EXPECT_EQ(added.PendingUploadPath, uploads_ + "/" + added.ID + "/holiday.jpg");
  EXPECT_EQ(readAll(added.PendingUploadPath), "JPEGDATA");
  struct stat st {};
  ASSERT_EQ(::stat(added.PendingUploadPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((uploads_ + "/" + added.ID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(db_->scalarInt("SELECT count(*) FROM files WHERE kind = 'image' AND context = 'Work'"), 1);
}

TEST(CopyIntoUploads, StaysInsideItsFolder) {
  std::string tmpl = (fs::temp_directory_path() / "store-up-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/a.txt") << "x";
  for (const char* id : {"", ".", "..", "../escape", "a/b"}) {
    auto r = CopyIntoUploads(dir + "/a.txt", dir + "/Uploads", id);
    EXPECT_FALSE(r.ok()) << id;
  }
  auto dots = CopyIntoUploads(dir + "/..", dir + "/Uploads", "id");
  EXPECT_FALSE(dots.ok());
  auto ok = CopyIntoUploads(dir + "/a.txt", dir + "/Uploads", "id");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, dir + "/Uploads/id/a.txt");
  EXPECT_FALSE(fs::exists(dir + "/escape"));
  fs::remove_all(dir);
}

// A process killed in the middle of a rename, or of its undo, leaves every
// task under one name: the old one when the rename was cut, the new one when
// its undo was. Every row stays whole, and the full-text index agrees with
// the rows (the history, kept in memory only, is gone with the process). The
// child's page cache is kept small, so that the cut transaction's pages
// reach the log before the kill and the reopening must leave them out.
TEST(StoreCrash, KilledDuringARenameOrItsUndoLeavesEveryTaskUnderOneName) {
  constexpr int kTasks = 3000;  // 15 groups
  for (bool undo : {false, true}) {
    SCOPED_TRACE(undo ? "killed during the undo" : "killed during the rename");
    base::testing::TempDir dir("store-crash");
    const std::string path = dir.path() + "/nimbrel.sqlite";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto db = DB::Open(path);
      if (!db) ::_exit(2);
      std::vector<Task> tasks;
      for (int i = 0; i < kTasks; ++i) {
        tasks.push_back(seedTask("t" + std::to_string(i), "Task " + std::to_string(i), "Work", "Big", "Plan"));
      }
      if ((*db)->SaveTasks(tasks, BaseMode::UseRow(), true)) ::_exit(3);
      if ((*db)->exec("PRAGMA cache_size = 20")) ::_exit(4);
      Store store(**db, [] { return settings::Defaults(); });
      EditResult rename;
      if (undo) {
        rename = store.RenameProject("Big", "Plan", "Plan 2", "");
        if (rename.err || rename.action.ID == 0) ::_exit(5);
      }
      testhooks::Get().bulkGroupDone = [&](size_t n) {
        if (n != 7) return;
        const char go = 1;
        if (::write(ready[1], &go, 1) != 1) ::_exit(6);
        for (;;) ::pause();  // killed here, 1,400 rows written, the transaction open
      };
      if (undo) {
        store.Undo(rename.action.ID);
      } else {
        store.RenameProject("Big", "Plan", "Plan 2", "");
      }
      ::_exit(7);
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().text();
    DB& d = **db;
    const std::string name = undo ? "Plan 2" : "Plan";
    EXPECT_EQ(d.strings("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_FALSE(d.exec("INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 1)"));
    EXPECT_EQ(d.scalarInt("SELECT count(*) FROM tasks WHERE project = ?", {name}), kTasks);
    // Pending exactly when the rename (and only it) was committed.
    EXPECT_EQ(d.scalarInt("SELECT count(*) FROM tasks WHERE local_updated_at > 0"), undo ? kTasks : 0);
    // The derived columns agree with each row's JSON, and the index with the
    // columns.
    int wrong = 0;
    for (const Task& t : d.TasksWhere("1", {}, "rowid", 5000)) {
      if (t.Project != name) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(d.scalarInt("SELECT count(*) FROM tasks_fts WHERE tasks_fts MATCH '\"plan 2\"'"), undo ? kTasks : 0);
  }
}

TEST(Records, ActionAndPlacementJSON) {
  std::string out;
  Action{7, "Mark as \"Done\""}.AppendJSON(out);
  EXPECT_EQ(out, "{\"id\":7,\"name\":\"Mark as \\\"Done\\\"\"}");
  out.clear();
  Placement{"Work", "Jobs", "Report", false}.AppendJSON(out);
  EXPECT_EQ(out, "{\"context\":\"Work\",\"category\":\"Jobs\",\"project\":\"Report\"}");
  out.clear();
  Placement{"", "", "", true}.AppendJSON(out);
  EXPECT_EQ(out, "{\"context\":\"\",\"category\":\"\",\"project\":\"\",\"flagged\":true}");
}

}  // namespace
}  // namespace nimbrel::store
