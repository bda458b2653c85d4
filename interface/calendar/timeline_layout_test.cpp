#include "timeline_layout.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace nimbrel::ui {
namespace {

constexpr double kHour = 48;
constexpr double kWidth = 204;

Date at(const char* text) { return parseDate(QString::fromLatin1(text)).value(); }

const UserCalendar& utc() {
  static const UserCalendar cal("UTC", QLocale(QLocale::English, QLocale::UnitedStates));
  return cal;
}

// An occurrence of task id on 10 March 2026 (UTC), "HH:MM" to "HH:MM".
EventOccurrence occ(const char* id, const char* from, const char* to) {
  EventOccurrence o;
  o.task.id = QString::fromLatin1(id);
  o.start = at((std::string("2026-03-10T") + from + ":00Z").c_str());
  o.end = at((std::string("2026-03-10T") + to + ":00Z").c_str());
  return o;
}

const Date kDay = at("2026-03-10T00:00:00Z");

// The slotOf and frames of the examples, in the order given.
TEST(TimelineLayout, ClustersColumnsAndFramesOfTheExamples) {
  struct Expect {
    EventSlot slot;
    QRectF frame;
  };
  struct Case {
    const char* what;
    QList<EventOccurrence> given;
    QList<Expect> expected;
  } cases[] = {
      {"one event", {occ("A", "09:00", "10:00")}, {{{0, 1}, {2, 432, 198, 48}}}},
      {"overlapping pair",
       {occ("A", "09:00", "10:00"), occ("B", "09:30", "10:30")},
       {{{0, 2}, {2, 432, 98, 48}}, {{1, 2}, {102, 456, 98, 48}}}},
      {"back to back: two clusters",
       {occ("A", "09:00", "10:00"), occ("B", "10:00", "11:00")},
       {{{0, 1}, {2, 432, 198, 48}}, {{0, 1}, {2, 480, 198, 48}}}},
      {"a chain: C reuses A's column but counts two",
       {occ("A", "09:00", "10:00"), occ("B", "09:45", "11:00"), occ("C", "10:30", "12:00")},
       {{{0, 2}, {2, 432, 98, 48}}, {{1, 2}, {102, 468, 98, 60}}, {{0, 2}, {2, 504, 98, 72}}}},
      {"short event: same cluster, same column, drawn 20 high",
       {occ("A", "09:00", "09:10"), occ("B", "09:15", "10:00")},
       {{{0, 1}, {2, 432, 198, 20}}, {{0, 1}, {2, 444, 198, 36}}}},
      {"zero length then equal start",
       {occ("A", "09:00", "09:00"), occ("B", "09:00", "10:00")},
       {{{0, 1}, {2, 432, 198, 20}}, {{0, 1}, {2, 432, 198, 48}}}},
      {"equal starts keep the given order",
       {occ("B", "09:00", "10:00"), occ("A", "09:00", "10:00")},
       {{{0, 2}, {2, 432, 98, 48}}, {{1, 2}, {102, 432, 98, 48}}}},
      {"late and short", {occ("A", "23:50", "23:55")}, {{{0, 1}, {2, 1144, 198, 20}}}},
  };
  for (const Case& c : cases) {
    const TimelineLayout layout = timelineLayout(c.given);
    EXPECT_EQ(layout.size(), c.given.size()) << c.what;
    for (qsizetype i = 0; i < c.given.size(); ++i) {
      EXPECT_EQ(layout.value(c.given[i].id()), c.expected[i].slot) << c.what << " #" << i;
      EXPECT_EQ(eventFrame(c.given[i], layout, kWidth, kDay, utc(), kHour), c.expected[i].frame) << c.what << " #" << i;
    }
  }
  EXPECT_TRUE(timelineLayout({}).isEmpty());
  // Not in the layout: alone in the column.
  EXPECT_EQ(eventFrame(occ("Z", "09:00", "10:00"), {}, kWidth, kDay, utc(), kHour), QRectF(2, 432, 198, 48));
}

TEST(TimelineLayout, EventsAcrossMidnightAreCutAtTheColumnsEdges) {
  EventOccurrence late = occ("N", "22:00", "22:00");
  late.end = at("2026-03-11T02:00:00Z");
  EXPECT_EQ(eventFrame(late, {}, kWidth, kDay, utc(), kHour), QRectF(2, 1056, 198, 96));
  EXPECT_EQ(eventFrame(late, {}, kWidth, at("2026-03-11T00:00:00Z"), utc(), kHour), QRectF(2, 0, 198, 96));
}

// Positions follow the wall clock: on Berlin's spring-forward day 04:00 is
// three real hours after midnight but stands at the fourth hour line.
TEST(TimelineLayout, PositionsFollowTheWallClockAcrossAClockChange) {
  const UserCalendar berlin("Europe/Berlin", QLocale(QLocale::German, QLocale::Germany));
  const Date day = at("2026-03-28T23:00:00Z");
  EXPECT_EQ(yForDate(at("2026-03-29T02:00:00Z"), day, berlin, kHour), 4 * kHour);
  EXPECT_EQ(yForDate(at("2026-03-29T21:59:00Z"), day, berlin, kHour), (23 + 59 / 60.0) * kHour);
  EXPECT_EQ(yForDate(at("2026-03-29T22:00:00Z"), day, berlin, kHour), 24 * kHour);  // the next day
  EXPECT_EQ(yForDate(at("2026-03-28T22:00:00Z"), day, berlin, kHour), 0);
  // A drop at 02:30 on that day lands at 03:00, the next time that exists.
  EXPECT_EQ(timeForY(2.5 * kHour, day, berlin, kHour), at("2026-03-29T01:00:00Z"));
}

TEST(TimelineLayout, TimeForYRoundsToQuarterHoursAndStaysInTheDay) {
  struct Case {
    double y;
    const char* time;
  } cases[] = {
      {30, "00:45"},   {6, "00:15"},  // exactly half a quarter hour goes up
      {5, "00:00"},    {1150, "23:45"},  // the last quarter hour
      {540, "11:15"},  {-40, "00:00"},
      {432, "09:00"},  {1e9, "23:45"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeForY(c.y, kDay, utc(), kHour), at((std::string("2026-03-10T") + c.time + ":00Z").c_str())) << c.y;
  }
}

// 1,000 random events on one day (some zero-length, some long): every one
// has a slot; two events that overlap in time never share a column, stand in
// the same cluster and have blocks side by side; and an event is moved right
// of a column only while that column is still busy at its start.
TEST(TimelineLayout, ThousandRandomEventsNeverOverlapInAColumn) {
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<int> startMinute(0, 24 * 60 - 1);
  std::uniform_int_distribution<int> length(0, 240);
  QList<EventOccurrence> events;
  for (int i = 0; i < 1000; ++i) {
    EventOccurrence o;
    o.task.id = QStringLiteral("t%1").arg(i);
    o.start = kDay.addMSecs(startMinute(rng) * 60000LL);
    o.end = o.start.addMSecs(length(rng) * 60000LL);
    events << o;
  }
  const TimelineLayout layout = timelineLayout(events);
  ASSERT_EQ(layout.size(), events.size());
  std::vector<EventSlot> slotOf;
  std::vector<QRectF> frames;
  std::map<std::pair<int, int>, std::vector<int>> byColumn;  // (columns, column) → events
  for (int i = 0; i < events.size(); ++i) {
    ASSERT_TRUE(layout.contains(events[i].id()));
    slotOf.push_back(layout.value(events[i].id()));
    frames.push_back(eventFrame(events[i], layout, kWidth, kDay, utc(), kHour));
    byColumn[{slotOf[i].columns, slotOf[i].column}].push_back(i);
  }
  int widest = 0;
  for (int i = 0; i < events.size(); ++i) {
    const EventOccurrence& a = events[i];
    const EventSlot sa = slotOf[i];
    ASSERT_GE(sa.column, 0);
    ASSERT_LT(sa.column, sa.columns);
    widest = std::max(widest, sa.columns);
    EXPECT_GE(frames[i].left(), 2 - 1e-9);
    EXPECT_LE(frames[i].right(), kWidth - 2 + 1e-9);
    EXPECT_NEAR(frames[i].width(), (kWidth - 4) / sa.columns - 2, 1e-9);
    for (int k = 0; k < sa.column; ++k) {
      // Column k is busy at a's start: an event there began no later and
      // has not ended.
      const std::vector<int>& there = byColumn[{sa.columns, k}];
      const bool busy = std::any_of(there.begin(), there.end(), [&](int p) {
        return events[p].start <= a.start && events[p].end > a.start;
      });
      EXPECT_TRUE(busy) << a.id().toStdString() << " column " << sa.column << " though " << k << " was free";
    }
    for (int j = 0; j < events.size(); ++j) {
      const EventOccurrence& b = events[j];
      if (i == j || !(a.start < b.end && b.start < a.end)) continue;
      EXPECT_NE(sa.column, slotOf[j].column) << a.id().toStdString() << " " << b.id().toStdString();
      EXPECT_EQ(sa.columns, slotOf[j].columns);
      EXPECT_TRUE(frames[i].right() <= frames[j].left() || frames[j].right() <= frames[i].left());
    }
  }
  EXPECT_GT(widest, 10);  // the fixture really crowds the day
}

}  // namespace
}  // namespace nimbrel::ui
