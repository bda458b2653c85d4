// Series of instants from a rule's wall times, fast-forward, series ends
// and expansion of task lists (see rrule.h for the contract).
//
// The wall times come from WallTimes (recurrence.h); Series turns them into
// instants in the rule's zone, keeps them in increasing order across clock
// changes and applies COUNT and UNTIL to the instants.
#include "rrule/rrule.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include "base/json.h"
#include "recurrence.h"
#include "zone.h"

namespace nimbrel::rrule {
namespace {

using base::Duration;
using base::Error;
using base::Result;

constexpr int64_t kDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The day number (days since 1970-01-01) of wall seconds.
int64_t wallDay(int64_t wall) { return floorDiv(wall, kDay); }

// Monday 0 .. Sunday 6 from a day number (1970-01-01 was a Thursday).
Weekday weekdayOf(int64_t day) { return static_cast<Weekday>(((day % 7) + 7 + 3) % 7); }

std::atomic<const Zone*> testLocalZone{nullptr};

Duration lengthOf(const model::Task& t) {
  Duration d = t.DueDate.Sub(EventStart(t));
  return d < Duration::zero() ? Duration::zero() : d;
}

}  // namespace

// ---- zones -----------------------------------------------------------------

const Zone* FindZone(std::string_view name) { return Zone::Find(name); }
const Zone* UTCZone() { return Zone::UTC(); }
const Zone* LocalZone() {
  const Zone* z = testLocalZone.load(std::memory_order_acquire);
  return z ? z : Zone::System();
}
void SetLocalZoneForTesting(const Zone* zone) { testLocalZone.store(zone, std::memory_order_release); }
std::string ZoneName(const Zone* zone) { return zone ? zone->Name() : std::string(); }

// ---- series ----------------------------------------------------------------

// Wall times become instants as Zone::FromWall says. That keeps their order
// except around a gap: a wall time the clocks skip is read with the offset
// before the change, so it lands after the real times that follow it on the
// wall clock (in Berlin on the day the clocks spring forward, 02:40 is 03:40
// CEST, after 03:05 and 03:30 CEST). Such an instant waits in `pending` until
// a later wall time passes it, so that every instant comes out in order and
// none is lost. Two wall times that meet in one instant (02:30 and 03:30 that
// day) give it once, and COUNT counts it once.
struct Series::Impl {
  WallTimes walls;
  const Zone* zone = nullptr;
  Time start;
  int64_t startWall = 0;
  int count = 0;
  std::optional<Time> until;

  std::vector<int64_t> pending;  // instants of wall times in a gap, sorted
  std::deque<Time> ready;        // instants in order, to give out next
  bool wallsDone = false;

  int emitted = 0;
  bool done = false;
  Time last;

  explicit Impl(WallTimes w) : walls(std::move(w)) {}

  // The next instant in increasing order (repeats possible); false at the end.
  bool nextInstant(Time* out) {
    while (ready.empty()) {
      int64_t wall;
      if (wallsDone || !walls.Next(&wall)) {
        wallsDone = true;
        if (pending.empty()) return false;
        for (int64_t sec : pending) ready.push_back(Time{sec, start.nsec});
        pending.clear();
        break;
      }
      // The start is the first occurrence at its own instant, even when its
      // wall time is one that occurs twice.
      if (wall == startWall) {
        ready.push_back(start);
        break;
      }
      const int64_t sec = zone->FromWall(wall);
      if (zone->ToWall(sec) != wall) {
        pending.insert(std::upper_bound(pending.begin(), pending.end(), sec), sec);
        continue;
      }
      auto passed = std::upper_bound(pending.begin(), pending.end(), sec);
      for (auto it = pending.begin(); it != passed; ++it) ready.push_back(Time{*it, start.nsec});
      pending.erase(pending.begin(), passed);
      ready.push_back(Time{sec, start.nsec});
    }
    *out = ready.front();
    ready.pop_front();
    return true;
  }
};

Series::Series(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Series::Series(Series&&) noexcept = default;
Series& Series::operator=(Series&&) noexcept = default;
Series::~Series() = default;

bool Series::Next(Time* out) {
  Impl& s = *impl_;
  if (s.done) return false;
  if (s.count > 0 && s.emitted >= s.count) {
    s.done = true;
    return false;
  }
  Time t;
  while (s.nextInstant(&t)) {
    // Never before the series start (a wall time after the start's, in the
    // repeated hour of a clock change, can be an earlier instant), and each
    // instant once.
    if (t < s.start || (s.emitted > 0 && t <= s.last)) continue;
    if (s.until && t > *s.until) break;
    ++s.emitted;
    s.last = t;
    *out = t;
    return true;
  }
  s.done = true;
  return false;
}

// ---- rules -----------------------------------------------------------------

Result<Series> Rule::build(Time start) const {
  int64_t wall = zone_->ToWall(start.sec);
  int64_t y;
  unsigned m, d;
  base::CivilFromDays(wallDay(wall), &y, &m, &d);
  if (y < 1 || y > 9999) return Error::New("the series start is outside the years 1 to 9999");
  Result<WallTimes> walls = WallTimes::Make(options_, wall);
  if (!walls) return walls.error();
  auto impl = std::make_unique<Series::Impl>(std::move(*walls));
  impl->zone = zone_;
  impl->start = start;
  impl->startWall = wall;
  impl->count = options_.Count;
  impl->until = options_.Until;
  return Series(std::move(impl));
}

Forwarded Rule::FastForward(Time start, Time windowStart) const {
  if (options_.Count > 0 || !(start < windowStart) ||
      (options_.Freq != Frequency::kDaily && options_.Freq != Frequency::kWeekly)) {
    return {start, options_};
  }
  bool weekly = options_.Freq == Frequency::kWeekly;
  int64_t step = std::max(options_.Interval, 1) * (weekly ? 7 : 1);
  int64_t startWall = zone_->ToWall(start.sec);
  Options forwarded = options_;
  if (weekly && forwarded.ByDay.empty()) forwarded.ByDay.push_back({0, weekdayOf(wallDay(startWall))});

  // Whole days between the two dates' midnights in the zone, counted as
  // elapsed hours over 24, truncated (a spring-forward day makes it one less).
  int64_t startMidnight = zone_->FromWall(wallDay(startWall) * kDay);
  int64_t windowMidnight = zone_->FromWall(wallDay(zone_->ToWall(windowStart.sec)) * kDay);
  int64_t days = (windowMidnight - startMidnight) / kDay;
  int64_t n = days / step;
  // Move by whole steps of calendar days, keeping the wall-clock time. A
  // moved start whose wall time a clock change skips would come out an hour
  // later and shift every later occurrence: move one step less instead.
  for (int64_t k = n - 1; k >= 1; --k) {
    int64_t wall = startWall + k * step * kDay;
    if (zone_->Exists(wall)) return {Time{zone_->FromWall(wall), start.nsec}, std::move(forwarded)};
  }
  return {start, options_};
}

std::vector<Time> Rule::Occurrences(Time start, Time from, Time to) const {
  std::vector<Time> out;
  Result<Series> series = build(start);
  if (!series) return out;
  // A series without COUNT needs no counting from its start: the walk
  // begins at the rule's interval two days (wider than any clock change)
  // before the window, whatever the series' age. Nothing past the window is
  // searched for.
  WallTimes& walls = series->impl_->walls;
  if (options_.Count <= 0 && start < from) walls.SkipTo(zone_->ToWall(from.sec) - 2 * kDay);
  walls.StopAfter(zone_->ToWall(to.sec) + 2 * kDay);
  Time t;
  while (out.size() < kMaxOccurrences && series->Next(&t)) {
    if (!(t < to)) break;
    if (t < from) continue;
    out.push_back(t);
  }
  return out;
}

// ---- tasks -----------------------------------------------------------------

void Occurrence::AppendJSON(std::string& out) const {
  // A calendar's reply holds thousands of these: literal parts go in with
  // their lengths known.
  using namespace std::string_view_literals;
  out.append("{\"id\":"sv);
  base::AppendJSONString(out, Task->ID);
  out.append(",\"name\":"sv);
  base::AppendJSONString(out, Task->Name);
  out.append(Task->IsCompleted() ? ",\"completed\":true"sv : ",\"completed\":false"sv);
  out.append(Task->IsRecurring() ? ",\"recurring\":true"sv : ",\"recurring\":false"sv);
  out.append(Task->IsAllDay() ? ",\"allDay\":true"sv : ",\"allDay\":false"sv);
  out.append(",\"start\":\""sv);
  base::AppendRFC3339(out, Start);
  out.append("\",\"end\":\""sv);
  base::AppendRFC3339(out, End);
  out.append("\"}"sv);
}

Time EventStart(const model::Task& task) {
  if (task.StartDate.IsSet() || !task.DueDate.IsSet()) return task.StartDate;
  // Without a start the epoch would stand in for it, and the task would
  // cover every day from 1970 to its due date.
  if (task.IsAllDay()) return task.DueDate.Add(-std::chrono::seconds(kDay));
  return task.DueDate;
}

Time End(const model::Task& task) {
  if (!task.DueDate.IsSet() || task.RecurrenceRule.empty()) return task.DueDate;
  Result<Options> opts = Parse(task.RecurrenceRule);
  if (!opts) return task.DueDate;
  Duration length = lengthOf(task);
  if (opts->Until) return opts->Until->Add(length);
  if (opts->Count <= 0) return task.RecurrenceUntil.IsSet() ? task.RecurrenceUntil.Add(length) : kOpenEnd;
  Rule rule(std::move(*opts), task.IsAllDay() ? UTCZone() : LocalZone());
  const Time start = EventStart(task);
  Result<Series> series = rule.build(start);
  if (!series) return kOpenEnd;
  Time last = start;
  Time t;
  for (int i = 0; i < kMaxEndIterations; ++i) {
    if (!series->Next(&t)) return last.Add(length);
    last = t;
  }
  return kOpenEnd;
}

std::vector<Occurrence> Expand(const std::vector<model::Task>& tasks, Time from, Time to) {
  std::vector<Occurrence> out;
  const Zone* local = nullptr;  // read once, when the first timed series needs it
  for (const model::Task& task : tasks) {
    if (!task.DueDate.IsSet() || task.Deleted) continue;
    const Time begin = EventStart(task);
    Duration length = lengthOf(task);
    bool zeroLength = length == Duration::zero();
    std::shared_ptr<const model::Task> shared;
    auto add = [&](Time start, Time end) {
      if (!shared) shared = std::make_shared<const model::Task>(task);
      out.push_back(Occurrence{shared, start, end});
    };

    std::optional<Options> opts;
    if (!task.RecurrenceRule.empty()) {
      if (Result<Options> parsed = Parse(task.RecurrenceRule)) opts = std::move(*parsed);
    }
    if (!opts) {
      // A single event.
      if (begin < to && (task.DueDate > from || (zeroLength && !(begin < from)))) add(begin, task.DueDate);
      continue;
    }
    if (!opts->Until && opts->Count == 0 && task.RecurrenceUntil.IsSet()) opts->Until = task.RecurrenceUntil;
    const Zone* zone;
    if (task.IsAllDay()) {
      zone = UTCZone();
    } else {
      if (!local) local = LocalZone();
      zone = local;
    }
    // Start the window one length earlier, so that an occurrence that begins
    // before the window but lasts into it is found.
    Time effectiveFrom = from.Add(-length);
    Forwarded fwd = Rule(std::move(*opts), zone).FastForward(begin, effectiveFrom);
    for (Time start : Rule(std::move(fwd.Opts), zone).Occurrences(fwd.Start, effectiveFrom, to)) {
      Time end = start.Add(length);
      if (end > from || (zeroLength && !(start < from))) add(start, end);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) {
    bool aAllDay = a.Task->IsAllDay(), bAllDay = b.Task->IsAllDay();
    if (aAllDay != bAllDay) return aAllDay;
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.Task->Name < b.Task->Name;
  });
  return out;
}

}  // namespace nimbrel::rrule
