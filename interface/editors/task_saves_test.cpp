// The editor's copies and the app's saves against a scripted core whose
// replies the test releases in any order: a save merges only the draft's
// changes into the newest stored copy, sends nothing when that stores
// nothing new, and saves of one task never overlap, so the later edit is
// the one that stays.
#include "editors/task_saves.h"

#include <QSignalSpy>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "client/core.h"
#include "editor_copies.h"
#include "kit/testing/fake_bridge.h"
#include "kit/testing/qt_test_main.h"

static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace nimbrel::ui {
namespace {

using testing::FakeBridge;
using testing::spinUntil;

TaskItem task(const char* id, const char* name) {
  TaskItem t;
  t.id = QString::fromLatin1(id);
  t.name = QString::fromLatin1(name);
  t.context = QStringLiteral("Home");
  t.category = QStringLiteral("Errands");
  t.project = QStringLiteral("Groceries");
  return t;
}

TEST(EditorCopies, ARebaseKeepsTheUsersChangesAndFollowsTheStoredCopyElsewhere) {
  EditorCopies c;
  EXPECT_FALSE(c.isReady());
  EXPECT_FALSE(c.shown());
  const TaskItem initial = task("t1", "Buy milk");
  c.appear(initial);
  ASSERT_TRUE(c.isReady());
  c.editDraft().name = QStringLiteral("Buy oat milk");

  // Another window moved the task meanwhile.
  TaskItem elsewhere = initial;
  elsewhere.category = QStringLiteral("Shopping");
  elsewhere.flagged = true;
  c.reload(elsewhere);
  EXPECT_EQ(c.draft()->name, "Buy oat milk");
  EXPECT_EQ(c.draft()->category, "Shopping");
  EXPECT_EQ(*c.base(), elsewhere);
  EXPECT_EQ(*c.shown(), elsewhere);

  // The save sends the new category unchanged and the edited name.
  std::optional<TaskItem> merged = mergedForSave(*c.draft(), *c.base(), elsewhere);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->name, "Buy oat milk");
  EXPECT_EQ(merged->category, "Shopping");
  EXPECT_TRUE(merged->flagged);

  // Once stored, the same save has nothing more to send.
  TaskItem stored = *merged;
  stored.updatedAt = Date::fromMSecs(1'800'000'000'000);
  stored.localUpdatedAt = stored.updatedAt;
  EXPECT_FALSE(mergedForSave(*c.draft(), *c.base(), stored));
  c.reload(stored);
  EXPECT_TRUE(c.draft()->hasSameContent(stored));
}

// The editor saves, and the user undoes at once: the reload that would
// have shown the save is passed over and the next one brings the undone
// copy. Once the save is acknowledged its fields are no change of the
// user's any more, so the draft follows the undo.
TEST(EditorCopies, AnAcknowledgedSaveIsNoLongerTheDraftsChange) {
  const TaskItem initial = task("t1", "Buy milk");
  for (bool acknowledged : {false, true}) {
    EditorCopies c;
    c.appear(initial);
    c.editDraft().name = QStringLiteral("Buy oat milk");
    c.editDraft().notes = QStringLiteral("typed after the save began");
    TaskItem savedDraft = *c.draft();
    savedDraft.notes.clear();
    if (acknowledged) c.acknowledge(savedDraft, initial);
    c.reload(initial);  // the undone copy
    EXPECT_EQ(c.draft()->name, acknowledged ? "Buy milk" : "Buy oat milk");
    EXPECT_EQ(c.draft()->notes, "typed after the save began");  // still the user's
  }
}

TEST(EditorCopies, SameContentIgnoresTimesAndFractionsOfASecond) {
  const TaskItem base = task("t1", "Call Ann");
  TaskItem draft = base;
  TaskItem latest = base;
  latest.updatedAt = Date::fromMSecs(1'700'000'000'000);
  latest.dueDate = Date::fromMSecs(1'700'000'000'400);
  draft.dueDate = Date::fromMSecs(1'700'000'000'100);  // the same second, rounded
  EXPECT_FALSE(mergedForSave(draft, base, latest));
  draft.dueDate = Date::fromMSecs(1'700'000'000'600);  // rounds to the next second
  EXPECT_TRUE(mergedForSave(draft, base, latest));
}

// A core holding one task: "tasks.get" answers the stored copy as it is when
// the test releases the reply, "task.update" stores the record then.
class SavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stored = task("t1", "Buy milk");
    bridge = std::make_shared<FakeBridge>();
    bridge->autoReply = [this](const QString& name, const Json&) -> std::optional<Bridge::Reply> {
      if (name == u"configure") return Bridge::Reply(testing::stateJSON(true, true));
      return std::nullopt;
    };
    core = std::make_unique<Core>(bridge);
    core->start(StartOptions{"/d", "/c", std::nullopt, true, std::nullopt});
    ASSERT_TRUE(spinUntil([&] { return core->isReady(); }));
    saves = TaskSaves::of(core.get());
  }

  // Answers the request at index i from the store.
  void answer(int i) {
    ASSERT_GE(i, 0);
    const auto& r = bridge->requests().at(size_t(i));
    if (r.name == u"tasks.get") {
      Json list = Json::array();
      if (exists) list.push_back(toJson(stored));
      bridge->replyPayload(i, dumpJson(list));
    } else if (r.name == u"task.update") {
      if (!exists) {
        bridge->reply(i, CoreError::refused("that task no longer exists"));
        return;
      }
      read(r.body, stored);
      bridge->replyPayload(i, R"({"id":7,"name":"Edit Task"})");
    }
    QCoreApplication::processEvents();
  }
  void answerNext(const char* name) { answer(bridge->firstPending(QString::fromLatin1(name))); }
  // Waits until n requests of that name have been sent.
  bool sent(const char* name, int n) {
    return spinUntil([&] { return bridge->count(QString::fromLatin1(name)) >= n; }, 2000) &&
           bridge->count(QString::fromLatin1(name)) == n;
  }
  // Answers every request as it comes until no save is under way.
  void settle() {
    ASSERT_TRUE(spinUntil([&] {
      for (const char* n : {"tasks.get", "task.update"}) {
        if (bridge->firstPending(n) >= 0) answerNext(n);
      }
      return !saves->busy();
    }));
  }

  TaskItem stored;
  bool exists = true;
  std::shared_ptr<FakeBridge> bridge;
  std::unique_ptr<Core> core;
  TaskSaves* saves = nullptr;
};

TEST_F(SavesTest, ASaveSendsOnlyChangesAndNothingWhenNothingChanged) {
  QUndoStack undo;
  TaskItem base = stored;
  TaskItem draft = base;
  draft.name = QStringLiteral("Buy oat milk");
  stored.notes = QStringLiteral("from another device");

  int acknowledged = 0;
  saves->save("t1", draft, base, &undo, [&](const TaskItem& d, const TaskItem& b) {
    EXPECT_EQ(d, draft);
    EXPECT_EQ(b, base);
    ++acknowledged;
  });
  EXPECT_TRUE(saves->busy());
  settle();
  EXPECT_EQ(acknowledged, 1);
  EXPECT_EQ(stored.name, "Buy oat milk");
  EXPECT_EQ(stored.notes, "from another device");
  EXPECT_EQ(bridge->count("tasks.get"), 1);
  EXPECT_EQ(bridge->count("task.update"), 1);
  EXPECT_EQ(bridge->requests().at(size_t(bridge->indexOf("tasks.get"))).bodyBytes, R"({"ids":["t1"]})");
  ASSERT_EQ(undo.count(), 1);
  EXPECT_EQ(undo.text(0), "Edit Task");

  // Again without a change: one fetch, no update, nothing stored.
  saves->save("t1", draft, base, &undo, [&](const TaskItem&, const TaskItem&) { ++acknowledged; });
  settle();
  EXPECT_EQ(bridge->count("tasks.get"), 2);
  EXPECT_EQ(bridge->count("task.update"), 1);
  EXPECT_EQ(undo.count(), 1);
  EXPECT_EQ(acknowledged, 1);
}

// Two commits in quick succession: the second waits for the first, and the
// replies, released newest first, cannot make the older edit land last.
TEST_F(SavesTest, SavesOfATaskRunOneAfterTheOtherAndTheLaterEditStays) {
  const TaskItem base = stored;
  TaskItem first = base;
  first.name = QStringLiteral("Buy oat milk");
  TaskItem second = first;
  second.name = QStringLiteral("Buy almond milk");
  TaskItem third = second;
  third.name = QStringLiteral("Buy soy milk");

  saves->save("t1", first, base, nullptr);
  saves->save("t1", second, base, nullptr);
  saves->save("t1", third, base, nullptr);  // coalesces with the second
  ASSERT_TRUE(sent("tasks.get", 1));  // only the first has started

  answerNext("tasks.get");
  ASSERT_TRUE(sent("task.update", 1));
  EXPECT_TRUE(sent("tasks.get", 1));  // the next waits for the update's answer
  answerNext("task.update");
  EXPECT_EQ(stored.name, "Buy oat milk");
  ASSERT_TRUE(sent("tasks.get", 2));
  answerNext("tasks.get");
  ASSERT_TRUE(sent("task.update", 2));
  answerNext("task.update");
  EXPECT_EQ(stored.name, "Buy soy milk");
  EXPECT_TRUE(spinUntil([&] { return !saves->busy(); }));
  EXPECT_TRUE(sent("task.update", 2));

  // A save of another task waits for no save of this one to end, only, as
  // every edit does, for its turn in the core's edit lane, where its look
  // at the stored task goes with its update.
  TaskItem other = task("t2", "Walk");
  saves->save("t2", other, other, nullptr);
  saves->save("t1", third, base, nullptr);
  ASSERT_TRUE(sent("tasks.get", 3));
  answerNext("tasks.get");  // nothing new for t2: no update
  EXPECT_TRUE(sent("tasks.get", 4));
  EXPECT_TRUE(sent("task.update", 2));
}

TEST_F(SavesTest, AGoneTaskOrARefusedUpdateEndsTheSaveAndTheNextOneStillRuns) {
  QSignalSpy idle(saves, &TaskSaves::idle);
  exists = false;
  TaskItem draft = stored;
  draft.name = QStringLiteral("Renamed");
  saves->save("t1", draft, stored, nullptr);
  settle();
  EXPECT_EQ(bridge->count("task.update"), 0);
  EXPECT_FALSE(core->hasProblem());
  EXPECT_EQ(idle.count(), 1);

  // Deleted between the fetch and the update: the core refuses.
  exists = true;
  bool refusedStored = false;
  saves->save("t1", draft, stored, nullptr, [&](const TaskItem&, const TaskItem&) { refusedStored = true; });
  saves->save("t1", draft, stored, nullptr);
  answerNext("tasks.get");
  ASSERT_TRUE(sent("task.update", 1));
  exists = false;
  answerNext("task.update");
  ASSERT_TRUE(spinUntil([&] { return core->hasProblem(); }));
  EXPECT_EQ(core->problemText(), "that task no longer exists");
  EXPECT_FALSE(refusedStored);
  EXPECT_TRUE(saves->busy());  // the waiting save runs
  settle();
  EXPECT_EQ(bridge->count("tasks.get"), 3);
}

TEST_F(SavesTest, CommitAllRunsEveryOpenEditorsCommit) {
  QObject a, b;
  int commits = 0;
  saves->addEditor(&a, [&] { ++commits; });
  {
    QObject gone;
    saves->addEditor(&gone, [&] { commits += 100; });
  }
  saves->addEditor(&b, [&] { ++commits; });
  saves->removeEditor(&b);
  saves->commitAll();
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(TaskSaves::of(core.get()), saves);
}

}  // namespace
}  // namespace nimbrel::ui
