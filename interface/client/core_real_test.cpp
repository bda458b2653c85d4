// Core over the real core (libnimbrel-core.so), offline with "testing" on:
// start-up, a task added, flagged, the flag undone and redone through a
// QUndoStack named after the core's actions; quick edits of one task land
// in the order they were made.
#include <QTemporaryDir>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "client/core.h"
#include "client/core_link.h"
#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui {
namespace {

using testing::spinUntil;

// The core starts once a process: one for the tests of this program.
class CoreWithTheRealCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    core_ = new Core(std::make_shared<CoreLink>());
    StartOptions opts;
    opts.dataDir = dir_->filePath("data");
    opts.cacheDir = dir_->filePath("cache");
    opts.testing = true;
    opts.baseURL = QStringLiteral("http://127.0.0.1:9/api/v1");  // nothing listens: offline
    bool started = false;
    core_->start(opts, [&] { started = true; });
    spinUntil([&] { return started; }, 20000);
  }
  static void TearDownTestSuite() {
    delete core_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(dir_->isValid());
    ASSERT_FALSE(core_->hasStartFailed()) << core_->problemText().toStdString();
    ASSERT_TRUE(core_->isReady());
  }
  static inline QTemporaryDir* dir_ = nullptr;
  static inline Core* core_ = nullptr;
};

TEST_F(CoreWithTheRealCore, AddFlagUndoRedo) {
  Core& core = *core_;
  EXPECT_FALSE(core.isLoggedIn());

  QUndoStack undo;
  std::optional<Expected<TaskAndAction>> added;
  core.addTask("Buy milk", Placement{"General", "Inbox", "Inbox", std::nullopt}, TaskFields{}, nullptr,
               [&](Expected<TaskAndAction> r) { added = r; });
  ASSERT_TRUE(spinUntil([&] { return added.has_value(); }, 10000));
  ASSERT_TRUE(added->ok()) << added->error().message.toStdString();
  const TaskItem task = added->value().task;
  EXPECT_EQ(task.name, "Buy milk");
  EXPECT_EQ(task.category, "Inbox");
  EXPECT_FALSE(task.flagged);
  core.registerUndo(added->value().action, &undo);
  EXPECT_EQ(undo.undoText(), "New Task");

  const qint64 revisionBefore = core.state().revision;
  bool flagged = false;
  core.setFlagged({task.id}, true, &undo, [&](bool made) { flagged = made; });
  ASSERT_TRUE(spinUntil([&] { return flagged; }, 10000));
  ASSERT_FALSE(core.hasProblem()) << core.problemText().toStdString();
  ASSERT_EQ(undo.count(), 2);
  EXPECT_EQ(undo.undoText(), "Flag");
  EXPECT_TRUE(spinUntil([&] { return core.state().revision > revisionBefore; }, 5000));  // published

  // Undo the flag: flagging again is then a change, so the core would
  // record it; redo it: flagging again changes nothing (action 0).
  auto flagAgainChanges = [&] {
    std::optional<Expected<CoreAction>> r;
    core.call<CoreAction>(
        QStringLiteral("tasks.setFlagged"),
        [&] {
          Json j = Json::object();
          j["ids"] = json::strings({task.id});
          j["value"] = true;
          return j;
        },
        nullptr, [&](Expected<CoreAction> a) { r = a; });
    EXPECT_TRUE(spinUntil([&] { return r.has_value(); }, 10000));
    return r && r->ok() && r->value().id != 0;
  };
  auto revision = [&] { return core.state().revision; };

  qint64 rev = revision();
  undo.undo();
  EXPECT_EQ(undo.redoText(), "Flag");
  ASSERT_TRUE(spinUntil([&] { return core.state().revision > rev; }, 10000));  // the undo went through
  EXPECT_FALSE(core.hasProblem()) << core.problemText().toStdString();

  rev = revision();
  undo.redo();
  EXPECT_EQ(undo.undoText(), "Flag");
  ASSERT_TRUE(spinUntil([&] { return core.state().revision > rev; }, 10000));  // the redo went through
  EXPECT_FALSE(core.hasProblem()) << core.problemText().toStdString();
  EXPECT_FALSE(flagAgainChanges());  // flagged again by the redo

  // And undone once more, the task is unflagged: flagging it changes it.
  rev = revision();
  undo.undo();
  ASSERT_TRUE(spinUntil([&] { return core.state().revision > rev; }, 10000));
  EXPECT_TRUE(flagAgainChanges());
}

// The core runs requests side by side: a double-click on a task's circle
// (done, then not done) or a quick run of flag clicks must still leave the
// task as the last click said, each click one step of the undo stack.
TEST_F(CoreWithTheRealCore, QuickEditsOfOneTaskLandInTheOrderMade) {
  Core& core = *core_;
  std::optional<Expected<TaskAndAction>> added;
  core.addTask("Post the letters", Placement{"General", "Inbox", "Inbox", std::nullopt}, TaskFields{}, nullptr,
               [&](Expected<TaskAndAction> r) { added = r; });
  ASSERT_TRUE(spinUntil([&] { return added.has_value(); }, 10000));
  ASSERT_TRUE(added->ok());
  const QString id = added->value().task.id;

  QUndoStack undo;
  constexpr int kClicks = 40;  // done, not done, ... ending not done; flags the same
  int answered = 0;
  for (int i = 0; i < kClicks; ++i) {
    core.setCompleted({id}, i % 2 == 0, &undo, [&](bool) { ++answered; });
    core.setFlagged({id}, i % 2 == 0, &undo, [&](bool) { ++answered; });
  }
  ASSERT_TRUE(spinUntil([&] { return answered == 2 * kClicks; }, 20000));
  EXPECT_EQ(undo.count(), 2 * kClicks) << "a click that changed nothing went before the one it undoes";
  std::optional<QList<TaskItem>> now;
  core.fetchTasks({id}, nullptr, [&](QList<TaskItem> r) { now = r; });
  ASSERT_TRUE(spinUntil([&] { return now.has_value(); }, 10000));
  ASSERT_EQ(now->size(), 1);
  EXPECT_FALSE(now->front().isCompleted());
  EXPECT_FALSE(now->front().flagged);
}

}  // namespace
}  // namespace nimbrel::ui
