// The calendar's presenters against a scripted core: the screen's keyed
// loads and header, the month grid's cells and actions, the timeline's
// columns and actions, new events, and what chips and blocks show.
#include <QTimeZone>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "calendar_presenter.h"
#include "event_texts.h"
#include "month_grid_presenter.h"
#include "new_event.h"
#include "timeline_presenter.h"
#include "client/core.h"
#include "kit/testing/long_texts.h"
#include "kit/testing/qt_test_main.h"
#include "kit/task_transfer.h"
#include "kit/testing/scripted_core.h"
#include "testing/calendar_events.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"

// GoogleTest finds this through QString's own namespace, the global one, so it has to stay outside
// nimbrel::ui. Failures then print readable text.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace nimbrel::ui {
namespace {

using testing::ScriptedCore;
using testing::berlin;
using testing::occurrenceJSON;
using testing::eventsJSON;
using testing::kBerlin;
using testing::spinUntil;

const QLocale kUS(QLocale::English, QLocale::UnitedStates);
const QLocale kDE(QLocale::German, QLocale::Germany);
QString text(Date d) { return formatDate(d); }
// Anything but a string reads as an empty text, so a comparison fails or passes normally instead
// of get() throwing.
QString str(const Json& j) { return j.is_string() ? json::qstr(j.get<std::string>()) : QString(); }

// Lets the zero-delay work of the event loop run (refreshes, replies).
void settle() {
  // Several passes, because work done in one can queue more for the next: the refresh starts a
  // load, and its reply comes back through the loop.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// A calendar screen on the scripted core, in Berlin with German weeks (from
// Monday), its clock at noon on Wednesday 16 December 2026.
struct Screen {
  // Calendar and clock are set while there is no model, so their immediate refreshes return early,
  // and the environment and model only schedule, which does nothing before completion.
  // componentComplete() therefore makes the first load, and a new Screen has made exactly one.
  explicit Screen(const QLocale& locale = kDE, const QByteArray& zone = kBerlin) {
    model.setUndoManager(&undo);
    model.setShowInspector(false);
    // A Sunday three days before the clock's date, so that the date shown and today can't be
    // mistaken for each other.
    model.setCalendarDate(berlin(2026, 12, 13, 12).toDateTime());
    presenter.setCalendar(UserCalendar(zone, locale));
    // Reads the member at each call, through this; the Screen must stay where it was built.
    presenter.setClock([this] { return now; });
    presenter.setEnv(core.env.get());
    presenter.setModel(&model);
    presenter.componentComplete();
    settle();
  }
  int loads() const { return core.bridge->count("events"); }

  // The order matters: the model is built from the core's environment, and destruction runs
  // backwards, so the presenter goes first, then the model, the undo stack and the core.
  ScriptedCore core;
  QUndoStack undo;
  WindowModel model{core.env.get()};
  Date now = berlin(2026, 12, 16, 12);
  CalendarPresenter presenter;
};

TEST(CalendarScreen, LoadsOnceForEachKeyOfRangeContextSearchAndRevision) {
  Screen s;
  ASSERT_EQ(s.loads(), 1);
  // The month grid of December (from Monday 30 November to Sunday 10
  // January) and 24 hours more at each end.
  const Json& body = s.core.body("events");
  EXPECT_EQ(str(body["from"]), text(berlin(2026, 11, 29)));
  // The range ends at the midnight after its last day: Sunday 10 January ends at 0:00 on the 11th,
  // and 24 hours more make the 12th.
  EXPECT_EQ(str(body["to"]), text(berlin(2027, 1, 12)));
  EXPECT_EQ(str(body["context"]), "");
  EXPECT_EQ(str(body["search"]), "");
  EXPECT_EQ(s.presenter.title(), "Dezember 2026");

  struct Step {
    const char* what;
    std::function<void()> change;
    // The total of requests so far, not the step's own: a number equal to the one before means the
    // step loaded nothing. The steps build on each other, so their order counts.
    int loads;
  } steps[] = {
      {"another day of the month", [&] { s.model.setCalendarDate(berlin(2026, 12, 20, 9).toDateTime()); }, 1},
      {"a search of spaces is no search", [&] { s.model.setSearchText("  \n "); }, 1},
      {"a search", [&] { s.model.setSearchText(" lunch\n"); }, 2},
      {"the same search trimmed alike", [&] { s.model.setSearchText("lunch "); }, 2},
      {"week mode and another date, in one turn",
       [&] {
         // Both setters run before the event loop does, so the total rises by one, from 2 to 3.
         s.model.setCalendarMode(WindowModel::CalendarMode::Week);
         s.model.setCalendarDate(berlin(2026, 12, 19, 9).toDateTime());
       },
       3},
      {"another day of the same week", [&] { s.model.setCalendarDate(berlin(2026, 12, 15, 9).toDateTime()); }, 3},
      {"a new revision", [&] { s.core.bumpRevision(); }, 4},
      {"another context", [&] { s.core.setSettings([](CoreSettings& c) { c.context = "Work"; }); }, 5},
      {"the day view", [&] { s.model.setCalendarMode(WindowModel::CalendarMode::Day); }, 6},
  };
  for (const Step& step : steps) {
    step.change();
    // Gives each step its own turn; without it neighbouring changes would merge into one load and
    // the totals would be too low.
    settle();
    EXPECT_EQ(s.loads(), step.loads) << step.what;
  }
  // Index 2 is the third request, after the first load and the one for "lunch". The week runs from
  // Monday the 14th to the midnight that starts Monday the 21st, so 24 hours more at each end give
  // the 13th and the 22nd.
  const Json& week = s.core.body("events", 2);
  EXPECT_EQ(str(week["from"]), text(berlin(2026, 12, 13)));
  EXPECT_EQ(str(week["to"]), text(berlin(2026, 12, 22)));
  EXPECT_EQ(str(week["search"]), "lunch");
  // The sixth request is the day view of 15 December: from 0:00 on the 15th to 0:00 on the 16th,
  // widened to the 14th and the 17th.
  const Json& last = s.core.body("events", 5);
  EXPECT_EQ(str(last["context"]), "Work");
  EXPECT_EQ(str(last["from"]), text(berlin(2026, 12, 14)));
  EXPECT_EQ(str(last["to"]), text(berlin(2026, 12, 17)));
}

TEST(CalendarScreen, AnOvertakenLoadNeverWritesAndAFailureEmptiesTheCalendar) {
  ScriptedCore core;
  // Event requests stay unanswered until the test replies by hand, which lets it choose the order
  // of the replies.
  core.held = {"events"};
  WindowModel model(core.env.get());
  model.setCalendarDate(berlin(2026, 12, 13, 12).toDateTime());
  CalendarPresenter p;
  p.setCalendar(UserCalendar(kBerlin, kDE));
  p.setEnv(core.env.get());
  p.setModel(&model);
  p.componentComplete();
  settle();
  // A new key while December's request is still open. Request 0 is now December's and request 1
  // January's.
  model.setCalendarDate(berlin(2027, 1, 13, 12).toDateTime());
  settle();
  ASSERT_EQ(core.bridge->count("events"), 2);

  const Date jan = berlin(2027, 1, 13, 9);
  // The newer request is answered first.
  core.bridge->replyPayload(core.bridge->indexOf("events", 1),
                            eventsJSON({occurrenceJSON("january", jan, jan.addMSecs(3600000))}));
  settle();
  ASSERT_EQ(p.occurrenceCount(), 1);
  // December's reply comes last: January stays.
  const Date dec = berlin(2026, 12, 13, 9);
  core.bridge->replyPayload(core.bridge->indexOf("events", 0),
                            eventsJSON({occurrenceJSON("december", dec, dec.addMSecs(3600000))}));
  settle();
  ASSERT_EQ(p.occurrenceCount(), 1);
  // Both replies carry one event, so the count alone couldn't tell which of them is shown.
  EXPECT_EQ(p.occurrences().first().task.id, "january");

  // A failure and a null reply empty it, reporting nothing.
  core.held.clear();
  core.failing = {"events"};
  // The revision is part of the key; without a new one the failing core would not be asked again.
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return p.occurrenceCount() == 0; }));
  EXPECT_FALSE(core.env->core()->hasProblem());
  core.failing.clear();
  // Filled again first: the list is already empty, and a null reply that empties it would
  // otherwise go unnoticed.
  core.eventsJSON = eventsJSON({occurrenceJSON("january", jan, jan.addMSecs(3600000))});
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return p.occurrenceCount() == 1; }));
  core.eventsJSON = "null";
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return p.occurrenceCount() == 0; }));
}

TEST(CalendarScreen, HeaderStepsKeepTheModeAndTheTimeOfDay) {
  Screen s(kUS);
  s.model.setCalendarDate(berlin(2026, 3, 31, 10, 15).toDateTime());
  s.presenter.previous();
  // A month back from 31 March would be 31 February, so it lands on the 28th, the last day there
  // is, still at 10:15. The next steps go on from here: a week forward is 7 March, a day back the
  // 6th. The model is written at once, so no turn of the event loop is needed to read it.
  EXPECT_EQ(Date::fromDateTime(s.model.calendarDate()), berlin(2026, 2, 28, 10, 15));
  s.presenter.setMode(1);
  s.presenter.next();
  EXPECT_EQ(Date::fromDateTime(s.model.calendarDate()), berlin(2026, 3, 7, 10, 15));
  s.presenter.setMode(2);
  s.presenter.previous();
  EXPECT_EQ(Date::fromDateTime(s.model.calendarDate()), berlin(2026, 3, 6, 10, 15));
  // The title is made in the scheduled refresh, so unlike the date it needs the event loop.
  settle();
  EXPECT_EQ(s.presenter.title(), "Friday, March 6, 2026");
  s.presenter.today();
  // Today takes over the clock's noon as well; the 10:15 of the earlier steps is gone.
  EXPECT_EQ(Date::fromDateTime(s.model.calendarDate()), s.now);
  EXPECT_EQ(s.model.calendarMode(), WindowModel::CalendarMode::Day);
  s.presenter.setMode(1);
  settle();
  EXPECT_EQ(s.presenter.title(), QString::fromUtf8("Dec 13 \u2013 Dec 19, 2026"));  // US weeks from Sunday
  EXPECT_EQ(s.presenter.modeTitles(), (QStringList{"Month", "Week", "Day"}));
  // The shortcut is in the platform's native form, so this text holds where Qt writes the modifier
  // as Ctrl rather than as a symbol, as it does on macOS.
  EXPECT_EQ(s.presenter.previousToolTip(), "Previous (Ctrl+Left)");
  EXPECT_EQ(s.presenter.todayToolTip(), "Today (Ctrl+T)");
  EXPECT_EQ(s.presenter.nextToolTip(), "Next (Ctrl+Right)");
}

// --- the month grid -------------------------------------------------------------

TEST(MonthGrid, CellsShowFourChipsAMoreLinkTodayAndTheMonth) {
  Screen s;
  QList<Json> events;
  // Six events of an hour on the 10th, two more than a cell has chips for. The 11th below gets
  // exactly four, the most that need no link.
  for (int i = 0; i < 6; ++i) events << occurrenceJSON(QString("busy%1").arg(i), berlin(2026, 12, 10, 8 + i), berlin(2026, 12, 10, 9 + i));
  for (int i = 0; i < 4; ++i) events << occurrenceJSON(QString("four%1").arg(i), berlin(2026, 12, 11, 8 + i), berlin(2026, 12, 11, 9 + i));
  // A weekly repeating event: one occurrence each Monday of the grid.
  for (int week = 0; week < 6; ++week) {
    // The long long factor is needed: the last week is 35 days on, 3,024,000,000 milliseconds,
    // more than a 32-bit int holds. It falls on Monday 4 January.
    const Date start = berlin(2026, 11, 30, 18).addMSecs(7 * week * 86400000LL);  // no clock change in between
    events << occurrenceJSON("choir", start, start.addMSecs(3600000), false, true, "Choir");
  }
  // All day, 1 to 3 December, and a zero-length all-day event on the 15th.
  events << occurrenceJSON("trip", *parseDate("2026-12-01T00:00:00Z"), *parseDate("2026-12-04T00:00:00Z"), true);
  // Start and end are the same instant, yet the event must still fill its day.
  events << occurrenceJSON("zero", *parseDate("2026-12-15T00:00:00Z"), *parseDate("2026-12-15T00:00:00Z"), true);
  s.core.eventsJSON = eventsJSON(events);
  // The new revision changes the key, so the presenter fetches the events just scripted.
  s.core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return s.presenter.occurrenceCount() == events.size(); }));

  MonthGridPresenter grid;
  grid.setScreen(&s.presenter);
  ASSERT_EQ(grid.rowCount(), 42);
  EXPECT_EQ(grid.weekdays().first(), "Mo.");
  // Finds a cell by its day's midnight. The grid spans the turn of the year, so month 1 means 2027
  // and the others 2026.
  auto cell = [&](int month, int day) -> const MonthGridPresenter::Cell& {
    for (const auto& c : grid.cells()) {
      if (c.day == berlin(month == 1 ? 2027 : 2026, month, day)) return c;
    }
    // ADD_FAILURE doesn't leave the lambda, and it returns a reference, so the empty cell has to
    // outlive the call.
    static MonthGridPresenter::Cell none;
    ADD_FAILURE() << "no cell " << month << "/" << day;
    return none;
  };
  auto ids = [](const MonthGridPresenter::Cell& c) {
    QStringList out;
    for (const EventLook& l : c.chips) out << l.taskID;
    return out;
  };
  EXPECT_EQ(grid.cells().first().day, berlin(2026, 11, 30));
  EXPECT_FALSE(cell(11, 30).inMonth);
  EXPECT_TRUE(cell(12, 1).inMonth);
  EXPECT_FALSE(cell(1, 10).inMonth);
  EXPECT_TRUE(cell(12, 16).isToday);
  // Being today is a matter of the clock's 16 December; the model's date, the 13th, must not be
  // marked too.
  EXPECT_EQ(std::count_if(grid.cells().begin(), grid.cells().end(), [](const auto& c) { return c.isToday; }), 1);
  EXPECT_EQ(cell(12, 16).dayNumber, "16");
  EXPECT_EQ(cell(12, 16).accessibleName, "Mittwoch, 16. Dezember 2026");

  EXPECT_EQ(ids(cell(12, 10)), (QStringList{"busy0", "busy1", "busy2", "busy3"}));
  EXPECT_EQ(cell(12, 10).moreCount, 2);
  // Row 0 is 30 November, so a row's number is the day of December: row 10 is the 10th, with four
  // of its six events shown.
  EXPECT_EQ(grid.data(grid.index(10), MonthGridPresenter::MoreTitleRole).toString(), "2 more");
  EXPECT_EQ(ids(cell(12, 11)).size(), 4);
  EXPECT_EQ(cell(12, 11).moreCount, 0);
  for (int week = 0; week < 6; ++week) {
    // Rows are days in order and the weeks start on Monday, so every seventh row is one, from 30
    // November to 4 January.
    const MonthGridPresenter::Cell& monday = grid.cells().at(7 * week);
    ASSERT_EQ(ids(monday), QStringList{"choir"}) << week;
    EXPECT_TRUE(monday.chips.first().repeats);
    EXPECT_EQ(monday.chips.first().time, "18:00");
  }
  for (int d : {1, 2, 3}) EXPECT_EQ(ids(cell(12, d)), QStringList{"trip"}) << d;
  // The trip ends at midnight UTC on the 4th, which is 1:00 in Berlin, but an all-day end is
  // exclusive and counts by its UTC date.
  EXPECT_TRUE(ids(cell(12, 4)).isEmpty());
  EXPECT_EQ(ids(cell(12, 15)), QStringList{"zero"});

  // The selection's chips follow it.
  EXPECT_FALSE(cell(12, 1).chips.first().selected);
  s.presenter.selectTask("trip");
  EXPECT_EQ(s.model.selection(), QSet<QString>{"trip"});
  // Read without running the event loop: the model's signal passes through the presenter to the
  // grid directly, not by the refresh timer.
  EXPECT_TRUE(cell(12, 1).chips.first().selected);
  // The fill of a chip that is both all day and selected.
  EXPECT_DOUBLE_EQ(cell(12, 1).chips.first().fill, 0.55);
}

TEST(MonthGrid, AClickWaitsForASecondOneAndADoubleClickMakesAnAllDayEvent) {
  Screen s;
  MonthGridPresenter grid;
  grid.setScreen(&s.presenter);
  // With no waiting time a single click takes effect in the next turn of the event loop, so the
  // test needn't wait out a real interval.
  grid.setDoubleClickInterval(0);
  ASSERT_EQ(grid.rowCount(), 42);

  // A click on a shaded day of January moves the grid there.
  grid.cellClicked(40);  // Saturday 9 January
  EXPECT_EQ(Date::fromDateTime(s.model.calendarDate()), berlin(2026, 12, 13, 12));  // not yet
  // The day is set at its midnight; the noon of the former date isn't kept.
  ASSERT_TRUE(spinUntil([&] { return Date::fromDateTime(s.model.calendarDate()) == berlin(2027, 1, 9); }));
  settle();
  EXPECT_EQ(s.presenter.title(), "Januar 2027");
  EXPECT_EQ(grid.cells().first().day, berlin(2026, 12, 28));

  // A click then a double click: no date, one all-day event.
  const Date before = Date::fromDateTime(s.model.calendarDate());
  // No turn of the event loop passes between the two calls, so the double click finds the single
  // click still waiting and has to cancel it. Row 17 counts from 28 December, where the grid now
  // begins.
  grid.cellClicked(17);
  grid.cellDoubleClicked(17);  // Thursday 14 January
  ASSERT_TRUE(spinUntil([&] { return s.core.bridge->count("task.add") == 1; }));
  // Gives a click that was not cancelled the time to move the date before the date is checked.
  settle();
  EXPECT_EQ(Date::fromDateTime(s.model.calendarDate()), before);
  const Json& add = s.core.body("task.add");
  // Midnight UTC of the date clicked. Berlin's own midnight would be 23:00 UTC on the 13th.
  EXPECT_EQ(str(add["fields"]["startDate"]), "2027-01-14T00:00:00.000Z");
  EXPECT_EQ(str(add["fields"]["dueDate"]), "2027-01-15T00:00:00.000Z");

  // "Show Day" and the menu's 9:00.
  grid.showDay(17);
  EXPECT_EQ(s.model.calendarMode(), WindowModel::CalendarMode::Day);
  EXPECT_EQ(Date::fromDateTime(s.model.calendarDate()), berlin(2027, 1, 14));
}

TEST(MonthGrid, DroppedTasksMoveToTheDayKeepingTheirTime) {
  Screen s;
  TaskItem t;
  t.id = "dentist";
  t.name = "Dentist";
  // 45 minutes from 10:30. The payload carries just the task's id, so these dates have to come
  // from the core.
  t.startDate = berlin(2026, 12, 2, 10, 30);
  t.dueDate = berlin(2026, 12, 2, 11, 15);
  s.core.tasks << t;
  MonthGridPresenter grid;
  grid.setScreen(&s.presenter);
  // Two payloads, one of which is no task payload.
  grid.dropTasks(10, {QString::fromUtf8(taskTransfer::encode({{"dentist"}})), "{}"});  // Thursday 10 December
  ASSERT_TRUE(spinUntil([&] { return s.core.bridge->count("task.update") == 1; }));
  const Json& moved = s.core.body("task.update");
  // No time is given for a drop on a day cell, so the start keeps its 10:30 and the end its
  // distance of 45 minutes.
  EXPECT_EQ(str(moved["startDate"]), text(berlin(2026, 12, 10, 10, 30)));
  EXPECT_EQ(str(moved["dueDate"]), text(berlin(2026, 12, 10, 11, 15)));
  // The step is made when the reply arrives, after the request was seen.
  EXPECT_TRUE(spinUntil([&] { return s.undo.count() == 1; }));
}

// --- new events -------------------------------------------------------------------

TEST(NewEvent, AllDayEventsTakeTheUsersDateAtMidnightUTCInEveryZone) {
  for (const char* zone : {"Europe/Berlin", "America/Los_Angeles"}) {
    const UserCalendar cal(zone, kUS);
    // Half past eleven at night on either side of UTC: 22:30 UTC the same day for Berlin, but 7:30
    // UTC on the 14th for Los Angeles. A date taken from the UTC instant would be a day late
    // there.
    const Date lateEvening = cal.date({2026, 12, 13, 23, 30, 0}).value();
    const TaskFields f = newEventFields(lateEvening, true, cal);
    EXPECT_EQ(f.type, "VEVENT");
    EXPECT_EQ(f.startDate, parseDate("2026-12-13T00:00:00Z")) << zone;
    EXPECT_EQ(f.dueDate, parseDate("2026-12-14T00:00:00Z")) << zone;
    // Durations are in nanoseconds: a day is 86,400 seconds times 1,000,000,000.
    EXPECT_EQ(f.duration, 86400000000000LL);
    const TaskFields timed = newEventFields(lateEvening, false, cal);
    EXPECT_EQ(timed.startDate, lateEvening);
    // An hour from 23:30 runs past midnight; a timed event may end on the next day.
    EXPECT_EQ(timed.dueDate, lateEvening.addMSecs(3600000));
    EXPECT_EQ(timed.duration, 3600000000000LL);
    EXPECT_FALSE(timed.latitude || timed.notes || timed.url || timed.recurrenceRule);
  }
}

TEST(NewEvent, AtNineSelectsTheEventOpensTheInspectorAndTakesAFreshFix) {
  struct Case {
    const char* what;
    bool attach;
    // In seconds: 1800 is half an hour, 7200 two hours. The last case repeats the first one's age,
    // so the setting alone makes the difference.
    qint64 fixAge;
    bool located;
  } cases[] = {
      {"a fix of half an hour ago", true, 1800, true},
      {"a fix of two hours ago", true, 7200, false},
      {"the setting off", false, 1800, false},
  };
  for (const Case& c : cases) {
    // A new screen for each case, so selection, undo steps and recorded requests start afresh.
    Screen s;
    s.core.setSettings([&](CoreSettings& cs) { cs.attachLocation = c.attach; });
    s.core.location->fix = LocationFix{52.5, 13.4, 34};
    s.core.location->ageSeconds = c.fixAge;
    // Something else is selected beforehand, to show that the new event replaces it.
    s.model.setSelection({"other"});
    MonthGridPresenter grid;
    grid.setScreen(&s.presenter);
    grid.newEventAtNine(16);  // Wednesday 16 December
    // Screen switched the inspector off, so its opening shows that the new event got through.
    ASSERT_TRUE(spinUntil([&] { return s.model.showInspector(); })) << c.what;
    const Json& add = s.core.body("task.add");
    EXPECT_EQ(str(add["name"]), "New Event");
    EXPECT_EQ(str(add["placement"]["category"]), "Inbox");
    EXPECT_EQ(str(s.core.body("placement")["list"]["kind"]), "calendar");
    EXPECT_EQ(str(add["fields"]["type"]), "VEVENT");
    EXPECT_EQ(str(add["fields"]["startDate"]), text(berlin(2026, 12, 16, 9)));
    EXPECT_EQ(str(add["fields"]["dueDate"]), text(berlin(2026, 12, 16, 10)));
    EXPECT_EQ(add["fields"]["duration"], 3600000000000LL);
    // Without a usable fix the field has to be absent, not merely null.
    EXPECT_EQ(add["fields"].contains("latitude"), c.located) << c.what;
    if (c.located) {
      EXPECT_EQ(add["fields"]["altitude"], 34.0);
    }
    ASSERT_EQ(s.model.selection().size(), 1);
    // The id is made while the event is created, so the test can check no more than its prefix.
    EXPECT_TRUE(s.model.selection().begin()->startsWith("new-"));
    EXPECT_EQ(s.undo.count(), 1);
  }
}

TEST(NewEvent, AFailureIsShownAndLeavesTheSelection) {
  Screen s;
  // Refuses the name that a new event is given, so the request itself fails.
  s.core.refusedNames = {"New Event"};
  s.model.setSelection({"kept"});
  bool done = false;
  // Called directly because the presenter's createEvent() takes no callback. On failure neither
  // selection nor inspector changes, so the callback is what the test can wait for.
  createEvent(&s.model, berlin(2026, 12, 16, 9), false, s.presenter.calendar(), [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(s.core.env->core()->problemText(), "the task needs a name");
  EXPECT_EQ(s.model.selection(), QSet<QString>{"kept"});
  EXPECT_FALSE(s.model.showInspector());
  EXPECT_EQ(s.undo.count(), 0);
}

// --- the timeline -------------------------------------------------------------------

TEST(Timeline, ColumnLimitsAllDayLinksAndTheNowLine) {
  Screen s(kDE);
  QList<Json> events;
  for (int i = 0; i < 45; ++i) {
    // Starts ten minutes apart from 8:00: the last, number 44, runs from 15:20 to 16:20, so all 45
    // stay on Tuesday.
    const Date start = berlin(2026, 12, 15, 8).addMSecs(i * 10 * 60000LL);
    events << occurrenceJSON(QString("t%1").arg(i), start, start.addMSecs(3600000));
  }
  for (int i = 0; i < 7; ++i) {
    events << occurrenceJSON(QString("w%1").arg(i), *parseDate("2026-12-16T00:00:00Z"), *parseDate("2026-12-17T00:00:00Z"), true);
  }
  for (int i = 0; i < 6; ++i) {
    events << occurrenceJSON(QString("h%1").arg(i), *parseDate("2026-12-17T00:00:00Z"), *parseDate("2026-12-18T00:00:00Z"), true);
  }
  // From the evening before into Friday.
  events << occurrenceJSON("night", berlin(2026, 12, 17, 22), berlin(2026, 12, 18, 2));
  // No new revision is needed here: the change to week mode below makes a new range and so a new
  // load.
  s.core.eventsJSON = eventsJSON(events);
  s.model.setCalendarDate(berlin(2026, 12, 16, 12).toDateTime());
  s.model.setCalendarMode(WindowModel::CalendarMode::Week);
  ASSERT_TRUE(spinUntil([&] { return s.presenter.occurrenceCount() == events.size(); }));

  TimelinePresenter timeline;
  timeline.setScreen(&s.presenter);
  // The frames checked below follow from this width: a lone block starts at 2 and is 198 wide,
  // which leaves 4 at its right.
  timeline.setColumnWidth(204);
  ASSERT_EQ(timeline.columnCount(), 7);
  EXPECT_TRUE(timeline.showsDayHeader());
  const auto& cols = timeline.columns();
  EXPECT_EQ(cols[0].day, berlin(2026, 12, 14));
  EXPECT_EQ(cols[1].label, "Di., 15.");
  // 45 timed events on Tuesday: the first 40 drawn, 5 behind the button.
  EXPECT_EQ(cols[1].blocks.size(), 40);
  EXPECT_EQ(cols[1].hidden, 5);
  EXPECT_EQ(timeline.data(timeline.index(1), TimelinePresenter::HiddenTitleRole).toString(), "5 more");
  // The earliest events are the ones drawn; those hidden come from the end.
  EXPECT_EQ(cols[1].blocks.first().look.taskID, "t0");
  // Seven all-day events: the link for two and five chips; six: all six.
  EXPECT_EQ(cols[2].allDay.size(), 5);
  EXPECT_EQ(cols[2].allDayMore, 2);
  EXPECT_EQ(cols[3].allDay.size(), 6);
  EXPECT_EQ(cols[3].allDayMore, 0);
  // The night's block: to the bottom on Thursday, from the top on Friday.
  EXPECT_EQ(cols[3].blocks.first().frame, QRectF(2, 22 * 48, 198, 2 * 48));
  EXPECT_EQ(cols[4].blocks.first().frame, QRectF(2, 0, 198, 2 * 48));
  // Only today (Wednesday) has the line, at noon.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(cols[i].nowY, i == 2 ? 12 * 48.0 : -1) << i;
  EXPECT_EQ(timeline.hourLabels().first(), "00 Uhr");
  EXPECT_EQ(timeline.hourLabels().size(), 24);

  // The day view: up to 120 blocks, no day header.
  s.model.setCalendarDate(berlin(2026, 12, 15, 12).toDateTime());
  s.model.setCalendarMode(WindowModel::CalendarMode::Day);
  settle();
  ASSERT_EQ(timeline.columnCount(), 1);
  EXPECT_FALSE(timeline.showsDayHeader());
  // The same 45 events that overran the week's 40 now fit, so the limit follows the mode.
  EXPECT_EQ(timeline.columns()[0].blocks.size(), 45);
  EXPECT_EQ(timeline.columns()[0].hidden, 0);
}

TEST(Timeline, DoubleClicksAndDropsTakeTheQuarterHourUnderThePointer) {
  Screen s(kUS);
  s.model.setCalendarMode(WindowModel::CalendarMode::Week);
  settle();
  TaskItem t;
  t.id = "call";
  t.name = "Call";
  t.startDate = berlin(2026, 12, 1, 10, 30);
  t.dueDate = berlin(2026, 12, 1, 11, 15);
  s.core.tasks << t;
  TimelinePresenter timeline;
  timeline.setScreen(&s.presenter);
  ASSERT_EQ(timeline.columnCount(), 7);
  // The locale data puts a narrow no-break space before PM; an ordinary space would not compare
  // equal.
  EXPECT_EQ(timeline.hourLabels().at(13), QString::fromUtf8("1\u202FPM"));
  const int tuesday = 2;  // US weeks from Sunday: 13 December first
  ASSERT_EQ(timeline.columns()[tuesday].day, berlin(2026, 12, 15));

  // With 48 to the hour, a quarter is 12 high. 30 is 2.5 quarters, 37.5 minutes, and the half goes
  // up: 0:45.
  timeline.columnDoubleClicked(tuesday, 30);
  ASSERT_TRUE(spinUntil([&] { return s.core.bridge->count("task.add") == 1; }));
  EXPECT_EQ(str(s.core.body("task.add")["fields"]["startDate"]), text(berlin(2026, 12, 15, 0, 45)));
  timeline.allDayDoubleClicked(tuesday);
  ASSERT_TRUE(spinUntil([&] { return s.core.bridge->count("task.add") == 2; }));
  EXPECT_EQ(str(s.core.body("task.add", 1)["fields"]["startDate"]), "2026-12-15T00:00:00.000Z");

  const QString payload = QString::fromUtf8(taskTransfer::encode({{"call"}}));
  // 540 divided by 48 is 11.25 hours, so the start becomes 11:15, and the task's 45 minutes carry
  // the end to 12:00.
  timeline.dropInColumn(tuesday, 540, {payload});
  ASSERT_TRUE(spinUntil([&] { return s.core.bridge->count("task.update") == 1; }));
  EXPECT_EQ(str(s.core.body("task.update")["startDate"]), text(berlin(2026, 12, 15, 11, 15)));
  EXPECT_EQ(str(s.core.body("task.update")["dueDate"]), text(berlin(2026, 12, 15, 12, 0)));
  // A drop on the all-day row gives a day but no time, so the task keeps its own: the 10:30 set up
  // above, not the 11:15 the first drop asked for.
  timeline.dropOnAllDay(tuesday, {payload});
  ASSERT_TRUE(spinUntil([&] { return s.core.bridge->count("task.update") == 2; }));
  EXPECT_EQ(str(s.core.body("task.update", 1)["startDate"]), text(berlin(2026, 12, 15, 10, 30)));

  timeline.showDay(tuesday);
  EXPECT_EQ(s.model.calendarMode(), WindowModel::CalendarMode::Day);
  EXPECT_EQ(Date::fromDateTime(s.model.calendarDate()), berlin(2026, 12, 15));
}

// --- chips and blocks ---------------------------------------------------------------

TEST(EventTexts, ChipsAndBlocksShowTimeRepeatFillAndName) {
  const UserCalendar cal("America/Los_Angeles", kUS);
  const EventTexts texts(cal);
  EventOccurrence timed;
  timed.task.id = "d";
  timed.task.name = "Dentist";
  timed.start = cal.date({2026, 12, 13, 9, 30, 0}).value();
  timed.end = timed.start.addMSecs(3600000);
  // Copied from the timed event, so name and id are the same and differences in the texts come
  // from the all-day flag and the dates.
  EventOccurrence allDay = timed;
  allDay.allDay = true;
  allDay.start = *parseDate("2026-12-13T00:00:00Z");
  allDay.end = *parseDate("2026-12-14T00:00:00Z");
  EventOccurrence series = timed;
  // The rule alone makes an occurrence count as repeating, and the completion date below as done.
  series.task.recurrenceRule = "RRULE:FREQ=DAILY";
  series.task.completionDate = series.start;

  // The second argument is whether the event is selected, the third whether the chip shows its
  // time, as the next checks tell apart.
  const EventLook chip = texts.chip(timed, false, true);
  EXPECT_EQ(chip.time, QString::fromUtf8("9:30\u202FAM"));
  EXPECT_DOUBLE_EQ(chip.fill, 0);
  EXPECT_DOUBLE_EQ(texts.chip(timed, true, true).fill, 0.3);
  EXPECT_EQ(texts.chip(timed, false, false).time, "");
  EXPECT_EQ(chip.accessibleName, QString::fromUtf8("Dentist, Dec 13, 2026, 9:30\u202FAM"));
  EXPECT_FALSE(chip.repeats || chip.done);

  const EventLook day = texts.chip(allDay, false, true);
  EXPECT_EQ(day.time, "");
  EXPECT_DOUBLE_EQ(day.fill, 0.25);
  EXPECT_DOUBLE_EQ(texts.chip(allDay, true, true).fill, 0.55);
  // Its UTC date, though 13 December began later in Los Angeles.
  EXPECT_EQ(day.accessibleName, "Dentist, Dec 13, 2026");

  const EventLook repeating = texts.chip(series, false, true);
  EXPECT_TRUE(repeating.repeats);
  EXPECT_TRUE(repeating.done);

  const EventLook block = texts.block(timed, false);
  EXPECT_EQ(block.time, QString::fromUtf8("9:30\u202FAM"));
  EXPECT_DOUBLE_EQ(block.fill, 0.2);
  EXPECT_DOUBLE_EQ(texts.block(timed, true).fill, 0.45);
  // A block's spoken name leaves out the date that a chip's has.
  EXPECT_EQ(block.accessibleName, QString::fromUtf8("Dentist, 9:30\u202FAM"));
  // The same id that startDrag() keeps and draggedOccurrence() looks for among the loaded events.
  EXPECT_EQ(chip.occurrenceID, timed.id());
}

// Chips, blocks and what a screen reader reads of them hold the name only
// as far as it is shown.
TEST(EventTexts, LongNamesAreHandedAsFarAsShown) {
  const UserCalendar cal("America/Los_Angeles", kUS);
  const EventTexts texts(cal);
  for (const testing::LongText& c : testing::longTexts()) {
    // Names the text under test in a failure, as the checks below are the same for each.
    SCOPED_TRACE(c.what);
    EventOccurrence o;
    o.task.id = "d";
    o.task.name = c.text;
    o.start = cal.date({2026, 12, 13, 9, 30, 0}).value();
    o.end = o.start.addMSecs(3600000);
    const EventLook chip = texts.chip(o, false, true);
    const EventLook block = texts.block(o, false);
    EXPECT_TRUE(testing::isShownPartOf(chip.name, c.text));
    EXPECT_TRUE(testing::isShownPartOf(block.name, c.text));
    // Built from the chip's own name, not from the full text: if the name was cut, the spoken name
    // has to be cut at the same place.
    EXPECT_EQ(chip.accessibleName, QString::fromUtf8("%1, Dec 13, 2026, 9:30\u202FAM").arg(chip.name));
    EXPECT_EQ(block.accessibleName, QString::fromUtf8("%1, 9:30\u202FAM").arg(block.name));
  }
}

}  // namespace
}  // namespace nimbrel::ui
