/*
 * Keeps a task's start, end, duration and recurrence text consistent while it is edited. Functions
 * that move the start write both dates first, then call rebuildRuleText and updateDuration, since
 * both read the stored dates. All-day edits funnel through setAllDayRange, which works in UTC
 * days; the user's calendar matters when converting to or from a timed event.
 */
#include "event_schedule.h"

#include <cmath>
#include <limits>

namespace nimbrel::ui::schedule {

namespace {

constexpr qint64 kHourMs = 3600 * 1000;
constexpr qint64 kNanosPerSecond = 1'000'000'000;

Date utcStartOfDay(Date d) { return UserCalendar::utc().startOfDay(d).value_or(d); }

}  // namespace

bool isEvent(const TaskItem& t) { return t.dueDate.isSet(); }

bool isAllDayEvent(const TaskItem& t) { return isEvent(t) && t.isAllDay(); }

Date nextFullHour(Date now, const UserCalendar& user) {
  std::optional<DateParts> p = user.parts(now);
  if (!p) return now;
  // The start of now's wall-clock minute, then on to where the minute reads
  // 0; offsets in whole hours land there at once, others are searched for.
  const qint64 ms = now.msecs();
  // The double remainder keeps the millisecond part non-negative before 1970: for ms = -1 it gives
  // 999, so the second starts at -1000.
  const qint64 minuteStart = ms - ((ms % 1000) + 1000) % 1000 - qint64(p->second) * 1000;
  // At 13:50 this adds 10 minutes; at exactly 10:00 it adds 60, which keeps the result after now.
  Date t = Date::fromMSecs(minuteStart + qint64(60 - p->minute) * 60 * 1000);
  // The search gives up after 2880 one-minute steps, two days, and returns now.
  for (int i = 0; i < 2 * 24 * 60; ++i, t = t.addMSecs(60 * 1000)) {
    std::optional<DateParts> q = user.parts(t);
    if (q && q->minute == 0 && q->second == 0 && t > now) return t;
  }
  return now;
}

void turnOn(TaskItem& t, Date now, const UserCalendar& user) {
  t.type = QStringLiteral("VEVENT");
  const Date start = nextFullHour(now, user);
  t.startDate = start;
  t.dueDate = start.addMSecs(kHourMs);
  updateDuration(t);
}

void turnOff(TaskItem& t) {
  t.type.clear();
  t.startDate = noDate();
  t.dueDate = noDate();
  t.recurrenceRule.clear();
  t.recurrenceUntil = noDate();
  updateDuration(t);
}

void allDayOn(TaskItem& t, const UserCalendar& user) {
  Date day = t.startDate;
  // The local date is rebuilt as UTC midnight: 23:30 UTC on 14 March is already the 15th in Paris,
  // so the 15th is stored.
  if (std::optional<DateParts> p = user.parts(t.startDate)) {
    day = UserCalendar::utc().date({p->year, p->month, p->day, 0, 0, 0}).value_or(t.startDate);
  }
  setAllDayRange(t, day, day);
}

void allDayOff(TaskItem& t, const UserCalendar& user) {
  Date start = t.startDate;
  // The day is read in UTC because midnight UTC is still the previous evening in New York.
  if (std::optional<DateParts> p = UserCalendar::utc().parts(t.startDate)) {
    start = user.date({p->year, p->month, p->day, 9, 0, 0}).value_or(t.startDate);
  }
  t.startDate = start;
  t.dueDate = start.addMSecs(kHourMs);
  rebuildRuleText(t);
  updateDuration(t);
}

void setAllDayRange(TaskItem& t, Date first, Date last) {
  const Date start = utcStartOfDay(first);
  const Date end = utcStartOfDay(std::max(start, last));
  t.startDate = start;
  t.dueDate = UserCalendar::utc().add(end, UserCalendar::Unit::Day, 1).value_or(end);
  rebuildRuleText(t);
  updateDuration(t);
}

Date allDayLastDay(const TaskItem& t) {
  return UserCalendar::utc().add(t.dueDate, UserCalendar::Unit::Day, -1).value_or(t.dueDate);
}

void pickAllDayStart(TaskItem& t, Date day) {
  // Read before setAllDayRange overwrites dueDate.
  Date last = allDayLastDay(t);
  if (last < day) last = day;
  setAllDayRange(t, day, last);
}

void pickAllDayEnd(TaskItem& t, Date day) { setAllDayRange(t, t.startDate, day); }

void pickTimedStart(TaskItem& t, Date start) {
  // The old length must be taken before startDate changes.
  const qint64 length = t.dueDate.msecs() - t.startDate.msecs();
  t.startDate = start;
  t.dueDate = length >= 0 ? start.addMSecs(length) : start;
  rebuildRuleText(t);
  updateDuration(t);
}

void pickTimedEnd(TaskItem& t, Date end) {
  // The start stays put, so the rule text needs no rewrite.
  t.dueDate = t.startDate >= end ? t.startDate : end;
  updateDuration(t);
}

void updateDuration(TaskItem& t) {
  if (!t.dueDate.isSet()) {
    t.duration = 0;
    return;
  }
  // Dates reach to the year 4001, nanoseconds only some 292 years: a longer
  // event keeps the longest duration that can be written.
  const qint64 seconds = (t.dueDate.msecs() - t.startDate.msecs()) / 1000;  // toward zero
  // 9,223,372,036 seconds, the largest count whose product with kNanosPerSecond still fits in
  // qint64.
  constexpr qint64 kMax = std::numeric_limits<qint64>::max() / kNanosPerSecond;
  if (seconds > kMax) {
    t.duration = std::numeric_limits<qint64>::max();
  } else if (seconds < -kMax) {
    t.duration = std::numeric_limits<qint64>::min();
  } else {
    t.duration = seconds * kNanosPerSecond;
  }
}

void rebuildRuleText(TaskItem& t) {
  // Only the text is rewritten; recurrenceUntil keeps its value.
  if (std::optional<RRule> r = rule(t)) t.recurrenceRule = recurrenceText(t.startDate, *r);
}

std::optional<RRule> rule(const TaskItem& t) { return RRule::parseRecurrence(t.recurrenceRule); }

void setRule(TaskItem& t, const std::optional<RRule>& r) {
  if (!r) {
    t.recurrenceRule.clear();
    t.recurrenceUntil = noDate();
    return;
  }
  t.recurrenceRule = recurrenceText(t.startDate, *r);
  t.recurrenceUntil = r->end.kind() == RRule::End::Kind::Until ? r->end.untilDate() : noDate();
}

QString recurrenceText(Date start, const RRule& r) {
  return QStringLiteral("DTSTART:") + RRule::icalDateTimeString(start) + QStringLiteral("\nRRULE:") + r.rruleString();
}

}  // namespace nimbrel::ui::schedule
