// The days the calendar shows and how it names them: the 42 days of a
// month's grid, the seven days of a week, the range each mode loads, a step
// back or forward, and the header's titles.
//
// Every computation is in the user's calendar (a UserCalendar): days are the
// instants at which they begin there, weeks begin on the locale's first
// weekday, and steps add whole months, weeks or days without wrapping (31
// March minus a month is 28 or 29 February; the time of day is kept).
//
// Main thread (one UserCalendar per thread).
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "calendarkit/date_formatter.h"
#include "calendarkit/user_calendar.h"
#include "records/dates.h"

namespace nimbrel::ui {

// A half-open range of instants: from up to, not including, to.
struct DateRange {
  Date from;
  Date to;
  friend bool operator==(const DateRange&, const DateRange&) = default;
};

// The month grid's days for date's month: six weeks from the first weekday
// on or before the 1st, 42 consecutive days (a day the calendar cannot
// compute is left out).
QList<Date> monthGridDays(Date date, const UserCalendar& calendar);

// The short weekday names as the month grid's header shows them, starting
// with the locale's first weekday.
QStringList weekdayHeader(const UserCalendar& calendar);

// The seven days of the week that holds date, from the locale's first
// weekday.
QList<Date> weekDays(Date date, const UserCalendar& calendar);

// What each mode shows: the month grid's six weeks, the week of date, or
// date's day (23 or 25 hours long across a clock change).
DateRange monthRange(Date date, const UserCalendar& calendar);
DateRange weekRange(Date date, const UserCalendar& calendar);
DateRange dayRange(Date date, const UserCalendar& calendar);

// The range a load asks the core for: 24 hours more at each end (fixed
// spans, whatever the clocks do), so that events crossing midnight in
// another zone are there.
DateRange requestWindow(const DateRange& visible);

// date moved by value units (a month, a week or a day; value +1 or -1),
// keeping the time of day; date itself when the calendar cannot compute it.
Date stepped(Date date, UserCalendar::Unit unit, int value, const UserCalendar& calendar);

// The header's titles in the calendar's locale ("December 2026",
// "Dec 7 – Dec 13, 2026", "Sunday, December 13, 2026" in US English).
// Keeps its formatters: make one per locale and zone.
class CalendarTitles {
 public:
  explicit CalendarTitles(const UserCalendar& calendar);

  QString month(Date date) const;
  // The first and the last of the week's days.
  QString week(const QList<Date>& days) const;
  QString day(Date date) const;

 private:
  DateFormatter monthYear_;
  DateFormatter dayMonth_;
  DateFormatter dayMonthYear_;
  DateFormatter complete_;
};

}  // namespace nimbrel::ui
