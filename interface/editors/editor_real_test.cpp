// The inspector against the real core (libnimbrel-core.so in this process,
// offline, "testing" on), on screen: a task edited field
// by field through the editor's controls is stored field by field, each
// save one undo step that undoes on its own; two saves in quick succession, with the core's
// replies held back and released newest first, leave the later edit stored; and a flag set while
// a save's look at the task is on its way stays set.
//
// The core can start once per process, so the tests share one environment
// and run in the order written.
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "client/core.h"
#include "client/core_link.h"
#include "editors/task_saves.h"
#include "editors/testing/holding_bridge.h"
#include "event_editor.h"
#include "inspector_presenter.h"
#include "kit/testing/qt_test_main.h"
#include "editors/testing/inspector_harness.h"
#include "kit/testing/scene.h"
#include "recurrence_editor.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"

static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace nimbrel::ui {
namespace {

using testing::HoldingBridge;
using testing::InspectorHarness;
using testing::spinUntil;

struct App {
  QTemporaryDir home;
  std::shared_ptr<HoldingBridge> bridge = std::make_shared<HoldingBridge>(std::make_shared<CoreLink>());
  std::unique_ptr<AppEnvironment> env;
  std::unique_ptr<InspectorHarness> harness;
  QString taskID;

  Core* core() const { return env->core(); }
};

App* app() {
  static App* a = [] {
    auto* a = new App;
    a->env = std::make_unique<AppEnvironment>(
        a->bridge, AppEnvironment::Options{a->home.filePath("data"), a->home.filePath("cache"),
                                           QStringLiteral("http://127.0.0.1:9/api/v1"), true});
    a->env->start();
    return a;
  }();
  return a;
}

class EditorRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(spinUntil([&] { return a->core()->isReady(); }, 30000)) << a->core()->problemText().toStdString();
    if (!a->harness) {
      std::optional<Expected<TaskAndAction>> added;
      a->core()->addTask("Buy milk", Placement{"Home", "Errands", "Groceries", std::nullopt}, TaskFields{}, nullptr,
                         [&](Expected<TaskAndAction> r) { added = r; });
      ASSERT_TRUE(spinUntil([&] { return added.has_value(); }, 10000));
      ASSERT_TRUE(added->ok());
      a->taskID = added->value().task.id;
      a->harness = std::make_unique<InspectorHarness>(a->env.get());
      ASSERT_TRUE(a->harness->ok());
    }
    inspector = a->harness->presenter();
    ASSERT_NE(inspector, nullptr);
  }

  TaskEditor* open() {
    a->harness->model()->setSelection({a->taskID});
    if (!spinUntil([&] { return inspector->editor() && inspector->editor()->isReady(); }, 10000)) return nullptr;
    return inspector->editor();
  }
  TaskItem stored() {
    std::optional<std::optional<TaskItem>> t;
    a->core()->fetchTask(a->taskID, nullptr, [&](std::optional<TaskItem> r) { t = r; });
    spinUntil([&] { return t.has_value(); }, 10000);
    return t && *t ? **t : TaskItem{};
  }
  QQuickItem* reveal(const char* name) { return testing::scrollIntoView(a->harness->item(QString::fromLatin1(name))); }
  void typeInto(const char* field, const QString& text) {
    // The whole text of the field is replaced.
    ASSERT_TRUE(a->harness->typeInto(QString::fromLatin1(field), QString())) << field;
    QTest::keyClick(a->harness->window(), Qt::Key_A, Qt::ControlModifier);
    testing::typeText(a->harness->window(), text);
  }
  // Runs until the editor's saves are answered and the stored task passes.
  bool storedSoThat(const std::function<bool(const TaskItem&)>& pred) {
    return spinUntil([&] { return !TaskSaves::of(a->core())->busy() && pred(stored()); }, 10000);
  }
  int undoSteps() { return a->harness->undo()->count(); }

  App* a = app();
  InspectorPresenter* inspector = nullptr;
};

TEST_F(EditorRealTest, EveryFieldEditedThroughTheControlsIsStoredOneUndoStepPerSave) {
  TaskEditor* e = open();
  ASSERT_TRUE(e);
  int steps = undoSteps();
  // Each save as the user makes it: type, then leave the field.
  struct Field {
    const char* item;
    QString text;
    std::function<bool(const TaskItem&)> stored;
  } fields[] = {
      {"nameField", "Buy oat milk", [](const TaskItem& t) { return t.name == "Buy oat milk"; }},
      {"categoryField", "Shopping", [](const TaskItem& t) { return t.category == "Shopping"; }},
      {"projectField", "Dairy", [](const TaskItem& t) { return t.project == "Dairy"; }},
      {"urlField", "https://example.org/oat", [](const TaskItem& t) { return t.url == "https://example.org/oat"; }},
      {"notesField", "Two cartons", [](const TaskItem& t) { return t.notes == "Two cartons"; }},
  };
  for (const Field& f : fields) {
    typeInto(f.item, f.text);
    reveal("nameField")->forceActiveFocus();
    if (QString::fromLatin1(f.item) == "nameField") e->setFocusField("");  // leave the name too
    ASSERT_TRUE(storedSoThat(f.stored)) << f.item;
    ASSERT_TRUE(spinUntil([&] { return undoSteps() == steps + 1; })) << f.item;
    EXPECT_EQ(a->harness->undo()->text(steps), "Edit Task");
    ++steps;
  }
  e->setFocusField("");

  a->harness->click("flaggedToggle");
  ASSERT_TRUE(storedSoThat([](const TaskItem& t) { return t.flagged; }));
  ++steps;  // counted once, outside the condition that is polled
  ASSERT_TRUE(spinUntil([&] { return undoSteps() == steps; }));

  a->harness->click("calendarEventToggle");
  ASSERT_TRUE(storedSoThat([](const TaskItem& t) { return t.dueDate.isSet() && t.type == "VEVENT"; }));
  ++steps;  // counted once, outside the condition that is polled
  ASSERT_TRUE(spinUntil([&] { return undoSteps() == steps; }));
  const TaskItem timed = stored();
  EXPECT_EQ(timed.duration, 3'600'000'000'000);

  QMetaObject::invokeMethod(reveal("repeatPicker"), "activated", Q_ARG(int, 2));  // Weekly
  ASSERT_TRUE(storedSoThat([](const TaskItem& t) { return t.recurrenceRule.endsWith("\nRRULE:FREQ=WEEKLY"); }));
  ++steps;  // counted once, outside the condition that is polled
  ASSERT_TRUE(spinUntil([&] { return undoSteps() == steps; }));
  EXPECT_EQ(stored().recurrenceRule,
            "DTSTART:" + RRule::icalDateTimeString(timed.startDate) + "\nRRULE:FREQ=WEEKLY");

  a->harness->click("allDayToggle");
  ASSERT_TRUE(storedSoThat([](const TaskItem& t) { return t.isAllDay(); }));
  ++steps;  // counted once, outside the condition that is polled
  ASSERT_TRUE(spinUntil([&] { return undoSteps() == steps; }));

  // Everything is there at once, and each step undoes on its own.
  const TaskItem t = stored();
  EXPECT_EQ(t.name, "Buy oat milk");
  EXPECT_EQ(t.category, "Shopping");
  EXPECT_EQ(t.project, "Dairy");
  EXPECT_EQ(t.url, "https://example.org/oat");
  EXPECT_EQ(t.notes, "Two cartons");
  EXPECT_TRUE(t.flagged);
  EXPECT_TRUE(t.recurrenceRule.startsWith("DTSTART:") && t.recurrenceRule.endsWith("T000000Z\nRRULE:FREQ=WEEKLY"));
  a->harness->undo()->undo();
  ASSERT_TRUE(storedSoThat([](const TaskItem& u) { return !u.isAllDay() && u.dueDate.isSet(); }));
  EXPECT_TRUE(stored().recurrenceRule.endsWith("\nRRULE:FREQ=WEEKLY"));
  EXPECT_EQ(stored().name, "Buy oat milk");
  // The editor follows the undo (it had learnt that its save was stored),
  // and leaving a field does not save the undone change over again.
  ASSERT_TRUE(spinUntil([&] { return e->event()->isEvent() && !e->event()->isAllDay(); }));
  e->commit();
  ASSERT_TRUE(storedSoThat([](const TaskItem& u) { return !u.isAllDay(); }));
  EXPECT_FALSE(a->core()->hasProblem()) << a->core()->problemText().toStdString();
}

// Saves of one task never overlap: with every reply held, the second save
// waits for the first; released newest first, the later edit stays.
TEST_F(EditorRealTest, TwoSavesInQuickSuccessionLeaveTheLaterEdit) {
  TaskEditor* e = open();
  ASSERT_TRUE(e);
  a->bridge->hold("tasks.get");
  a->bridge->hold("task.update");
  const int updates = a->bridge->sent("task.update");
  e->setName("Buy milk, first");
  e->commit();
  e->setName("Buy milk, second");
  e->commit();
  ASSERT_TRUE(spinUntil([&] { return a->bridge->waiting() >= 1; }));
  while (TaskSaves::of(a->core())->busy() || a->bridge->waiting() > 0) {
    if (!a->bridge->releaseNewest()) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  a->bridge->holdNothing();
  while (a->bridge->releaseOldest()) {
  }
  EXPECT_TRUE(storedSoThat([](const TaskItem& t) { return t.name == "Buy milk, second"; }));
  EXPECT_EQ(a->bridge->mostAtOnce("task.update"), 1);
  EXPECT_GE(a->bridge->sent("task.update") - updates, 1);
  EXPECT_LE(a->bridge->sent("task.update") - updates, 2);
}

// A save looks at the stored task before it sends the whole of it: a flag
// set while that look is on its way (the name left, the flag clicked) is
// stored in the save too, and is not set back by it.
TEST_F(EditorRealTest, AFlagSetWhileANameIsBeingSavedStays) {
  TaskEditor* e = open();
  ASSERT_TRUE(e);
  e->toggleFlagged(false);  // the first test left it flagged
  ASSERT_TRUE(storedSoThat([](const TaskItem& t) { return !t.flagged; }));
  a->bridge->hold("tasks.get");
  const int gets = a->bridge->sent("tasks.get");
  const int flags = a->bridge->sent("tasks.setFlagged");
  e->setName("Buy milk, flagged");
  e->commit();
  ASSERT_TRUE(spinUntil([&] { return a->bridge->sent("tasks.get") > gets && a->bridge->waiting() >= 1; }));
  e->toggleFlagged(true);
  // Either the flag waits for the save, or it is stored now, before the
  // save's look at the task is answered.
  ASSERT_TRUE(spinUntil([&] { return a->bridge->sent("tasks.setFlagged") == flags || !a->core()->editsWaiting(); }));
  a->bridge->holdNothing();
  while (a->bridge->releaseOldest()) QCoreApplication::processEvents();
  ASSERT_TRUE(spinUntil([&] { return !a->core()->editsWaiting() && !TaskSaves::of(a->core())->busy(); }));
  const TaskItem t = stored();
  EXPECT_EQ(t.name, "Buy milk, flagged");
  EXPECT_TRUE(t.flagged);
  EXPECT_EQ(a->bridge->sent("tasks.setFlagged") - flags, 1);
}

}  // namespace
}  // namespace nimbrel::ui
