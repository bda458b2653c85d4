#include "calendarkit/user_calendar.h"

#include <gtest/gtest.h>

#include "calendarkit/date_formatter.h"

// Failures show texts as texts (found by argument lookup: QString is global).
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace nimbrel::ui {
namespace {

Date at(const char* text) {
  std::optional<Date> d = parseDate(QString::fromLatin1(text));
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(noDate());
}

const QLocale kUS(QLocale::English, QLocale::UnitedStates);
const QLocale kDE(QLocale::German, QLocale::Germany);

// Wall times that a clock change skips or repeats, in both directions and
// both hemispheres' conventions (Berlin changes at 02:00/03:00 local, New
// York at 02:00 local on both days).
TEST(UserCalendar, WallTimesAcrossClockChangesTakeTheNextValidAndTheFirstRepeated) {
  struct Case {
    const char* zone;
    DateParts wall;
    const char* expected;
  } cases[] = {
      {"Europe/Berlin", {2026, 3, 29, 2, 30, 0}, "2026-03-29T01:00:00Z"},    // skipped: 03:00 CEST
      {"Europe/Berlin", {2026, 3, 29, 2, 0, 0}, "2026-03-29T01:00:00Z"},     // the gap's first instant
      {"Europe/Berlin", {2026, 3, 29, 3, 0, 0}, "2026-03-29T01:00:00Z"},
      {"Europe/Berlin", {2026, 10, 25, 2, 30, 0}, "2026-10-25T00:30:00Z"},   // twice: the first, still CEST
      {"Europe/Berlin", {2026, 3, 29, 9, 0, 0}, "2026-03-29T07:00:00Z"},
      {"America/New_York", {2026, 3, 8, 2, 30, 0}, "2026-03-08T07:00:00Z"},  // skipped: 03:00 EDT
      {"America/New_York", {2026, 11, 1, 1, 30, 0}, "2026-11-01T05:30:00Z"}, // twice: the first, still EDT
      {"America/New_York", {2026, 11, 1, 9, 0, 0}, "2026-11-01T14:00:00Z"},
      // Out-of-range fields carry over.
      {"UTC", {2025, 13, 1, 0, 0, 0}, "2026-01-01T00:00:00Z"},
      {"UTC", {2025, 2, 30, 24, 0, 0}, "2025-03-03T00:00:00Z"},
  };
  for (const Case& c : cases) {
    UserCalendar cal(c.zone, kUS);
    EXPECT_EQ(cal.date(c.wall), at(c.expected)) << c.zone << " " << c.expected;
  }
}

TEST(UserCalendar, DaysAroundClockChangesStartAtTheirFirstInstantAndKeepTheWallTimeWhenAdded) {
  UserCalendar berlin("Europe/Berlin", kDE);
  const Date springDay = berlin.startOfDay(at("2026-03-29T12:00:00Z")).value();
  EXPECT_EQ(springDay, at("2026-03-28T23:00:00Z"));
  EXPECT_EQ(berlin.add(springDay, UserCalendar::Unit::Day, 1), at("2026-03-29T22:00:00Z"));  // 23 hours later
  // 09:00 the day before, one day on: 09:00 again, an hour less later.
  EXPECT_EQ(berlin.add(at("2026-03-28T08:00:00Z"), UserCalendar::Unit::Day, 1), at("2026-03-29T07:00:00Z"));
  // 02:30 the day before lands in the gap: the next valid time.
  EXPECT_EQ(berlin.add(at("2026-03-28T01:30:00Z"), UserCalendar::Unit::Day, 1), at("2026-03-29T01:00:00Z"));
  EXPECT_EQ(berlin.atTime(springDay, 2, 30), at("2026-03-29T01:00:00Z"));

  UserCalendar ny("America/New_York", kUS);
  const Date fallDay = ny.startOfDay(at("2026-11-01T20:00:00Z")).value();
  EXPECT_EQ(fallDay, at("2026-11-01T04:00:00Z"));
  EXPECT_EQ(ny.add(fallDay, UserCalendar::Unit::Day, 1), at("2026-11-02T05:00:00Z"));  // 25 hours later

  // Where a clock change skipped midnight itself, the day starts at 01:00.
  UserCalendar saoPaulo("America/Sao_Paulo", kUS);
  EXPECT_EQ(saoPaulo.startOfDay(at("2018-11-04T12:00:00Z")), at("2018-11-04T03:00:00Z"));
}

// The cheap time of day agrees with the calendar's fields through both
// clock changes and before 1970.
TEST(UserCalendar, TimeIntoTheDayAgreesWithTheFields) {
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Asia/Kolkata"}) {
    UserCalendar cal(zone, kUS);
    for (const char* from : {"2026-03-28T00:00:00Z", "2026-10-24T00:00:00Z", "1969-12-30T00:00:00Z"}) {
      for (qint64 step = 0; step < 3 * 24 * 4; ++step) {
        const Date d = at(from).addMSecs(step * 15 * 60000 + 7000);
        const DateParts p = cal.parts(d).value();
        EXPECT_EQ(cal.msecsIntoDay(d), ((p.hour * 60 + p.minute) * 60 + p.second) * 1000LL) << zone << " " << step;
      }
    }
  }
}

TEST(UserCalendar, AddingNeverWrapsAndClampsTheDayOfTheMonth) {
  UserCalendar cal("Europe/Berlin", kDE);
  struct Case {
    const char* from;
    UserCalendar::Unit unit;
    int n;
    const char* expected;
  } cases[] = {
      {"2026-03-31T08:00:00Z", UserCalendar::Unit::Month, -1, "2026-02-28T09:00:00Z"},  // 10:00 CEST → 10:00 CET
      {"2026-01-31T09:00:00Z", UserCalendar::Unit::Month, 1, "2026-02-28T09:00:00Z"},
      {"2024-01-31T09:00:00Z", UserCalendar::Unit::Month, 1, "2024-02-29T09:00:00Z"},
      {"2026-12-31T09:00:00Z", UserCalendar::Unit::Day, 1, "2027-01-01T09:00:00Z"},
      {"2026-12-13T09:00:00Z", UserCalendar::Unit::Week, 1, "2026-12-20T09:00:00Z"},
      {"2026-12-13T09:00:00Z", UserCalendar::Unit::Week, -2, "2026-11-29T09:00:00Z"},
      {"2024-02-29T09:00:00Z", UserCalendar::Unit::Year, 1, "2025-02-28T09:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(cal.add(at(c.from), c.unit, c.n), at(c.expected)) << c.from << " " << c.n;
}

TEST(UserCalendar, WeeksBeginOnTheLocalesFirstWeekday) {
  const Date sunday = at("2026-12-13T10:00:00Z");
  UserCalendar us("UTC", kUS);
  UserCalendar de("UTC", kDE);
  EXPECT_EQ(us.firstWeekday(), 1);
  EXPECT_EQ(de.firstWeekday(), 2);
  EXPECT_EQ(us.weekday(sunday), Weekday::Sunday);
  EXPECT_EQ(us.startOfWeek(sunday), at("2026-12-13T00:00:00Z"));
  EXPECT_EQ(de.startOfWeek(sunday), at("2026-12-07T00:00:00Z"));
  EXPECT_EQ(de.startOfMonth(sunday), at("2026-12-01T00:00:00Z"));
  EXPECT_TRUE(de.isSameMonth(at("2026-12-01T00:00:00Z"), at("2026-12-31T23:59:59Z")));
  EXPECT_FALSE(de.isSameDay(at("2026-12-13T23:59:59Z"), at("2026-12-14T00:00:00Z")));

  EXPECT_EQ(us.shortWeekdaySymbols(), (QStringList{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}));
  EXPECT_EQ(de.shortWeekdaySymbols(), (QStringList{"So.", "Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa."}));
  EXPECT_EQ(us.veryShortWeekdaySymbols(), (QStringList{"S", "M", "T", "W", "T", "F", "S"}));
  EXPECT_EQ(us.weekdaySymbols().value(1), "Monday");
}

TEST(UserCalendar, CopiesAreIndependentAndAnUnknownZoneIsUTC) {
  UserCalendar a("Europe/Berlin", kDE);
  UserCalendar b = a;
  b = UserCalendar("America/New_York", kUS);
  EXPECT_EQ(a.startOfDay(at("2026-06-01T12:00:00Z")), at("2026-05-31T22:00:00Z"));
  EXPECT_EQ(b.startOfDay(at("2026-06-01T12:00:00Z")), at("2026-06-01T04:00:00Z"));
  EXPECT_EQ(UserCalendar("No/Such_Zone").startOfDay(at("2026-06-01T12:00:00Z")), at("2026-06-01T00:00:00Z"));
}

TEST(DateFormatter, EachStyleInUSEnglishAndGerman) {
  const Date d = at("2026-12-13T08:30:00Z");  // 09:30 in Berlin
  using S = DateFormatter::Style;
  struct Case {
    S style;
    const char* us;
    const char* de;
  } cases[] = {
      {S::AbbreviatedDate, "Dec 13, 2026", "13. Dez. 2026"},
      {S::CompleteDate, "Sunday, December 13, 2026", "Sonntag, 13. Dezember 2026"},
      {S::ShortTime, "9:30\u202FAM", "09:30"},
      {S::AbbreviatedDateShortTime, "Dec 13, 2026, 9:30\u202FAM", "13. Dez. 2026, 09:30"},
      {S::MonthYear, "December 2026", "Dezember 2026"},
      {S::DayMonth, "Dec 13", "13. Dez."},
      {S::DayMonthYear, "Dec 13, 2026", "13. Dez. 2026"},
      {S::WeekdayDay, "13 Sun", "So., 13."},
      {S::DayNumber, "13", "13"},
      {S::Hour, "9\u202FAM", "09 Uhr"},
  };
  const UserCalendar us("Europe/Berlin", kUS);
  const UserCalendar de("Europe/Berlin", kDE);
  for (const Case& c : cases) {
    EXPECT_EQ(DateFormatter(c.style, us).format(d), QString::fromUtf8(c.us)) << static_cast<int>(c.style);
    EXPECT_EQ(DateFormatter(c.style, de).format(d), QString::fromUtf8(c.de)) << static_cast<int>(c.style);
  }
  // The calendar's zone decides the day: an all-day date in UTC.
  EXPECT_EQ(DateFormatter(S::AbbreviatedDate, UserCalendar("UTC", kUS)).format(at("2026-12-13T00:00:00Z")),
            "Dec 13, 2026");
  EXPECT_EQ(DateFormatter(S::AbbreviatedDate, UserCalendar("America/Los_Angeles", kUS))
                .format(at("2026-12-13T00:00:00Z")),
            "Dec 12, 2026");
}

}  // namespace
}  // namespace nimbrel::ui
