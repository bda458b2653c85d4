// The calendar on screen (offscreen; under Xvfb with NIMBREL_SCREENSHOTS set
// it also saves pictures of a busy week in the three views), inside the real
// main window, against a scripted core.
#include <QTest>
#include <QTimeZone>


#include <gtest/gtest.h>

#include "calendar_presenter.h"
#include "month_grid_presenter.h"
#include "client/core.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "kit/testing/window_harness.h"
#include "testing/calendar_events.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"


namespace nimbrel::ui {
namespace {

using testing::WindowHarness;
using testing::ScriptedCore;
using testing::spinUntil;
using testing::AccessibleTree;
using testing::berlin;
using testing::kBerlin;
using testing::occurrenceJSON;

Date utc(const char* text) { return *parseDate(QString::fromLatin1(text)); }

// A busy week in December 2026: overlapping meetings, all-day events, a
// day with more events than a cell shows, a weekly repeating event, and a
// name that would be markup.
QByteArray busyWeek() {
  Json list = Json::array();
  auto timed = [&](const char* id, const char* name, int day, int h, int m, int minutes) {
    const Date start = berlin(2026, 12, day, h, m);
    list.push_back(occurrenceJSON(id, start, start.addMSecs(minutes * 60000LL), false, false, name));
  };
  timed("standup", "Standup", 14, 9, 0, 30);
  timed("review", "Design review", 14, 9, 15, 90);
  timed("lunch", "Lunch with Ana", 14, 12, 0, 60);
  timed("dentist", "Dentist", 15, 9, 30, 45);
  timed("plan", "Sprint planning", 16, 10, 0, 120);
  timed("oneonone", "1:1 <b>Sam</b>", 16, 10, 30, 30);
  timed("interview", "Interview", 16, 11, 0, 60);
  timed("call", "Call with the bank", 16, 15, 0, 30);
  timed("gym", "Gym", 16, 18, 0, 60);
  timed("dinner", "Dinner", 16, 19, 30, 90);
  timed("late", "Release", 18, 22, 0, 240);  // past midnight
  list.push_back(occurrenceJSON("trip", utc("2026-12-17T00:00:00Z"), utc("2026-12-19T00:00:00Z"), true, false, "Conference trip"));
  list.push_back(occurrenceJSON("bday", utc("2026-12-15T00:00:00Z"), utc("2026-12-16T00:00:00Z"), true, false, "Mia's birthday"));
  for (int week = 0; week < 6; ++week) {
    const Date start = berlin(2026, 11, 30, 18).addMSecs(7 * week * 86400000LL);
    list.push_back(occurrenceJSON("choir", start, start.addMSecs(5400000), false, true, "Choir"));
  }
  return QByteArray::fromStdString(list.dump());
}

class CalendarViewTest : public ::testing::Test {
 protected:
  void open() {
    testing::activateAccessibility();
    core.eventsJSON = busyWeek();
    harness = std::make_unique<WindowHarness>(core.env.get(), 1280, 800);
    ASSERT_TRUE(harness->ok());
    model()->setShowInspector(false);
    model()->setCalendarDate(berlin(2026, 12, 16, 12).toDateTime());
    model()->selectSidebar(QStringLiteral("calendar"));
    ASSERT_TRUE(spinUntil([&] { return presenter() != nullptr; }));
    presenter()->setCalendar(UserCalendar(kBerlin, QLocale(QLocale::English, QLocale::UnitedStates)));
    presenter()->setClock([] { return berlin(2026, 12, 16, 10, 40); });
    ASSERT_TRUE(spinUntil([&] { return presenter()->occurrenceCount() == 19; }));
  }
  WindowModel* model() { return harness->model(); }
  bool drawn() { return harness->waitForFrame(); }
  // The calendar as a screen reader reads it: every control named, nothing
  // hidden reported as shown; the names of its shown elements of a role.
  QStringList readOut(QAccessible::Role role) {
    const AccessibleTree tree = AccessibleTree::of(harness->item("calendarScreen"));
    EXPECT_TRUE(tree.unnamedInteractive().isEmpty()) << tree.dump().toStdString();
    EXPECT_TRUE(tree.hiddenButShown().isEmpty()) << tree.hiddenButShown().join('\n').toStdString();
    QStringList names;
    for (int i : tree.shown(role)) names << tree.at(i).name;
    return names;
  }
  CalendarPresenter* presenter() {
    QQuickItem* screen = harness->item("calendarScreen");
    return screen ? screen->property("presenter").value<CalendarPresenter*>() : nullptr;
  }
  QString text(const QString& name) {
    QQuickItem* i = harness->item(name);
    return i ? i->property("text").toString() : QString("<none>");
  }
  // The items of that name that show, in the order of the tree.
  QList<QQuickItem*> shown(const QString& name) {
    QList<QQuickItem*> out;
    for (QQuickItem* i : harness->items(name)) {
      if (i->isVisible()) out << i;
    }
    return out;
  }
  QQuickItem* dayCell(Date day) {
    for (QQuickItem* c : harness->items("month.day")) {
      if (qint64(c->property("day").toDouble()) == day.msecs()) return c;
    }
    return nullptr;
  }
  QStringList chipNames(QQuickItem* in) {
    QStringList out;
    for (QQuickItem* c : harness->items("event.chip")) {
      if (c->isVisible() && in->isAncestorOf(c)) out << c->property("look").toMap().value("name").toString();
    }
    return out;
  }

  ScriptedCore core;
  std::unique_ptr<WindowHarness> harness;
};

TEST_F(CalendarViewTest, MonthWeekAndDayOfABusyWeek) {
  open();
  EXPECT_EQ(text("calendar.title"), "December 2026");
  ASSERT_EQ(shown("month.day").size(), 42);
  // The busiest day shows four chips and the link for the other three.
  QQuickItem* wednesday = dayCell(berlin(2026, 12, 16));
  ASSERT_NE(wednesday, nullptr);
  EXPECT_EQ(chipNames(wednesday), (QStringList{"Sprint planning", "1:1 <b>Sam</b>", "Interview", "Call with the bank"}));
  QQuickItem* more = WindowHarness::itemIn(wednesday, "month.more");
  ASSERT_NE(more, nullptr);
  EXPECT_TRUE(more->isVisible());
  EXPECT_EQ(more->property("text").toString(), "2 more");
  // Markup in a name is shown as written.
  for (QQuickItem* name : harness->items("chipName")) {
    if (name->property("text").toString().contains("<b>")) {
      EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
    }
  }
  // The repeating event on each Monday of the grid.
  for (int week = 0; week < 6; ++week) {
    QQuickItem* monday = dayCell(berlin(2026, 11, 30).addMSecs(7 * week * 86400000LL));
    ASSERT_NE(monday, nullptr);
    EXPECT_TRUE(chipNames(monday).contains("Choir")) << week;
  }
  ASSERT_TRUE(drawn());
  ASSERT_TRUE(harness->screenshot("calendar-month"));
  const QStringList cells = readOut(QAccessible::Cell);
  ASSERT_EQ(cells.size(), 42);
  EXPECT_EQ(cells.first(), "Sunday, November 29, 2026");
  const QStringList chips = readOut(QAccessible::Button);
  EXPECT_TRUE(chips.contains(QString::fromUtf8("Dentist, Dec 15, 2026, 9:30\u202FAM"))) << chips.join(" | ").toStdString();
  EXPECT_TRUE(chips.contains("Mia's birthday, Dec 15, 2026"));
  EXPECT_TRUE(chips.contains("2 more"));
  EXPECT_TRUE(chips.contains("Previous") && chips.contains("Today") && chips.contains("Next"));

  // A click on a chip selects its task alone.
  model()->setSelection({"x", "y"});
  ASSERT_TRUE(drawn());
  for (QQuickItem* c : harness->items("event.chip")) {
    if (c->property("look").toMap().value("taskId") == "dentist") {
      harness->click(c);
      break;
    }
  }
  EXPECT_EQ(model()->selection(), QSet<QString>{"dentist"});

  // A double click on an empty part of a day makes an all-day event there.
  QQuickItem* saturday = dayCell(berlin(2026, 12, 26));
  harness->doubleClick(saturday, QPointF(saturday->width() / 2, saturday->height() - 6));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("task.add") == 1; }));
  EXPECT_EQ(core.body("task.add")["fields"]["startDate"], "2026-12-26T00:00:00.000Z");
  EXPECT_EQ(core.body("task.add")["fields"]["dueDate"], "2026-12-27T00:00:00.000Z");
  ASSERT_TRUE(spinUntil([&] { return model()->showInspector(); }));
  model()->setShowInspector(false);

  // The week: overlapping blocks side by side, the all-day row, today's line.
  harness->click(harness->item("calendar.mode.1"));
  ASSERT_TRUE(spinUntil([&] { return harness->item("timelineGrid") != nullptr && !shown("event.block").isEmpty(); }));
  EXPECT_EQ(text("calendar.title"), QString::fromUtf8("Dec 13 \u2013 Dec 19, 2026"));
  QList<QQuickItem*> lines = shown("timeline.nowLine");
  ASSERT_EQ(lines.size(), 1);
  EXPECT_DOUBLE_EQ(lines.first()->y(), (10 + 40 / 60.0) * 48);
  QQuickItem* flick = harness->item("timeline.scroll");
  EXPECT_DOUBLE_EQ(flick->property("contentY").toDouble(), 8 * 48);
  QQuickItem *standup = nullptr, *review = nullptr;
  for (QQuickItem* b : shown("event.block")) {
    const QString id = b->property("look").toMap().value("taskId").toString();
    if (id == "standup") standup = b;
    if (id == "review") review = b;
  }
  ASSERT_TRUE(standup && review);
  EXPECT_LT(standup->x() + standup->width(), review->x() + 0.01);
  EXPECT_EQ(standup->y(), review->y() - 12);
  ASSERT_TRUE(drawn());
  ASSERT_TRUE(harness->screenshot("calendar-week"));
  const QStringList blocks = readOut(QAccessible::Button);
  EXPECT_TRUE(blocks.contains(QString::fromUtf8("Standup, 9:00\u202FAM"))) << blocks.join(" | ").toStdString();
  EXPECT_TRUE(blocks.contains("Wednesday, December 16, 2026"));  // the day's label
  // A block scrolled out of sight is not read out; scrolled into it, it is.
  auto readsRelease = [&] {
    for (const QString& name : readOut(QAccessible::Button)) {
      if (name.startsWith("Release, ")) return true;
    }
    return false;
  };
  EXPECT_FALSE(readsRelease());
  flick->setProperty("contentY", flick->property("contentHeight").toDouble() - flick->height());
  EXPECT_TRUE(readsRelease());
  flick->setProperty("contentY", 8 * 48);
  EXPECT_FALSE(readsRelease());

  // Ctrl+Right: the next week; the day view of Wednesday from its label.
  QTest::keyClick(harness->window(), Qt::Key_Right, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return text("calendar.title") == QString::fromUtf8("Dec 20 \u2013 Dec 26, 2026"); }));
  QTest::keyClick(harness->window(), Qt::Key_Left, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return text("calendar.title") == QString::fromUtf8("Dec 13 \u2013 Dec 19, 2026"); }));
  QList<QQuickItem*> labels = shown("timeline.dayLabel");
  ASSERT_EQ(labels.size(), 7);
  harness->click(labels.at(3));
  ASSERT_TRUE(spinUntil([&] { return text("calendar.title") == "Wednesday, December 16, 2026"; }));
  ASSERT_TRUE(spinUntil([&] { return shown("event.block").size() == 6; }));
  EXPECT_TRUE(shown("timeline.dayLabel").isEmpty());
  ASSERT_TRUE(drawn());
  ASSERT_TRUE(harness->screenshot("calendar-day"));
  EXPECT_EQ(readOut(QAccessible::Column), QStringList{"Wednesday, December 16, 2026"});

  // A double click in the column at 14:20 makes a one-hour event at 14:15.
  QList<QQuickItem*> columns = shown("timeline.column");
  ASSERT_EQ(columns.size(), 1);
  harness->doubleClick(columns.first(), QPointF(columns.first()->width() - 20, (14 + 20 / 60.0) * 48));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("task.add") == 2; }));
  EXPECT_EQ(core.body("task.add", 1)["fields"]["startDate"], formatDate(berlin(2026, 12, 16, 14, 15)).toStdString());

  // Ctrl+T: back to today, in the day view.
  model()->setCalendarDate(berlin(2027, 3, 3).toDateTime());
  QTest::keyClick(harness->window(), Qt::Key_T, Qt::ControlModifier);
  EXPECT_EQ(Date::fromDateTime(model()->calendarDate()), berlin(2026, 12, 16, 10, 40));
}

}  // namespace
}  // namespace nimbrel::ui
