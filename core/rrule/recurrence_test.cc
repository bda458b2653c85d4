// What rules expand to: RFC 5545's examples, the rule classes that once came
// out wrong, week numbers, clock changes, and the rules that are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace nimbrel::rrule {
namespace {

using namespace testing;  // NOLINT

// A local wall time "1997-09-02 09:00" in zone as an instant.
Time Local(const Zone* zone, const std::string& text) {
  int y, mo, d, h, mi, s = 0;
  EXPECT_GE(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 5) << text;
  int64_t wall = base::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + s;
  return Time{zone->FromWall(wall), 0};
}

// An instant as the zone's wall clock with the zone's name for its offset,
// "1997-09-02 09:00 EDT" (seconds only when not 0).
std::string LocalText(const Zone* zone, Time t) {
  int64_t wall = zone->ToWall(t.sec);
  int64_t days = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  int64_t rem = wall - days * 86400;
  int64_t y;
  unsigned mo, d;
  base::CivilFromDays(days, &y, &mo, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld", static_cast<long long>(y), mo, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60));
  std::string out = buf;
  if (rem % 60 != 0) out += ":" + std::to_string(rem % 60 / 10) + std::to_string(rem % 10);
  int64_t offset = zone->Offset(t.sec);
  std::string name = zone->Name() + (offset < 0 ? "-" : "+") + std::to_string(std::abs(offset) / 3600);
  if (zone->Name() == "America/New_York") name = offset == -4 * 3600 ? "EDT" : offset == -5 * 3600 ? "EST" : name;
  if (zone->Name() == "Europe/Berlin") name = offset == 3600 ? "CET" : offset == 7200 ? "CEST" : name;
  return out + " " + name;
}

std::vector<std::string> LocalTexts(const Zone* zone, const std::vector<Time>& times) {
  std::vector<std::string> out;
  for (Time t : times) out.push_back(LocalText(zone, t));
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// Expands the RFC's way of listing dates. Each group reads
// "YYYY-MM DAYS TIMES ZONE": DAYS a comma list of days, ranges "2-30" and
// stepped ranges "2-30/2"; TIMES a comma list of "HH:MM"; ZONE the name the
// zone's offset has then. One text per day and time, as LocalText writes it.
std::vector<std::string> Dates(const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  for (const std::string& g : groups) {
    std::vector<std::string> f = Split(g, ' ');
    EXPECT_EQ(f.size(), 4u) << g;
    if (f.size() != 4) continue;
    for (const std::string& item : Split(f[1], ',')) {
      int a, b, step = 1;
      int n = std::sscanf(item.c_str(), "%d-%d/%d", &a, &b, &step);
      if (n == 1) b = a;
      for (int d = a; d <= b; d += step) {
        for (const std::string& time : Split(f[2], ',')) {
          char day[8];
          std::snprintf(day, sizeof day, "-%02d ", d);
          out.push_back(f[0] + day + time + " " + f[3]);
        }
      }
    }
  }
  return out;
}

struct Case {
  const char* what;
  const char* rule;
  const char* start;  // local wall time in the case's zone
  std::vector<std::string> want;
  bool ends;  // the series ends after these (COUNT, UNTIL); else its first ones
};

void RunTable(const Zone* zone, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<std::string> want = Dates(c.want);
    Rule rule = MustRule(c.rule, zone);
    // For a series that ends, ask for more than it holds.
    std::vector<Time> got = First(rule, Local(zone, c.start), want.size() + (c.ends ? 5 : 0));
    EXPECT_EQ(LocalTexts(zone, got), want) << c.what << ": " << c.rule;
  }
}

// Every example of RFC 5545 section 3.8.5.3 (and the one of 3.3.10), in New
// York, with the dates the RFC lists.
TEST(RFC5545, Examples) {
  const std::vector<Case> cases = {
      {"daily for 10 occurrences", "FREQ=DAILY;COUNT=10", "1997-09-02 09:00", {"1997-09 2-11 09:00 EDT"}, true},
      {"daily until December 24, 1997", "FREQ=DAILY;UNTIL=19971224T000000Z", "1997-09-02 09:00",
       {"1997-09 2-30 09:00 EDT", "1997-10 1-25 09:00 EDT", "1997-10 26-31 09:00 EST", "1997-11 1-30 09:00 EST",
        "1997-12 1-23 09:00 EST"},
       true},
      {"every other day, forever", "FREQ=DAILY;INTERVAL=2", "1997-09-02 09:00",
       {"1997-09 2-30/2 09:00 EDT", "1997-10 2-24/2 09:00 EDT", "1997-10 26-30/2 09:00 EST",
        "1997-11 1-29/2 09:00 EST", "1997-12 1,3 09:00 EST"},
       false},
      {"every 10 days, 5 occurrences", "FREQ=DAILY;INTERVAL=10;COUNT=5", "1997-09-02 09:00",
       {"1997-09 2,12,22 09:00 EDT", "1997-10 2,12 09:00 EDT"}, true},
      {"every day in January for 3 years, yearly", "FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
       "1998-01-01 09:00", {"1998-01 1-31 09:00 EST", "1999-01 1-31 09:00 EST", "2000-01 1-31 09:00 EST"}, true},
      {"every day in January for 3 years, daily", "FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1", "1998-01-01 09:00",
       {"1998-01 1-31 09:00 EST", "1999-01 1-31 09:00 EST", "2000-01 1-31 09:00 EST"}, true},
      {"weekly for 10 occurrences", "FREQ=WEEKLY;COUNT=10", "1997-09-02 09:00",
       {"1997-09 2,9,16,23,30 09:00 EDT", "1997-10 7,14,21 09:00 EDT", "1997-10 28 09:00 EST",
        "1997-11 4 09:00 EST"},
       true},
      {"weekly until December 24, 1997", "FREQ=WEEKLY;UNTIL=19971224T000000Z", "1997-09-02 09:00",
       {"1997-09 2,9,16,23,30 09:00 EDT", "1997-10 7,14,21 09:00 EDT", "1997-10 28 09:00 EST",
        "1997-11 4,11,18,25 09:00 EST", "1997-12 2,9,16,23 09:00 EST"},
       true},
      {"every other week, forever", "FREQ=WEEKLY;INTERVAL=2;WKST=SU", "1997-09-02 09:00",
       {"1997-09 2,16,30 09:00 EDT", "1997-10 14 09:00 EDT", "1997-10 28 09:00 EST", "1997-11 11,25 09:00 EST",
        "1997-12 9,23 09:00 EST", "1998-01 6,20 09:00 EST", "1998-02 3,17 09:00 EST"},
       false},
      {"weekly on Tuesday and Thursday for five weeks, UNTIL", "FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH",
       "1997-09-02 09:00", {"1997-09 2,4,9,11,16,18,23,25,30 09:00 EDT", "1997-10 2 09:00 EDT"}, true},
      {"weekly on Tuesday and Thursday for five weeks, COUNT", "FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH",
       "1997-09-02 09:00", {"1997-09 2,4,9,11,16,18,23,25,30 09:00 EDT", "1997-10 2 09:00 EDT"}, true},
      {"every other week on Monday, Wednesday and Friday until December 24",
       "FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR", "1997-09-01 09:00",
       {"1997-09 1,3,5,15,17,19,29 09:00 EDT", "1997-10 1,3,13,15,17 09:00 EDT", "1997-10 27,29,31 09:00 EST",
        "1997-11 10,12,14,24,26,28 09:00 EST", "1997-12 8,10,12,22 09:00 EST"},
       true},
      {"every other week on Tuesday and Thursday, 8 occurrences", "FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH",
       "1997-09-02 09:00", {"1997-09 2,4,16,18,30 09:00 EDT", "1997-10 2,14,16 09:00 EDT"}, true},
      {"monthly on the first Friday, 10 occurrences", "FREQ=MONTHLY;COUNT=10;BYDAY=1FR", "1997-09-05 09:00",
       {"1997-09 5 09:00 EDT", "1997-10 3 09:00 EDT", "1997-11 7 09:00 EST", "1997-12 5 09:00 EST",
        "1998-01 2 09:00 EST", "1998-02 6 09:00 EST", "1998-03 6 09:00 EST", "1998-04 3 09:00 EST",
        "1998-05 1 09:00 EDT", "1998-06 5 09:00 EDT"},
       true},
      {"monthly on the first Friday until December 24", "FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR",
       "1997-09-05 09:00",
       {"1997-09 5 09:00 EDT", "1997-10 3 09:00 EDT", "1997-11 7 09:00 EST", "1997-12 5 09:00 EST"}, true},
      {"every other month on the first and last Sunday, 10 occurrences",
       "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU", "1997-09-07 09:00",
       {"1997-09 7,28 09:00 EDT", "1997-11 2,30 09:00 EST", "1998-01 4,25 09:00 EST", "1998-03 1,29 09:00 EST",
        "1998-05 3,31 09:00 EDT"},
       true},
      {"monthly on the second-to-last Monday, 6 months", "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO", "1997-09-22 09:00",
       {"1997-09 22 09:00 EDT", "1997-10 20 09:00 EDT", "1997-11 17 09:00 EST", "1997-12 22 09:00 EST",
        "1998-01 19 09:00 EST", "1998-02 16 09:00 EST"},
       true},
      {"monthly on the third-to-last day, forever", "FREQ=MONTHLY;BYMONTHDAY=-3", "1997-09-28 09:00",
       {"1997-09 28 09:00 EDT", "1997-10 29 09:00 EST", "1997-11 28 09:00 EST", "1997-12 29 09:00 EST",
        "1998-01 29 09:00 EST", "1998-02 26 09:00 EST"},
       false},
      {"monthly on the 2nd and 15th, 10 occurrences", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15", "1997-09-02 09:00",
       {"1997-09 2,15 09:00 EDT", "1997-10 2,15 09:00 EDT", "1997-11 2,15 09:00 EST", "1997-12 2,15 09:00 EST",
        "1998-01 2,15 09:00 EST"},
       true},
      {"monthly on the first and last day, 10 occurrences", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1",
       "1997-09-30 09:00",
       {"1997-09 30 09:00 EDT", "1997-10 1 09:00 EDT", "1997-10 31 09:00 EST", "1997-11 1,30 09:00 EST",
        "1997-12 1,31 09:00 EST", "1998-01 1,31 09:00 EST", "1998-02 1 09:00 EST"},
       true},
      {"every 18 months on the 10th to 15th, 10 occurrences",
       "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15", "1997-09-10 09:00",
       {"1997-09 10-15 09:00 EDT", "1999-03 10-13 09:00 EST"}, true},
      {"every Tuesday, every other month", "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU", "1997-09-02 09:00",
       {"1997-09 2,9,16,23,30 09:00 EDT", "1997-11 4,11,18,25 09:00 EST", "1998-01 6,13,20,27 09:00 EST",
        "1998-03 3,10,17,24,31 09:00 EST"},
       false},
      {"yearly in June and July, 10 occurrences", "FREQ=YEARLY;COUNT=10;BYMONTH=6,7", "1997-06-10 09:00",
       {"1997-06 10 09:00 EDT", "1997-07 10 09:00 EDT", "1998-06 10 09:00 EDT", "1998-07 10 09:00 EDT",
        "1999-06 10 09:00 EDT", "1999-07 10 09:00 EDT", "2000-06 10 09:00 EDT", "2000-07 10 09:00 EDT",
        "2001-06 10 09:00 EDT", "2001-07 10 09:00 EDT"},
       true},
      {"every other year in January, February and March, 10 occurrences",
       "FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3", "1997-03-10 09:00",
       {"1997-03 10 09:00 EST", "1999-01 10 09:00 EST", "1999-02 10 09:00 EST", "1999-03 10 09:00 EST",
        "2001-01 10 09:00 EST", "2001-02 10 09:00 EST", "2001-03 10 09:00 EST", "2003-01 10 09:00 EST",
        "2003-02 10 09:00 EST", "2003-03 10 09:00 EST"},
       true},
      {"every third year on the 1st, 100th and 200th day, 10 occurrences",
       "FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200", "1997-01-01 09:00",
       {"1997-01 1 09:00 EST", "1997-04 10 09:00 EDT", "1997-07 19 09:00 EDT", "2000-01 1 09:00 EST",
        "2000-04 9 09:00 EDT", "2000-07 18 09:00 EDT", "2003-01 1 09:00 EST", "2003-04 10 09:00 EDT",
        "2003-07 19 09:00 EDT", "2006-01 1 09:00 EST"},
       true},
      {"every 20th Monday of the year", "FREQ=YEARLY;BYDAY=20MO", "1997-05-19 09:00",
       {"1997-05 19 09:00 EDT", "1998-05 18 09:00 EDT", "1999-05 17 09:00 EDT"}, false},
      {"Monday of week number 20", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "1997-05-12 09:00",
       {"1997-05 12 09:00 EDT", "1998-05 11 09:00 EDT", "1999-05 17 09:00 EDT"}, false},
      {"every Thursday in March", "FREQ=YEARLY;BYMONTH=3;BYDAY=TH", "1997-03-13 09:00",
       {"1997-03 13,20,27 09:00 EST", "1998-03 5,12,19,26 09:00 EST", "1999-03 4,11,18,25 09:00 EST"}, false},
      {"every Thursday, only in June, July and August", "FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8", "1997-06-05 09:00",
       {"1997-06 5,12,19,26 09:00 EDT", "1997-07 3,10,17,24,31 09:00 EDT", "1997-08 7,14,21,28 09:00 EDT",
        "1998-06 4,11,18,25 09:00 EDT", "1998-07 2,9,16,23,30 09:00 EDT", "1998-08 6,13,20,27 09:00 EDT",
        "1999-06 3,10,17,24 09:00 EDT", "1999-07 1,8,15,22,29 09:00 EDT", "1999-08 5,12,19,26 09:00 EDT"},
       false},
      // The RFC excludes the start with an EXDATE; a start the rule does not
      // give is not an occurrence here anyway.
      {"every Friday the 13th", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", "1997-09-02 09:00",
       {"1998-02 13 09:00 EST", "1998-03 13 09:00 EST", "1998-11 13 09:00 EST", "1999-08 13 09:00 EDT",
        "2000-10 13 09:00 EDT"},
       false},
      {"the first Saturday after the first Sunday", "FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13",
       "1997-09-13 09:00",
       {"1997-09 13 09:00 EDT", "1997-10 11 09:00 EDT", "1997-11 8 09:00 EST", "1997-12 13 09:00 EST",
        "1998-01 10 09:00 EST", "1998-02 7 09:00 EST", "1998-03 7 09:00 EST", "1998-04 11 09:00 EDT",
        "1998-05 9 09:00 EDT", "1998-06 13 09:00 EDT"},
       false},
      {"every 4 years, the first Tuesday after a Monday in November",
       "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8", "1996-11-05 09:00",
       {"1996-11 5 09:00 EST", "2000-11 7 09:00 EST", "2004-11 2 09:00 EST"}, false},
      {"the third Tuesday, Wednesday or Thursday, for 3 months", "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3",
       "1997-09-04 09:00", {"1997-09 4 09:00 EDT", "1997-10 7 09:00 EDT", "1997-11 6 09:00 EST"}, true},
      {"the second-to-last weekday of the month", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2",
       "1997-09-29 09:00",
       {"1997-09 29 09:00 EDT", "1997-10 30 09:00 EST", "1997-11 27 09:00 EST", "1997-12 30 09:00 EST",
        "1998-01 29 09:00 EST", "1998-02 26 09:00 EST", "1998-03 30 09:00 EST"},
       false},
      // The RFC lists 15:00 too, but its UNTIL (17:00 UTC) is 13:00 EDT:
      // with UNTIL at 21:00 UTC (17:00 EDT) the dates are the RFC's.
      {"every 3 hours from 9:00 to 17:00 on one day", "FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T210000Z",
       "1997-09-02 09:00", {"1997-09 2 09:00,12:00,15:00 EDT"}, true},
      {"every 3 hours, UNTIL as the RFC writes it", "FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z",
       "1997-09-02 09:00", {"1997-09 2 09:00,12:00 EDT"}, true},
      {"every 15 minutes, 6 occurrences", "FREQ=MINUTELY;INTERVAL=15;COUNT=6", "1997-09-02 09:00",
       {"1997-09 2 09:00,09:15,09:30,09:45,10:00,10:15 EDT"}, true},
      {"every hour and a half, 4 occurrences", "FREQ=MINUTELY;INTERVAL=90;COUNT=4", "1997-09-02 09:00",
       {"1997-09 2 09:00,10:30,12:00,13:30 EDT"}, true},
      {"every 20 minutes from 9:00 to 16:40, daily", "FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40",
       "1997-09-02 09:00",
       {"1997-09 2,3 09:00,09:20,09:40,10:00,10:20,10:40,11:00,11:20,11:40,12:00,12:20,12:40,13:00,13:20,13:40,"
        "14:00,14:20,14:40,15:00,15:20,15:40,16:00,16:20,16:40 EDT"},
       false},
      {"every 20 minutes from 9:00 to 16:40, minutely", "FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16",
       "1997-09-02 09:00",
       {"1997-09 2,3 09:00,09:20,09:40,10:00,10:20,10:40,11:00,11:20,11:40,12:00,12:20,12:40,13:00,13:20,13:40,"
        "14:00,14:20,14:40,15:00,15:20,15:40,16:00,16:20,16:40 EDT"},
       false},
      {"WKST=MO", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO", "1997-08-05 09:00",
       {"1997-08 5,10,19,24 09:00 EDT"}, true},
      {"WKST=SU", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU", "1997-08-05 09:00",
       {"1997-08 5,17,19,31 09:00 EDT"}, true},
      {"February 30 is ignored", "FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5", "2007-01-15 09:00",
       {"2007-01 15,30 09:00 EST", "2007-02 15 09:00 EST", "2007-03 15,30 09:00 EDT"}, true},
      {"evaluating several BYxxx parts (3.3.10)", "FREQ=YEARLY;INTERVAL=2;BYMONTH=1;BYDAY=SU;BYHOUR=8,9;BYMINUTE=30",
       "1997-01-05 08:30", {"1997-01 5,12,19,26 08:30,09:30 EST", "1999-01 3,10,17,24,31 08:30,09:30 EST"}, false},
  };
  RunTable(NewYork(), cases);
}

// One case for each class of rules that once expanded to wrong dates, with
// the dates RFC 5545 gives (New York).
TEST(RFC5545, RuleClasses) {
  const std::vector<Case> cases = {
      // 2026-03-04 is a Wednesday; WKST=MO, so its week runs to Sunday the 8th.
      {"weekly every 2 weeks on the week's last day", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU", "2026-03-04 10:00",
       {"2026-03 8,22 10:00 EDT", "2026-04 5 10:00 EDT"}, false},
      {"the same with WKST=SU", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SA;WKST=SU", "2026-03-04 10:00",
       {"2026-03 7 10:00 EST", "2026-03 21 10:00 EDT", "2026-04 4 10:00 EDT"}, false},
      {"the same with WKST=WE", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU;WKST=WE", "2026-03-04 10:00",
       {"2026-03 10,24 10:00 EDT", "2026-04 7 10:00 EDT"}, false},
      {"yearly BYMONTHDAY without BYMONTH: every month", "FREQ=YEARLY;BYMONTHDAY=15;COUNT=3", "2026-03-04 10:00",
       {"2026-03 15 10:00 EDT", "2026-04 15 10:00 EDT", "2026-05 15 10:00 EDT"}, true},
      {"weekly BYSETPOS: the week's last weekday", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3",
       "2026-03-04 10:00", {"2026-03 6 10:00 EST", "2026-03 13,20 10:00 EDT"}, true},
      {"daily BYMONTHDAY=-1", "FREQ=DAILY;BYMONTHDAY=-1", "2026-03-04 10:00",
       {"2026-03 31 10:00 EDT", "2026-04 30 10:00 EDT", "2026-05 31 10:00 EDT", "2026-06 30 10:00 EDT"}, false},
      {"monthly BYSETPOS picks from days and hours together",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;BYHOUR=9,17", "2026-03-04 09:00",
       {"2026-03 31 17:00 EDT", "2026-04 30 17:00 EDT", "2026-05 29 17:00 EDT"}, false},
      {"yearly BYSETPOS with BYHOUR", "FREQ=YEARLY;BYMONTH=1;BYMONTHDAY=1;BYHOUR=8,12,18;BYSETPOS=2,-1",
       "2026-01-01 08:00", {"2026-01 1 12:00,18:00 EST", "2027-01 1 12:00,18:00 EST"}, false},
      // Week 1 of 1997 begins on 30 December 1996, before the start; week 1 of
      // 1998 on 29 December 1997; 1999 and 2000 begin theirs in January.
      {"BYWEEKNO=1 at the week-year's edge", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO;COUNT=3", "1997-01-01 09:00",
       {"1997-12 29 09:00 EST", "1999-01 4 09:00 EST", "2000-01 3 09:00 EST"}, true},
      {"week 53 only in years that have one", "FREQ=YEARLY;BYWEEKNO=53;BYDAY=MO", "1997-01-01 09:00",
       {"1998-12 28 09:00 EST", "2004-12 27 09:00 EST", "2009-12 28 09:00 EST"}, false},
      {"week 52 ending in January", "FREQ=YEARLY;BYWEEKNO=52;BYDAY=SU", "1997-09-02 09:00",
       {"1997-12 28 09:00 EST", "1998-12 27 09:00 EST", "2000-01 2 09:00 EST", "2000-12 31 09:00 EST"}, false},
      {"the last week of the year", "FREQ=YEARLY;BYWEEKNO=-1;BYDAY=SU", "1997-09-02 09:00",
       {"1997-12 28 09:00 EST", "1999-01 3 09:00 EST", "2000-01 2 09:00 EST", "2000-12 31 09:00 EST"}, false},
      {"minutely with an interval and BYMINUTE", "FREQ=MINUTELY;INTERVAL=7;BYMINUTE=0", "2026-03-04 09:00",
       {"2026-03 4 09:00,16:00,23:00 EST", "2026-03 5 06:00 EST"}, false},
      {"hourly from a start the BY parts do not give", "FREQ=HOURLY;BYHOUR=9,17", "2026-03-04 08:30",
       {"2026-03 4,5 09:30,17:30 EST"}, false},
      {"hourly with BYMONTH", "FREQ=HOURLY;INTERVAL=6;BYMONTH=12", "2026-03-04 09:00",
       {"2026-12 1 03:00,09:00,15:00,21:00 EST", "2026-12 2 03:00 EST"}, false},
      {"yearly with BYMONTH and BYYEARDAY", "FREQ=YEARLY;BYMONTH=4;BYYEARDAY=100", "2026-03-04 09:00",
       {"2026-04 10 09:00 EDT", "2027-04 10 09:00 EDT", "2028-04 9 09:00 EDT"}, false},
  };
  RunTable(NewYork(), cases);
}

// Week numbers follow WKST, and a rule with BYWEEKNO alone takes the
// start's weekday.
TEST(RFC5545, WeekNumbers) {
  const std::vector<Case> cases = {
      // 1 January 2026 is a Thursday: with weeks from Monday, week 1 holds
      // four days of 2026 and begins on 29 December; from Sunday it holds
      // three, and week 1 begins on 4 January.
      {"week 1 from Monday", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=TH", "2025-06-01 09:00",
       {"2026-01 1 09:00 EST", "2027-01 7 09:00 EST"}, false},
      {"week 1 from Sunday", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=TH;WKST=SU", "2025-06-01 09:00",
       {"2026-01 8 09:00 EST", "2027-01 7 09:00 EST"}, false},
      {"no BYDAY: the start's weekday", "FREQ=YEARLY;BYWEEKNO=20", "2026-01-06 09:00",
       {"2026-05 12 09:00 EDT", "2027-05 18 09:00 EDT"}, false},
      {"every day of a week", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO,TU,WE,TH,FR,SA,SU;COUNT=8", "2025-12-01 09:00",
       {"2025-12 29-31 09:00 EST", "2026-01 1-4 09:00 EST", "2027-01 4 09:00 EST"}, true},
      {"week-years every other year", "FREQ=YEARLY;INTERVAL=2;BYWEEKNO=1;BYDAY=MO", "1997-12-29 09:00",
       {"1997-12 29 09:00 EST", "2000-01 3 09:00 EST", "2001-12 31 09:00 EST"}, false},
  };
  RunTable(NewYork(), cases);
}

// Wall times become instants as RFC 5545 section 3.3.5 says, and come out
// in order with none lost (Berlin: the clocks go from 02:00 to 03:00 on
// 29 March 2026 and from 03:00 back to 02:00 on 25 October).
TEST(RFC5545, ClockChanges) {
  const std::vector<Case> berlin = {
      // 02:15 and 02:40 do not exist: read with the winter offset they are
      // 03:15 and 03:40 summer time, between the real 03:05 and 03:55.
      {"every 25 minutes through the gap", "FREQ=MINUTELY;INTERVAL=25", "2026-03-29 00:35",
       {"2026-03 29 00:35,01:00,01:25,01:50 CET", "2026-03 29 03:05,03:15,03:30,03:40,03:55,04:20 CEST"}, false},
      {"daily at 02:30 through the gap", "FREQ=DAILY;COUNT=3", "2026-03-28 02:30",
       {"2026-03 28 02:30 CET", "2026-03 29 03:30 CEST", "2026-03 30 02:30 CEST"}, true},
      // 02:30 in the repeated hour is its first, summer-time instant.
      {"hourly through the repeated hour", "FREQ=HOURLY;COUNT=4", "2026-10-25 00:00",
       {"2026-10 25 00:00,01:00,02:00 CEST", "2026-10 25 03:00 CET"}, true},
  };
  RunTable(Berlin(), berlin);
}

TEST(RFC5545, RulesBelowADayWithDayParts) {
  const std::vector<Case> cases = {
      {"every second of 29 February", "FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=29", "2026-03-01 09:00",
       {"2028-02 29 00:00,00:00:01,00:00:02 UTC+0"}, false},
      {"every hour of the year's 366th day", "FREQ=HOURLY;BYYEARDAY=366", "2026-03-01 09:00",
       {"2028-12 31 00:00,01:00 UTC+0"}, false},
      {"every minute of the 31st", "FREQ=MINUTELY;BYMONTHDAY=31", "2026-03-01 09:00",
       {"2026-03 31 00:00,00:01 UTC+0"}, false},
      {"every 12 hours on Mondays", "FREQ=HOURLY;INTERVAL=12;BYDAY=MO", "2026-03-01 09:00",
       {"2026-03 2,9 09:00,21:00 UTC+0"}, false},
  };
  RunTable(UTCZone(), cases);
}

TEST(RFC5545, RulesThatCannotBeExpandedAreRefused) {
  const char* start = "2026-03-04T09:00:00Z";
  for (const char* text : {
           // Parts RFC 5545 forbids for the frequency.
           "FREQ=WEEKLY;BYMONTHDAY=1", "FREQ=DAILY;BYYEARDAY=1", "FREQ=MONTHLY;BYYEARDAY=1",
           "FREQ=MONTHLY;BYWEEKNO=1", "FREQ=HOURLY;BYWEEKNO=1", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=1MO",
           "FREQ=WEEKLY;BYDAY=-1FR", "FREQ=SECONDLY;BYDAY=2TU",
           // Rules that can never give a time.
           "FREQ=SECONDLY;BYSECOND=60", "FREQ=HOURLY;INTERVAL=24;BYHOUR=10", "FREQ=MINUTELY;INTERVAL=2;BYMINUTE=1",
           "FREQ=SECONDLY;INTERVAL=86400;BYHOUR=9;BYMINUTE=1", "FREQ=HOURLY;INTERVAL=168;BYDAY=TU",
           "FREQ=MINUTELY;INTERVAL=10080;BYDAY=TH,SA,MO", "FREQ=HOURLY;BYMINUTE=0,30;BYSETPOS=3",
           "FREQ=WEEKLY;BYDAY=MO,TU;BYSETPOS=-3"}) {
    Rule rule = MustRule(text, UTCZone());
    EXPECT_FALSE(rule.build(T(start)).ok()) << text;
  }
  // The second 60 among others is left out; a lattice that meets the hour
  // in time is kept.
  EXPECT_EQ(Texts(First(MustRule("FREQ=DAILY;BYSECOND=60,0;COUNT=2", UTCZone()), T(start), 5)),
            (std::vector<std::string>{"2026-03-04T09:00:00Z", "2026-03-05T09:00:00Z"}));
  // Every 5 hours from 09:00 meets 10:00 the next day, then every 5 days;
  // every 36 hours from Wednesday 09:00 meets Tuesday 09:00 after 6 days.
  EXPECT_EQ(Texts(First(MustRule("FREQ=HOURLY;INTERVAL=5;BYHOUR=10", UTCZone()), T(start), 2)),
            (std::vector<std::string>{"2026-03-05T10:00:00Z", "2026-03-10T10:00:00Z"}));
  EXPECT_EQ(Texts(First(MustRule("FREQ=HOURLY;INTERVAL=36;BYDAY=TU", UTCZone()), T(start), 2)),
            (std::vector<std::string>{"2026-03-10T09:00:00Z", "2026-03-17T21:00:00Z"}));
}

TEST(RFC5545, RulesThatNeverGiveATimeEnd) {
  // These build, but no interval ever holds a time: the series ends once a
  // whole 400-year cycle of intervals is empty, rather than searching on.
  for (const char* text : {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=MONTHLY;BYDAY=6MO",
                           "FREQ=WEEKLY;BYMONTH=2;BYDAY=MO;BYSETPOS=1;INTERVAL=20871",
                           "FREQ=DAILY;BYMONTH=4;BYMONTHDAY=31", "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30",
                           "FREQ=SECONDLY;BYYEARDAY=-366;BYMONTH=2,3"}) {
    Rule rule = MustRule(text, Berlin());
    auto series = rule.build(T("2026-03-04T09:00:00Z"));
    ASSERT_TRUE(series.ok()) << text;
    Time t;
    EXPECT_FALSE(series->Next(&t)) << text << " gave " << base::FormatRFC3339(t);
  }
}

}  // namespace
}  // namespace nimbrel::rrule
