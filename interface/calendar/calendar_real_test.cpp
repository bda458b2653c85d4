// The calendar against the real core (libnimbrel-core.so, offline,
// "testing" on), in the real main window, in Europe/Berlin: a weekly event
// repeats on each week of the month view; double clicks on a day and at an
// hour make events with their dates; dragging an event to another day or
// hour moves it and keeps its length; a 09:00 event moved across the
// spring-forward day stays at 09:00.
#include <QTemporaryDir>
#include <QTimeZone>


#include <functional>

#include <gtest/gtest.h>

#include "calendar_presenter.h"
#include "client/core.h"
#include "client/core_link.h"
#include "kit/testing/qt_test_main.h"
#include "kit/task_transfer.h"
#include "kit/testing/window_harness.h"
#include "environment/app_environment.h"
#include "testing/calendar_events.h"
#include "windowmodel/window_model.h"


namespace nimbrel::ui {
namespace {

using testing::WindowHarness;
using testing::berlin;
using testing::kBerlin;
using testing::spinUntil;

// The core starts once a process: the tests share it (and its data), each
// on a month of its own, with a main window of its own.
class CalendarRealTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new QTemporaryDir;
    env = new AppEnvironment(std::make_shared<CoreLink>(),
                             AppEnvironment::Options{dir->filePath("data"), dir->filePath("cache"),
                                                     QStringLiteral("http://127.0.0.1:9/api/v1"), true});
    env->start();
  }
  // The core's threads stay; the environment and its folder stay with them.
  static void TearDownTestSuite() {}
  void SetUp() override {
    ASSERT_TRUE(dir->isValid());
    ASSERT_TRUE(spinUntil([&] { return core()->isReady(); }, 30000)) << core()->problemText().toStdString();
  }
  Core* core() { return env->core(); }

  QString addEvent(const char* name, Date start, Date end, const QString& rule = {}) {
    TaskFields f;
    f.type = QStringLiteral("VEVENT");
    f.startDate = start;
    f.dueDate = end;
    f.duration = (end.msecs() - start.msecs()) * 1000000;
    if (!rule.isEmpty()) f.recurrenceRule = rule;
    std::optional<Expected<TaskAndAction>> r;
    core()->addTask(name, Placement{"General", "Inbox", "Inbox", std::nullopt}, f, nullptr,
                    [&](Expected<TaskAndAction> a) { r = a; });
    EXPECT_TRUE(spinUntil([&] { return r.has_value(); }, 10000));
    EXPECT_TRUE(r && r->ok()) << (r && !r->ok() ? r->error().description().toStdString() : "");
    return r && r->ok() ? r->value().task.id : QString();
  }
  TaskItem fetch(const QString& id) {
    std::optional<QList<TaskItem>> got;
    core()->fetchTasks({id}, nullptr, [&](QList<TaskItem> t) { got = t; });
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }, 10000));
    return got && got->size() == 1 ? got->first() : TaskItem{};
  }
  // Shows the calendar in Berlin at date, in mode.
  void show(Date date, WindowModel::CalendarMode mode) {
    if (!harness) {
      harness = std::make_unique<WindowHarness>(env, 1280, 800);
      ASSERT_TRUE(harness->ok());
      harness->model()->setShowInspector(false);
      harness->model()->selectSidebar(QStringLiteral("calendar"));
      ASSERT_TRUE(spinUntil([&] { return presenter() != nullptr; }));
      presenter()->setCalendar(UserCalendar(kBerlin, QLocale(QLocale::English, QLocale::UnitedStates)));
    }
    harness->model()->setCalendarMode(mode);
    harness->model()->setCalendarDate(date.toDateTime());
    settled();
  }
  // Waits until the screen shows what shown() looks for, then as settled().
  // The core may publish the revision of an earlier change after a later
  // change is stored, so waiting for the next revision can still find the
  // screen loaded from before that change.
  void settledShowing(const std::function<bool()>& shown) {
    EXPECT_TRUE(spinUntil([&] {
      presenter()->refreshNow();
      return presenter()->loaded() && shown();
    }, 10000));
    settled();
  }
  // Waits until the screen has loaded for the core's newest revision and
  // has drawn it.
  void settled() {
    const qint64 revision = core()->state().revision;
    presenter()->refreshNow();
    EXPECT_TRUE(spinUntil([&] {
      presenter()->refreshNow();
      return presenter()->loaded() && presenter()->loadKey() && presenter()->loadKey()->revision >= revision;
    }, 10000));
    EXPECT_TRUE(harness->waitForFrame());
  }
  CalendarPresenter* presenter() {
    QQuickItem* screen = harness ? harness->item("calendarScreen") : nullptr;
    return screen ? screen->property("presenter").value<CalendarPresenter*>() : nullptr;
  }
  QQuickItem* dayCell(Date day) {
    for (QQuickItem* c : harness->items("month.day")) {
      if (qint64(c->property("day").toDouble()) == day.msecs()) return c;
    }
    return nullptr;
  }
  int chipsNamed(QQuickItem* in, const QString& name) {
    int n = 0;
    for (QQuickItem* c : harness->items("event.chip")) {
      if (c->isVisible() && in->isAncestorOf(c) && c->property("look").toMap().value("name") == name) ++n;
    }
    return n;
  }
  bool dropTask(QQuickItem* on, const QString& id, std::optional<QPointF> at = std::nullopt) {
    QMimeData payload;
    payload.setData(QString::fromLatin1(taskTransfer::kMimeType), taskTransfer::encode(TaskTransfer{{id}}));
    return harness->drop(on, payload, at);
  }

  static inline QTemporaryDir* dir = nullptr;
  static inline AppEnvironment* env = nullptr;
  std::unique_ptr<WindowHarness> harness;
};

TEST_F(CalendarRealTest, AWeeklyEventShowsOnEachWeekOfTheMonth) {
  // Mondays from 1 February 2027, 18:00 in Berlin (17:00 UTC).
  addEvent("Choir", berlin(2027, 2, 1, 18), berlin(2027, 2, 1, 19, 30),
           QStringLiteral("DTSTART:20270201T170000Z\nRRULE:FREQ=WEEKLY"));
  show(berlin(2027, 2, 10, 12), WindowModel::CalendarMode::Month);
  // The grid runs from Sunday 31 January to Saturday 13 March: six Mondays.
  ASSERT_TRUE(spinUntil([&] { return presenter()->occurrenceCount() == 6; }, 10000));
  for (int week = 0; week < 6; ++week) {
    const Date monday = berlin(2027, 2, 1).addMSecs(7 * week * 86400000LL);
    QQuickItem* cell = dayCell(monday);
    ASSERT_NE(cell, nullptr) << week;
    EXPECT_EQ(chipsNamed(cell, "Choir"), 1) << "week " << week;
    QQuickItem* sunday = dayCell(monday.addMSecs(-86400000LL));
    ASSERT_NE(sunday, nullptr) << week;
    EXPECT_EQ(chipsNamed(sunday, "Choir"), 0) << "week " << week;
  }
  for (QQuickItem* c : harness->items("event.chip")) {
    if (c->isVisible()) {
      EXPECT_TRUE(c->property("look").toMap().value("repeats").toBool());
    }
  }
}

TEST_F(CalendarRealTest, DoubleClicksMakeEventsAndDragsMoveThemKeepingTheirLength) {
  show(berlin(2026, 12, 10, 12), WindowModel::CalendarMode::Month);
  WindowModel* model = harness->model();

  // A double click on a day: an all-day event on that UTC date.
  QQuickItem* thursday = dayCell(berlin(2026, 12, 17));
  ASSERT_NE(thursday, nullptr);
  harness->doubleClick(thursday, QPointF(thursday->width() / 2, thursday->height() - 8));
  ASSERT_TRUE(spinUntil([&] { return model->selection().size() == 1 && model->showInspector(); }, 10000));
  const QString allDay = *model->selection().begin();
  TaskItem a = fetch(allDay);
  EXPECT_EQ(a.name, "New Event");
  EXPECT_EQ(a.type, "VEVENT");
  EXPECT_EQ(formatDate(a.startDate), "2026-12-17T00:00:00.000Z");
  EXPECT_EQ(formatDate(a.dueDate), "2026-12-18T00:00:00.000Z");
  EXPECT_EQ(a.duration, 86400000000000LL);
  model->setShowInspector(false);

  // A double click at 10:00 in the day view: an hour from 10:00.
  show(berlin(2026, 12, 15, 12), WindowModel::CalendarMode::Day);
  QList<QQuickItem*> columns = harness->items("timeline.column");
  ASSERT_EQ(columns.size(), 1);
  harness->doubleClick(columns.first(), QPointF(40, 10 * 48 + 3));
  ASSERT_TRUE(spinUntil([&] { return model->showInspector() && !model->selection().contains(allDay); }, 10000));
  const QString timed = *model->selection().begin();
  TaskItem t = fetch(timed);
  EXPECT_EQ(t.startDate, berlin(2026, 12, 15, 10));
  EXPECT_EQ(t.dueDate, berlin(2026, 12, 15, 11));
  EXPECT_EQ(t.duration, 3600000000000LL);

  // Dragged to another day in the month: the same hour, the same length.
  show(berlin(2026, 12, 10, 12), WindowModel::CalendarMode::Month);
  EXPECT_TRUE(dropTask(dayCell(berlin(2026, 12, 22)), timed));
  ASSERT_TRUE(spinUntil([&] { return fetch(timed).startDate == berlin(2026, 12, 22, 10); }, 10000));
  EXPECT_EQ(fetch(timed).dueDate, berlin(2026, 12, 22, 11));
  // The all-day event to another day: still all day, still one day.
  EXPECT_TRUE(dropTask(dayCell(berlin(2026, 12, 1)), allDay));
  ASSERT_TRUE(spinUntil([&] { return formatDate(fetch(allDay).startDate) == "2026-12-01T00:00:00.000Z"; }, 10000));
  EXPECT_EQ(formatDate(fetch(allDay).dueDate), "2026-12-02T00:00:00.000Z");
  settledShowing([&] { return chipsNamed(dayCell(berlin(2026, 12, 1)), "New Event") > 0; });
  EXPECT_EQ(chipsNamed(dayCell(berlin(2026, 12, 1)), "New Event"), 1);

  // Dragged to 16:30 in a week column: that time, the same length.
  show(berlin(2026, 12, 22, 12), WindowModel::CalendarMode::Week);
  columns = harness->items("timeline.column");
  ASSERT_EQ(columns.size(), 7);
  QQuickItem* wednesday = columns.at(3);  // 20 December is the week's Sunday
  EXPECT_TRUE(dropTask(wednesday, timed, QPointF(30, 16.5 * 48)));
  ASSERT_TRUE(spinUntil([&] { return fetch(timed).startDate == berlin(2026, 12, 23, 16, 30); }, 10000));
  EXPECT_EQ(fetch(timed).dueDate, berlin(2026, 12, 23, 17, 30));
  // Each move is one step of the window's undo stack.
  ASSERT_NE(model->undoManager(), nullptr);
  EXPECT_TRUE(spinUntil([&] { return model->undoManager()->count() >= 5; }));
}

TEST_F(CalendarRealTest, A9amEventMovedAcrossTheSpringForwardDayStaysAt9am) {
  // Friday 27 March 2026, 09:00 CET (08:00 UTC), for 45 minutes.
  const QString id = addEvent("Standup", berlin(2026, 3, 27, 9), berlin(2026, 3, 27, 9, 45));
  show(berlin(2026, 3, 27, 12), WindowModel::CalendarMode::Month);
  ASSERT_TRUE(spinUntil([&] { return presenter()->occurrenceCount() == 1; }, 10000));
  // To Wednesday 1 April, after the clocks went forward on Sunday 29 March.
  EXPECT_TRUE(dropTask(dayCell(berlin(2026, 4, 1)), id));
  ASSERT_TRUE(spinUntil([&] { return fetch(id).startDate != berlin(2026, 3, 27, 9); }, 10000));
  const TaskItem moved = fetch(id);
  EXPECT_EQ(formatDate(moved.startDate), "2026-04-01T07:00:00.000Z");  // 09:00 CEST
  EXPECT_EQ(formatDate(moved.dueDate), "2026-04-01T07:45:00.000Z");
  settledShowing([&] { return chipsNamed(dayCell(berlin(2026, 4, 1)), "Standup") > 0; });
  QQuickItem* cell = dayCell(berlin(2026, 4, 1));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(chipsNamed(cell, "Standup"), 1);
  for (QQuickItem* c : harness->items("event.chip")) {
    if (c->isVisible() && cell->isAncestorOf(c)) {
      EXPECT_EQ(c->property("look").toMap().value("time"), "9:00\u202FAM");
    }
  }
}

}  // namespace
}  // namespace nimbrel::ui
