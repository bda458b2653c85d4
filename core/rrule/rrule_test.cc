#include "rrule/rrule.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zone.h"

namespace nimbrel::rrule {
namespace {

using model::Task;

Time T(const char* text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.value_or(Time{});
}

std::vector<std::string> Texts(const std::vector<Time>& times) {
  std::vector<std::string> out;
  for (Time t : times) out.push_back(base::FormatRFC3339(t));
  return out;
}

const Zone* Berlin() { return FindZone("Europe/Berlin"); }
const Zone* LosAngeles() { return FindZone("America/Los_Angeles"); }

// Makes zone the local zone for the life of the scope.
class LocalZoneScope {
 public:
  explicit LocalZoneScope(const Zone* zone) { SetLocalZoneForTesting(zone); }
  ~LocalZoneScope() { SetLocalZoneForTesting(nullptr); }
};

Task Event(std::string id, const char* start, const char* due, std::string rule = "") {
  Task t;
  t.ID = id;
  t.Name = std::move(id);
  if (start) t.StartDate = T(start);
  if (due) t.DueDate = T(due);
  t.RecurrenceRule = std::move(rule);
  return t;
}

Rule MustRule(const char* text, const Zone* zone) {
  auto o = Parse(text);
  EXPECT_TRUE(o.ok()) << text << ": " << o.error().text();
  return Rule(o.value_or(Options{}), zone);
}

// ---- zones -----------------------------------------------------------------

TEST(Zone, WallClockAcrossClockChanges) {
  struct Case {
    const char* zone;
    const char* wall;  // the zone's wall clock, written as if it were UTC
    const char* instant;
  } cases[] = {
      {"Europe/Berlin", "2026-01-15T09:00:00Z", "2026-01-15T08:00:00Z"},
      {"Europe/Berlin", "2026-07-15T09:00:00Z", "2026-07-15T07:00:00Z"},
      // Gap: 02:30 does not exist on 29 March; read with CET it is 03:30 CEST.
      {"Europe/Berlin", "2026-03-29T02:30:00Z", "2026-03-29T01:30:00Z"},
      // Overlap: 02:30 happens twice on 25 October; the earlier is CEST.
      {"Europe/Berlin", "2026-10-25T02:30:00Z", "2026-10-25T00:30:00Z"},
      {"America/Los_Angeles", "2026-03-08T02:30:00Z", "2026-03-08T10:30:00Z"},
      {"America/Los_Angeles", "2026-11-01T01:30:00Z", "2026-11-01T08:30:00Z"},
      {"America/Los_Angeles", "2026-11-01T02:30:00Z", "2026-11-01T10:30:00Z"},
      // After the last transition listed in the zone file (2037) the
      // footer's rule keeps summer time going.
      {"Europe/Berlin", "2040-07-01T09:00:00Z", "2040-07-01T07:00:00Z"},
      {"Europe/Berlin", "2040-12-01T09:00:00Z", "2040-12-01T08:00:00Z"},
      {"Europe/Berlin", "2040-03-25T02:30:00Z", "2040-03-25T01:30:00Z"},
      {"America/Los_Angeles", "2350-08-01T12:00:00Z", "2350-08-01T19:00:00Z"},
      {"UTC", "2026-03-29T02:30:00Z", "2026-03-29T02:30:00Z"},
  };
  for (const auto& c : cases) {
    const Zone* z = FindZone(c.zone);
    ASSERT_NE(z, nullptr) << c.zone;
    EXPECT_EQ(base::FormatRFC3339(Time{z->FromWall(T(c.wall).sec), 0}), c.instant) << c.zone << " " << c.wall;
  }
  EXPECT_EQ(Berlin()->Offset(T("2100-07-01T00:00:00Z").sec), 7200);
  EXPECT_EQ(Berlin()->Offset(T("2100-01-01T00:00:00Z").sec), 3600);
  EXPECT_FALSE(Berlin()->Exists(T("2026-03-29T02:30:00Z").sec));
  EXPECT_TRUE(Berlin()->Exists(T("2026-10-25T02:30:00Z").sec));
}

TEST(Zone, LookupIsCachedAndRejectsUnknownNames) {
  EXPECT_EQ(FindZone("Europe/Berlin"), FindZone("Europe/Berlin"));
  EXPECT_EQ(FindZone("Mars/Olympus_Mons"), nullptr);
  EXPECT_EQ(FindZone("../../etc/passwd"), nullptr);
  EXPECT_EQ(FindZone(""), nullptr);
  EXPECT_EQ(ZoneName(UTCZone()), "UTC");
}

TEST(Zone, LocalZoneIsSystemsUnlessSetForTesting) {
  // ctest runs this program with TZ=:America/Los_Angeles.
  const char* tz = std::getenv("TZ");
  if (!tz || std::string(tz) != ":America/Los_Angeles") GTEST_SKIP() << "TZ is not set by ctest";
  EXPECT_EQ(ZoneName(LocalZone()), "America/Los_Angeles");
  {
    LocalZoneScope scope(Berlin());
    EXPECT_EQ(LocalZone(), Berlin());
  }
  EXPECT_EQ(ZoneName(LocalZone()), "America/Los_Angeles");
}

// ---- parsing ---------------------------------------------------------------

TEST(Parse, LastRuleLineWinsAndPartsAreLenient) {
  auto o = Parse("DTSTART:20260101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=4\nrrule: freq=weekly ; interval=0;count=0;;\n");
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->Freq, Frequency::kWeekly);
  EXPECT_EQ(o->Interval, 1);
  EXPECT_EQ(o->Count, 0);
  EXPECT_FALSE(o->Until);

  o = Parse("  FREQ=MONTHLY;BYDAY=-1FR,+2mo,SU;BYMONTHDAY=31,-1;BYSETPOS=-1;WKST=SU;COUNT=5;"
            "UNTIL=20261231T235959Z;BYMONTH=1,12;BYHOUR=9;BYMINUTE=30;BYSECOND=0;BYYEARDAY=-366;BYWEEKNO=53");
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->Freq, Frequency::kMonthly);
  EXPECT_EQ(o->ByDay, (std::vector<WeekdayNum>{{-1, Weekday::kFriday}, {2, Weekday::kMonday}, {0, Weekday::kSunday}}));
  EXPECT_EQ(o->ByMonthDay, (std::vector<int>{31, -1}));
  EXPECT_EQ(o->BySetPos, (std::vector<int>{-1}));
  EXPECT_EQ(o->WeekStart, Weekday::kSunday);
  EXPECT_EQ(o->Count, 5);
  EXPECT_EQ(o->Until, T("2026-12-31T23:59:59Z"));  // COUNT and UNTIL together
  EXPECT_EQ(o->ByMonth, (std::vector<int>{1, 12}));
  EXPECT_EQ(o->ByYearDay, (std::vector<int>{-366}));
  EXPECT_EQ(o->ByWeekNo, (std::vector<int>{53}));

  struct {
    const char* text;
    const char* until;
  } untils[] = {
      {"FREQ=DAILY;UNTIL=20260301", "2026-03-01T00:00:00Z"},
      {"FREQ=DAILY;UNTIL=20260301T120000", "2026-03-01T12:00:00Z"},  // no zone: UTC
      {"FREQ=DAILY;UNTIL=20240229T120000Z", "2024-02-29T12:00:00Z"},
      {"FREQ=DAILY;COUNT=-4;UNTIL=20260301T120000Z", "2026-03-01T12:00:00Z"},
  };
  for (const auto& c : untils) {
    auto u = Parse(c.text);
    ASSERT_TRUE(u.ok()) << c.text;
    ASSERT_TRUE(u->Until) << c.text;
    EXPECT_EQ(base::FormatRFC3339(*u->Until), c.until) << c.text;
    EXPECT_EQ(u->Count, 0) << c.text;
  }
}

TEST(Parse, Failures) {
  const char* bad[] = {
      "",
      "\n\n",
      "DTSTART:20260101T090000Z",
      "RRULE:",
      "RRULE:INTERVAL=2",  // no FREQ
      "INTERVAL=2;FREQ=DAILY",  // not a rule line
      "FREQ=FORTNIGHTLY",
      "FREQ=DAILY;X-NAME=1",
      "FREQ=DAILY;RSCALE=GREGORIAN",
      "FREQ=DAILY;COUNT=three",
      "FREQ=DAILY;COUNT",
      "FREQ=DAILY;COUNT=",
      "FREQ=DAILY;INTERVAL=99999999999",
      "FREQ=DAILY;UNTIL=20260230",
      "FREQ=DAILY;UNTIL=20250229T000000Z",
      "FREQ=DAILY;UNTIL=2026-03-01",
      "FREQ=MONTHLY;BYMONTHDAY=32",
      "FREQ=MONTHLY;BYMONTHDAY=0",
      "FREQ=YEARLY;BYMONTH=13",
      "FREQ=WEEKLY;BYDAY=0MO",
      "FREQ=WEEKLY;BYDAY=MON",
      "FREQ=WEEKLY;BYDAY=MO,",
      "FREQ=DAILY;BYHOUR=24",
      "FREQ=DAILY;WKST=XX",
  };
  for (const char* text : bad) EXPECT_FALSE(Parse(text).ok()) << text;
}

// ---- occurrences -----------------------------------------------------------

TEST(Occurrences, Table) {
  struct Case {
    const char* what;
    const char* zone;
    const char* rule;
    const char* start;
    const char* from;
    const char* to;
    std::vector<std::string> want;
  } cases[] = {
      {"weekly BYDAY at 09:00 across Berlin's spring change", "Europe/Berlin", "FREQ=WEEKLY;BYDAY=TU,TH",
       "2026-03-17T08:00:00Z", "2026-03-16T00:00:00Z", "2026-04-03T00:00:00Z",
       {"2026-03-17T08:00:00Z", "2026-03-19T08:00:00Z", "2026-03-24T08:00:00Z", "2026-03-26T08:00:00Z",
        "2026-03-31T07:00:00Z", "2026-04-02T07:00:00Z"}},
      {"daily at 09:00 across Berlin's autumn change", "Europe/Berlin", "FREQ=DAILY", "2026-10-20T07:00:00Z",
       "2026-10-23T00:00:00Z", "2026-10-27T00:00:00Z",
       {"2026-10-23T07:00:00Z", "2026-10-24T07:00:00Z", "2026-10-25T08:00:00Z", "2026-10-26T08:00:00Z"}},
      {"daily at 02:30 through Berlin's gap", "Europe/Berlin", "FREQ=DAILY", "2026-03-27T01:30:00Z",
       "2026-03-27T00:00:00Z", "2026-03-31T00:00:00Z",
       {"2026-03-27T01:30:00Z", "2026-03-28T01:30:00Z", "2026-03-29T01:30:00Z", "2026-03-30T00:30:00Z"}},
      {"daily at 02:30 through Berlin's overlap", "Europe/Berlin", "FREQ=DAILY", "2026-10-23T00:30:00Z",
       "2026-10-23T00:00:00Z", "2026-10-27T00:00:00Z",
       {"2026-10-23T00:30:00Z", "2026-10-24T00:30:00Z", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"}},
      {"hourly through Berlin's gap: two wall times meet in one instant", "Europe/Berlin", "FREQ=HOURLY;COUNT=4",
       "2026-03-29T00:00:00Z", "2026-03-29T00:00:00Z", "2026-03-30T00:00:00Z",
       {"2026-03-29T00:00:00Z", "2026-03-29T01:00:00Z", "2026-03-29T02:00:00Z", "2026-03-29T03:00:00Z"}},
      {"daily at 09:00 across Berlin's autumn change in 2040", "Europe/Berlin", "FREQ=DAILY",
       "2040-10-27T07:00:00Z", "2040-10-27T00:00:00Z", "2040-10-29T00:00:00Z",
       {"2040-10-27T07:00:00Z", "2040-10-28T08:00:00Z"}},
      {"weekly MO,WE,FR at 18:00 across Los Angeles' spring change", "America/Los_Angeles",
       "FREQ=WEEKLY;BYDAY=MO,WE,FR", "2026-03-07T02:00:00Z", "2026-03-06T00:00:00Z", "2026-03-13T00:00:00Z",
       {"2026-03-07T02:00:00Z", "2026-03-10T01:00:00Z", "2026-03-12T01:00:00Z"}},
      {"daily at 02:30 through Los Angeles' gap", "America/Los_Angeles", "FREQ=DAILY", "2026-03-07T10:30:00Z",
       "2026-03-07T00:00:00Z", "2026-03-10T00:00:00Z",
       {"2026-03-07T10:30:00Z", "2026-03-08T10:30:00Z", "2026-03-09T09:30:00Z"}},
      {"daily at 01:30 through Los Angeles' overlap", "America/Los_Angeles", "FREQ=DAILY",
       "2026-10-31T08:30:00Z", "2026-10-31T00:00:00Z", "2026-11-03T00:00:00Z",
       {"2026-10-31T08:30:00Z", "2026-11-01T08:30:00Z", "2026-11-02T09:30:00Z"}},
      {"monthly BYMONTHDAY=31 skips shorter months", "UTC", "FREQ=MONTHLY;BYMONTHDAY=31", "2026-01-31T00:00:00Z",
       "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       {"2026-01-31T00:00:00Z", "2026-03-31T00:00:00Z", "2026-05-31T00:00:00Z", "2026-07-31T00:00:00Z",
        "2026-08-31T00:00:00Z", "2026-10-31T00:00:00Z", "2026-12-31T00:00:00Z"}},
      {"monthly on the last Friday", "UTC", "FREQ=MONTHLY;BYDAY=-1FR", "2026-01-01T12:00:00Z",
       "2026-01-01T00:00:00Z", "2026-05-01T00:00:00Z",
       {"2026-01-30T12:00:00Z", "2026-02-27T12:00:00Z", "2026-03-27T12:00:00Z", "2026-04-24T12:00:00Z"}},
      {"BYDAY in any order", "UTC", "FREQ=WEEKLY;BYDAY=SU,TH", "2026-03-05T09:00:00Z", "2026-03-01T00:00:00Z",
       "2026-03-16T00:00:00Z",
       {"2026-03-05T09:00:00Z", "2026-03-08T09:00:00Z", "2026-03-12T09:00:00Z", "2026-03-15T09:00:00Z"}},
      {"BYHOUR in any order", "UTC", "FREQ=DAILY;BYHOUR=17,9", "2026-03-02T09:00:00Z", "2026-03-01T00:00:00Z",
       "2026-03-04T00:00:00Z",
       {"2026-03-02T09:00:00Z", "2026-03-02T17:00:00Z", "2026-03-03T09:00:00Z", "2026-03-03T17:00:00Z"}},
      {"a time libical gives twice counts once", "UTC", "FREQ=HOURLY;BYHOUR=13,6,8,19", "2022-01-30T08:40:00Z",
       "2022-01-30T00:00:00Z", "2022-01-31T09:00:00Z",
       {"2022-01-30T08:40:00Z", "2022-01-30T13:40:00Z", "2022-01-30T19:40:00Z", "2022-01-31T06:40:00Z",
        "2022-01-31T08:40:00Z"}},
      {"a start off the rule begins at the first matching day", "UTC", "FREQ=WEEKLY;BYDAY=TU",
       "2026-03-02T09:00:00Z", "2026-01-01T00:00:00Z", "2026-03-11T00:00:00Z",
       {"2026-03-03T09:00:00Z", "2026-03-10T09:00:00Z"}},
      {"COUNT", "UTC", "FREQ=DAILY;COUNT=3", "2026-01-01T09:00:00Z", "2025-01-01T00:00:00Z",
       "2027-01-01T00:00:00Z", {"2026-01-01T09:00:00Z", "2026-01-02T09:00:00Z", "2026-01-03T09:00:00Z"}},
      {"COUNT counts from the series start, not the window", "UTC", "FREQ=DAILY;COUNT=3", "2026-01-01T09:00:00Z",
       "2026-01-02T00:00:00Z", "2027-01-01T00:00:00Z", {"2026-01-02T09:00:00Z", "2026-01-03T09:00:00Z"}},
      {"UNTIL is inclusive", "UTC", "FREQ=DAILY;UNTIL=20260103T090000Z", "2026-01-01T09:00:00Z",
       "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       {"2026-01-01T09:00:00Z", "2026-01-02T09:00:00Z", "2026-01-03T09:00:00Z"}},
      {"UNTIL without a zone is UTC, also in Berlin", "Europe/Berlin", "FREQ=DAILY;UNTIL=20260103T075959",
       "2026-01-01T08:00:00Z", "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       {"2026-01-01T08:00:00Z", "2026-01-02T08:00:00Z"}},
      {"COUNT and UNTIL: UNTIL comes first", "UTC", "FREQ=DAILY;COUNT=5;UNTIL=20260103T090000Z",
       "2026-01-01T09:00:00Z", "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       {"2026-01-01T09:00:00Z", "2026-01-02T09:00:00Z", "2026-01-03T09:00:00Z"}},
      {"COUNT and UNTIL: COUNT comes first", "UTC", "FREQ=DAILY;COUNT=2;UNTIL=20260103T090000Z",
       "2026-01-01T09:00:00Z", "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       {"2026-01-01T09:00:00Z", "2026-01-02T09:00:00Z"}},
      {"UNTIL before the start", "UTC", "FREQ=DAILY;UNTIL=20251231", "2026-01-01T09:00:00Z",
       "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z", {}},
      {"the window includes its start and excludes its end", "UTC", "FREQ=DAILY", "2026-01-01T09:00:00Z",
       "2026-01-02T09:00:00Z", "2026-01-04T09:00:00Z", {"2026-01-02T09:00:00Z", "2026-01-03T09:00:00Z"}},
      {"fractions of a second of the start are kept", "UTC", "FREQ=DAILY;COUNT=2", "2026-01-01T09:00:00.5Z",
       "2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z", {"2026-01-01T09:00:00.5Z", "2026-01-02T09:00:00.5Z"}},
      {"weekly with an ordinal BYDAY cannot be built", "UTC", "FREQ=WEEKLY;BYDAY=1MO", "2026-01-05T09:00:00Z",
       "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", {}},
      {"daily with an ordinal BYDAY cannot be built", "UTC", "FREQ=DAILY;BYDAY=1MO", "2026-01-05T09:00:00Z",
       "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", {}},
      {"a rule libical refuses cannot be built", "UTC", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30",
       "2026-01-05T09:00:00Z", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", {}},
  };
  for (const auto& c : cases) {
    Rule rule = MustRule(c.rule, FindZone(c.zone));
    EXPECT_EQ(Texts(rule.Occurrences(T(c.start), T(c.from), T(c.to))), c.want) << c.what;
  }
}

TEST(Occurrences, SetPositionsNoPeriodReachesGiveNothing) {
  // Every BYSETPOS beyond what a month or a year can hold: no series (libical
  // searches for up to a second before it gives up on these; found by
  // fuzzing). Positions within reach still expand.
  const char* start = "2026-01-01T09:00:00Z";
  for (const char* never : {"FREQ=MONTHLY;BYSETPOS=-2", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=9",
                            "FREQ=MONTHLY;BYDAY=1MO;BYSETPOS=2", "FREQ=MONTHLY;BYMONTHDAY=31;BYSETPOS=2,-3",
                            "FREQ=YEARLY;BYMONTH=1,2;BYSETPOS=3"}) {
    Rule rule = MustRule(never, UTCZone());
    EXPECT_FALSE(rule.build(T(start)).ok()) << never;
    EXPECT_TRUE(rule.Occurrences(T(start), T("2026-01-01T00:00:00Z"), T("2030-01-01T00:00:00Z")).empty()) << never;
  }
  struct {
    const char* rule;
    std::vector<std::string> want;
  } reachable[] = {
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=-1", {"2026-01-26T09:00:00Z", "2026-02-23T09:00:00Z", "2026-03-30T09:00:00Z"}},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=9,-1", {"2026-01-26T09:00:00Z", "2026-02-23T09:00:00Z", "2026-03-30T09:00:00Z"}},
      {"FREQ=YEARLY;BYMONTH=1,2;BYSETPOS=-1", {"2026-02-01T09:00:00Z"}},
  };
  for (const auto& c : reachable) {
    Rule rule = MustRule(c.rule, UTCZone());
    EXPECT_EQ(Texts(rule.Occurrences(T(start), T("2026-01-01T00:00:00Z"), T("2026-04-01T00:00:00Z"))), c.want)
        << c.rule;
  }
}

TEST(Occurrences, WeekNumbersWithoutWeekdaysAreNotExpanded) {
  // libical read past its tables for these once the start lay after the
  // weeks named (found by fuzzing): no series, and no crash. With weekdays
  // the week numbers still expand.
  for (const char* start : {"2026-08-17T07:33:03Z", "0515-08-17T07:33:03Z", "2026-01-01T00:00:00Z"}) {
    for (const char* rule : {"FREQ=YEARLY;BYWEEKNO=1", "FREQ=YEARLY;BYWEEKNO=20", "FREQ=YEARLY;BYWEEKNO=-1"}) {
      Rule r = MustRule(rule, UTCZone());
      EXPECT_FALSE(r.build(T(start)).ok()) << rule << " " << start;
      EXPECT_TRUE(r.Occurrences(T(start), T(start), T("2030-01-01T00:00:00Z")).empty()) << rule;
    }
  }
  Rule weekly = MustRule("FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", UTCZone());
  EXPECT_EQ(Texts(weekly.Occurrences(T("2026-01-05T09:00:00Z"), T("2026-01-01T00:00:00Z"), T("2028-01-01T00:00:00Z"))),
            (std::vector<std::string>{"2026-05-11T09:00:00Z", "2027-05-17T09:00:00Z"}));
}

TEST(Occurrences, BelowADayMonthsAndDaysOfTheYearAreNotExpanded) {
  // libical tests every hour, minute or second of such a rule: every second
  // until the next February 29 took it over half a minute (found by
  // fuzzing). Parts within a day or a week still expand.
  const char* start = "2026-03-01T09:00:00Z";
  for (const char* rule : {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=29", "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30",
                           "FREQ=HOURLY;BYYEARDAY=366", "FREQ=SECONDLY;BYWEEKNO=53;BYDAY=MO",
                           "FREQ=MINUTELY;BYMONTHDAY=31"}) {
    Rule r = MustRule(rule, UTCZone());
    EXPECT_FALSE(r.build(T(start)).ok()) << rule;
    EXPECT_TRUE(r.Occurrences(T(start), T(start), T("2030-01-01T00:00:00Z")).empty()) << rule;
  }
  Rule hourly = MustRule("FREQ=HOURLY;INTERVAL=12;BYDAY=MO", UTCZone());
  EXPECT_EQ(Texts(hourly.Occurrences(T(start), T(start), T("2026-03-03T00:00:00Z"))),
            (std::vector<std::string>{"2026-03-02T09:00:00Z", "2026-03-02T21:00:00Z"}));
  Rule minutely = MustRule("FREQ=MINUTELY;INTERVAL=30;BYHOUR=10", UTCZone());
  EXPECT_EQ(Texts(minutely.Occurrences(T(start), T(start), T("2026-03-01T12:00:00Z"))),
            (std::vector<std::string>{"2026-03-01T10:00:00Z", "2026-03-01T10:30:00Z"}));
}

TEST(Occurrences, AtMost1001InAWindow) {
  Rule rule = MustRule("FREQ=DAILY", UTCZone());
  auto got = rule.Occurrences(T("2026-01-01T09:00:00Z"), T("2026-01-01T00:00:00Z"), T("2031-01-01T00:00:00Z"));
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(base::FormatRFC3339(got.back()), "2028-09-27T09:00:00Z");  // the 1001st day
}

// ---- fast-forward ----------------------------------------------------------

TEST(FastForward, CountsDaysBetweenMidnightsInTheZone) {
  struct Case {
    const char* what;
    const char* zone;
    const char* rule;
    const char* start;
    const char* windowStart;
    const char* want;
  } cases[] = {
      // 90 calendar days but 90 × 24 − 1 hours between the midnights: 89
      // days, moved by 88, to 30 March at 09:00 CEST.
      {"daily across Berlin's spring change", "Europe/Berlin", "FREQ=DAILY", "2026-01-01T08:00:00Z",
       "2026-04-01T00:00:00Z", "2026-03-30T07:00:00Z"},
      {"daily across Los Angeles' spring change", "America/Los_Angeles", "FREQ=DAILY", "2026-01-01T17:00:00Z",
       "2026-04-01T12:00:00Z", "2026-03-30T16:00:00Z"},
      // 89 days, 12 steps of a week: moved by 11 weeks.
      {"weekly", "America/Los_Angeles", "FREQ=WEEKLY", "2026-01-01T17:00:00Z", "2026-04-01T12:00:00Z",
       "2026-03-19T16:00:00Z"},
      {"daily, every third day", "UTC", "FREQ=DAILY;INTERVAL=3", "2026-01-01T09:00:00Z", "2026-01-11T00:00:00Z",
       "2026-01-07T09:00:00Z"},
      // Moving by 87 days would land on 02:30 on 29 March, which does not
      // exist; one day less keeps the wall-clock time.
      {"daily at 02:30 landing in Berlin's gap", "Europe/Berlin", "FREQ=DAILY", "2026-01-01T01:30:00Z",
       "2026-03-31T10:00:00Z", "2026-03-28T01:30:00Z"},
      {"fewer than two steps: unchanged", "UTC", "FREQ=WEEKLY", "2026-01-01T09:00:00Z", "2026-01-14T00:00:00Z",
       "2026-01-01T09:00:00Z"},
      {"a counted series: unchanged", "UTC", "FREQ=DAILY;COUNT=10", "2020-01-01T09:00:00Z",
       "2026-01-01T00:00:00Z", "2020-01-01T09:00:00Z"},
      {"monthly: unchanged", "UTC", "FREQ=MONTHLY", "2020-01-01T09:00:00Z", "2026-01-01T00:00:00Z",
       "2020-01-01T09:00:00Z"},
      {"start after the window start: unchanged", "UTC", "FREQ=DAILY", "2026-02-01T09:00:00Z",
       "2026-01-01T00:00:00Z", "2026-02-01T09:00:00Z"},
  };
  for (const auto& c : cases) {
    Rule rule = MustRule(c.rule, FindZone(c.zone));
    Forwarded f = rule.FastForward(T(c.start), T(c.windowStart));
    EXPECT_EQ(base::FormatRFC3339(f.Start), c.want) << c.what;
  }
}

TEST(FastForward, WeeklyRuleGetsTheStartsWeekday) {
  // Sunday 09:00 in Los Angeles is Sunday 17:00 UTC: the weekday is the zone's.
  Rule rule = MustRule("FREQ=WEEKLY", LosAngeles());
  Forwarded f = rule.FastForward(T("2026-01-04T17:00:00Z"), T("2026-06-01T00:00:00Z"));
  EXPECT_EQ(f.Opts.ByDay, (std::vector<WeekdayNum>{{0, Weekday::kSunday}}));
  Rule late = MustRule("FREQ=WEEKLY", LosAngeles());
  // Sunday 20:00 in Los Angeles is already Monday in UTC.
  f = late.FastForward(T("2026-01-05T04:00:00Z"), T("2026-06-01T00:00:00Z"));
  EXPECT_EQ(f.Opts.ByDay, (std::vector<WeekdayNum>{{0, Weekday::kSunday}}));
}

TEST(FastForward, LongSeriesKeepTheirPhaseAndLocalTime) {
  // A daily series started two years before the window starts iterating
  // within two days of it and stays at 09:00 local time (CET start, CEST window).
  Rule daily = MustRule("FREQ=DAILY", Berlin());
  Forwarded f = daily.FastForward(T("2024-01-10T08:00:00Z"), T("2026-06-01T00:00:00Z"));
  EXPECT_GE(f.Start, T("2026-05-29T22:00:00Z"));
  EXPECT_LT(f.Start, T("2026-06-01T00:00:00Z"));
  auto got = Rule(f.Opts, Berlin()).Occurrences(f.Start, T("2026-06-01T00:00:00Z"), T("2026-06-03T00:00:00Z"));
  EXPECT_EQ(Texts(got), (std::vector<std::string>{"2026-06-01T07:00:00Z", "2026-06-02T07:00:00Z"}));

  // Every second Monday: 2024-01-01 + 2k weeks; 2026-03-02 is 113 weeks on,
  // so the series falls on 2026-03-09 and 2026-03-23.
  Rule biweekly = MustRule("FREQ=WEEKLY;INTERVAL=2", Berlin());
  f = biweekly.FastForward(T("2024-01-01T08:00:00Z"), T("2026-03-01T23:00:00Z"));
  EXPECT_NE(f.Start, T("2024-01-01T08:00:00Z"));
  got = Rule(f.Opts, Berlin()).Occurrences(f.Start, T("2026-03-01T23:00:00Z"), T("2026-03-29T22:00:00Z"));
  EXPECT_EQ(Texts(got), (std::vector<std::string>{"2026-03-09T08:00:00Z", "2026-03-23T08:00:00Z"}));
}

// Every occurrence of a series from its start, cut to [from, to): what
// Occurrences gives without fast-forward and without letting libical seek.
std::vector<Time> FullIteration(const Rule& rule, Time start, Time from, Time to) {
  std::vector<Time> out;
  auto series = rule.build(start);
  if (!series) return out;
  Time t;
  while (out.size() < kMaxOccurrences && series->Next(&t) && t < to) {
    if (!(t < from)) out.push_back(t);
  }
  return out;
}

class RandomRules {
 public:
  explicit RandomRules(uint64_t seed) : rng_(seed) {}

  int64_t Pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }

  // A comma list of n distinct values from [lo, hi] (0 left out), in random order.
  std::string List(int n, int lo, int hi) {
    std::vector<int> v;
    while (static_cast<int>(v.size()) < n) {
      int x = static_cast<int>(Pick(lo, hi));
      if (x != 0 && std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
    }
    std::string out;
    for (int x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
    return out;
  }

  std::string Days(bool ordinals) {
    static const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    std::string out;
    for (int n = static_cast<int>(Pick(1, 4)); n > 0; --n) {
      std::string d = kDays[Pick(0, 6)];
      if (ordinals && Pick(0, 1) == 0) d = std::to_string(Pick(0, 1) ? Pick(1, 4) : -Pick(1, 2)) + d;
      if (out.find(d) == std::string::npos) out += (out.empty() ? "" : ",") + d;
    }
    return out;
  }

  // A rule of the given frequency with random parts; lists come in random
  // order.
  std::string Rule(const std::string& freq) {
    std::string r = "FREQ=" + freq + ";INTERVAL=" + std::to_string(Pick(-1, 5));
    if (Pick(0, 4) == 0) r += ";WKST=" + std::string(Pick(0, 1) ? "SU" : "WE");
    if (freq == "DAILY" || freq == "WEEKLY") {
      if (Pick(0, 2) > 0) r += ";BYDAY=" + Days(false);
      if (Pick(0, 5) == 0) r += ";BYHOUR=" + List(static_cast<int>(Pick(1, 3)), 1, 23);
      if (Pick(0, 7) == 0) r += ";BYMONTH=" + List(static_cast<int>(Pick(1, 6)), 1, 12);
      if (Pick(0, 9) == 0) r += ";BYMONTHDAY=" + List(static_cast<int>(Pick(1, 8)), -31, 31);
    } else if (freq == "MONTHLY") {
      switch (Pick(0, 3)) {
        case 0: r += ";BYMONTHDAY=" + List(static_cast<int>(Pick(1, 3)), -31, 31); break;
        case 1: r += ";BYDAY=" + Days(true); break;
        case 2: r += ";BYDAY=MO,TU,WE,TH,FR;BYSETPOS=" + List(1, -2, 3); break;
        default: break;
      }
    } else if (freq == "YEARLY") {
      switch (Pick(0, 4)) {
        case 0: r += ";BYMONTH=" + List(static_cast<int>(Pick(1, 3)), 1, 12); break;
        case 1: r += ";BYMONTH=" + List(1, 1, 12) + ";BYDAY=" + Days(true); break;
        case 2: r += ";BYYEARDAY=" + List(static_cast<int>(Pick(1, 3)), -200, 365); break;
        case 3: r += ";BYWEEKNO=" + List(1, 1, 52) + ";BYDAY=" + Days(false); break;
        default: break;
      }
    } else if (freq == "HOURLY") {
      if (Pick(0, 2) == 0) r += ";BYHOUR=" + List(static_cast<int>(Pick(1, 6)), 0, 23);
    }
    return r;
  }

  // A whole minute between the two times.
  Time Between(const char* lo, const char* hi) { return Time::FromUnix(Pick(T(lo).sec, T(hi).sec) / 60 * 60); }

 private:
  std::mt19937_64 rng_;
};

// Fast-forwarding daily and weekly series, and letting libical begin near the
// window for series without COUNT, must never change which occurrences a
// window gets: compare with stepping through every occurrence from the
// series start.
TEST(FastForward, PropertySameOccurrencesAsFullIteration) {
  RandomRules r(20260301);
  const char* freqs[] = {"DAILY", "WEEKLY", "MONTHLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY", "HOURLY"};
  const Zone* zones[] = {Berlin(), LosAngeles()};
  int forwarded = 0, nonEmpty = 0;
  for (int i = 0; i < 600; ++i) {
    std::string freq = freqs[r.Pick(0, 7)];
    std::string text = r.Rule(freq);
    // Starts from 2012 on, at any minute of the day (clock-change hours too).
    Time start = r.Between("2012-01-01T00:00:00Z", "2025-06-01T00:00:00Z");
    if (r.Pick(0, 5) == 0) {
      std::string u = base::FormatRFC3339(start.Add(std::chrono::hours(r.Pick(24, 24 * 5000))));
      text += ";UNTIL=" + u.substr(0, 4) + u.substr(5, 2) + u.substr(8, 2) + "T" + u.substr(11, 2) + u.substr(14, 2) +
              u.substr(17, 2) + "Z";
    }
    Time from = start.Add(std::chrono::hours(freq == "HOURLY" ? r.Pick(-24, 24 * 60) : r.Pick(-24 * 30, 24 * 365 * 12)));
    Time to = from.Add(std::chrono::minutes(r.Pick(1, 60 * 24 * 60)));
    const Zone* zone = zones[r.Pick(0, 1)];

    Rule rule = MustRule(text.c_str(), zone);
    std::vector<Time> full = FullIteration(rule, start, from, to);
    Forwarded f = rule.FastForward(start, from);
    std::vector<Time> fast = Rule(f.Opts, zone).Occurrences(f.Start, from, to);
    ASSERT_EQ(Texts(fast), Texts(full)) << text << " in " << ZoneName(zone) << " from " << base::FormatRFC3339(start)
                                        << " window " << base::FormatRFC3339(from) << " .. "
                                        << base::FormatRFC3339(to);
    if (f.Start != start) {
      ++forwarded;
      // Still before the window, by less than two steps and a day (three
      // when the moved start fell into a clock change's gap).
      EXPECT_LT(f.Start, from);
      int64_t step = (f.Opts.Freq == Frequency::kWeekly ? 7 : 1) * std::max(f.Opts.Interval, 1);
      EXPECT_LT(from.sec - f.Start.sec, (3 * step + 1) * 86400) << text;
    }
    if (!full.empty()) ++nonEmpty;
  }
  // The comparison means something only if many series were moved and many
  // windows held occurrences.
  EXPECT_GT(forwarded, 150);
  EXPECT_GT(nonEmpty, 300);
}

// The rule handed to libical (BY lists sorted, BYDAY in week order), and the
// replay of periodic rules, give what libical gives for the rule text it
// parses itself. In UTC, wall times are instants.
TEST(Series, PropertyFollowsLibical) {
  RandomRules r(5545);
  const char* freqs[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY", "HOURLY"};
  int checked = 0;
  for (int i = 0; i < 400; ++i) {
    std::string text = r.Rule(freqs[r.Pick(0, 4)]);
    Time start = r.Between("1990-01-01T00:00:00Z", "2030-01-01T00:00:00Z");
    // libical's own parser sorts BYDAY but not the other lists.
    auto opts = Parse(text);
    ASSERT_TRUE(opts.ok()) << text;
    std::string sorted = text;
    for (const char* part : {"BYHOUR=", "BYMONTH=", "BYMONTHDAY=", "BYYEARDAY="}) {
      size_t at = sorted.find(std::string(";") + part);
      if (at == std::string::npos) continue;
      at += 1 + std::string(part).size();
      size_t end = std::min(sorted.find(';', at), sorted.size());
      std::vector<int> v;
      std::stringstream in(sorted.substr(at, end - at));
      for (std::string x; std::getline(in, x, ',');) v.push_back(std::stoi(x));
      std::sort(v.begin(), v.end());
      std::string list;
      for (int x : v) list += (list.empty() ? "" : ",") + std::to_string(x);
      sorted.replace(at, end - at, list);
    }
    std::string interval = "INTERVAL=" + std::to_string(std::max(opts->Interval, 1));
    sorted.replace(sorted.find("INTERVAL="), sorted.find(';', sorted.find("INTERVAL=")) - sorted.find("INTERVAL="),
                   interval);

    std::vector<std::string> want;
    icalrecurrencetype rt = icalrecurrencetype_from_string(sorted.c_str());
    int64_t days = start.sec / 86400;
    int64_t y;
    unsigned mo, d;
    base::CivilFromDays(days, &y, &mo, &d);
    icaltimetype dt = icaltime_null_time();
    dt.year = static_cast<int>(y);
    dt.month = static_cast<int>(mo);
    dt.day = static_cast<int>(d);
    dt.hour = static_cast<int>(start.sec % 86400 / 3600);
    dt.minute = static_cast<int>(start.sec % 3600 / 60);
    icalrecur_iterator* it = icalrecur_iterator_new(rt, dt);
    auto series = Rule(*opts, UTCZone()).build(start);
    ASSERT_EQ(it != nullptr, series.ok()) << sorted;
    if (!it) continue;
    for (int n = 0; n < 300; ++n) {
      icaltimetype v = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(v)) break;
      Time t = Time::FromUnix(base::DaysFromCivil(v.year, static_cast<unsigned>(v.month), static_cast<unsigned>(v.day)) * 86400 +
                              v.hour * 3600 + v.minute * 60 + v.second);
      // A series holds each instant once; libical may repeat its start.
      if (t < start || (!want.empty() && base::FormatRFC3339(t) <= want.back())) continue;
      want.push_back(base::FormatRFC3339(t));
    }
    icalrecur_iterator_free(it);
    std::vector<Time> got;
    Time t;
    while (got.size() < want.size() && series->Next(&t)) got.push_back(t);
    ASSERT_EQ(Texts(got), want) << text << " (libical: " << sorted << ") from " << base::FormatRFC3339(start);
    if (!want.empty()) ++checked;
  }
  EXPECT_GT(checked, 300);
}

// ---- End -------------------------------------------------------------------

TEST(End, Table) {
  LocalZoneScope berlin(Berlin());
  auto withUntil = [](Task t, const char* until) {
    t.RecurrenceUntil = T(until);
    return t;
  };
  struct Case {
    const char* what;
    Task task;
    const char* want;
  } cases[] = {
      {"no due date", Event("a", "2026-03-02T09:00:00Z", nullptr, "FREQ=DAILY"), "1970-01-01T00:00:00Z"},
      {"no rule", Event("a", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z"), "2026-03-02T10:00:00Z"},
      {"a rule text without a rule", Event("a", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", "DTSTART:20260302"),
       "2026-03-02T10:00:00Z"},
      {"UNTIL plus the length", Event("a", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", "FREQ=DAILY;UNTIL=20260310T090000Z"),
       "2026-03-10T10:00:00Z"},
      {"UNTIL wins over COUNT",
       Event("a", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", "FREQ=DAILY;COUNT=2;UNTIL=20260310T090000Z"),
       "2026-03-10T10:00:00Z"},
      {"open", Event("a", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", "FREQ=DAILY"), "4000-01-01T00:00:00Z"},
      {"RecurrenceUntil plus the length",
       withUntil(Event("a", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", "FREQ=DAILY"), "2026-06-01T00:00:00Z"),
       "2026-06-01T01:00:00Z"},
      // The tenth day is 29 March, after Berlin springs forward: 09:00 CEST.
      {"COUNT: the last occurrence plus the length",
       Event("a", "2026-03-20T08:00:00Z", "2026-03-20T09:00:00Z", "FREQ=DAILY;COUNT=10"), "2026-03-29T08:00:00Z"},
      {"COUNT ignores RecurrenceUntil",
       withUntil(Event("a", "2026-03-20T08:00:00Z", "2026-03-20T09:00:00Z", "FREQ=DAILY;COUNT=10"),
                 "2026-03-22T00:00:00Z"),
       "2026-03-29T08:00:00Z"},
      {"COUNT over months without a 31st, all-day in UTC",
       Event("a", "2026-01-31T00:00:00Z", "2026-02-01T00:00:00Z", "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=3"),
       "2026-06-01T00:00:00Z"},
      {"exhausted before any occurrence: the start plus the length",
       Event("a", "2026-01-31T00:00:00Z", "2026-02-01T00:00:00Z", "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=31;COUNT=3"),
       "2026-02-01T00:00:00Z"},
      {"a negative length counts as none",
       Event("a", "2026-03-20T08:00:00Z", "2026-03-19T09:00:00Z", "FREQ=DAILY;UNTIL=20260325T080000Z"),
       "2026-03-25T08:00:00Z"},
      {"4999 occurrences have an end", Event("a", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "FREQ=DAILY;COUNT=4999"),
       "2039-09-08T00:00:00Z"},
      {"5000 occurrences count as open",
       Event("a", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "FREQ=DAILY;COUNT=5000"), "4000-01-01T00:00:00Z"},
      {"COUNT=6000 counts as open", Event("a", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "FREQ=DAILY;COUNT=6000"),
       "4000-01-01T00:00:00Z"},
      {"a counted rule that cannot be built is open",
       Event("a", "2026-01-05T09:00:00Z", "2026-01-05T10:00:00Z", "FREQ=WEEKLY;BYDAY=1MO;COUNT=3"),
       "4000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatRFC3339(End(c.task)), c.want) << c.what;
  EXPECT_EQ(End(Event("a", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "FREQ=DAILY;COUNT=4999")),
            T("2026-01-01T00:00:00Z").Add(std::chrono::hours(24 * 4998)));
  // The open end round-trips through its text.
  EXPECT_EQ(T("4000-01-01T00:00:00Z"), kOpenEnd);
}

TEST(End, CountedSeriesRunInTheTasksZone) {
  // 09:00 local, COUNT=3 over Los Angeles' spring change: the third day is PDT.
  Task timed = Event("a", "2026-03-06T17:00:00Z", "2026-03-06T18:00:00Z", "FREQ=DAILY;COUNT=3");
  // An all-day series repeats in UTC whatever the local zone.
  Task allDay = Event("b", "2026-03-06T00:00:00Z", "2026-03-07T00:00:00Z", "FREQ=DAILY;COUNT=3");
  {
    LocalZoneScope la(LosAngeles());
    EXPECT_EQ(base::FormatRFC3339(End(timed)), "2026-03-08T17:00:00Z");
    EXPECT_EQ(base::FormatRFC3339(End(allDay)), "2026-03-09T00:00:00Z");
  }
  {
    LocalZoneScope berlin(Berlin());
    EXPECT_EQ(base::FormatRFC3339(End(timed)), "2026-03-08T18:00:00Z");
    EXPECT_EQ(base::FormatRFC3339(End(allDay)), "2026-03-09T00:00:00Z");
  }
}

// ---- Expand ----------------------------------------------------------------

std::vector<std::string> Lines(const std::vector<Occurrence>& occ) {
  std::vector<std::string> out;
  for (const auto& o : occ) out.push_back(o.Task->ID + " " + base::FormatRFC3339(o.Start) + " " + base::FormatRFC3339(o.End));
  return out;
}

TEST(Expand, WindowEdges) {
  LocalZoneScope utc(UTCZone());
  std::vector<Task> tasks = {
      Event("into", "2026-03-02T09:30:00Z", "2026-03-02T10:30:00Z"),       // starts 30 min before F
      Event("endsAtF", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z"),    // ends exactly at F
      Event("zeroAtF", "2026-03-02T10:00:00Z", "2026-03-02T10:00:00Z"),    // no length, exactly at F
      Event("zeroBeforeF", "2026-03-02T09:59:59Z", "2026-03-02T09:59:59Z"),
      Event("atT", "2026-03-02T12:00:00Z", "2026-03-02T13:00:00Z"),        // starts exactly at T
      Event("noDue", "2026-03-02T11:00:00Z", nullptr),
      Event("series", "2026-02-20T09:30:00Z", "2026-02-20T10:30:00Z", "FREQ=DAILY"),
      Event("seriesEndsAtF", "2026-02-20T09:00:00Z", "2026-02-20T10:00:00Z", "FREQ=DAILY"),
      Event("seriesZeroAtF", "2026-02-20T10:00:00Z", "2026-02-20T10:00:00Z", "FREQ=DAILY"),
      // Due with no start: a point at the due date, not a span from 1970.
      Event("dueLater", nullptr, "2026-03-05T10:00:00Z"),
      Event("dueInside", nullptr, "2026-03-02T11:00:00Z"),
  };
  Task deleted = Event("deleted", "2026-03-02T10:30:00Z", "2026-03-02T11:00:00Z");
  deleted.Deleted = true;
  tasks.push_back(deleted);
  auto got = Expand(tasks, T("2026-03-02T10:00:00Z"), T("2026-03-02T12:00:00Z"));
  EXPECT_EQ(Lines(got), (std::vector<std::string>{
                            "into 2026-03-02T09:30:00Z 2026-03-02T10:30:00Z",
                            "series 2026-03-02T09:30:00Z 2026-03-02T10:30:00Z",
                            "seriesZeroAtF 2026-03-02T10:00:00Z 2026-03-02T10:00:00Z",
                            "zeroAtF 2026-03-02T10:00:00Z 2026-03-02T10:00:00Z",
                            "dueInside 2026-03-02T11:00:00Z 2026-03-02T11:00:00Z",
                        }));
}

TEST(Expand, DueDateWithoutStartIsAPointOrTheDayItEnds) {
  LocalZoneScope berlin(Berlin());
  // Five weekly tasks with only a due date once filled a month's reply with
  // occurrences that ran from 1970: each is now a point (or, due at a UTC
  // midnight, the day before it) repeating from its due date.
  std::vector<Task> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(Event("weekly" + std::to_string(i), nullptr, "2026-03-02T09:00:00Z", "FREQ=WEEKLY"));
  }
  tasks.push_back(Event("allDay", nullptr, "2026-03-10T00:00:00Z"));
  tasks.push_back(Event("allDaySeries", nullptr, "2026-03-20T00:00:00Z", "FREQ=DAILY;COUNT=2"));
  tasks.push_back(Event("afterWindow", nullptr, "2026-04-02T09:00:00Z"));
  tasks.push_back(Event("beforeWindow", nullptr, "2026-02-27T09:00:00Z"));
  auto got = Expand(tasks, T("2026-03-01T00:00:00Z"), T("2026-04-01T00:00:00Z"));
  std::vector<std::string> lines = Lines(got);
  ASSERT_EQ(lines.size(), 3u + 5 * 5);
  EXPECT_EQ(lines[0], "allDay 2026-03-09T00:00:00Z 2026-03-10T00:00:00Z");
  EXPECT_EQ(lines[1], "allDaySeries 2026-03-19T00:00:00Z 2026-03-20T00:00:00Z");
  EXPECT_EQ(lines[2], "allDaySeries 2026-03-20T00:00:00Z 2026-03-21T00:00:00Z");
  EXPECT_EQ(lines[3], "weekly0 2026-03-02T09:00:00Z 2026-03-02T09:00:00Z");
  // 10:00 Berlin time every Monday, across the spring change.
  EXPECT_EQ(lines.back(), "weekly4 2026-03-30T08:00:00Z 2026-03-30T08:00:00Z");
  for (const Occurrence& o : got) EXPECT_TRUE(o.Task->StartDate == Time{}) << "the task itself is unchanged";

  // The series end counts from the due date too.
  EXPECT_EQ(base::FormatRFC3339(End(Event("c", nullptr, "2026-03-02T09:00:00Z", "FREQ=DAILY;COUNT=3"))),
            "2026-03-04T09:00:00Z");
  EXPECT_EQ(base::FormatRFC3339(End(tasks[6])), "2026-03-21T00:00:00Z");
  EXPECT_EQ(base::FormatRFC3339(End(Event("u", nullptr, "2026-03-02T09:00:00Z", "FREQ=DAILY;UNTIL=20260305T090000Z"))),
            "2026-03-05T09:00:00Z");
  EXPECT_EQ(EventStart(Event("s", "2026-03-01T08:00:00Z", "2026-03-02T09:00:00Z")), T("2026-03-01T08:00:00Z"));
  EXPECT_EQ(EventStart(Event("n", nullptr, nullptr)), Time{});
}

TEST(Expand, SortsAllDayFirstThenByStartThenByName) {
  LocalZoneScope utc(UTCZone());
  std::vector<Task> tasks = {
      Event("b", "2026-03-03T00:00:00Z", "2026-03-03T00:30:00Z"),  // timed, at 00:00
      Event("a", "2026-03-03T00:00:00Z", "2026-03-03T00:30:00Z"),
      Event("late all-day", "2026-03-04T00:00:00Z", "2026-03-05T00:00:00Z"),
      Event("all-day", "2026-03-03T00:00:00Z", "2026-03-04T00:00:00Z"),
      Event("Z", "2026-03-03T00:00:00Z", "2026-03-03T00:30:00Z"),  // upper case sorts first in byte order
      Event("early", "2026-03-02T23:00:00Z", "2026-03-03T01:00:00Z"),
  };
  tasks.push_back(tasks[0]);
  tasks.back().ID = "b2";  // same name and start as "b": input order stays
  std::vector<std::string> ids;
  for (const auto& o : Expand(tasks, T("2026-03-01T00:00:00Z"), T("2026-03-08T00:00:00Z"))) ids.push_back(o.Task->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"all-day", "late all-day", "early", "Z", "a", "b", "b2"}));
}

TEST(Expand, SeriesRules) {
  LocalZoneScope berlin(Berlin());
  auto withUntil = [](Task t, const char* until) {
    t.RecurrenceUntil = T(until);
    return t;
  };
  std::vector<Task> tasks = {
      // 09:00 local through the spring change.
      Event("nine", "2026-03-27T08:00:00Z", "2026-03-27T09:00:00Z", "FREQ=DAILY"),
      // RecurrenceUntil ends a rule without UNTIL or COUNT ...
      withUntil(Event("until", "2026-03-27T10:00:00Z", "2026-03-27T10:30:00Z", "FREQ=DAILY"), "2026-03-28T10:00:00Z"),
      // ... but not one with a COUNT.
      withUntil(Event("count", "2026-03-27T11:00:00Z", "2026-03-27T11:30:00Z", "FREQ=DAILY;COUNT=3"),
                "2026-03-27T11:00:00Z"),
      Event("cannot build", "2026-03-27T12:00:00Z", "2026-03-27T13:00:00Z", "FREQ=WEEKLY;BYDAY=1MO"),
      // Not a rule: one event, still "recurring" in JSON.
      Event("not a rule", "2026-03-28T12:00:00Z", "2026-03-28T13:00:00Z", "DTSTART:20260328T120000Z"),
  };
  auto got = Expand(tasks, T("2026-03-27T00:00:00Z"), T("2026-03-31T00:00:00Z"));
  EXPECT_EQ(Lines(got), (std::vector<std::string>{
                            "nine 2026-03-27T08:00:00Z 2026-03-27T09:00:00Z",
                            "until 2026-03-27T10:00:00Z 2026-03-27T10:30:00Z",
                            "count 2026-03-27T11:00:00Z 2026-03-27T11:30:00Z",
                            "nine 2026-03-28T08:00:00Z 2026-03-28T09:00:00Z",
                            "until 2026-03-28T10:00:00Z 2026-03-28T10:30:00Z",
                            "count 2026-03-28T11:00:00Z 2026-03-28T11:30:00Z",
                            "not a rule 2026-03-28T12:00:00Z 2026-03-28T13:00:00Z",
                            "nine 2026-03-29T07:00:00Z 2026-03-29T08:00:00Z",
                            "count 2026-03-29T10:00:00Z 2026-03-29T10:30:00Z",
                            "nine 2026-03-30T07:00:00Z 2026-03-30T08:00:00Z",
                        }));
  std::string json = got[6].MarshalJSON();
  EXPECT_EQ(json,
            "{\"id\":\"not a rule\",\"name\":\"not a rule\",\"completed\":false,\"recurring\":true,"
            "\"allDay\":false,\"start\":\"2026-03-28T12:00:00Z\",\"end\":\"2026-03-28T13:00:00Z\"}");
}

TEST(Expand, AllDaySeriesRepeatOnTheSameUTCDatesInEveryZone) {
  Task weekly = Event("w", "2026-03-02T00:00:00Z", "2026-03-03T00:00:00Z", "FREQ=WEEKLY;BYDAY=MO,TH");
  std::vector<std::string> want = {
      "w 2026-03-05T00:00:00Z 2026-03-06T00:00:00Z", "w 2026-03-09T00:00:00Z 2026-03-10T00:00:00Z",
      "w 2026-03-12T00:00:00Z 2026-03-13T00:00:00Z", "w 2026-03-16T00:00:00Z 2026-03-17T00:00:00Z"};
  for (const Zone* zone : {LosAngeles(), Berlin(), UTCZone()}) {
    LocalZoneScope scope(zone);
    EXPECT_EQ(Lines(Expand({weekly}, T("2026-03-04T00:00:00Z"), T("2026-03-19T00:00:00Z"))), want)
        << ZoneName(zone);
  }
}

TEST(Expand, LongSeriesAreCappedAndFastForwarded) {
  LocalZoneScope la(LosAngeles());
  // Five years of a daily series: 1001 occurrences, no more.
  Task daily = Event("d", "2026-01-01T17:00:00Z", "2026-01-01T18:00:00Z", "FREQ=DAILY");
  EXPECT_EQ(Expand({daily}, T("2026-01-01T00:00:00Z"), T("2031-01-01T00:00:00Z")).size(), 1001u);
  // Started twenty years before the window, still at 09:00 local.
  Task old = Event("o", "2006-01-02T17:00:00Z", "2006-01-02T18:00:00Z", "FREQ=DAILY");
  EXPECT_EQ(Lines(Expand({old}, T("2026-07-01T07:00:00Z"), T("2026-07-03T07:00:00Z"))),
            (std::vector<std::string>{"o 2026-07-01T16:00:00Z 2026-07-01T17:00:00Z",
                                      "o 2026-07-02T16:00:00Z 2026-07-02T17:00:00Z"}));
}

TEST(Occurrence, JSON) {
  auto task = std::make_shared<Task>(Event("t1", "2026-03-02T00:00:00Z", "2026-03-03T00:00:00Z", "FREQ=DAILY"));
  task->Name = "Tea \"time\"\n\xff";
  task->CompletionDate = T("2026-03-02T08:00:00Z");
  Occurrence o{task, T("2026-03-04T00:00:00Z"), T("2026-03-05T00:00:00.25Z")};
  EXPECT_EQ(o.MarshalJSON(),
            "{\"id\":\"t1\",\"name\":\"Tea \\\"time\\\"\\n\xEF\xBF\xBD\",\"completed\":true,\"recurring\":true,"
            "\"allDay\":true,\"start\":\"2026-03-04T00:00:00Z\",\"end\":\"2026-03-05T00:00:00.25Z\"}");
}

}  // namespace
}  // namespace nimbrel::rrule
