#include "calendar_days.h"

namespace nimbrel::ui {

namespace {

constexpr int kGridDays = 42;
constexpr qint64 kMarginMs = 86400LL * 1000;

// first plus 0, 1, … count - 1 days; days the calendar cannot compute are
// left out.
QList<Date> consecutiveDays(Date first, int count, const UserCalendar& calendar) {
  QList<Date> days;
  days.reserve(count);
  for (int i = 0; i < count; ++i) {
    if (std::optional<Date> d = calendar.add(first, UserCalendar::Unit::Day, i)) days << *d;
  }
  return days;
}

}  // namespace

QList<Date> monthGridDays(Date date, const UserCalendar& calendar) {
  const Date monthStart = calendar.startOfMonth(date).value_or(date);
  const std::optional<Weekday> weekday = calendar.weekday(monthStart);
  const int offset = weekday ? (static_cast<int>(*weekday) - calendar.firstWeekday() + 7) % 7 : 0;
  const std::optional<Date> gridStart = calendar.add(monthStart, UserCalendar::Unit::Day, -offset);
  if (!gridStart) return {};
  return consecutiveDays(*gridStart, kGridDays, calendar);
}

QStringList weekdayHeader(const UserCalendar& calendar) {
  const QStringList symbols = calendar.shortWeekdaySymbols();
  const int first = calendar.firstWeekday() - 1;
  if (first < 0 || first >= symbols.size()) return symbols;
  return symbols.mid(first) + symbols.mid(0, first);
}

QList<Date> weekDays(Date date, const UserCalendar& calendar) {
  const Date first = calendar.startOfWeek(date).value_or(calendar.startOfDay(date).value_or(date));
  return consecutiveDays(first, 7, calendar);
}

DateRange monthRange(Date date, const UserCalendar& calendar) {
  const QList<Date> days = monthGridDays(date, calendar);
  if (days.isEmpty()) return dayRange(date, calendar);
  const Date to = calendar.add(days.last(), UserCalendar::Unit::Day, 1).value_or(days.last());
  return {days.first(), to};
}

DateRange weekRange(Date date, const UserCalendar& calendar) {
  const QList<Date> days = weekDays(date, calendar);
  if (days.isEmpty()) return dayRange(date, calendar);
  return {days.first(), calendar.add(days.first(), UserCalendar::Unit::Day, 7).value_or(days.first())};
}

DateRange dayRange(Date date, const UserCalendar& calendar) {
  const Date from = calendar.startOfDay(date).value_or(date);
  return {from, calendar.add(from, UserCalendar::Unit::Day, 1).value_or(from)};
}

DateRange requestWindow(const DateRange& visible) {
  return {visible.from.addMSecs(-kMarginMs), visible.to.addMSecs(kMarginMs)};
}

Date stepped(Date date, UserCalendar::Unit unit, int value, const UserCalendar& calendar) {
  return calendar.add(date, unit, value).value_or(date);
}

// ---- titles -------------------------------------------------------------------

CalendarTitles::CalendarTitles(const UserCalendar& calendar)
    : monthYear_(DateFormatter::Style::MonthYear, calendar),
      dayMonth_(DateFormatter::Style::DayMonth, calendar),
      dayMonthYear_(DateFormatter::Style::DayMonthYear, calendar),
      complete_(DateFormatter::Style::CompleteDate, calendar) {}

QString CalendarTitles::month(Date date) const { return monthYear_.format(date); }

QString CalendarTitles::week(const QList<Date>& days) const {
  if (days.isEmpty()) return {};
  return dayMonth_.format(days.first()) + QStringLiteral(" \u2013 ") + dayMonthYear_.format(days.last());
}

QString CalendarTitles::day(Date date) const { return complete_.format(date); }

}  // namespace nimbrel::ui
