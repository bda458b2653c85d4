// Properties of many generated rules (seeded): a window's occurrences are the
// slice of the whole series, however far the walk skips ahead or the series
// is fast-forwarded, and a counted series ends at its last occurrence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace nimbrel::rrule {
namespace {

using namespace testing;  // NOLINT

class RandomRules {
 public:
  explicit RandomRules(uint64_t seed) : rng_(seed) {}

  int64_t Pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  bool Chance(int percent) { return Pick(1, 100) <= percent; }

  // A comma list of n values from [lo, hi] (0 left out), in random order;
  // repeats possible.
  std::string List(int n, int lo, int hi) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      int x = static_cast<int>(Pick(lo, hi));
      if (x == 0) x = hi;
      out += (out.empty() ? "" : ",") + std::to_string(x);
    }
    return out;
  }

  // BYDAY: plain weekdays, or with ordinals up to maxNth either way.
  std::string Days(int maxNth) {
    static const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    std::string out;
    for (int n = static_cast<int>(Pick(1, 4)); n > 0; --n) {
      std::string d = kDays[Pick(0, 6)];
      if (maxNth > 0 && Chance(50)) d = std::to_string(Chance(70) ? Pick(1, maxNth) : -Pick(1, maxNth)) + d;
      out += (out.empty() ? "" : ",") + d;
    }
    return out;
  }

  // A rule of the frequency that RFC 5545 allows, with random parts.
  std::string Rule(const std::string& freq) {
    std::string r = "FREQ=" + freq;
    if (Chance(60)) r += ";INTERVAL=" + std::to_string(Chance(80) ? Pick(1, 4) : Pick(5, 30));
    if (Chance(25)) r += ";WKST=" + std::string(Chance(50) ? "SU" : "WE");
    bool any = false;
    auto add = [&](int percent, const std::string& part) {
      if (Chance(percent)) {
        r += ";" + part;
        any = true;
      }
    };
    if (freq == "YEARLY") {
      bool byMonth = Chance(40), byWeekNo = !byMonth && Chance(30);
      if (byMonth) r += ";BYMONTH=" + List(static_cast<int>(Pick(1, 3)), 1, 12), any = true;
      if (byWeekNo) r += ";BYWEEKNO=" + List(static_cast<int>(Pick(1, 3)), -53, 53), any = true;
      add(15, "BYYEARDAY=" + List(static_cast<int>(Pick(1, 3)), -366, 366));
      add(25, "BYMONTHDAY=" + List(static_cast<int>(Pick(1, 3)), -31, 31));
      add(50, "BYDAY=" + Days(byWeekNo ? 0 : byMonth ? 5 : 53));
      add(15, "BYHOUR=" + List(static_cast<int>(Pick(1, 2)), 0, 23));
    } else if (freq == "MONTHLY") {
      add(25, "BYMONTH=" + List(static_cast<int>(Pick(1, 4)), 1, 12));
      add(40, "BYMONTHDAY=" + List(static_cast<int>(Pick(1, 3)), -31, 31));
      add(50, "BYDAY=" + Days(5));
      add(20, "BYHOUR=" + List(static_cast<int>(Pick(1, 2)), 0, 23));
    } else if (freq == "WEEKLY") {
      add(20, "BYMONTH=" + List(static_cast<int>(Pick(1, 6)), 1, 12));
      add(60, "BYDAY=" + Days(0));
      add(20, "BYHOUR=" + List(static_cast<int>(Pick(1, 3)), 0, 23));
    } else if (freq == "DAILY") {
      add(20, "BYMONTH=" + List(static_cast<int>(Pick(1, 6)), 1, 12));
      add(20, "BYMONTHDAY=" + List(static_cast<int>(Pick(1, 8)), -31, 31));
      add(40, "BYDAY=" + Days(0));
      add(30, "BYHOUR=" + List(static_cast<int>(Pick(1, 3)), 0, 23));
      add(20, "BYMINUTE=" + List(static_cast<int>(Pick(1, 3)), 0, 59));
    } else if (freq == "HOURLY") {
      add(40, "BYHOUR=" + List(static_cast<int>(Pick(1, 6)), 0, 23));
      add(30, "BYMINUTE=" + List(static_cast<int>(Pick(1, 3)), 0, 59));
      add(20, "BYDAY=" + Days(0));
      add(15, "BYMONTH=" + List(static_cast<int>(Pick(1, 6)), 1, 12));
      add(10, "BYMONTHDAY=" + List(static_cast<int>(Pick(1, 8)), -31, 31));
      add(5, "BYYEARDAY=" + List(static_cast<int>(Pick(1, 40)), -366, 366));
    } else if (freq == "MINUTELY") {
      add(40, "BYHOUR=" + List(static_cast<int>(Pick(1, 6)), 0, 23));
      add(30, "BYMINUTE=" + List(static_cast<int>(Pick(1, 10)), 0, 59));
      add(15, "BYSECOND=" + List(static_cast<int>(Pick(1, 3)), 0, 59));
      add(20, "BYDAY=" + Days(0));
    } else {
      add(40, "BYSECOND=" + List(static_cast<int>(Pick(1, 20)), 0, 59));
      add(40, "BYMINUTE=" + List(static_cast<int>(Pick(1, 20)), 0, 59));
      add(20, "BYHOUR=" + List(static_cast<int>(Pick(1, 6)), 0, 23));
    }
    if (any && Chance(25)) r += ";BYSETPOS=" + List(static_cast<int>(Pick(1, 2)), -4, 4);
    return r;
  }

  // A whole minute between the two times.
  Time Between(Time lo, Time hi) { return Time::FromUnix(Pick(lo.sec, hi.sec) / 60 * 60); }

 private:
  std::mt19937_64 rng_;
};

std::string UntilText(Time t) {
  std::string u = base::FormatRFC3339(t);
  return u.substr(0, 4) + u.substr(5, 2) + u.substr(8, 2) + "T" + u.substr(11, 2) + u.substr(14, 2) +
         u.substr(17, 2) + "Z";
}

// How far after the series start the window may lie, and how long it is,
// by frequency (stepping through a whole sub-daily series costs more).
struct Reach {
  const char* freq;
  int64_t maxOffset, maxSpan;  // seconds
};
constexpr int64_t kH = 3600, kD = 86400;
constexpr Reach kReach[] = {{"YEARLY", 4000 * kD, 800 * kD}, {"MONTHLY", 3000 * kD, 300 * kD},
                            {"WEEKLY", 3000 * kD, 200 * kD}, {"DAILY", 800 * kD, 60 * kD},
                            {"HOURLY", 60 * kD, 10 * kD},    {"MINUTELY", kD, 6 * kH},
                            {"SECONDLY", kH / 3, kH / 6}};

TEST(Series, PropertyWindowsAreSlicesOfTheWholeSeries) {
  RandomRules r(20260301);
  const Zone* zones[] = {Berlin(), LosAngeles(), FindZone("Australia/Lord_Howe")};
  int nonEmpty = 0, skipped = 0, forwarded = 0, refused = 0;
  for (int i = 0; i < 600; ++i) {
    const Reach& reach = kReach[r.Pick(0, 6)];
    std::string freq = reach.freq;
    std::string text = r.Rule(freq);
    const Zone* zone = zones[r.Pick(0, 2)];
    // Starts at any minute of the day (clock-change hours too).
    Time start = r.Between(T("1995-01-01T00:00:00Z"), T("2030-01-01T00:00:00Z"));
    if (r.Chance(15)) text += ";UNTIL=" + UntilText(start.Add(std::chrono::seconds(r.Pick(0, reach.maxOffset))));
    Time from = start.Add(std::chrono::seconds(r.Pick(-reach.maxSpan / 10, reach.maxOffset)));
    Time to = from.Add(std::chrono::seconds(r.Pick(60, reach.maxSpan)));

    Rule rule = MustRule(text, zone);
    auto series = rule.build(start);
    if (!series) {
      ++refused;
      EXPECT_TRUE(rule.Occurrences(start, from, to).empty()) << text;
      continue;
    }
    // The whole series up to the window's end: increasing, from the start,
    // within UNTIL.
    std::vector<Time> all;
    Time t;
    while (all.size() < 20000 && series->Next(&t) && t < to) {
      ASSERT_FALSE(t < start) << text;
      ASSERT_TRUE(all.empty() || all.back() < t) << text << " at " << base::FormatRFC3339(t);
      if (rule.options().Until) {
        ASSERT_FALSE(*rule.options().Until < t) << text;
      }
      all.push_back(t);
    }
    std::vector<Time> want;
    for (Time a : all) {
      if (!(a < from) && want.size() < kMaxOccurrences) want.push_back(a);
    }
    std::string where = text + " in " + ZoneName(zone) + " from " + base::FormatRFC3339(start) + ", window " +
                        base::FormatRFC3339(from) + " .. " + base::FormatRFC3339(to);
    ASSERT_LT(all.size(), 20000u) << where;
    EXPECT_EQ(Texts(rule.Occurrences(start, from, to)), Texts(want)) << where;
    Forwarded f = rule.FastForward(start, from);
    if (f.Start != start) ++forwarded;
    EXPECT_EQ(Texts(Rule(f.Opts, zone).Occurrences(f.Start, from, to)), Texts(want)) << where;
    if (!want.empty()) ++nonEmpty;
    if (rule.options().Count == 0 && from.sec - start.sec > 3 * kD) ++skipped;
  }
  // The comparisons mean something only if many windows held occurrences,
  // many walks skipped ahead and many series were fast-forwarded.
  EXPECT_GT(nonEmpty, 300);
  EXPECT_GT(skipped, 200);
  EXPECT_GT(forwarded, 50);
  EXPECT_LT(refused, 60);
  std::printf("windows with occurrences %d, walks skipped ahead %d, fast-forwarded %d, refused %d\n", nonEmpty,
              skipped, forwarded, refused);
}

TEST(Series, PropertyCountedSeriesEndAtTheirLastOccurrence) {
  RandomRules r(5545);
  const Zone* zones[] = {Berlin(), LosAngeles(), NewYork()};
  int ended = 0;
  for (int i = 0; i < 300; ++i) {
    const Reach& reach = kReach[r.Pick(0, 6)];
    std::string text = r.Rule(reach.freq) + ";COUNT=" + std::to_string(r.Pick(1, 60));
    const Zone* zone = zones[r.Pick(0, 2)];
    LocalZoneScope local(zone);
    Time start = r.Between(T("1995-01-01T00:00:00Z"), T("2030-01-01T00:00:00Z"));
    model::Task task = Event("t", nullptr, nullptr, text);
    task.StartDate = start;
    task.DueDate = start.Add(std::chrono::minutes(r.Pick(1, 180)));
    Rule rule = MustRule(text, zone);
    auto series = rule.build(start);
    if (!series) {
      EXPECT_EQ(End(task), kOpenEnd) << text;
      continue;
    }
    std::vector<Time> all;
    Time t;
    while (series->Next(&t)) all.push_back(t);
    ASSERT_LE(all.size(), static_cast<size_t>(rule.options().Count)) << text;
    Time last = all.empty() ? start : all.back();
    EXPECT_EQ(base::FormatRFC3339(End(task)), base::FormatRFC3339(last.Add(task.DueDate.Sub(start))))
        << text << " in " << ZoneName(zone) << " from " << base::FormatRFC3339(start);
    if (static_cast<int>(all.size()) == rule.options().Count) ++ended;
  }
  EXPECT_GT(ended, 180);
  std::printf("counted series that ran to their COUNT: %d\n", ended);
}

}  // namespace
}  // namespace nimbrel::rrule
