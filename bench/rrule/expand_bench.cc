// Calendar expansion of a 42-day window (a month view and its margins).
//
// Fixture: 1,000 recurring events (30 % daily, 50 % weekly, 20 % monthly;
// a tenth of them all-day) started some years before the window, and 3,000
// one-off events in and around it; local zone Europe/Berlin, the window
// crossing its spring change. Fixed seed.
//
// Rows:
//   rrule.expand.window  Expand over series started 5 years earlier;
//                        anchor: the same expansion with every series
//                        stepped from its start (no fast-forward, no seek).
//   rrule.expand.50y     the same with series started 50 years earlier;
//                        anchor: series started 10 years earlier.
//   rrule.expand.subdaily.old
//                        Expand of one FREQ=HOURLY;BYHOUR=9,13,17 series
//                        started 20 years earlier over the same window;
//                        anchor: its limit, 1 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "benchkit.h"
#include "rrule/rrule.h"

namespace {

using nimbrel::base::Time;
using nimbrel::model::Task;
namespace rrule = nimbrel::rrule;
using namespace std::chrono_literals;

const Time kFrom = *nimbrel::base::ParseRFC3339("2026-03-02T00:00:00Z");
const Time kTo = kFrom.Add(std::chrono::hours(24 * 42));

// The generator is seeded anew on each call and no draw depends on yearsBefore, so Fixture(10) and
// Fixture(50) hold the same rules, names, lengths and one-off events; only the start days of the
// recurring series move.
std::vector<Task> Fixture(int yearsBefore) {
  std::mt19937_64 rng(20260302);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  const char* days[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  std::vector<Task> tasks;
  // The ID comes from the current size of tasks, so each event has to be pushed before the next
  // one is made, or two would share an ID.
  auto event = [&](Time around, bool allDay) {
    Task t;
    t.ID = "task-" + std::to_string(tasks.size());
    t.Name = "Event " + std::to_string(pick(0, 99999));
    if (allDay) {
      t.StartDate = Time::FromUnix(around.sec / 86400 * 86400);
      t.DueDate = t.StartDate.Add(std::chrono::hours(24 * pick(1, 2)));
    } else {
      // Local working hours in Berlin, on the quarter hour.
      t.StartDate = Time::FromUnix(around.sec / 86400 * 86400 + pick(6 * 4, 19 * 4) * 900);
      t.DueDate = t.StartDate.Add(std::chrono::minutes(pick(0, 8) * 15));
    }
    return t;
  };
  for (int i = 0; i < 1000; ++i) {
    // yearsBefore / 4 adds the leap days: 5 years give 1,825 + 1 = 1,826 days, 50 give 18,250 + 12
    // = 18,262. Up to 60 more days spread the starts.
    Time start = kFrom.Add(std::chrono::hours(-24 * (365 * yearsBefore + yearsBefore / 4) - 24 * pick(0, 60)));
    Task t = event(start, pick(0, 9) == 0);
    int kind = i % 10;
    if (kind < 3) {
      t.RecurrenceRule = pick(0, 2) == 0 ? "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR" : "FREQ=DAILY";
      if (pick(0, 3) == 0) t.RecurrenceRule += ";INTERVAL=2";
    } else if (kind < 8) {
      std::string byday;
      // A day drawn twice is dropped, so the rule names one to three days, and never none because
      // the first draw is always kept.
      for (int n = static_cast<int>(pick(1, 3)); n > 0; --n) {
        const char* d = days[pick(0, 6)];
        if (byday.find(d) == std::string::npos) byday += std::string(byday.empty() ? "" : ",") + d;
      }
      t.RecurrenceRule = "FREQ=WEEKLY;BYDAY=" + byday;
      if (pick(0, 2) == 0) t.RecurrenceRule += ";INTERVAL=" + std::to_string(pick(2, 4));
    } else {
      // Days 1 to 28 exist in every month, so no month is skipped. The other form picks the first
      // or last weekday of a kind, such as 1MO or -1FR.
      t.RecurrenceRule = pick(0, 1) == 0 ? "FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(pick(1, 28))
                                         : "FREQ=MONTHLY;BYDAY=" + std::string(pick(0, 1) ? "1" : "-1") + days[pick(0, 6)];
    }
    tasks.push_back(std::move(t));
  }
  for (int i = 0; i < 3000; ++i) {
    tasks.push_back(event(kFrom.Add(std::chrono::hours(pick(-24 * 3, 24 * 42))), pick(0, 9) == 0));
  }
  return tasks;
}

// The anchor: what Expand does, with every series stepped from its start
// (no fast-forward, no seeking).
std::vector<rrule::Occurrence> ExpandFromSeriesStart(const std::vector<Task>& tasks, Time from, Time to) {
  std::vector<rrule::Occurrence> out;
  const rrule::Zone* local = rrule::LocalZone();
  for (const Task& task : tasks) {
    if (!task.DueDate.IsSet() || task.Deleted) continue;
    auto length = std::max(task.DueDate.Sub(task.StartDate), nimbrel::base::Duration::zero());
    auto shared = std::make_shared<const Task>(task);
    // The placeholder error sends a task without a rule down the same path as one whose rule does
    // not parse: both are tested as a single event.
    auto opts = task.RecurrenceRule.empty() ? nimbrel::base::Result<rrule::Options>(nimbrel::base::Error::New("-"))
                                            : rrule::Parse(task.RecurrenceRule);
    if (!opts) {
      // An event that ends exactly at from lies outside, since its due date is not later than
      // from. One without length at that same instant is kept by the second test.
      if (task.StartDate < to && (task.DueDate > from || (length.count() == 0 && !(task.StartDate < from)))) {
        out.push_back({shared, task.StartDate, task.DueDate});
      }
      continue;
    }
    // The task's own end applies only when the rule has neither UNTIL nor COUNT.
    if (!opts->Until && opts->Count == 0 && task.RecurrenceUntil.IsSet()) opts->Until = task.RecurrenceUntil;
    // Whole-day series step in UTC, where the fixture puts their midnights; timed ones step in the
    // local zone, whose offset changes inside the window.
    rrule::Rule rule(*opts, task.IsAllDay() ? rrule::UTCZone() : local);
    auto series = rule.build(task.StartDate);
    if (!series) continue;
    Time s;
    size_t n = 0;
    while (n < rrule::kMaxOccurrences && series->Next(&s) && s < to) {
      // An occurrence this early has ended before from. It is skipped before n is raised, so years
      // of past occurrences do not use up kMaxOccurrences.
      if (s < from.Add(-length)) continue;
      ++n;
      Time e = s.Add(length);
      if (e > from || (length.count() == 0 && !(s < from))) out.push_back({shared, s, e});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const rrule::Occurrence& a, const rrule::Occurrence& b) {
    if (a.Task->IsAllDay() != b.Task->IsAllDay()) return a.Task->IsAllDay();
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.Task->Name < b.Task->Name;
  });
  return out;
}

template <typename F>
double MedianMillis(int samples, F&& fn) {
  for (int i = nimbrel::bench::Pick(0, 2); i < 2; ++i) fn();  // warm-up
  auto us = nimbrel::bench::SampleMicros(nimbrel::bench::Pick(samples, 1), fn);
  return nimbrel::bench::Percentile(us, 50) / 1000.0;
}

}  // namespace

int main() {
  // Has to come before the expansions, as timed series are stepped in this zone; it also keeps the
  // machine's own zone out of the result.
  rrule::SetLocalZoneForTesting(rrule::FindZone("Europe/Berlin"));
  size_t count = 0;

  std::vector<Task> five = Fixture(5);
  double fast = MedianMillis(15, [&] { count = rrule::Expand(five, kFrom, kTo).size(); });
  size_t naiveCount = 0;
  double naive = MedianMillis(5, [&] { naiveCount = ExpandFromSeriesStart(five, kFrom, kTo).size(); });
  if (naiveCount != count) {
    std::fprintf(stderr, "fast-forward changed the occurrences: %zu vs %zu\n", count, naiveCount);
    return 1;
  }
  std::printf("# %zu occurrences in the window\n", count);
  nimbrel::bench::Record({"rrule.expand.window", "ms", fast, "every series stepped from its start", naive});

  std::vector<Task> ten = Fixture(10);
  std::vector<Task> fifty = Fixture(50);
  double tenMs = MedianMillis(15, [&] { rrule::Expand(ten, kFrom, kTo); });
  double fiftyMs = MedianMillis(15, [&] { rrule::Expand(fifty, kFrom, kTo); });
  nimbrel::bench::Record({"rrule.expand.50y", "ms", fiftyMs, "series started 10 years earlier", tenMs});

  Task hourly;
  hourly.ID = hourly.Name = "hourly";
  // 7,300 + 5 leap days lands on the same calendar day 20 years back, at 08:00 UTC, which is 09:00
  // in Berlin in winter and so fits BYHOUR itself.
  hourly.StartDate = kFrom.Add(std::chrono::hours(-24 * (365 * 20 + 5)) + std::chrono::hours(8));
  hourly.DueDate = hourly.StartDate.Add(std::chrono::minutes(30));
  hourly.RecurrenceRule = "FREQ=HOURLY;BYHOUR=9,13,17";
  size_t hourlyCount = 0;
  double hourlyMs = MedianMillis(51, [&] { hourlyCount = rrule::Expand({hourly}, kFrom, kTo).size(); });
  // Three hours a day over 42 days give 126. The spring change falls in the night and touches none
  // of the three hours.
  if (hourlyCount != 42 * 3) {
    std::fprintf(stderr, "the hourly series gave %zu occurrences, not %d\n", hourlyCount, 42 * 3);
    return 1;
  }
  nimbrel::bench::Record({"rrule.expand.subdaily.old", "ms", hourlyMs, "limit", 1.0});
  return 0;
}
