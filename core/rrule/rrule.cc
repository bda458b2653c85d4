// Series iteration over libical, fast-forward, series ends and expansion of
// task lists (see rrule.h for the contract).
//
// libical iterates the wall-clock times of the rule's zone (labelled UTC, see
// toIcal); COUNT and UNTIL are never handed to it (libical 3.0 refuses them
// together and refuses COUNT=0): Series::Next applies them on instants.
#include "rrule/rrule.h"

#include <libical/ical.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>

#include "base/json.h"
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

// libical sees wall times as UTC times: UTC has no clock changes, so its
// arithmetic stays on the wall clock, and its ICU calendars work about
// twice as fast in UTC as with floating times.
icaltimezone* utcZone = nullptr;

// libical must report errors, never abort on them.
void initLibical() {
  static std::once_flag once;
  std::call_once(once, [] {
    icalerror_set_errors_are_fatal(0);
    utcZone = icaltimezone_get_utc_timezone();
  });
}

icaltimetype toIcal(int64_t wall) {
  int64_t y;
  unsigned m, d;
  int64_t days = wallDay(wall);
  int64_t rem = wall - days * kDay;
  base::CivilFromDays(days, &y, &m, &d);
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(y);
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem / 60 % 60);
  t.second = static_cast<int>(rem % 60);
  t.is_date = 0;
  t.zone = utcZone;
  return t;
}

int64_t fromIcal(const icaltimetype& t) {
  return base::DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * kDay +
         t.hour * 3600 + t.minute * 60 + t.second;
}

// Monday 0 .. Sunday 6 from a day number (1970-01-01 was a Thursday).
Weekday weekdayOf(int64_t day) { return static_cast<Weekday>(((day % 7) + 7 + 3) % 7); }

icalrecurrencetype_weekday icalWeekday(Weekday w) {
  // libical counts Sunday 1 .. Saturday 7.
  return static_cast<icalrecurrencetype_weekday>((static_cast<int>(w) + 1) % 7 + 1);
}

// libical expects each BY list in increasing order without repeats: given
// BYHOUR=17,9 it returns 17:00 before 09:00 of the same day, and repeats
// occurrences of a repeated value. The lists are sets, so sorting them
// changes nothing else.
template <size_t N>
bool fill(short (&dst)[N], std::vector<int> src) {
  std::sort(src.begin(), src.end());
  src.erase(std::unique(src.begin(), src.end()), src.end());
  if (src.size() >= N) return false;  // leave room for the end marker
  for (size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<short>(src[i]);
  return true;
}

icalrecurrencetype_frequency icalFrequency(Frequency f) {
  switch (f) {
    case Frequency::kYearly: return ICAL_YEARLY_RECURRENCE;
    case Frequency::kMonthly: return ICAL_MONTHLY_RECURRENCE;
    case Frequency::kWeekly: return ICAL_WEEKLY_RECURRENCE;
    case Frequency::kDaily: return ICAL_DAILY_RECURRENCE;
    case Frequency::kHourly: return ICAL_HOURLY_RECURRENCE;
    case Frequency::kMinutely: return ICAL_MINUTELY_RECURRENCE;
    case Frequency::kSecondly: return ICAL_SECONDLY_RECURRENCE;
  }
  return ICAL_NO_RECURRENCE;
}

// The rule for libical without COUNT and UNTIL; false when it cannot hold it.
bool icalRule(const Options& o, icalrecurrencetype* r) {
  icalrecurrencetype_clear(r);
  r->freq = icalFrequency(o.Freq);
  if (o.Interval > 32767) return false;  // libical keeps it in a short
  // Week numbers without weekdays make libical read past its own tables (a
  // crash, whatever the start) once the start lies after the weeks named:
  // such a rule is not expanded.
  if (!o.ByWeekNo.empty() && o.ByDay.empty()) return false;
  // Below a day, libical steps through every hour, minute or second and
  // tests each against the rule's parts: with parts that pick months or days
  // of the year, the next occurrence can lie years of steps away (every
  // second until the next February 29 took libical over half a minute), and
  // parts that never match keep it stepping to its last year. Such a rule is
  // not expanded.
  const bool subDaily = o.Freq == Frequency::kHourly || o.Freq == Frequency::kMinutely || o.Freq == Frequency::kSecondly;
  if (subDaily && (!o.ByMonth.empty() || !o.ByMonthDay.empty() || !o.ByYearDay.empty() || !o.ByWeekNo.empty())) {
    return false;
  }
  r->interval = static_cast<short>(std::max(o.Interval, 1));
  r->week_start = icalWeekday(o.WeekStart);
  bool ordinalsAllowed = o.Freq == Frequency::kMonthly || o.Freq == Frequency::kYearly;
  // BYDAY too must come in week order, counted from the week's first day
  // (libical's own parser sorts it so): a weekly SU,TH skips occurrences.
  std::vector<WeekdayNum> byDay = o.ByDay;
  auto weekOrder = [&](const WeekdayNum& w) {
    return (static_cast<int>(w.Day) - static_cast<int>(o.WeekStart) + 7) % 7;
  };
  std::sort(byDay.begin(), byDay.end(), [&](const WeekdayNum& a, const WeekdayNum& b) {
    return std::pair(weekOrder(a), a.N) < std::pair(weekOrder(b), b.N);
  });
  byDay.erase(std::unique(byDay.begin(), byDay.end()), byDay.end());
  if (byDay.size() >= ICAL_BY_DAY_SIZE) return false;
  for (size_t i = 0; i < byDay.size(); ++i) {
    const WeekdayNum& w = byDay[i];
    if (w.N != 0 && !ordinalsAllowed) return false;
    // libical's encoding: sign(n) * (|n| * 8 + weekday).
    int code = std::abs(w.N) * 8 + static_cast<int>(icalWeekday(w.Day));
    r->by_day[i] = static_cast<short>(w.N < 0 ? -code : code);
  }
  return fill(r->by_month_day, o.ByMonthDay) && fill(r->by_year_day, o.ByYearDay) &&
         fill(r->by_week_no, o.ByWeekNo) && fill(r->by_month, o.ByMonth) && fill(r->by_hour, o.ByHour) &&
         fill(r->by_minute, o.ByMinute) && fill(r->by_second, o.BySecond) && fill(r->by_set_pos, o.BySetPos);
}

// False for a monthly or yearly rule whose every BYSETPOS lies beyond the
// most occurrences one period can hold, so that the rule can never give one.
// libical builds no series for such a rule either, but only after searching
// for an occurrence for up to a second; this says so at once. Counted from
// above: the days of a month that BYMONTHDAY or BYDAY can pick (the start's
// day when neither is given), or of the months of a year that BYMONTH picks
// (a year without day parts), times the times of day BYHOUR, BYMINUTE and
// BYSECOND give. Rules with other day parts are left to libical.
bool setPositionReachable(const Options& o) {
  if (o.BySetPos.empty()) return true;
  int64_t days;
  if (o.Freq == Frequency::kMonthly) {
    if (!o.ByYearDay.empty() || !o.ByWeekNo.empty()) return true;
    days = 1;
    if (!o.ByMonthDay.empty()) {
      days = static_cast<int64_t>(o.ByMonthDay.size());
    } else if (!o.ByDay.empty()) {
      days = 0;
      for (const WeekdayNum& w : o.ByDay) days += w.N != 0 ? 1 : 5;
    }
  } else if (o.Freq == Frequency::kYearly) {
    if (!o.ByMonthDay.empty() || !o.ByDay.empty() || !o.ByYearDay.empty() || !o.ByWeekNo.empty()) return true;
    days = std::max<int64_t>(1, static_cast<int64_t>(o.ByMonth.size()));
  } else {
    return true;  // libical reads BYSETPOS loosely there; leave it be
  }
  auto count = [](const std::vector<int>& v) { return std::max<int64_t>(1, static_cast<int64_t>(v.size())); };
  const int64_t most = days * count(o.ByHour) * count(o.ByMinute) * count(o.BySecond);
  return std::any_of(o.BySetPos.begin(), o.BySetPos.end(), [&](int p) { return std::abs(int64_t{p}) <= most; });
}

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

namespace {

// The days after which a rule's occurrences repeat on the wall clock, or 0.
// A daily or weekly rule whose only other parts are BYDAY (without
// ordinals: those cannot be built), BYHOUR, BYMINUTE, BYSECOND and WKST
// gives, from its start on, the same wall times shifted by whole periods: a
// weekly rule every INTERVAL weeks, a daily one every INTERVAL days, or
// every lcm(INTERVAL, 7) days when BYDAY picks weekdays. BYSETPOS is left
// out because it picks from a period that the start may cut short.
int64_t periodDays(const Options& o) {
  if (o.Freq != Frequency::kDaily && o.Freq != Frequency::kWeekly) return 0;
  if (!o.ByMonth.empty() || !o.ByMonthDay.empty() || !o.ByYearDay.empty() || !o.ByWeekNo.empty() ||
      !o.BySetPos.empty()) {
    return 0;
  }
  int64_t interval = std::max(o.Interval, 1);
  if (o.Freq == Frequency::kWeekly) return 7 * interval;
  return o.ByDay.empty() ? interval : std::lcm(interval, int64_t{7});
}

constexpr int64_t kMaxWall = 253'402'300'799;  // 9999-12-31T23:59:59

}  // namespace

// Wall times come from libical. libical 3.0 computes every step through ICU
// calendars (microseconds each), more than a month view over a thousand
// daily and weekly series can afford: for a periodic rule (periodDays) only
// the first period comes from libical, and later wall times are its wall
// times shifted by whole periods.
struct Series::Impl {
  icalrecur_iterator* it = nullptr;  // null once a periodic rule's pattern is read
  const Zone* zone = nullptr;
  Time start;
  int64_t startWall = 0;
  int count = 0;
  std::optional<Time> until;

  // Periodic rules.
  int64_t period = 0;             // seconds; 0 for rules iterated by libical throughout
  std::vector<int64_t> pattern;   // the wall times in [startWall, startWall + period)
  bool cyclic = true;             // false when libical ended within the first period
  size_t index = 0;
  int64_t shift = 0;

  bool haveWall = false;  // libical's last wall time, to catch one that does not increase
  int64_t lastWall = 0;

  int emitted = 0;
  bool done = false;
  Time last;

  ~Impl() {
    if (it) icalrecur_iterator_free(it);
  }

  // libical's next wall time; false when it has none. libical sometimes
  // gives a time twice in a row (the start of an hourly rule with BYHOUR):
  // a repeat is skipped. A time that goes backwards ends the series rather
  // than risk a loop without end.
  bool libicalNext(int64_t* wall) {
    for (int repeats = 0; repeats < 1000; ++repeats) {
      icaltimetype v = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(v)) return false;
      int64_t w = fromIcal(v);
      if (haveWall && w == lastWall) continue;
      if (haveWall && w < lastWall) return false;
      haveWall = true;
      lastWall = w;
      *wall = w;
      return true;
    }
    return false;
  }

  void readPattern(int64_t periodDays) {
    period = periodDays * kDay;
    int64_t w;
    while (true) {
      if (!libicalNext(&w)) {
        cyclic = false;
        break;
      }
      if (w >= startWall + period) break;
      if (w >= startWall) pattern.push_back(w);
    }
    icalrecur_iterator_free(it);
    it = nullptr;
  }

  // Lets libical begin near the instant from rather than at the series
  // start, for a monthly or yearly series without COUNT (whose earlier
  // occurrences need no counting), which would otherwise step through every
  // month since its start. (libical's seek loses the phase of an hourly
  // INTERVAL; daily and weekly series are fast-forwarded instead.)
  void seek(Time from, Frequency freq) {
    if (freq != Frequency::kMonthly && freq != Frequency::kYearly) return;
    if (!it || period != 0 || count > 0 || haveWall) return;
    int64_t wall = zone->ToWall(from.sec) - 2 * kDay;  // a margin wider than any clock change
    if (wall > startWall && wall <= kMaxWall) icalrecur_iterator_set_start(it, toIcal(wall));
  }

  bool nextWall(int64_t* wall) {
    if (period == 0) return libicalNext(wall);
    if (index == pattern.size()) {
      if (!cyclic || pattern.empty()) return false;
      index = 0;
      shift += period;
    }
    *wall = pattern[index++] + shift;
    return *wall <= kMaxWall;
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
  int64_t wall;
  while (s.nextWall(&wall)) {
    if (wall < s.startWall) continue;  // never before the series start
    // The start is the first occurrence at its own instant, even when its
    // wall time is one that occurs twice.
    Time t = wall == s.startWall ? s.start : Time{s.zone->FromWall(wall), s.start.nsec};
    // Two wall times can meet in one instant around a gap (02:30 and 03:30
    // on the day the clocks spring forward): the instant counts once.
    if (s.emitted > 0 && t <= s.last) continue;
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
  initLibical();
  int64_t wall = zone_->ToWall(start.sec);
  int64_t y;
  unsigned m, d;
  base::CivilFromDays(wallDay(wall), &y, &m, &d);
  if (y < 1 || y > 9999) return Error::New("the series start is outside the years 1 to 9999");
  icalrecurrencetype r;
  if (!setPositionReachable(options_) || !icalRule(options_, &r)) {
    return Error::New("the recurrence rule cannot be expanded");
  }
  icalrecur_iterator* it = icalrecur_iterator_new(r, toIcal(wall));
  if (!it) {
    icalerror_clear_errno();
    return Error::New("the recurrence rule cannot be expanded");
  }
  auto impl = std::make_unique<Series::Impl>();
  impl->it = it;
  impl->zone = zone_;
  impl->start = start;
  impl->startWall = wall;
  impl->count = options_.Count;
  impl->until = options_.Until;
  if (int64_t days = periodDays(options_)) impl->readPattern(days);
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
  series->impl_->seek(from, options_.Freq);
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
