#include "calendar_days.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>

static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace nimbrel::ui {
namespace {

const QLocale kUS(QLocale::English, QLocale::UnitedStates);  // weeks from Sunday
const QLocale kDE(QLocale::German, QLocale::Germany);        // weeks from Monday

Date at(const char* text) { return parseDate(QString::fromLatin1(text)).value(); }

// The wall-clock date and time of d in the calendar's zone.
QDateTime local(Date d, const UserCalendar& cal) { return d.toDateTime().toTimeZone(cal.timeZone()); }

// Noon of a day in the calendar: a date inside that day.
Date noonOf(int y, int m, int d, const UserCalendar& cal) { return cal.date({y, m, d, 12, 0, 0}).value(); }

// A month for each weekday its 1st can fall on, with both first weekdays:
// the grid starts on the first weekday on or before the 1st and runs 42
// days, each a local midnight (April's grid holds Berlin's spring-forward
// day, October's the fall-back day).
TEST(MonthGridDays, SixWeeksFromTheFirstWeekdayOnOrBeforeTheFirst) {
  struct Case {
    int month;  // of 2026
    const char* first1;  // the grid's first day, weeks from Sunday
    const char* first2;  // from Monday
  } cases[] = {
      {2, "2026-02-01", "2026-01-26"},   // 1st a Sunday
      {6, "2026-05-31", "2026-06-01"},   // Monday
      {9, "2026-08-30", "2026-08-31"},   // Tuesday
      {4, "2026-03-29", "2026-03-30"},   // Wednesday
      {1, "2025-12-28", "2025-12-29"},   // Thursday
      {5, "2026-04-26", "2026-04-27"},   // Friday
      {8, "2026-07-26", "2026-07-27"},   // Saturday
      {10, "2026-09-27", "2026-09-28"},  // Thursday, with the fall-back day
  };
  for (const QLocale& locale : {kUS, kDE}) {
    const UserCalendar cal("Europe/Berlin", locale);
    for (const Case& c : cases) {
      const QDate first = QDate::fromString(QString::fromLatin1(cal.firstWeekday() == 1 ? c.first1 : c.first2),
                                            Qt::ISODate);
      const QList<Date> days = monthGridDays(noonOf(2026, c.month, 15, cal), cal);
      ASSERT_EQ(days.size(), 42) << c.month;
      for (int i = 0; i < 42; ++i) {
        EXPECT_EQ(local(days[i], cal), QDateTime(first.addDays(i), QTime(0, 0), cal.timeZone()))
            << locale.name().toStdString() << " month " << c.month << " day " << i;
      }
    }
  }
}

TEST(MonthGridDays, AShortMonthOnTheFirstWeekdayShowsTwoWeeksOfTheNext) {
  // February 2026 has 28 days and begins on a Sunday.
  const UserCalendar cal("America/New_York", kUS);
  const QList<Date> days = monthGridDays(noonOf(2026, 2, 10, cal), cal);
  ASSERT_EQ(days.size(), 42);
  EXPECT_EQ(local(days.first(), cal).date(), QDate(2026, 2, 1));
  EXPECT_EQ(local(days[28], cal).date(), QDate(2026, 3, 1));
  EXPECT_EQ(local(days.last(), cal).date(), QDate(2026, 3, 14));
  EXPECT_EQ(weekdayHeader(cal), (QStringList{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}));
  EXPECT_EQ(weekdayHeader(UserCalendar("UTC", kDE)), (QStringList{"Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa.", "So."}));
}

TEST(CalendarRanges, MonthWeekAndDayWithTheirRequestWindows) {
  const UserCalendar de("Europe/Berlin", kDE);
  const UserCalendar us("Europe/Berlin", kUS);
  const Date dec13 = noonOf(2026, 12, 13, de);  // a Sunday

  // Month: the grid's six weeks; the request adds 24 hours at each end.
  const DateRange monthDE = monthRange(dec13, de);
  EXPECT_EQ(local(monthDE.from, de), QDateTime(QDate(2026, 11, 30), QTime(0, 0), de.timeZone()));
  EXPECT_EQ(local(monthDE.to, de), QDateTime(QDate(2027, 1, 11), QTime(0, 0), de.timeZone()));
  const DateRange window = requestWindow(monthDE);
  EXPECT_EQ(local(window.from, de), QDateTime(QDate(2026, 11, 29), QTime(0, 0), de.timeZone()));
  EXPECT_EQ(local(window.to, de), QDateTime(QDate(2027, 1, 12), QTime(0, 0), de.timeZone()));
  const DateRange monthUS = monthRange(dec13, us);
  EXPECT_EQ(local(monthUS.from, us).date(), QDate(2026, 11, 29));
  EXPECT_EQ(local(monthUS.to, us).date(), QDate(2027, 1, 10));

  // Week: from the locale's first weekday.
  const QList<Date> weekDE = weekDays(dec13, de);
  const QList<Date> weekUS = weekDays(dec13, us);
  ASSERT_EQ(weekDE.size(), 7);
  ASSERT_EQ(weekUS.size(), 7);
  EXPECT_EQ(local(weekDE.first(), de).date(), QDate(2026, 12, 7));
  EXPECT_EQ(local(weekDE.last(), de).date(), QDate(2026, 12, 13));
  EXPECT_EQ(local(weekUS.first(), us).date(), QDate(2026, 12, 13));
  EXPECT_EQ(local(weekUS.last(), us).date(), QDate(2026, 12, 19));
  EXPECT_EQ(weekRange(dec13, de), (DateRange{weekDE.first(), at("2026-12-13T23:00:00Z")}));

  // Day: a calendar day, 23 hours on the spring-forward day; the request
  // still adds exactly 24 hours at each end.
  const DateRange spring = dayRange(noonOf(2026, 3, 29, de), de);
  EXPECT_EQ(spring, (DateRange{at("2026-03-28T23:00:00Z"), at("2026-03-29T22:00:00Z")}));
  EXPECT_EQ(requestWindow(spring), (DateRange{at("2026-03-27T23:00:00Z"), at("2026-03-30T22:00:00Z")}));
}

TEST(CalendarRanges, StepsKeepTheTimeOfDayAndClampTheDayOfTheMonth) {
  const UserCalendar cal("Europe/Berlin", kDE);
  const Date march31 = cal.date({2026, 3, 31, 10, 15, 0}).value();
  EXPECT_EQ(local(stepped(march31, UserCalendar::Unit::Month, -1, cal), cal),
            QDateTime(QDate(2026, 2, 28), QTime(10, 15), cal.timeZone()));
  EXPECT_EQ(local(stepped(march31, UserCalendar::Unit::Week, 1, cal), cal),
            QDateTime(QDate(2026, 4, 7), QTime(10, 15), cal.timeZone()));
  EXPECT_EQ(local(stepped(march31, UserCalendar::Unit::Day, -1, cal), cal),
            QDateTime(QDate(2026, 3, 30), QTime(10, 15), cal.timeZone()));
}

TEST(CalendarTitles, InUSEnglishAndGerman) {
  struct Case {
    QLocale locale;
    const char* month;
    const char* week;
    const char* day;
  } cases[] = {
      {kUS, "December 2026", "Dec 13 \u2013 Dec 19, 2026", "Sunday, December 13, 2026"},
      {kDE, "Dezember 2026", "7. Dez. \u2013 13. Dez. 2026", "Sonntag, 13. Dezember 2026"},
  };
  for (const Case& c : cases) {
    const UserCalendar cal("America/New_York", c.locale);
    const CalendarTitles titles(cal);
    const Date dec13 = noonOf(2026, 12, 13, cal);
    EXPECT_EQ(titles.month(dec13), QString::fromUtf8(c.month));
    EXPECT_EQ(titles.week(weekDays(dec13, cal)), QString::fromUtf8(c.week));
    EXPECT_EQ(titles.day(dec13), QString::fromUtf8(c.day));
  }
  // A week across the year's end names both years' months.
  const UserCalendar us("UTC", kUS);
  EXPECT_EQ(CalendarTitles(us).week(weekDays(noonOf(2026, 12, 30, us), us)),
            QString::fromUtf8("Dec 27 \u2013 Jan 2, 2027"));
}

}  // namespace
}  // namespace nimbrel::ui
