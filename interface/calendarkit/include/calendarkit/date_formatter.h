// DateFormatter: a date written in one of the interface's fixed styles, in a
// calendar's locale and time zone.
//
// The locale decides the order of the fields, their punctuation and digits
// (through ICU's pattern generator, so "Dec 13, 2026" in en_US reads
// "13. Dez. 2026" in de_DE). The styles, with their en_US forms:
//
//   AbbreviatedDate           Dec 13, 2026
//   CompleteDate              Sunday, December 13, 2026
//   ShortTime                 9:30 AM            (the locale's 12- or 24-hour clock)
//   AbbreviatedDateShortTime  Dec 13, 2026, 9:30 AM
//   MonthYear                 December 2026
//   DayMonth                  Dec 13
//   DayMonthYear              Dec 13, 2026        (the same fields as AbbreviatedDate)
//   WeekdayDay                13 Sun
//   DayNumber                 13
//   Hour                      9 AM               (the hour alone; "09 Uhr" in de_DE)
//
// Making a formatter costs far more than using it: keep one per style for as
// long as the locale and zone hold. An all-day date is written in UTC: make
// its formatter with UserCalendar::utc() (or any calendar in "UTC").
//
// Threads: one thread at a time per object.
#pragma once

#include <QString>

#include <memory>

#include "calendarkit/user_calendar.h"
#include "records/dates.h"

namespace nimbrel::ui {

class DateFormatter {
 public:
  enum class Style {
    AbbreviatedDate,
    CompleteDate,
    ShortTime,
    AbbreviatedDateShortTime,
    MonthYear,
    DayMonth,
    DayMonthYear,
    WeekdayDay,
    DayNumber,
    Hour,
  };

  DateFormatter(Style style, const UserCalendar& calendar);
  DateFormatter(DateFormatter&&) noexcept;
  DateFormatter& operator=(DateFormatter&&) noexcept;
  ~DateFormatter();

  // Empty when the locale has no pattern for the style.
  QString format(Date d) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::ui
