// UserCalendar: the Gregorian calendar in which the interface does its day
// arithmetic, in one time zone and one locale.
//
// The calendar, the month grid, the timeline and the editors reckon in days,
// weeks and months of the user's own calendar: the start of a day, the week
// that holds a date (which begins on the locale's first weekday), a month
// ahead, 09:00 on a given day. Across a clock change these need a choice that
// QDateTime cannot make, so this wraps an ICU calendar set to always resolve
// a wall time the same way:
//
//   - a wall time that a clock change skips (02:30 on a spring-forward day in
//     Europe/Berlin) becomes the next time that exists (03:00);
//   - a wall time that occurs twice (02:30 on a fall-back day) becomes the
//     first of the two (the one still on summer time).
//
// Adding (days, weeks, months, years) never wraps: 31 January plus one month
// is the last day of February, and the larger fields carry over. A field
// given out of its range when forming a date (month 13, day 32) carries over
// as well.
//
// Dates are instants (records' Date, milliseconds since 1970); a "day" is
// the instant at which that day begins in this calendar's zone. Operations
// that can fail (a date outside the calendar's range) give nothing; callers
// pick their fallback.
//
// Threads: an object is used by one thread at a time (the ICU calendar it
// holds is scratch space for every call). Copies are independent.
#pragma once

#include <QByteArray>
#include <QLocale>
#include <QStringList>
#include <QTimeZone>

#include <memory>
#include <optional>

#include "records/dates.h"

namespace nimbrel::ui {

// Days of the week as the calendar numbers them.
enum class Weekday { Sunday = 1, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

// A date's fields on the wall clock: month 1 to 12, day 1 to 31, hour 0 to 23.
struct DateParts {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;

  friend bool operator==(const DateParts&, const DateParts&) = default;
};

class UserCalendar {
 public:
  enum class Unit { Day, Week, Month, Year };

  // The user's calendar now: the system's time zone and the default locale,
  // read at each call.
  static UserCalendar current();
  // The Gregorian calendar in UTC, in which all-day dates are stored (the
  // default locale's first weekday).
  static UserCalendar utc();

  // zoneID: an IANA name; an unknown one falls back to UTC.
  explicit UserCalendar(const QByteArray& zoneID, const QLocale& locale = QLocale());
  UserCalendar(const UserCalendar& other);
  UserCalendar& operator=(const UserCalendar& other);
  UserCalendar(UserCalendar&&) noexcept;
  UserCalendar& operator=(UserCalendar&&) noexcept;
  ~UserCalendar();

  const QByteArray& zoneID() const { return zoneID_; }
  QTimeZone timeZone() const { return QTimeZone(zoneID_); }
  const QLocale& locale() const { return locale_; }

  // The locale's first day of the week: 1 (Sunday) to 7 (Saturday).
  int firstWeekday() const;
  std::optional<Weekday> weekday(Date d) const;

  std::optional<DateParts> parts(Date d) const;
  // The instant of those wall-clock fields (see the header for skipped and
  // repeated times and for fields out of range).
  std::optional<Date> date(const DateParts& p) const;
  // The wall-clock time of d in milliseconds since the midnight of its day
  // (0 to 86,399,999): d with the zone's offset at d. The same hour and
  // minute as parts() gives, at a fraction of its cost, for code that places
  // many instants on a day.
  std::optional<qint64> msecsIntoDay(Date d) const;
  // The day of d at hour:minute:second.
  std::optional<Date> atTime(Date d, int hour, int minute, int second = 0) const;

  // The instant d's day begins (00:00, or the first time after midnight
  // that exists when a clock change skips midnight).
  std::optional<Date> startOfDay(Date d) const;
  // The start of the first day of d's month.
  std::optional<Date> startOfMonth(Date d) const;
  // The start of the first day of d's week: the nearest firstWeekday() on or
  // before d's day.
  std::optional<Date> startOfWeek(Date d) const;
  // d plus n units on the wall clock, without wrapping: the time of day is
  // kept where it exists, and the day of the month is clamped to the
  // month's last.
  std::optional<Date> add(Date d, Unit unit, int n) const;

  bool isSameDay(Date a, Date b) const;
  bool isSameMonth(Date a, Date b) const;

  // Weekday names in the locale, Sunday first: abbreviated ("Mon"), very
  // short ("M") and in full ("Monday").
  QStringList shortWeekdaySymbols() const;
  QStringList veryShortWeekdaySymbols() const;
  QStringList weekdaySymbols() const;

  // The ICU calendar (icu::Calendar), for the formatters of this layer.
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  QByteArray zoneID_;
  QLocale locale_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::ui
