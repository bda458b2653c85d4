// The inspector on screen (offscreen; under Xvfb with NIMBREL_SCREENSHOTS
// set it also saves pictures), against a scripted store: typing into the editor's fields saves as focus leaves,
// the toggles and the schedule's controls act, and every control is named
// for screen readers.
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "client/core.h"
#include "editors/task_saves.h"
#include "editors/testing/task_store_script.h"
#include "event_editor.h"
#include "inspector_presenter.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/longest_gap.h"
#include "kit/testing/peak_memory.h"
#include "kit/testing/qt_test_main.h"
#include "editors/testing/inspector_harness.h"
#include "kit/testing/scene.h"
#include "recurrence_editor.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"

static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace nimbrel::ui {
namespace {

using testing::InspectorHarness;
using testing::spinUntil;
using testing::TaskStoreScript;

Date at(const char* text) { return parseDate(QString::fromLatin1(text)).value_or(noDate()); }

class EditorViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    testing::activateAccessibility();
    TaskItem t;
    t.id = QStringLiteral("t1");
    t.name = QStringLiteral("Buy milk");
    t.context = QStringLiteral("Home");
    t.category = QStringLiteral("Errands");
    t.project = QStringLiteral("Groceries");
    t.notes = QStringLiteral("Two litres, <b>organic</b>");
    t.createdAt = at("2026-03-01T09:30:00Z");
    t.updatedAt = at("2026-03-02T17:05:00Z");
    core.put(t);
    TaskItem walk = t;
    walk.id = QStringLiteral("t2");
    walk.name = QStringLiteral("Walk the dog");
    walk.notes.clear();
    walk.flagged = true;
    core.put(walk);
    harness = std::make_unique<InspectorHarness>(core.env());
    ASSERT_TRUE(harness->ok());
    presenter = harness->presenter();
    ASSERT_NE(presenter, nullptr);
    EditorServices s = EditorServices::system();
    s.now = [] { return at("2026-03-14T09:20:00Z"); };
    s.calendar = [] { return UserCalendar("Europe/Berlin", QLocale(QLocale::English, QLocale::UnitedStates)); };
    presenter->setServices(s);
  }

  TaskEditor* select(const QString& id) {
    harness->model()->setSelection({id});
    if (!spinUntil([&] { return presenter->editor() && presenter->editor()->taskID() == id; })) return nullptr;
    spinUntil([&] { return harness->item("nameField") && harness->item("nameField")->isVisible(); });
    return presenter->editor();
  }
  QQuickItem* item(const char* name) { return harness->item(QString::fromLatin1(name)); }
  bool shown(const char* name) { return harness->shown(QString::fromLatin1(name)); }
  void typeInto(const char* field, const QString& text) {
    ASSERT_TRUE(harness->typeInto(QString::fromLatin1(field), text)) << field;
  }
  void type(const QString& text) { testing::typeText(harness->window(), text); }
  void clickOn(const char* name) { harness->click(QString::fromLatin1(name)); }
  // The shown entry of an open menu picker with that text.
  QQuickItem* choice(const QString& text) {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* i) -> QQuickItem* {
      for (QQuickItem* c : i->childItems()) {
        if (c->inherits("QQuickAbstractButton") && c->isVisible() && c->property("text").toString() == text) return c;
        if (QQuickItem* f = walk(c)) return f;
      }
      return nullptr;
    };
    return walk(harness->window()->contentItem());
  }
  void settle() {
    spinUntil([&] { return !TaskSaves::of(core.env()->core())->busy(); });
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }


  TaskStoreScript core;
  std::unique_ptr<InspectorHarness> harness;
  InspectorPresenter* presenter = nullptr;
};

TEST_F(EditorViewTest, TypingSavesAsFocusLeavesAndEveryControlIsNamed) {
  EXPECT_TRUE(shown("noTaskSelected"));
  EXPECT_TRUE(harness->screenshot("inspector-empty"));
  TaskEditor* e = select("t1");
  ASSERT_TRUE(e);
  EXPECT_FALSE(shown("noTaskSelected"));
  // User text is plain text.
  EXPECT_EQ(item("notesField")->property("text").toString(), "Two litres, <b>organic</b>");
  EXPECT_EQ(item("notesField")->property("textFormat").toInt(), int(Qt::PlainText));

  typeInto("nameField", " today");
  typeInto("urlField", "https://example.org/milk");  // leaving the name saves it
  settle();
  EXPECT_EQ(core.store["t1"].name, "Buy milk today");
  ASSERT_TRUE(spinUntil([&] { return shown("openLinkButton"); }));  // before the address is saved
  EXPECT_EQ(core.store["t1"].url, "");
  QTest::keyClick(harness->window(), Qt::Key_Return);
  settle();
  EXPECT_EQ(core.store["t1"].url, "https://example.org/milk");

  typeInto("categoryField", "s");
  EXPECT_EQ(e->focusField(), "category");
  typeInto("notesField", " Ask Ann.");
  settle();
  EXPECT_EQ(core.store["t1"].category, "Errandss");
  EXPECT_EQ(core.store["t1"].notes, "Two litres, <b>organic</b>");  // the notes wait for their pause
  item("nameField")->forceActiveFocus();
  settle();
  EXPECT_EQ(core.store["t1"].notes, "Two litres, <b>organic</b> Ask Ann.");

  clickOn("flaggedToggle");
  ASSERT_TRUE(spinUntil([&] { return core.store["t1"].flagged && item("flaggedToggle")->property("checked").toBool(); }));
  ASSERT_TRUE(spinUntil([&] { return shown("waitingToSync") || core.store["t1"].localUpdatedAt.isSet(); }));
  EXPECT_EQ(item("createdValue")->property("text").toString(), "Mar 1, 2026, 10:30\u202fAM");

  // Every control that is shown has a name, and nothing hidden says it is shown.
  const testing::AccessibleTree tree = testing::AccessibleTree::of(harness->window());
  EXPECT_TRUE(tree.unnamedInteractive().isEmpty()) << tree.unnamedInteractive().join("\n").toStdString();
  EXPECT_TRUE(tree.hiddenButShown().isEmpty()) << tree.hiddenButShown().join("\n").toStdString();
  QStringList names;
  for (const testing::AccessibleElement& el : tree.elements()) {
    if (el.shown) names << el.name;
  }
  for (const char* name : {"Task name", "Done", "Flagged", "Open Link", "Context", "Category", "Project", "URL",
                           "Notes", "Calendar event"}) {
    EXPECT_TRUE(names.contains(QString::fromUtf8(name))) << name << "\n" << tree.dump().toStdString();
  }
  EXPECT_TRUE(harness->screenshot("editor-plain-task"));
}

// A task whose texts are as long as the core keeps them (from another device
// or a program: a name of 300,000 characters without a blank, notes of one
// 1 MB paragraph) is selected without holding the app: laid out whole, they
// held it for minutes. The fields show their start and say so; typing into
// what is shown keeps the rest, and the save sends both whole.
TEST_F(EditorViewTest, HugeTextsAreShownInPartAndKeptWhole) {
  TaskItem t = core.store["t1"];
  t.id = QStringLiteral("huge");
  t.name = QString(300000, QLatin1Char('n'));
  t.notes = QStringLiteral("Lorem ipsum dolor sit amet, consectetur adipiscing elit. ").repeated(18000);
  ASSERT_GT(t.notes.size(), 1000000);
  core.put(t);

  testing::resetPeak();
  const long peakBefore = testing::peakKiB();
  {
    testing::LongestGap gap;
    ASSERT_TRUE(select("huge"));
    testing::spinFor(300);  // what the selection set off has run
    // Laid out whole, these texts held the thread for minutes; the bound
    // catches that, with room for a loaded machine's slow seconds.
    EXPECT_LT(gap.ms(), 10000) << "ms the main thread was held";
  }
  EXPECT_LT(testing::peakKiB() - peakBefore, 64 * 1024) << "KiB more at the peak";

  EXPECT_EQ(item("nameField")->property("text").toString(), t.name.left(TaskEditor::kShownNameChars));
  EXPECT_EQ(item("notesField")->property("text").toString(), t.notes.left(TaskEditor::kShownNotesChars));
  EXPECT_TRUE(shown("nameNote"));
  EXPECT_EQ(item("nameNote")->property("text").toString(),
            "Only the first 1,000 of 300,000 characters are shown here; the rest is kept as it is.");
  EXPECT_TRUE(shown("notesNote"));

  typeInto("notesField", "(mine)");
  item("nameField")->forceActiveFocus();
  settle();
  EXPECT_EQ(core.store["huge"].notes,
            t.notes.left(TaskEditor::kShownNotesChars) + "(mine)" + t.notes.mid(TaskEditor::kShownNotesChars));
  EXPECT_EQ(core.store["huge"].name, t.name);
  EXPECT_EQ(item("notesField")->property("text").toString(), t.notes.left(TaskEditor::kShownNotesChars) + "(mine)");

  // A task of ordinary texts says nothing of the kind.
  ASSERT_TRUE(select("t1"));
  EXPECT_FALSE(shown("nameNote"));
  EXPECT_FALSE(shown("notesNote"));
}

// Tab in the name (and in the notes) moves on rather than type a tab; Tab
// reaches every control of the inspector, and Shift+Tab goes back the same
// way.
TEST_F(EditorViewTest, TabAndShiftTabMoveThroughEveryControl) {
  core.changeElsewhere("t1", [](TaskItem& t) {
    t.type = QStringLiteral("VEVENT");
    t.startDate = at("2026-03-14T10:00:00Z");
    t.dueDate = at("2026-03-14T11:00:00Z");
    t.url = QStringLiteral("https://example.org");
    t.recurrenceRule = QStringLiteral("DTSTART:20260314T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=3");
  });
  TaskEditor* e = select("t1");
  ASSERT_TRUE(e);
  ASSERT_TRUE(spinUntil([&] { return shown("weekdayPicker") && shown("openLinkButton"); }));
  clickOn("rawRuleDisclosure");
  ASSERT_TRUE(spinUntil([&] { return shown("rawRuleField"); }));
  QQuickWindow* w = harness->window();

  // The controls a person can act on: those the accessible tree reports as
  // shown, enabled and interactive.
  const testing::AccessibleTree tree = testing::AccessibleTree::of(w);
  QList<QQuickItem*> controls;
  for (const testing::AccessibleElement& el : tree.elements()) {
    auto* item = qobject_cast<QQuickItem*>(el.object.data());
    if (!el.shown || item == nullptr || !testing::AccessibleTree::isInteractive(el.role) ||
        el.state.disabled || !item->isEnabled()) {
      continue;
    }
    controls << item;
  }
  ASSERT_GT(controls.size(), 15);
  // The control that holds the focus (a spin box's text, say, is its box's).
  auto focused = [&]() -> QQuickItem* {
    for (QQuickItem* i = w->activeFocusItem(); i != nullptr; i = i->parentItem()) {
      if (controls.contains(i)) return i;
    }
    return w->activeFocusItem();
  };
  auto label = [](QQuickItem* i) {
    return i == nullptr ? QString("none") : QString("%1 %2").arg(i->objectName(), i->property("text").toString());
  };

  QQuickItem* name = item("nameField");
  name->forceActiveFocus(Qt::TabFocusReason);
  const QString nameBefore = name->property("text").toString();
  QList<QQuickItem*> forward{focused()};
  for (int i = 0; i < 2 * controls.size() && forward.size() < 3 * controls.size(); ++i) {
    QTest::keyClick(w, Qt::Key_Tab);
    QQuickItem* now = focused();
    if (now == name) break;
    forward << now;
  }
  EXPECT_EQ(name->property("text").toString(), nameBefore);  // no tab typed
  EXPECT_EQ(forward.value(1), item("doneToggle")) << label(forward.value(1)).toStdString();
  QStringList missed;
  for (QQuickItem* c : controls) {
    if (!forward.contains(c)) missed << label(c) + " (" + c->metaObject()->className() + ")";
  }
  EXPECT_TRUE(missed.isEmpty()) << missed.join(", ").toStdString();
  const int notes = forward.indexOf(item("notesField"));
  ASSERT_GE(notes, 0);
  EXPECT_EQ(item("notesField")->property("text").toString(), "Two litres, <b>organic</b>");

  // Back from the name: the same stops the other way round.
  name->forceActiveFocus(Qt::TabFocusReason);
  QList<QQuickItem*> backward{focused()};
  for (int i = 1; i < forward.size(); ++i) {
    QTest::keyClick(w, Qt::Key_Backtab);
    backward << focused();
  }
  QList<QQuickItem*> expected{name};
  for (int i = forward.size() - 1; i >= 1; --i) expected << forward[i];
  EXPECT_EQ(backward, expected);
}

TEST_F(EditorViewTest, TheScheduleControlsMakeARepeatingAndAnAllDayEvent) {
  TaskEditor* e = select("t1");
  ASSERT_TRUE(e);
  EXPECT_FALSE(shown("allDayToggle"));
  clickOn("calendarEventToggle");
  settle();
  ASSERT_TRUE(spinUntil([&] { return shown("startPicker"); }));
  EXPECT_EQ(core.store["t1"].startDate, at("2026-03-14T10:00:00Z"));
  EXPECT_EQ(item("startPicker")->property("text").toString(), "Mar 14, 2026, 11:00\u202fAM");
  // The picker's month grid: the 16th, at the same time of day.
  clickOn("startPicker");
  ASSERT_TRUE(spinUntil([&] { return harness->items("day").size() == 42; }));
  QQuickItem* sixteenth = nullptr;
  for (QQuickItem* d : harness->items("day")) {
    if (d->property("text").toString() == "16" && sixteenth == nullptr) sixteenth = d;
  }
  ASSERT_NE(sixteenth, nullptr);
  testing::clickItem(harness->window(), sixteenth);
  settle();
  ASSERT_TRUE(spinUntil([&] { return core.store["t1"].startDate == at("2026-03-16T10:00:00Z"); }));
  EXPECT_EQ(core.store["t1"].dueDate, at("2026-03-16T11:00:00Z"));
  QTest::keyClick(harness->window(), Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return harness->items("day").isEmpty(); }));

  RecurrenceEditor* rec = e->event()->recurrence();
  clickOn("repeatPicker");
  QQuickItem* weekly = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (weekly = choice("Weekly")) != nullptr; }));
  testing::clickItem(harness->window(), weekly);
  settle();
  ASSERT_TRUE(spinUntil([&] { return shown("weekdayPicker"); }));
  clickOn("weekday.2");  // Monday
  clickOn("weekday.4");  // Wednesday
  settle();
  EXPECT_EQ(core.store["t1"].recurrenceRule, "DTSTART:20260316T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE");
  EXPECT_EQ(item("ruleSummary")->property("text").toString(), "Every week on Mon, Wed");

  clickOn("rawRuleDisclosure");
  ASSERT_TRUE(spinUntil([&] { return shown("rawRuleField"); }));
  EXPECT_EQ(item("rawRuleField")->property("text").toString(), "FREQ=WEEKLY;BYDAY=MO,WE");
  item("rawRuleField")->setProperty("text", QString());
  typeInto("rawRuleField", "BYDAY=MO");
  QTest::keyClick(harness->window(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return shown("rawRuleError"); }));
  EXPECT_EQ(core.store["t1"].recurrenceRule, "DTSTART:20260316T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE");
  QTest::keyClick(harness->window(), Qt::Key_A, Qt::ControlModifier);
  type("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10");
  QTest::keyClick(harness->window(), Qt::Key_Return);
  settle();
  ASSERT_TRUE(spinUntil([&] { return !shown("rawRuleError"); }));
  EXPECT_EQ(rec->summary(), "Every 2 weeks on Mon, Wed, 10 times");
  EXPECT_TRUE(shown("countStepper"));
  // The form is scrolled here: the fields above stay in the tree, as a
  // form's fields do for a screen reader that moves through it.
  const testing::AccessibleTree tree = testing::AccessibleTree::of(harness->window());
  EXPECT_TRUE(tree.unnamedInteractive().isEmpty()) << tree.unnamedInteractive().join("\n").toStdString();
  EXPECT_TRUE(harness->screenshot("editor-repeating-event"));

  clickOn("allDayToggle");
  settle();
  ASSERT_TRUE(spinUntil([&] { return e->event()->isAllDay(); }));
  EXPECT_EQ(core.store["t1"].startDate, at("2026-03-16T00:00:00Z"));
  EXPECT_EQ(core.store["t1"].dueDate, at("2026-03-17T00:00:00Z"));
  EXPECT_EQ(item("endPicker")->property("text").toString(), "Mar 16, 2026");
  clickOn("rawRuleDisclosure");
  EXPECT_TRUE(harness->screenshot("editor-all-day-event"));
}

// The start picker from the keyboard alone: Space opens it with the focus
// on the chosen day, the arrows and Page Down move the focus by days, weeks
// and months, Return picks, Tab goes from the grid to the hour, and Escape
// drops an hour typed there; one taken with Tab is saved.
TEST_F(EditorViewTest, TheDatePickerByKeys) {
  core.changeElsewhere("t1", [](TaskItem& t) {
    t.type = QStringLiteral("VEVENT");
    t.startDate = at("2026-03-14T10:00:00Z");  // 11:00 in Berlin
    t.dueDate = at("2026-03-14T11:00:00Z");
  });
  ASSERT_TRUE(select("t1"));
  ASSERT_TRUE(spinUntil([&] { return shown("startPicker"); }));
  QQuickWindow* w = harness->window();
  auto press = [&](Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(w, k, mods);
    QCoreApplication::processEvents();
  };
  auto focusedDay = [&]() -> QString {
    QQuickItem* f = w->activeFocusItem();
    return f != nullptr && f->objectName() == "day" ? f->property("text").toString() : QString("not a day");
  };
  auto inside = [&](const char* name) {
    for (QQuickItem* i = w->activeFocusItem(); i != nullptr; i = i->parentItem()) {
      if (i->objectName() == QLatin1String(name)) return true;
    }
    return false;
  };
  auto open = [&] {
    QQuickItem* picker = testing::scrollIntoView(item("startPicker"));
    picker->forceActiveFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    return spinUntil([&] { return harness->items("day").size() == 42 && focusedDay() != "not a day"; });
  };

  ASSERT_TRUE(open());
  EXPECT_EQ(focusedDay(), "14");  // the chosen day, not the grid's first
  EXPECT_TRUE(w->activeFocusItem()->property("checked").toBool());
  press(Qt::Key_Right);
  EXPECT_EQ(focusedDay(), "15");
  press(Qt::Key_Down);
  EXPECT_EQ(focusedDay(), "22");
  press(Qt::Key_PageDown);  // 22 April
  EXPECT_EQ(focusedDay(), "22");
  EXPECT_TRUE(harness->screenshot("date-picker-keyboard"));
  settle();
  EXPECT_EQ(core.store["t1"].startDate, at("2026-03-14T10:00:00Z")) << "moving picks nothing";
  press(Qt::Key_Return);
  settle();
  // The same wall time, 11:00 in Berlin, now on summer time.
  ASSERT_TRUE(spinUntil([&] { return core.store["t1"].startDate == at("2026-04-22T09:00:00Z"); }));
  EXPECT_EQ(core.store["t1"].dueDate, at("2026-04-22T10:00:00Z"));

  // One Tab from the grid to the hour; an hour typed, then Escape: not saved.
  press(Qt::Key_Tab);
  ASSERT_TRUE(inside("hourField"));
  press(Qt::Key_A, Qt::ControlModifier);
  type("7");
  press(Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return harness->items("day").isEmpty(); })) << "Escape closes the picker";
  settle();
  EXPECT_EQ(core.store["t1"].startDate, at("2026-04-22T09:00:00Z"));
  EXPECT_EQ(item("startPicker")->property("text").toString(), "Apr 22, 2026, 11:00\u202fAM");

  // Open again: on the day now chosen. An hour taken with Tab is saved.
  ASSERT_TRUE(open());
  EXPECT_EQ(focusedDay(), "22");
  press(Qt::Key_Tab);
  ASSERT_TRUE(inside("hourField"));
  press(Qt::Key_A, Qt::ControlModifier);
  type("13");
  press(Qt::Key_Tab);
  EXPECT_TRUE(inside("minuteField"));
  settle();
  ASSERT_TRUE(spinUntil([&] { return core.store["t1"].startDate == at("2026-04-22T11:00:00Z"); }));
  press(Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return harness->items("day").isEmpty(); }));
}

// The schedule's pop-ups close with Escape as soon as they show, with the
// focus where opening left it.
TEST_F(EditorViewTest, EscapeClosesThePickersPopUpsAtOnce) {
  ASSERT_TRUE(select("t1"));
  clickOn("calendarEventToggle");
  settle();
  ASSERT_TRUE(spinUntil([&] { return shown("startPicker") && shown("repeatPicker"); }));
  struct Case {
    const char* picker;
    std::function<bool()> open;
  } cases[] = {
      {"startPicker", [&] { return harness->items("day").size() == 42; }},
      {"endPicker", [&] { return harness->items("day").size() == 42; }},
      {"repeatPicker", [&] { return choice("Weekly") != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picker);
    for (int round = 0; round < 2; ++round) {
      clickOn(c.picker);
      ASSERT_TRUE(spinUntil(c.open)) << "round " << round;
      QTest::keyClick(harness->window(), Qt::Key_Escape);
      EXPECT_TRUE(spinUntil([&] { return !c.open(); })) << "round " << round;
    }
  }
  settle();
  EXPECT_EQ(core.store["t1"].startDate, at("2026-03-14T10:00:00Z")) << "nothing picked";
  EXPECT_TRUE(core.store["t1"].recurrenceRule.isEmpty());
}

TEST_F(EditorViewTest, SeveralSelectedShowTheBulkSummary) {
  harness->model()->setSelection({"t1", "t2"});
  ASSERT_TRUE(spinUntil([&] { return shown("bulkSummary") && harness->model()->selectedTasks().size() == 2; }));
  ASSERT_TRUE(spinUntil([&] { return harness->items("bulkRow").size() == 2; }));
  EXPECT_EQ(item("bulkHeadline")->property("text").toString(), "2 tasks selected");
  EXPECT_EQ(item("bulkToggleFlagged")->property("text").toString(), "Flag All");
  clickOn("bulkToggleFlagged");
  ASSERT_TRUE(spinUntil([&] { return item("bulkToggleFlagged")->property("text").toString() == "Unflag All"; }));
  EXPECT_TRUE(core.store["t1"].flagged);
  clickOn("bulkMove");
  EXPECT_TRUE(harness->model()->showMoveSheet());
  harness->model()->setShowMoveSheet(false);
  const testing::AccessibleTree tree = testing::AccessibleTree::of(harness->window());
  EXPECT_TRUE(tree.unnamedInteractive().isEmpty()) << tree.unnamedInteractive().join("\n").toStdString();
  QStringList rows;
  for (const testing::AccessibleRow& r : tree.rows()) rows << r.name;
  EXPECT_EQ(rows, (QStringList{"Buy milk", "Walk the dog"}));
  EXPECT_TRUE(harness->screenshot("inspector-bulk"));
}

}  // namespace
}  // namespace nimbrel::ui
