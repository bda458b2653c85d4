// The calendar on screen (offscreen; under Xvfb with NIMBREL_SCREENSHOTS set
// it also saves pictures of a busy week in the three views), inside the real
// main window, against a scripted core.
#include <QMimeData>
#include <QFont>
#include <QFontMetricsF>
#include <QTest>
#include <QTimeZone>


#include <gtest/gtest.h>

#include "calendar_presenter.h"
#include "month_grid_presenter.h"
#include "client/core.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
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

// Four meetings that overlap on Wednesday 16 December 2026, from 11:00.
QByteArray overlappingMeetings() {
  Json list = Json::array();
  auto timed = [&](const char* id, const char* name, int h, int m, int minutes) {
    const Date start = berlin(2026, 12, 16, h, m);
    list.push_back(occurrenceJSON(id, start, start.addMSecs(minutes * 60000LL), false, false, name));
  };
  timed("budget", "Budget review with finance", 11, 0, 60);
  timed("vendor", "Vendor call", 11, 0, 90);
  timed("hiring", "Hiring sync", 11, 15, 45);
  timed("roadmap", "Roadmap planning for next quarter", 11, 30, 90);
  // A busy Thursday: from 08:00 a meeting every quarter of an hour, of
  // 15, 30 or 45 minutes, in runs that overlap.
  for (int i = 0; i < 36; ++i) {
    const Date start = berlin(2026, 12, 17, 8 + i / 4, (i % 4) * 15);
    const std::string id = "busy" + std::to_string(i);
    const std::string name = "Meeting " + std::to_string(i + 1);
    list.push_back(occurrenceJSON(id.c_str(), start, start.addMSecs((15 + 15 * (i % 3)) * 60000LL), false, false,
                                  name.c_str()));
  }
  return QByteArray::fromStdString(list.dump());
}

// 45 half-hour events on Tuesday 15 December 2026: more than a week's
// column shows.
QByteArray crowdedTuesday() {
  Json list = Json::array();
  for (int i = 0; i < 45; ++i) {
    const Date start = berlin(2026, 12, 15).addMSecs(i * 30 * 60000LL);
    const std::string id = "t" + std::to_string(i);
    list.push_back(occurrenceJSON(id.c_str(), start, start.addMSecs(30 * 60000LL), false, false, id.c_str()));
  }
  return QByteArray::fromStdString(list.dump());
}

// The texts of a timeline block that show outside its padding, where the
// rounded corners are: each Text as drawn (its painted size, however wide
// the item), cut by the items between it and the block that clip.
QStringList textsOutside(QQuickItem* block) {
  QStringList out;
  const QRectF padded = QRectF(0, 0, block->width(), block->height()).adjusted(3.5, 3.5, -3.5, -3.5);
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    for (QQuickItem* c : item->childItems()) {
      if (!c->isVisible()) continue;
      if (c->inherits("QQuickText")) {
        const double w = std::max(c->width(), c->property("paintedWidth").toDouble());
        const double h = std::max(c->height(), c->property("paintedHeight").toDouble());
        QRectF r = c->mapRectToItem(block, QRectF(0, 0, w, h));
        for (QQuickItem* a = c->parentItem(); a != nullptr && a != block; a = a->parentItem()) {
          if (a->clip()) r &= a->mapRectToItem(block, QRectF(0, 0, a->width(), a->height()));
        }
        if (!r.isEmpty() && !padded.contains(r)) {
          out << QStringLiteral("\"%1\" at %2,%3 %4x%5 in %6x%7")
                     .arg(c->property("text").toString())
                     .arg(r.x())
                     .arg(r.y())
                     .arg(r.width())
                     .arg(r.height())
                     .arg(block->width())
                     .arg(block->height());
        }
      }
      walk(c);
    }
  };
  walk(block);
  return out;
}

class CalendarViewTest : public ::testing::Test {
 protected:
  void open(const QByteArray& events = busyWeek(), int count = 19) {
    testing::activateAccessibility();
    core.eventsJSON = events;
    harness = std::make_unique<WindowHarness>(core.env.get(), 1280, 800);
    ASSERT_TRUE(harness->ok());
    model()->setShowInspector(false);
    model()->setCalendarDate(berlin(2026, 12, 16, 12).toDateTime());
    model()->selectSidebar(QStringLiteral("calendar"));
    ASSERT_TRUE(spinUntil([&] { return presenter() != nullptr; }));
    presenter()->setCalendar(UserCalendar(kBerlin, QLocale(QLocale::English, QLocale::UnitedStates)));
    presenter()->setClock([] { return berlin(2026, 12, 16, 10, 40); });
    ASSERT_TRUE(spinUntil([&] { return presenter()->occurrenceCount() == count; }));
  }
  QQuickItem* flick() { return harness->item("timeline.scroll"); }
  double scrolled() { return flick()->property("contentY").toDouble(); }
  QQuickItem* block(const QString& taskId) {
    for (QQuickItem* b : shown("event.block")) {
      if (b->property("look").toMap().value("taskId") == taskId) return b;
    }
    return nullptr;
  }
  void showWeek() {
    harness->click(harness->item("calendar.mode.1"));
    ASSERT_TRUE(spinUntil([&] { return harness->item("timelineGrid") != nullptr && !shown("event.block").isEmpty(); }));
    ASSERT_TRUE(drawn());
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

  // No tool tip of the calendar, its header's or the window's, stays up
  // for good over the controls around its own.
  int tips = 0;
  std::function<void(QObject*)> walk = [&](QObject* o) {
    if (o->inherits("QQuickToolTip") || o->inherits("QQuickToolTipAttached")) {
      ++tips;
      EXPECT_GT(o->property("timeout").toInt(), 0) << o->metaObject()->className();
    }
    for (QObject* c : o->children()) walk(c);
  };
  walk(harness->item("calendarScreen"));
  EXPECT_GE(tips, 3);

  // Ctrl+T: back to today, in the day view.
  model()->setCalendarDate(berlin(2027, 3, 3).toDateTime());
  QTest::keyClick(harness->window(), Qt::Key_T, Qt::ControlModifier);
  EXPECT_EQ(Date::fromDateTime(model()->calendarDate()), berlin(2026, 12, 16, 10, 40));
}

// Each block is cut to its rounded shape: four overlapping meetings in the
// week, and a busy day, keep every name and time inside their own blocks.
TEST_F(CalendarViewTest, BlocksKeepTheirTextsInsideTheirRoundedShape) {
  open(overlappingMeetings(), 40);
  showWeek();
  for (const char* id : {"budget", "vendor", "hiring", "roadmap"}) {
    QQuickItem* b = block(QString::fromLatin1(id));
    ASSERT_NE(b, nullptr) << id;
    EXPECT_LT(b->width(), 50) << id << ": four side by side";
    EXPECT_EQ(textsOutside(b).join(" | ").toStdString(), "") << id;
  }
  ASSERT_TRUE(harness->screenshot("week-overlapping"));

  model()->setCalendarDate(berlin(2026, 12, 17, 12).toDateTime());
  harness->click(harness->item("calendar.mode.2"));
  ASSERT_TRUE(spinUntil([&] { return shown("event.block").size() == 36; }));
  ASSERT_TRUE(drawn());
  for (QQuickItem* b : shown("event.block")) {
    EXPECT_EQ(textsOutside(b).join(" | ").toStdString(), "");
  }
  ASSERT_TRUE(harness->screenshot("day-busy"));
}

// A drag that starts on an event moves the event (the grid does not
// scroll); a drag on the empty grid scrolls it. While tasks are dragged
// over a column, the ghost shows where the drop would put them.
TEST_F(CalendarViewTest, ADragOnAnEventMovesItADragOnTheGridScrollsAndTheGhostShowsTheTime) {
  open();
  showWeek();
  QQuickWindow* w = harness->window();
  const double morning = scrolled();
  EXPECT_DOUBLE_EQ(morning, 8 * 48);
  QQuickItem* review = block("review");
  ASSERT_NE(review, nullptr);
  const QPoint at = review->mapToScene(QPointF(review->width() / 2, 10)).toPoint();
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, at);
  for (int i = 1; i <= 5; ++i) QTest::mouseMove(w, at + QPoint(0, 12 * i));
  EXPECT_EQ(presenter()->dragsStarted(), 1);
  EXPECT_DOUBLE_EQ(scrolled(), morning);
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, at + QPoint(0, 60));
  // The block ends its own drag, once its picture is taken (on a busy machine
  // after the release): a drag started before that would be ended by it.
  ASSERT_TRUE(spinUntil([&] { return !presenter()->draggedOccurrence(); }));
  // Sunday's column is empty: a drag there scrolls.
  QQuickItem* sunday = shown("timeline.column").first();
  const QPoint empty = sunday->mapToScene(QPointF(sunday->width() / 2, morning + 200)).toPoint();
  QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, empty);
  for (int i = 1; i <= 8; ++i) QTest::mouseMove(w, empty - QPoint(0, 15 * i));
  QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, empty - QPoint(0, 120));
  EXPECT_GT(scrolled(), morning + 40);
  EXPECT_EQ(presenter()->dragsStarted(), 1);

  // A task from elsewhere over Wednesday at 14:36: the ghost stands at
  // 14:30, an hour long.
  QMimeData data;
  data.setData(presenter()->taskMimeType(),
               presenter()->dragData("review").value(presenter()->taskMimeType()).toString().toUtf8());
  QQuickItem* wednesday = shown("timeline.column").at(3);
  QQuickItem* ghost = harness->item("timeline.ghost");
  ASSERT_NE(ghost, nullptr);
  EXPECT_FALSE(ghost->isVisible());
  harness->dragOver(wednesday, data, QPointF(20, (14.5 + 6 / 60.0) * 48));
  ASSERT_TRUE(spinUntil([&] { return ghost->isVisible(); }));
  EXPECT_DOUBLE_EQ(ghost->y(), 14.5 * 48);
  EXPECT_DOUBLE_EQ(ghost->height(), 48);
  EXPECT_NEAR(ghost->x(), wednesday->mapToItem(ghost->parentItem(), QPointF(0, 0)).x() + 2, 0.5);
  EXPECT_EQ(text("timeline.ghostTime"), QString::fromUtf8("2:30\u202FPM"));
  harness->dragLeave();
  EXPECT_FALSE(ghost->isVisible());
  // Dragged from the calendar: as long as the event (90 minutes).
  presenter()->startDrag("review", block("review")->property("look").toMap().value("occurrenceId").toString());
  harness->dragOver(wednesday, data, QPointF(20, 16 * 48 + 2));
  ASSERT_TRUE(spinUntil([&] { return ghost->isVisible(); }));
  EXPECT_DOUBLE_EQ(ghost->height(), 1.5 * 48);
  EXPECT_EQ(text("timeline.ghostTime"), QString::fromUtf8("4:00\u202FPM"));
  EXPECT_TRUE(harness->drop(wednesday, data, QPointF(20, 16 * 48 + 2)));
  EXPECT_FALSE(ghost->isVisible());
  presenter()->endDrag();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.get") >= 1; }));
}

// The "N more" button of a crowded column sits at the column's top centre
// inside the scrolling grid; the grid opens at 08:00 each time it comes on
// screen, from the week to the day view too.
TEST_F(CalendarViewTest, AColumnsMoreButtonScrollsWithTheGridAndEachViewOpensAt8) {
  open(crowdedTuesday(), 45);
  showWeek();
  QList<QQuickItem*> more = shown("timeline.columnMore");
  ASSERT_EQ(more.size(), 1);
  EXPECT_EQ(more.first()->property("text").toString(), "5 more");
  QQuickItem* tuesday = shown("timeline.column").at(2);
  EXPECT_TRUE(tuesday->isAncestorOf(more.first()));
  EXPECT_TRUE(flick()->isAncestorOf(more.first()));
  EXPECT_NEAR(more.first()->x() + more.first()->width() / 2, tuesday->width() / 2, 1);
  EXPECT_LT(more.first()->y(), 10);
  // Scrolled to the top, it shows there; its click opens the day at 08:00.
  flick()->setProperty("contentY", 0);
  ASSERT_TRUE(drawn());
  harness->click(more.first());
  ASSERT_TRUE(spinUntil([&] { return text("calendar.title") == "Tuesday, December 15, 2026"; }));
  ASSERT_TRUE(drawn());
  EXPECT_DOUBLE_EQ(scrolled(), 8 * 48);
  // And back to the week.
  flick()->setProperty("contentY", 0);
  harness->click(harness->item("calendar.mode.1"));
  ASSERT_TRUE(spinUntil([&] { return shown("timeline.dayLabel").size() == 7; }));
  EXPECT_DOUBLE_EQ(scrolled(), 8 * 48);
}

// The week at the window's first size, beside the inspector: each block's
// name wraps at its words; a word is broken only where it alone is wider
// than the block's room for it (a name of one word that fits shows on one
// line), and overlapping blocks keep their texts inside their shapes.
TEST_F(CalendarViewTest, WeekBlocksWrapTheirNamesAtWords) {
  open();
  harness->window()->resize(1180, 760);
  model()->setShowInspector(true);
  showWeek();
  ASSERT_TRUE(spinUntil([&] { return harness->window()->width() == 1180 && block("dentist") != nullptr; }));
  ASSERT_TRUE(drawn());
  int oneWord = 0;
  for (QQuickItem* b : shown("event.block")) {
    QQuickItem* name = WindowHarness::itemIn(b, "blockName");
    ASSERT_NE(name, nullptr);
    const QString text = name->property("text").toString();
    SCOPED_TRACE(text.toStdString());
    EXPECT_EQ(name->property("wrapMode").toInt(), 4 /* Text.Wrap: at words, else anywhere */);
    EXPECT_EQ(textsOutside(b).join(" | ").toStdString(), "");
    const QFontMetricsF metrics(name->property("font").value<QFont>());
    if (!text.contains(u' ') && metrics.horizontalAdvance(text) <= name->width()) {
      ++oneWord;
      EXPECT_EQ(name->property("lineCount").toInt(), 1) << metrics.horizontalAdvance(text) << " in " << name->width();
    }
  }
  EXPECT_GE(oneWord, 3);  // Dentist, Standup, Interview …
  ASSERT_TRUE(harness->screenshot("week-wrap"));
}

// The day view at the window's first size, beside the inspector, with a
// long title ("Wednesday, December 16, 2026"): the title ends in an
// ellipsis, and nothing of the calendar (its buttons, the grid, its blocks,
// the grid's scroll bar) reaches past its column into the inspector.
TEST_F(CalendarViewTest, ALongDayTitleKeepsTheCalendarInsideItsColumn) {
  open();
  harness->window()->resize(1180, 760);
  model()->setShowInspector(true);
  harness->click(harness->item("calendar.mode.2"));
  ASSERT_TRUE(spinUntil([&] {
    return harness->window()->width() == 1180 && text("calendar.title") == "Wednesday, December 16, 2026" &&
           shown("event.block").size() == 6 && harness->item("inspectorColumn")->isVisible();
  }));
  ASSERT_TRUE(drawn());
  QQuickItem* column = harness->item("detailColumn");
  ASSERT_NE(column, nullptr);
  const QRectF room = column->mapRectToScene(QRectF(0, 0, column->width(), column->height()));
  auto inside = [&](QQuickItem* item) {
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return r.right() <= room.right() + 0.5 && r.left() >= room.left() - 0.5;
  };
  QList<QQuickItem*> checked = {harness->item("calendar.next"), harness->item("calendar.today"),
                                harness->item("calendar.view"), harness->item("calendar.title"),
                                harness->item("timeline.scroll")};
  checked += shown("event.block");
  for (QQuickItem* item : checked) {
    ASSERT_NE(item, nullptr);
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    EXPECT_TRUE(inside(item)) << item->objectName().toStdString() << " spans " << r.left() << " to " << r.right()
                              << ", the column " << room.left() << " to " << room.right();
  }
  // The whole title is still what a screen reader hears.
  EXPECT_TRUE(harness->item("calendar.title")->property("truncated").toBool());
  EXPECT_EQ(harness->item("calendar.title")->property("text").toString(), "Wednesday, December 16, 2026");
  ASSERT_TRUE(harness->screenshot("day-long-title"));
}

// Beside the inspector the month's chips are narrow: they show the name,
// not the time. A new event made by a double click takes typing into its
// name at once.
TEST_F(CalendarViewTest, NarrowChipsShowTheNameAndANewEventIsNamedAtOnce) {
  TaskItem dentist;
  dentist.id = "dentist";
  dentist.name = "Dentist";
  dentist.type = "VEVENT";
  dentist.startDate = berlin(2026, 12, 31, 9, 30);
  dentist.dueDate = berlin(2026, 12, 31, 10, 15);
  core.tasks = {dentist};
  open();
  // The inspector shows the selected event.
  model()->setSelection({"dentist"});
  model()->setShowInspector(true);
  ASSERT_TRUE(spinUntil([&] { return harness->item("inspectorView") && harness->item("inspectorView")->isVisible(); }));
  ASSERT_TRUE(drawn());
  ASSERT_TRUE(spinUntil([&] { return dayCell(berlin(2026, 12, 16)) != nullptr; }));
  int timed = 0;
  for (QQuickItem* c : shown("event.chip")) {
    const QVariantMap look = c->property("look").toMap();
    if (look.value("time").toString().isEmpty()) continue;
    ++timed;
    QQuickItem* name = WindowHarness::itemIn(c, "chipName");
    ASSERT_NE(name, nullptr);
    // Room for the name's first letters at least.
    EXPECT_GE(name->width(), std::min(name->implicitWidth(), 50.0)) << look.value("name").toString().toStdString()
                                                                     << " in a chip " << c->width() << " wide";
  }
  EXPECT_GT(timed, 5);
  ASSERT_TRUE(harness->screenshot("calendar-month-inspector"));

  // The inspector's date and time pop-up stays inside the window.
  ASSERT_TRUE(spinUntil([&] { return harness->item("endPicker") && harness->item("endPicker")->isVisible(); }));
  harness->click(harness->item("endPicker"));
  // The popup's own item, under the window's overlay.
  QQuickItem* popup = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    QObject* p = harness->item("endPicker")->findChild<QObject*>("datePopup");
    auto* content = p ? p->property("contentItem").value<QQuickItem*>() : nullptr;
    popup = content ? content->parentItem() : nullptr;
    return popup != nullptr && popup->isVisible() && popup->height() > 100;
  }));
  ASSERT_TRUE(drawn());
  // A screen reader names the pop-up after its picker.
  {
    QStringList dialogs;
    const AccessibleTree tree = AccessibleTree::of(harness->window());
    for (int i : tree.shown(QAccessible::Dialog)) dialogs << tree.at(i).name;
    EXPECT_EQ(dialogs.join(" | ").toStdString(), "Ends") << tree.dump().toStdString();
  }
  const QRectF area = popup->mapRectToScene(QRectF(0, 0, popup->width(), popup->height()));
  // Whole (not cut to the window's edge) and inside the window.
  EXPECT_GE(area.width(), popup->implicitWidth() - 0.5);
  EXPECT_GE(area.height(), popup->implicitHeight() - 0.5);
  EXPECT_TRUE(QRectF(0, 0, harness->window()->width(), harness->window()->height()).contains(area))
      << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
  ASSERT_TRUE(harness->screenshot("calendar-inspector-date"));
  QTest::keyClick(harness->window(), Qt::Key_Escape);

  harness->click(harness->item("calendar.mode.2"));
  ASSERT_TRUE(spinUntil([&] { return shown("timeline.column").size() == 1; }));
  ASSERT_TRUE(drawn());
  QQuickItem* column = shown("timeline.column").first();
  harness->doubleClick(column, QPointF(column->width() - 20, 16 * 48 + 2));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("task.add") == 1; }));
  ASSERT_TRUE(spinUntil([&] {
    QQuickItem* field = harness->item("nameField");
    return field != nullptr && field->hasActiveFocus();
  }));
  testing::typeText(harness->window(), "Dentist");
  EXPECT_EQ(harness->item("nameField")->property("text").toString(), "Dentist");
  EXPECT_TRUE(model()->nameFocusTask().isEmpty());
}

}  // namespace
}  // namespace nimbrel::ui
