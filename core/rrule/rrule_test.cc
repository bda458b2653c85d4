#include "rrule/rrule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.h"
#include "zone.h"

namespace nimbrel::rrule {
namespace {

using model::Task;
using namespace testing;  // NOLINT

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
      {"BYHOUR in any order below a day", "UTC", "FREQ=HOURLY;BYHOUR=13,6,8,19", "2022-01-30T08:40:00Z",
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
      {"a rule that never gives a date gives nothing", "UTC", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30",
       "2026-01-05T09:00:00Z", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", {}},
  };
  for (const auto& c : cases) {
    Rule rule = MustRule(c.rule, FindZone(c.zone));
    EXPECT_EQ(Texts(rule.Occurrences(T(c.start), T(c.from), T(c.to))), c.want) << c.what;
  }
}

TEST(Occurrences, SetPositionsNoPeriodReachesGiveNothing) {
  // Every BYSETPOS beyond what a month or a year can hold: no series, said at
  // once rather than found by searching. Positions within reach still expand.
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

TEST(Expand, OldSeriesBelowADayCostWhatNewOnesDo) {
  // Started twenty years before the window: the walk begins at the window,
  // and gives what stepping through the twenty years gives.
  LocalZoneScope berlin(Berlin());
  Task hourly = Event("h", "2006-03-02T08:00:00Z", "2006-03-02T08:30:00Z", "FREQ=HOURLY;BYHOUR=9,13,17");
  std::vector<std::string> want = {
      "h 2026-03-02T08:00:00Z 2026-03-02T08:30:00Z", "h 2026-03-02T12:00:00Z 2026-03-02T12:30:00Z",
      "h 2026-03-02T16:00:00Z 2026-03-02T16:30:00Z", "h 2026-03-03T08:00:00Z 2026-03-03T08:30:00Z",
      "h 2026-03-03T12:00:00Z 2026-03-03T12:30:00Z", "h 2026-03-03T16:00:00Z 2026-03-03T16:30:00Z"};
  EXPECT_EQ(Lines(Expand({hourly}, T("2026-03-02T00:00:00Z"), T("2026-03-04T00:00:00Z"))), want);
  Rule rule = MustRule(hourly.RecurrenceRule, Berlin());
  EXPECT_EQ(Texts(FullIteration(rule, hourly.StartDate, T("2026-03-02T00:00:00Z"), T("2026-03-04T00:00:00Z"))),
            (std::vector<std::string>{"2026-03-02T08:00:00Z", "2026-03-02T12:00:00Z", "2026-03-02T16:00:00Z",
                                      "2026-03-03T08:00:00Z", "2026-03-03T12:00:00Z", "2026-03-03T16:00:00Z"}));
}

TEST(Expand, RulesAsTheEventEditorStoresThem) {
  // The editor stores a DTSTART line and the rule line; its date-only UNTIL
  // is written as 01:00 UTC of the day.
  LocalZoneScope newYork(NewYork());
  std::vector<Task> tasks = {
      // Every 2 weeks on Sunday, chosen on Wednesday 4 March (10:00 local).
      Event("biweekly", "2026-03-04T15:00:00Z", "2026-03-04T16:00:00Z",
            "DTSTART:20260304T150000Z\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=SU"),
      // All-day, daily until 12 March.
      Event("daily", "2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z",
            "DTSTART:20260310T000000Z\nRRULE:FREQ=DAILY;UNTIL=20260312T010000Z"),
      // The raw rule field: the last Friday, three times.
      Event("lastFriday", "2026-03-02T14:00:00Z", "2026-03-02T14:30:00Z",
            "DTSTART:20260302T140000Z\nRRULE:FREQ=MONTHLY;BYDAY=-1FR;COUNT=3"),
  };
  EXPECT_EQ(Lines(Expand(tasks, T("2026-03-01T00:00:00Z"), T("2026-06-01T00:00:00Z"))),
            (std::vector<std::string>{
                "daily 2026-03-10T00:00:00Z 2026-03-11T00:00:00Z", "daily 2026-03-11T00:00:00Z 2026-03-12T00:00:00Z",
                "daily 2026-03-12T00:00:00Z 2026-03-13T00:00:00Z",
                "biweekly 2026-03-08T14:00:00Z 2026-03-08T15:00:00Z",
                "biweekly 2026-03-22T14:00:00Z 2026-03-22T15:00:00Z",
                "lastFriday 2026-03-27T13:00:00Z 2026-03-27T13:30:00Z",
                "biweekly 2026-04-05T14:00:00Z 2026-04-05T15:00:00Z",
                "biweekly 2026-04-19T14:00:00Z 2026-04-19T15:00:00Z",
                "lastFriday 2026-04-24T13:00:00Z 2026-04-24T13:30:00Z",
                "biweekly 2026-05-03T14:00:00Z 2026-05-03T15:00:00Z",
                "biweekly 2026-05-17T14:00:00Z 2026-05-17T15:00:00Z",
                "lastFriday 2026-05-29T13:00:00Z 2026-05-29T13:30:00Z",
                "biweekly 2026-05-31T14:00:00Z 2026-05-31T15:00:00Z",
            }));
  EXPECT_EQ(base::FormatRFC3339(End(tasks[2])), "2026-05-29T13:30:00Z");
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
