// The recurrence rule parser and expander, on rule texts of any bytes (they
// come from the service and from the user). The input also picks the
// series start, the zone and a window near the start. Checks that a series
// only grows, never starts before its start, ends by COUNT and UNTIL, that
// the occurrences of a window are those of the plain series, and that
// skipping ahead (FastForward, the walk starting at the window) changes none
// of them.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rrule/rrule.h"

namespace {

using nimbrel::base::Time;
namespace rrule = nimbrel::rrule;

void check(bool ok) {
  if (!ok) std::abort();
}

// The occurrences of the plain series in [from, to), at most 1001.
std::vector<Time> plain(const rrule::Rule& rule, Time start, Time from, Time to) {
  std::vector<Time> out;
  auto series = rule.build(start);
  if (!series) return out;
  Time t;
  while (out.size() < rrule::kMaxOccurrences && series->Next(&t) && t < to) {
    if (!(t < from)) out.push_back(t);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const rrule::Zone* const kZones[] = {rrule::UTCZone(), rrule::FindZone("Europe/Berlin"),
                                              rrule::FindZone("America/Los_Angeles"),
                                              rrule::FindZone("Australia/Lord_Howe")};
  FuzzedDataProvider in(data, size);
  const rrule::Zone* zone = kZones[in.ConsumeIntegralInRange<size_t>(0, 3)];
  if (zone == nullptr) zone = rrule::UTCZone();
  // Years 1 to 9999 and a little beyond, to reach both refusals.
  Time start{in.ConsumeIntegralInRange<int64_t>(-62'200'000'000, 253'500'000'000),
             in.ConsumeIntegralInRange<int32_t>(0, 999'999'999)};
  int64_t offset = in.ConsumeIntegralInRange<int64_t>(-86'400, 3 * 86'400);
  int64_t span = in.ConsumeIntegralInRange<int64_t>(0, 3 * 86'400);
  int64_t length = in.ConsumeIntegralInRange<int64_t>(0, 2 * 86'400);
  std::string text = in.ConsumeRemainingBytesAsString();

  auto parsed = rrule::Parse(text);
  if (parsed) {
    const rrule::Options& o = *parsed;
    check(o.Interval >= 1 && o.Count >= 0);
    bool subDaily = o.Freq == rrule::Frequency::kHourly || o.Freq == rrule::Frequency::kMinutely ||
                    o.Freq == rrule::Frequency::kSecondly;
    // Rules stepped hour by hour or finer are iterated up to the window:
    // keep the window near the start so that one input stays quick.
    if (subDaily) offset /= 36, span /= 36;
    rrule::Rule rule(o, zone);
    if (auto series = rule.build(start)) {
      Time last, t;
      int n = 0;
      while (n < 2000 && series->Next(&t)) {
        check(!(t < start));
        check(n == 0 || last < t);
        if (o.Until) check(!(*o.Until < t));
        last = t;
        ++n;
      }
      if (o.Count > 0) check(n <= o.Count);
    }
    Time from = start.Add(std::chrono::seconds(offset));
    Time to = from.Add(std::chrono::seconds(span));
    std::vector<Time> got = rule.Occurrences(start, from, to);
    check(got == plain(rule, start, from, to));
    rrule::Forwarded fwd = rule.FastForward(start, from);
    check(rrule::Rule(fwd.Opts, zone).Occurrences(fwd.Start, from, to) == got);
  }

  // A task with the rule: its end and its occurrences.
  nimbrel::model::Task task;
  task.ID = "t";
  task.Name = "fuzz";
  task.StartDate = start;
  task.DueDate = start.Add(std::chrono::seconds(length));
  task.RecurrenceRule = text;
  (void)rrule::End(task);
  Time from = start.Add(std::chrono::seconds(offset));
  std::vector<rrule::Occurrence> occ = rrule::Expand({task}, from, from.Add(std::chrono::seconds(span)));
  check(occ.size() <= rrule::kMaxOccurrences + 1);
  for (size_t i = 1; i < occ.size(); ++i) check(!(occ[i].Start < occ[i - 1].Start));
  return 0;
}
