// The event editor's rules: how a task becomes a calendar event and back,
// switches between all-day and timed, and how its start, end, duration and
// recurrence text follow one another. Pure functions on the task record;
// the editor calls its commit action after each.
//
// How an event is stored:
//   - a task is an event exactly when its dueDate is set;
//   - an all-day event has startDate and dueDate at 00:00 UTC, dueDate
//     exclusive: the days D1 … Dn are stored as D1 and the day after Dn, so
//     that the event is the same calendar days in every time zone;
//   - a timed event's startDate and dueDate are its two instants;
//   - duration is whole seconds of dueDate − startDate (truncated toward
//     zero) in nanoseconds, 0 without a dueDate;
//   - a repeating event's recurrenceRule is exactly "DTSTART:" and the start
//     as an iCalendar UTC date-time, a line feed, "RRULE:" and the rule in
//     normal form; recurrenceUntil holds the rule's UNTIL date (noDate()
//     when the rule has none).
//
// Wall-clock steps (the next full hour, 09:00 on a day, the local calendar
// day of a start) use the user's calendar, passed in, which resolves a time
// a clock change skips to the next valid one and a repeated one to the
// first. Day steps of all-day dates use UserCalendar::utc().
#pragma once

#include <optional>

#include "calendarkit/rrule.h"
#include "calendarkit/user_calendar.h"
#include "records/task_item.h"

namespace nimbrel::ui::schedule {

bool isEvent(const TaskItem& t);
bool isAllDayEvent(const TaskItem& t);

// The first instant strictly after now whose minute is 0 (seconds 0) on the
// calendar's wall clock; now when there is none.
Date nextFullHour(Date now, const UserCalendar& user);

// Turning the event on: "VEVENT", from the next full hour for one hour. The
// recurrence fields stay as they are.
void turnOn(TaskItem& t, Date now, const UserCalendar& user);
// Turning it off: no type, no dates, no recurrence, duration 0.
void turnOff(TaskItem& t);

// All day on: the single day on which startDate falls in the user's calendar.
void allDayOn(TaskItem& t, const UserCalendar& user);
// All day off: one hour from 09:00 on the wall clock of the first day.
void allDayOff(TaskItem& t, const UserCalendar& user);

// The days first … last (the later of the two wins when last is earlier),
// each taken at the start of its UTC day.
void setAllDayRange(TaskItem& t, Date first, Date last);
// The last day an all-day event covers: the day before dueDate (dueDate
// itself when that cannot be formed).
Date allDayLastDay(const TaskItem& t);
// The first day picked: the last day stays unless the first moves past it.
void pickAllDayStart(TaskItem& t, Date day);
void pickAllDayEnd(TaskItem& t, Date day);

// A timed start picked: the event keeps its length (0 when it had a
// negative one).
void pickTimedStart(TaskItem& t, Date start);
// A timed end picked: never before the start.
void pickTimedEnd(TaskItem& t, Date end);

void updateDuration(TaskItem& t);
// After a change of the start: a readable rule is written again for the new
// start (in normal form); an unreadable or empty text stays as it is.
void rebuildRuleText(TaskItem& t);

// The rule of the stored text, when it holds a readable one.
std::optional<RRule> rule(const TaskItem& t);
// Stores the rule (or none) for the task's start, with its UNTIL date in
// recurrenceUntil. The duration is left alone.
void setRule(TaskItem& t, const std::optional<RRule>& r);
// "DTSTART:<start>\nRRULE:<rule>".
QString recurrenceText(Date start, const RRule& r);

}  // namespace nimbrel::ui::schedule
