// The event editor's rules on the task record, in fixed time zones, and the
// recurrence editor's controls on rule values.
#include "event_schedule.h"

#include <gtest/gtest.h>

#include "recurrence_choices.h"

// GoogleTest finds PrintTo through the argument's namespace, so it stands in the global one beside
// QString. Failed comparisons then print quoted text.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace nimbrel::ui {
namespace {

namespace s = schedule;
namespace rc = recurrence;

// A bad literal records a failure naming the text, then yields noDate() so that the test runs on
// instead of reading an empty optional.
Date at(const char* text) {
  std::optional<Date> d = parseDate(QString::fromLatin1(text));
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(noDate());
}

// The locale decides the first day of the week, Sunday for kUS and Monday for kDE, which the
// weekday order test relies on. The time zone is given separately, so a Berlin calendar may carry
// kUS.
const QLocale kUS(QLocale::English, QLocale::UnitedStates);
const QLocale kDE(QLocale::German, QLocale::Germany);

// The due date may lie before the start: the tests use that to get negative durations. The
// recurrence fields stay at their defaults, so a test that needs a rule sets it afterwards.
TaskItem event(const char* start, const char* due) {
  TaskItem t;
  t.id = QStringLiteral("t1");
  t.type = QStringLiteral("VEVENT");
  t.startDate = at(start);
  t.dueDate = at(due);
  s::updateDuration(t);
  return t;
}

// Inputs and expected starts are UTC instants, while the trailing notes give the wall clock. In
// Kolkata 08:20 UTC reads 13:50, so ten minutes lead to 14:00, which is 08:30 UTC: rounding the
// UTC hour would give the wrong answer. The autumn cases tell the two 02:00s apart, at 00:00 and
// 01:00 UTC.
TEST(EventSchedule, TurningOnStartsAtTheNextFullHourOfTheWallClockForOneHour) {
  struct Case {
    const char* zone;
    const char* now;
    const char* start;
  } cases[] = {
      {"Europe/Berlin", "2026-05-04T08:20:00Z", "2026-05-04T09:00:00Z"},   // 10:20 → 11:00
      {"Europe/Berlin", "2026-05-04T08:00:00Z", "2026-05-04T09:00:00Z"},   // 10:00 exactly → 11:00
      {"Europe/Berlin", "2026-05-04T08:59:59.999Z", "2026-05-04T09:00:00Z"},
      {"Asia/Kolkata", "2026-05-04T08:20:00Z", "2026-05-04T08:30:00Z"},     // UTC+5:30: 13:50 → 14:00
      {"Europe/Berlin", "2026-03-29T00:20:00Z", "2026-03-29T01:00:00Z"},   // 01:20 CET → 03:00 CEST
      {"Europe/Berlin", "2026-10-24T23:20:00Z", "2026-10-25T00:00:00Z"},   // 01:20 → the first 02:00
      {"Europe/Berlin", "2026-10-25T00:20:00Z", "2026-10-25T01:00:00Z"},   // the first 02:20 → the second 02:00
  };
  for (const Case& c : cases) {
    TaskItem t;
    // The DTSTART here differs from each new start, so a turnOn that rebuilt the text would be
    // caught below.
    t.recurrenceRule = QStringLiteral("DTSTART:20260101T000000Z\nRRULE:FREQ=DAILY");
    s::turnOn(t, at(c.now), UserCalendar(c.zone, kUS));
    EXPECT_EQ(t.type, "VEVENT");
    EXPECT_EQ(formatDate(t.startDate), formatDate(at(c.start))) << c.zone << " " << c.now;
    EXPECT_EQ(t.dueDate, t.startDate.addMSecs(3600 * 1000));
    EXPECT_EQ(t.duration, 3'600'000'000'000);
    EXPECT_EQ(t.recurrenceRule, "DTSTART:20260101T000000Z\nRRULE:FREQ=DAILY");  // left as it was
    EXPECT_TRUE(s::isEvent(t));
  }
}

// turnOn leaves the recurrence fields alone, so the rule stays gone only because turnOff has
// cleared it. Checking both calls in sequence covers that dependency.
TEST(EventSchedule, TurningOffClearsEveryScheduleFieldAndOnAgainBringsNoRuleBack) {
  TaskItem t = event("2026-03-14T09:00:00Z", "2026-03-14T10:00:00Z");
  s::setRule(t, RRule::parseRule(u"FREQ=WEEKLY;UNTIL=20260430"));
  // Without an UNTIL date stored first, the later check that turnOff clears it would pass without
  // proving anything, hence ASSERT.
  ASSERT_TRUE(t.recurrenceUntil.isSet());
  s::turnOff(t);
  EXPECT_EQ(t.type, "");
  EXPECT_FALSE(t.startDate.isSet());
  EXPECT_FALSE(t.dueDate.isSet());
  EXPECT_EQ(t.recurrenceRule, "");
  EXPECT_FALSE(t.recurrenceUntil.isSet());
  EXPECT_EQ(t.duration, 0);
  EXPECT_FALSE(s::isEvent(t));
  s::turnOn(t, at("2026-03-14T09:10:00Z"), UserCalendar("UTC", kUS));
  EXPECT_EQ(t.recurrenceRule, "");
}

// The due date alone decides: a "VEVENT" type without one is no event, and a due date without type
// or start is one. For all-day, a start at midnight UTC is not enough, since the same start with a
// due time of 10:00 counts as timed.
TEST(EventSchedule, WhatCountsAsAnEventAndAsAllDay) {
  TaskItem typedOnly;
  typedOnly.type = QStringLiteral("VEVENT");
  EXPECT_FALSE(s::isEvent(typedOnly));
  TaskItem dueOnly;
  dueOnly.dueDate = at("2026-03-14T10:00:00Z");
  EXPECT_TRUE(s::isEvent(dueOnly));
  EXPECT_TRUE(s::isAllDayEvent(event("2026-03-14T00:00:00Z", "2026-03-15T00:00:00Z")));
  EXPECT_FALSE(s::isAllDayEvent(event("2026-03-14T00:00:00Z", "2026-03-14T10:00:00Z")));
}

// All day on takes the day of the start on the user's wall clock; the
// stored days are UTC days, so they stay put whatever the zone does later.
TEST(EventSchedule, AllDayOnTakesTheLocalCalendarDayAndStoresUTCDays) {
  struct Case {
    const char* zone;
    const char* start;
    const char* day;
  } cases[] = {
      {"Europe/Paris", "2026-03-14T23:30:00Z", "2026-03-15T00:00:00Z"},      // 00:30 local on the 15th
      {"America/New_York", "2026-03-15T03:30:00Z", "2026-03-14T00:00:00Z"},  // 23:30 local on the 14th
      {"Europe/Berlin", "2026-03-29T00:30:00Z", "2026-03-29T00:00:00Z"},     // the spring-forward day
      {"America/New_York", "2026-11-01T05:30:00Z", "2026-11-01T00:00:00Z"},  // the fall-back day
  };
  for (const Case& c : cases) {
    // The far-off December end must vanish: the result is one day, not a range up to the old end.
    TaskItem t = event(c.start, "2026-12-31T10:00:00Z");
    s::allDayOn(t, UserCalendar(c.zone, kUS));
    EXPECT_EQ(formatDate(t.startDate), formatDate(at(c.day))) << c.zone;
    EXPECT_EQ(t.dueDate, UserCalendar::utc().add(at(c.day), UserCalendar::Unit::Day, 1)) << c.zone;
    EXPECT_TRUE(s::isAllDayEvent(t));
    // 86,400 seconds even on the clock-change days, because the stored bounds are UTC midnights.
    // Berlin's 29 March has only 23 hours on the wall clock.
    EXPECT_EQ(t.duration, 86'400'000'000'000);
    EXPECT_EQ(s::allDayLastDay(t), at(c.day));
  }
}

// The expected UTC hour follows the offset in force at 09:00 that day. Berlin gives 08:00 UTC on
// 14 March but 07:00 on 29 March, once summer time has begun; New York gives 13:00 in March and
// 14:00 on 1 November.
TEST(EventSchedule, AllDayOffGivesOneHourFromNineOnTheFirstDay) {
  struct Case {
    const char* zone;
    const char* start;
  } cases[] = {
      {"Europe/Berlin", "2026-03-14T08:00:00Z"},
      {"Europe/Berlin", "2026-03-29T07:00:00Z"},      // 09:00 CEST on the spring-forward day
      {"America/New_York", "2026-03-14T13:00:00Z"},
      {"America/New_York", "2026-11-01T14:00:00Z"},   // 09:00 EST on the fall-back day
  };
  // Paired with cases by index, so both arrays must keep the same order and length.
  const char* days[] = {"2026-03-14", "2026-03-29", "2026-03-14", "2026-11-01"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The temporary string lives until the end of this full expression, so the pointer stays valid
    // while event() parses it.
    TaskItem t = event((std::string(days[i]) + "T00:00:00Z").c_str(), "2026-12-31T00:00:00Z");
    s::allDayOff(t, UserCalendar(cases[i].zone, kUS));
    EXPECT_EQ(formatDate(t.startDate), formatDate(at(cases[i].start))) << cases[i].zone;
    EXPECT_EQ(t.dueDate, t.startDate.addMSecs(3600 * 1000));
    EXPECT_EQ(t.duration, 3'600'000'000'000);
  }
}

// The stored end is exclusive, so each expected dueDate is one day after the last day covered. The
// event is rebuilt between the first three picks, as each would otherwise start from the range the
// previous one left.
TEST(EventSchedule, AllDayPickersKeepTheRangeInWholeUTCDays) {
  TaskItem t = event("2026-03-14T00:00:00Z", "2026-03-17T00:00:00Z");  // 14 to 16 March
  EXPECT_EQ(s::allDayLastDay(t), at("2026-03-16T00:00:00Z"));

  s::pickAllDayEnd(t, at("2026-03-14T00:00:00Z"));  // the end on the start day: one day
  EXPECT_EQ(t.dueDate, at("2026-03-15T00:00:00Z"));

  t = event("2026-03-14T00:00:00Z", "2026-03-17T00:00:00Z");
  // The old last day is the 16th, earlier than the 20th, so it moves along and the range becomes
  // 20 to 21 March.
  s::pickAllDayStart(t, at("2026-03-20T00:00:00Z"));  // past the last day: that day alone
  EXPECT_EQ(t.startDate, at("2026-03-20T00:00:00Z"));
  EXPECT_EQ(t.dueDate, at("2026-03-21T00:00:00Z"));

  t = event("2026-03-14T00:00:00Z", "2026-03-17T00:00:00Z");
  s::pickAllDayStart(t, at("2026-03-10T00:00:00Z"));  // earlier: the last day stays
  EXPECT_EQ(t.startDate, at("2026-03-10T00:00:00Z"));
  EXPECT_EQ(t.dueDate, at("2026-03-17T00:00:00Z"));
  // 10 to 16 March inclusive is seven days, measured to the exclusive end on the 17th.
  EXPECT_EQ(t.duration, 7 * 86'400'000'000'000);

  // A picked end before the start, and a picked time inside a day.
  s::pickAllDayEnd(t, at("2026-03-01T00:00:00Z"));
  // The start is still 10 March from the pick above, so an end on the 1st is raised to the 10th
  // and stored as the 11th.
  EXPECT_EQ(t.dueDate, at("2026-03-11T00:00:00Z"));
  // Both the picked day and the last day, raised to it, are cut back to midnight UTC, which drops
  // the 17:45.
  s::pickAllDayStart(t, at("2026-04-30T17:45:00Z"));
  EXPECT_EQ(t.startDate, at("2026-04-30T00:00:00Z"));
  EXPECT_EQ(t.dueDate, at("2026-05-01T00:00:00Z"));  // across the month's end
}

TEST(EventSchedule, TimedPickersKeepTheLengthAndNeverEndBeforeTheStart) {
  // 75 minutes long, so a start at 13:30 gives an end at 14:45 and a duration of 4500 seconds.
  TaskItem t = event("2026-03-14T09:00:00Z", "2026-03-14T10:15:00Z");
  s::pickTimedStart(t, at("2026-03-14T13:30:00Z"));
  EXPECT_EQ(t.dueDate, at("2026-03-14T14:45:00Z"));
  EXPECT_EQ(t.duration, 4500'000'000'000);

  // Its length is minus one hour. Carrying that over would put the end at 10:00, before the new
  // start, so the length becomes zero.
  TaskItem backwards = event("2026-03-14T09:00:00Z", "2026-03-14T08:00:00Z");
  s::pickTimedStart(backwards, at("2026-03-14T11:00:00Z"));
  EXPECT_EQ(backwards.dueDate, at("2026-03-14T11:00:00Z"));
  EXPECT_EQ(backwards.duration, 0);

  // The event now starts at 13:30, so an end at 12:00 is pulled up to the start rather than moving
  // the start back.
  s::pickTimedEnd(t, at("2026-03-14T12:00:00Z"));
  EXPECT_EQ(t.dueDate, t.startDate);
  EXPECT_EQ(t.duration, 0);
  // From 13:30 this is 5400.9 seconds; the fraction is lost in the duration but remains in
  // dueDate.
  s::pickTimedEnd(t, at("2026-03-14T15:00:00.900Z"));
  EXPECT_EQ(t.duration, 5400'000'000'000);  // whole seconds, truncated
}

TEST(EventSchedule, DurationIsWholeSecondsAndSaturatesBeyondItsRange) {
  // The difference is -1500 ms, and integer division gives -1 second where rounding down would
  // give -2.
  TaskItem t = event("2026-03-14T09:00:00Z", "2026-03-14T08:59:58.500Z");
  EXPECT_EQ(t.duration, -1'000'000'000);  // toward zero
  // Some two thousand years cannot be held as 64-bit nanoseconds, so the duration stops at the
  // largest value instead of overflowing.
  t = event("1970-01-02T00:00:00Z", "4000-12-31T00:00:00Z");
  EXPECT_EQ(t.duration, std::numeric_limits<qint64>::max());
  // startDate is still set here; a missing due date alone brings the duration to 0.
  t.dueDate = noDate();
  s::updateDuration(t);
  EXPECT_EQ(t.duration, 0);
}

TEST(EventSchedule, AStartChangeRewritesAReadableRuleForTheNewStartOnly) {
  TaskItem t = event("2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z");
  // INTERVAL=1 and WKST=MO are defaults, so they disappear when the parsed rule is written back in
  // normal form. Their absence below shows that the text was rebuilt, not just given a new
  // DTSTART.
  t.recurrenceRule = QStringLiteral("DTSTART:20260301T080000Z\nRRULE:FREQ=WEEKLY;INTERVAL=1;WKST=MO");
  // Deliberately out of step with the rule, which has no UNTIL: a start change must leave this
  // field untouched.
  t.recurrenceUntil = at("2026-06-01T00:00:00Z");
  s::pickTimedStart(t, at("2026-03-03T10:00:00Z"));
  EXPECT_EQ(t.recurrenceRule, "DTSTART:20260303T100000Z\nRRULE:FREQ=WEEKLY");
  EXPECT_EQ(t.recurrenceUntil, at("2026-06-01T00:00:00Z"));

  // An end change leaves the text alone.
  s::pickTimedEnd(t, at("2026-03-03T12:00:00Z"));
  EXPECT_EQ(t.recurrenceRule, "DTSTART:20260303T100000Z\nRRULE:FREQ=WEEKLY");

  // The first text lacks FREQ and the second is no rule at all, so neither parses. The three calls
  // below each reach rebuildRuleText, which must leave such text as it was instead of clearing it.
  for (const char* unreadable : {"DTSTART:20260301T080000Z\nRRULE:INTERVAL=2", "garbage"}) {
    TaskItem u = event("2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z");
    u.recurrenceRule = QString::fromLatin1(unreadable);
    s::pickTimedStart(u, at("2026-03-03T10:00:00Z"));
    s::allDayOn(u, UserCalendar("UTC", kUS));
    s::allDayOff(u, UserCalendar("UTC", kUS));
    EXPECT_EQ(u.recurrenceRule, unreadable);
    EXPECT_FALSE(s::rule(u));
  }
}

TEST(EventSchedule, TheRuleIsStoredForTheStartWithItsUntilDate) {
  TaskItem allDay = event("2026-03-14T00:00:00Z", "2026-03-15T00:00:00Z");
  RRule weekly(RRule::Frequency::Weekly);
  weekly.end = RRule::End::until(at("2026-04-30T00:00:00Z"));
  s::setRule(allDay, weekly);
  EXPECT_EQ(allDay.recurrenceRule, "DTSTART:20260314T000000Z\nRRULE:FREQ=WEEKLY;UNTIL=20260430T010000Z");
  EXPECT_EQ(allDay.recurrenceUntil, at("2026-04-30T00:00:00Z"));
  EXPECT_EQ(s::rule(allDay)->frequency, RRule::Frequency::Weekly);

  // Replacing UNTIL with COUNT must also empty recurrenceUntil, or the record would keep an end
  // date its rule no longer has.
  weekly.end = RRule::End::count(3);
  s::setRule(allDay, weekly);
  EXPECT_EQ(allDay.recurrenceRule, "DTSTART:20260314T000000Z\nRRULE:FREQ=WEEKLY;COUNT=3");
  EXPECT_FALSE(allDay.recurrenceUntil.isSet());
  // An empty optional removes the rule: setRule clears both text and date and writes no bare
  // DTSTART line.
  s::setRule(allDay, std::nullopt);
  EXPECT_EQ(allDay.recurrenceRule, "");
  EXPECT_FALSE(allDay.recurrenceUntil.isSet());
}

// A wall time picked on the spring-forward day that does not exist lands on
// the next valid one; the all-day days of a repeating event stay UTC days.
TEST(EventSchedule, ClockChangesMoveNoAllDayEventAndSkippedTimesTakeTheNextValid) {
  // Both zones run through the spring and autumn change days of both regions, so each meets its
  // own changes as well as days that are ordinary for it.
  for (const char* zone : {"Europe/Berlin", "America/New_York"}) {
    UserCalendar user(zone, kUS);
    const char* days[] = {"2026-03-08", "2026-03-29", "2026-10-25", "2026-11-01"};
    for (const char* day : days) {
      TaskItem t;
      // The day's noon on the wall clock, then all day: that very day.
      const QDate d = QDate::fromString(QString::fromLatin1(day), Qt::ISODate);
      // From 11:10, turnOn moves to the next full hour, noon, well away from the night-time clock
      // changes.
      s::turnOn(t, user.date({d.year(), d.month(), d.day(), 11, 10, 0}).value(), user);
      s::allDayOn(t, user);
      EXPECT_EQ(formatDate(t.startDate), QString::fromLatin1(day) + "T00:00:00.000Z") << zone;
      EXPECT_EQ(t.dueDate, UserCalendar::utc().add(t.startDate, UserCalendar::Unit::Day, 1));
      // Off and on again: back on the same day.
      s::allDayOff(t, user);
      // allDayOff puts the start at 09:00 local time, so it is compared by local day with noon,
      // not by instant.
      EXPECT_TRUE(user.isSameDay(t.startDate, user.date({d.year(), d.month(), d.day(), 12, 0, 0}).value())) << zone;
      s::allDayOn(t, user);
      EXPECT_EQ(formatDate(t.startDate), QString::fromLatin1(day) + "T00:00:00.000Z") << zone;
    }
  }
  UserCalendar berlin("Europe/Berlin", kDE);
  TaskItem t = event("2026-03-29T06:00:00Z", "2026-03-29T07:00:00Z");
  // The calendar has already resolved the missing 02:30 before the picker function sees it;
  // pickTimedStart stores the instant it is given. Berlin's clock jumps from 02:00 to 03:00 at
  // 01:00 UTC, the expected start.
  s::pickTimedStart(t, berlin.date({2026, 3, 29, 2, 30, 0}).value());
  EXPECT_EQ(t.startDate, at("2026-03-29T01:00:00Z"));  // 03:00 CEST
  UserCalendar ny("America/New_York", kUS);
  s::pickTimedStart(t, ny.date({2026, 3, 8, 2, 30, 0}).value());
  EXPECT_EQ(t.startDate, at("2026-03-08T07:00:00Z"));  // 03:00 EDT
}

// ---- the recurrence editor's controls ---------------------------------------

std::optional<RRule> rule(const char* value) { return RRule::parseRule(QString::fromLatin1(value)); }
// "none" keeps a missing rule distinct from rule text, so one string comparison covers both.
QString text(const std::optional<RRule>& r) { return r ? r->rruleString() : QStringLiteral("none"); }

TEST(RecurrenceChoices, TheRepeatPickerMakesKeepsOrDropsTheRule) {
  EXPECT_EQ(rc::repeatChoice(std::nullopt), rc::RepeatChoice::Never);
  EXPECT_EQ(text(rc::withRepeat(std::nullopt, rc::RepeatChoice::Weekly)), "FREQ=WEEKLY");
  // Holds parts tied to the weekly frequency beside general ones. Switching to monthly drops
  // BYDAY, BYMONTHDAY and BYSETPOS but keeps INTERVAL and COUNT, while choosing weekly again must
  // lose nothing.
  const auto biweekly = rule("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;BYMONTHDAY=3;BYSETPOS=1;COUNT=5");
  EXPECT_EQ(rc::repeatChoice(biweekly), rc::RepeatChoice::Weekly);
  EXPECT_EQ(text(rc::withRepeat(biweekly, rc::RepeatChoice::Monthly)), "FREQ=MONTHLY;INTERVAL=2;COUNT=5");
  EXPECT_EQ(text(rc::withRepeat(biweekly, rc::RepeatChoice::Weekly)), text(biweekly));
  EXPECT_EQ(text(rc::withRepeat(biweekly, rc::RepeatChoice::Never)), "none");
}

// Zero and negative input is raised to 1 rather than refused, and the label changes from "Every
// week" to "Every 3 weeks" once the interval exceeds one.
TEST(RecurrenceChoices, IntervalAndCountNeverGoBelowOne) {
  RRule weekly(RRule::Frequency::Weekly);
  EXPECT_EQ(rc::withInterval(weekly, 0).interval, 1);
  EXPECT_EQ(rc::withInterval(weekly, -4).interval, 1);
  EXPECT_EQ(rc::withInterval(weekly, 3).interval, 3);
  EXPECT_EQ(rc::intervalLabel(weekly), "Every week");
  EXPECT_EQ(rc::intervalLabel(rc::withInterval(weekly, 3)), "Every 3 weeks");
  EXPECT_EQ(rc::withCount(weekly, 0).end, RRule::End::count(1));
  EXPECT_EQ(rc::withCount(weekly, 12).end, RRule::End::count(12));
  EXPECT_EQ(rc::countLabel(10), "10 times");
}

TEST(RecurrenceChoices, WeekdayTogglesWritePlainWeekdaysMondayFirst) {
  // The set has no order of its own, so the Monday-first output has to come from withWeekdays.
  RRule r = rc::withWeekdays(RRule(RRule::Frequency::Weekly), {Weekday::Wednesday, Weekday::Monday});
  EXPECT_EQ(r.rruleString(), "FREQ=WEEKLY;BYDAY=MO,WE");
  // The given set replaces the old days: Wednesday goes because it is not in the new one.
  EXPECT_EQ(rc::withWeekdays(r, {Weekday::Sunday, Weekday::Monday}).rruleString(), "FREQ=WEEKLY;BYDAY=MO,SU");

  // "1MO" carries an ordinal, which a plain toggle cannot show, so no weekday appears as selected.
  // Toggling Tuesday then writes the shown set alone, and the ordinal entry is lost.
  const RRule ordinal = *rule("FREQ=WEEKLY;BYDAY=1MO");
  EXPECT_TRUE(rc::shownWeekdays(ordinal).isEmpty());
  QSet<Weekday> shown = rc::shownWeekdays(ordinal);
  shown.insert(Weekday::Tuesday);
  EXPECT_EQ(rc::withWeekdays(ordinal, shown).rruleString(), "FREQ=WEEKLY;BYDAY=TU");

  // The order on screen follows the calendar's locale, unlike the order written to the rule, which
  // starts on Monday either way.
  EXPECT_EQ(rc::weekdayOrder(UserCalendar("UTC", kUS)).first(), Weekday::Sunday);
  EXPECT_EQ(rc::weekdayOrder(UserCalendar("UTC", kDE)),
            (QList<Weekday>{Weekday::Monday, Weekday::Tuesday, Weekday::Wednesday, Weekday::Thursday,
                            Weekday::Friday, Weekday::Saturday, Weekday::Sunday}));
}

TEST(RecurrenceChoices, TheEndsPickerSetsItsDefaults) {
  UserCalendar berlin("Europe/Berlin", kDE);
  const RRule weekly(RRule::Frequency::Weekly);
  // 10:00 on 14 March is 09:00 UTC, while 10:00 on 14 June is 08:00 UTC. Adding a fixed number of
  // milliseconds would miss the expected end by an hour.
  const Date start = berlin.date({2026, 3, 14, 10, 0, 0}).value();
  EXPECT_EQ(rc::withEndChoice(weekly, rc::EndChoice::After, start, false, berlin).end, RRule::End::count(10));
  // Three months on the wall clock: 10:00 again, now on summer time.
  EXPECT_EQ(rc::withEndChoice(weekly, rc::EndChoice::OnDate, start, false, berlin).end,
            RRule::End::until(berlin.date({2026, 6, 14, 10, 0, 0}).value()));
  // All day: the start of the UTC day three months on.
  const Date lateStart = at("2026-03-14T23:30:00Z");  // 15 March, 00:30 in Berlin
  // The day counted from is the UTC one, the 14th, although Berlin already reads the 15th; hence
  // 14 June and not 15 June.
  EXPECT_EQ(rc::withEndChoice(weekly, rc::EndChoice::OnDate, lateStart, true, berlin).end,
            RRule::End::until(at("2026-06-14T00:00:00Z")));
  RRule counted = rc::withEndChoice(weekly, rc::EndChoice::After, start, false, berlin);
  EXPECT_EQ(rc::endChoice(counted), rc::EndChoice::After);
  EXPECT_EQ(rc::withEndChoice(counted, rc::EndChoice::Never, start, false, berlin).end, RRule::End::never());

  // For an all-day event the picked 15:00 is cut to midnight UTC; a timed event keeps the exact
  // instant.
  EXPECT_EQ(rc::withEndDate(weekly, at("2026-04-30T15:00:00Z"), true).end, RRule::End::until(at("2026-04-30T00:00:00Z")));
  EXPECT_EQ(rc::withEndDate(weekly, at("2026-04-30T15:00:00Z"), false).end, RRule::End::until(at("2026-04-30T15:00:00Z")));
}

// Letter case, surrounding whitespace and a single "RRULE:" prefix are tolerated, and INTERVAL=0
// reads as the default of 1. A second prefix, a missing FREQ or an hourly frequency is rejected.
TEST(RecurrenceChoices, TheRawFieldAcceptsRemovesOrRejects) {
  struct Case {
    const char* in;
    rc::RawRule::Outcome outcome;
    const char* rule;
  } cases[] = {
      {"rrule:freq=daily;count=3", rc::RawRule::Outcome::Accepted, "FREQ=DAILY;COUNT=3"},
      {"  \n RRULE:FREQ=WEEKLY;INTERVAL=0 \t", rc::RawRule::Outcome::Accepted, "FREQ=WEEKLY"},
      {"FREQ=MONTHLY;BYDAY=-1FR", rc::RawRule::Outcome::Accepted, "FREQ=MONTHLY;BYDAY=-1FR"},
      {"   ", rc::RawRule::Outcome::Removed, "none"},
      {"", rc::RawRule::Outcome::Removed, "none"},
      {"INTERVAL=2;COUNT=3", rc::RawRule::Outcome::Rejected, "none"},
      {"FREQ=HOURLY", rc::RawRule::Outcome::Rejected, "none"},
      {"RRULE:RRULE:FREQ=DAILY", rc::RawRule::Outcome::Rejected, "none"},
  };
  for (const Case& c : cases) {
    const rc::RawRule r = rc::readRawRule(QString::fromLatin1(c.in));
    // Removed and Rejected both come without a rule, so only the outcome tells a cleared field
    // from unusable input.
    EXPECT_EQ(r.outcome, c.outcome) << c.in;
    EXPECT_EQ(text(r.rule), c.rule) << c.in;
  }
}

}  // namespace
}  // namespace nimbrel::ui
