#include "records/occurrence.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace nimbrel::ui {
namespace {

Date at(const char* text) { return parseDate(QString::fromLatin1(text)).value(); }

EventOccurrence occ(const char* start, const char* end, bool allDay) {
  EventOccurrence o;
  o.task.id = "e";
  o.start = at(start);
  o.end = at(end);
  o.allDay = allDay;
  return o;
}

// The days of a calendar from first to last (inclusive), as day starts.
QList<Date> days(const Calendar& cal, int y, int m, int d, int count) {
  QList<Date> out;
  for (int i = 0; i < count; ++i) out << *cal.startOf(QDate(y, m, d).addDays(i));
  return out;
}

QList<QDate> daysOf(const std::map<Date, QList<EventOccurrence>>& byDay, const Calendar& cal) {
  QList<QDate> out;
  for (const auto& [day, list] : byDay) out << cal.dateOf(day);
  return out;
}

TEST(EventOccurrence, Decoding) {
  EventOccurrence o = decodeOK<EventOccurrence>(R"({"id":"t","start":"2025-01-01T00:00:00Z","end":"2025-01-01T01:00:00Z"})");
  EXPECT_FALSE(o.allDay);
  EXPECT_EQ(o.task.name, "");
  EXPECT_EQ(o.task.type, "VEVENT");
  EXPECT_EQ(o.task.completionDate, noDate());
  EXPECT_EQ(o.task.recurrenceRule, "");
  EXPECT_EQ(o.task.startDate, o.start);
  EXPECT_EQ(o.task.dueDate, o.end);

  EventOccurrence c = decodeOK<EventOccurrence>(
      R"({"id":"t","start":"2025-01-01T00:00:00Z","end":"2025-01-02T00:00:00Z","completed":true,"recurring":true,"allDay":true})");
  EXPECT_EQ(c.task.completionDate, c.start);
  EXPECT_EQ(c.task.recurrenceRule, "RRULE:FREQ=DAILY");
  EXPECT_TRUE(c.allDay);
  EXPECT_EQ(decodeOK<EventOccurrence>(
                R"({"id":"t","start":"2025-01-01T00:00:00Z","end":"2025-01-01T00:00:00Z","recurring":"yes"})")
                .task.recurrenceRule,
            "");

  EXPECT_NE(decodeError<EventOccurrence>(R"({"id":"t","start":"2025-01-01T00:00:00Z"})"), "");
  EXPECT_EQ(decodeError<EventOccurrence>(R"({"id":"t","start":"soon","end":"2025-01-01T00:00:00Z"})"),
            "Unrecognised date: soon");
}

TEST(EventOccurrence, Identity) {
  EventOccurrence a = occ("2025-01-01T00:00:00Z", "2025-01-01T01:00:00Z", false);
  EXPECT_EQ(a.id(), "e@1735689600.0");
  EventOccurrence b = occ("2025-01-02T00:00:00.25Z", "2025-01-02T01:00:00Z", false);
  EXPECT_EQ(b.id(), "e@1735776000.25");
  // Whole seconds with many trailing zeros.
  EXPECT_EQ(occ("2024-10-04T00:00:00Z", "2024-10-05T00:00:00Z", true).id(), "e@1728000000.0");
}

TEST(EventOccurrence, EqualityAndHashing) {
  EventOccurrence base = occ("2025-03-10T09:00:00Z", "2025-03-10T10:00:00Z", false);
  base.task.name = QString::fromUtf8("caf\xc3\xa9");  // precomposed
  EventOccurrence same = base;
  same.task.name = QString::fromUtf8("cafe\xcc\x81");  // e + combining acute: the same text
  same.task.latitude = -0.0;
  auto with = [&](auto change) {
    EventOccurrence o = base;
    change(o);
    return o;
  };
  expectEqualityAndHash(base, {same},
                        {{"task", with([](EventOccurrence& o) { o.task.completionDate = o.start; })},
                         {"task id", with([](EventOccurrence& o) { o.task.id = "f"; })},
                         {"start", with([](EventOccurrence& o) { o.start = at("2025-03-10T09:00:01Z"); })},
                         {"end", with([](EventOccurrence& o) { o.end = at("2025-03-10T11:00:00Z"); })},
                         {"allDay", with([](EventOccurrence& o) { o.allDay = true; })}});
}

TEST(EventOccurrence, AllDayKeepsItsUTCDatesInEveryZone) {
  EventOccurrence o = occ("2025-03-10T00:00:00Z", "2025-03-12T00:00:00Z", true);
  for (int offsetHours : {-8, 0, 8}) {
    Calendar cal(QTimeZone(offsetHours * 3600));
    auto byDay = occurrencesByDay({o}, days(cal, 2025, 3, 1, 31), cal);
    EXPECT_EQ(daysOf(byDay, cal), (QList<QDate>{QDate(2025, 3, 10), QDate(2025, 3, 11)})) << offsetHours;
    EXPECT_TRUE(o.overlaps(*cal.startOf(QDate(2025, 3, 10)), cal));
    EXPECT_TRUE(o.overlaps(*cal.startOf(QDate(2025, 3, 11)), cal));
    EXPECT_FALSE(o.overlaps(*cal.startOf(QDate(2025, 3, 12)), cal));
  }
}

// An all-day event whose end is not after its start (zero length, or
// written backwards by another client) still shows on its start's day, and
// only there, in the grid and in the timeline's all-day row alike.
TEST(EventOccurrence, AZeroLengthAllDayEventStandsOnItsDay) {
  for (const char* end : {"2025-03-10T00:00:00Z", "2025-03-09T00:00:00Z"}) {
    EventOccurrence o = occ("2025-03-10T00:00:00Z", end, true);
    for (int offsetHours : {-8, 0, 8}) {
      Calendar cal(QTimeZone(offsetHours * 3600));
      auto byDay = occurrencesByDay({o}, days(cal, 2025, 3, 1, 31), cal);
      EXPECT_EQ(daysOf(byDay, cal), (QList<QDate>{QDate(2025, 3, 10)})) << end << " " << offsetHours;
      for (int d = 9; d <= 11; ++d) {
        EXPECT_EQ(o.overlaps(*cal.startOf(QDate(2025, 3, d)), cal), d == 10) << end << " " << offsetHours << " " << d;
      }
    }
  }
}

TEST(EventOccurrence, TimedOccurrencesByTheCalendarsDays) {
  Calendar cal(QTimeZone(3600));  // one hour ahead of UTC
  struct Case {
    const char* start;
    const char* end;
    QList<QDate> want;
  } cases[] = {
      {"2025-03-10T21:00:00Z", "2025-03-11T01:00:00Z", {QDate(2025, 3, 10), QDate(2025, 3, 11)}},  // 22:00–02:00
      {"2025-03-10T08:00:00Z", "2025-03-10T09:00:00Z", {QDate(2025, 3, 10)}},
      {"2025-03-10T08:00:00Z", "2025-03-10T23:00:00Z", {QDate(2025, 3, 10)}},  // ends at local midnight
      {"2025-03-10T08:00:00Z", "2025-03-10T08:00:00Z", {QDate(2025, 3, 10)}},  // zero length
  };
  for (const Case& c : cases) {
    EventOccurrence o = occ(c.start, c.end, false);
    auto byDay = occurrencesByDay({o}, days(cal, 2025, 3, 1, 31), cal);
    EXPECT_EQ(daysOf(byDay, cal), c.want) << c.start;
    for (int d = 9; d <= 12; ++d) {
      EXPECT_EQ(o.overlaps(*cal.startOf(QDate(2025, 3, d)), cal), c.want.contains(QDate(2025, 3, d)))
          << c.start << " day " << d;
    }
  }
}

TEST(EventOccurrence, RangeLimits) {
  Calendar cal(QTimeZone::utc());
  EXPECT_TRUE(occurrencesByDay({occ("2025-03-10T08:00:00Z", "2025-03-10T09:00:00Z", false)}, {}, cal).empty());

  // Started before the grid: listed from its first day on.
  auto early = occurrencesByDay({occ("2025-02-20T08:00:00Z", "2025-03-03T09:00:00Z", false)},
                                days(cal, 2025, 3, 1, 35), cal);
  EXPECT_EQ(cal.dateOf(early.begin()->first), QDate(2025, 3, 1));
  EXPECT_EQ(early.size(), 3u);

  // Sixty days long: at most 42 entries.
  auto longOne = occurrencesByDay({occ("2025-01-01T08:00:00Z", "2025-03-02T09:00:00Z", false)},
                                  days(cal, 2025, 1, 1, 70), cal);
  EXPECT_EQ(longOne.size(), 42u);
}

}  // namespace
}  // namespace nimbrel::ui
