// The wall-clock times of a rule (see recurrence.h for the design note).
#include "recurrence.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <numeric>
#include <vector>

#include "base/time.h"

namespace nimbrel::rrule {
namespace {

using base::Error;
using base::Result;

constexpr int64_t kDay = 86400;
constexpr int64_t kMaxWall = 253'402'300'799;  // 9999-12-31T23:59:59
constexpr int64_t kMaxDay = kMaxWall / kDay;
// One Gregorian cycle: 400 years, 4800 months, 20871 weeks, 146097 days.
constexpr int64_t kCycleYears = 400;
constexpr int64_t kCycleMonths = 4800;
constexpr int64_t kCycleWeeks = 20871;
constexpr int64_t kCycleDays = 146097;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// Monday 0 .. Sunday 6 (1970-01-01 was a Thursday).
int weekdayOf(int64_t day) { return static_cast<int>(floorMod(day + 3, 7)); }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, unsigned m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// What the day parts of a rule look at of one day.
struct Day {
  int64_t year = 0;
  unsigned month = 1, mday = 1;
  int weekday = 0;   // Monday 0
  int yday = 1;      // 1 for January 1
  int yearDays = 365;
  int monthDays = 31;
};

Day dayOf(int64_t n) {
  Day d;
  base::CivilFromDays(n, &d.year, &d.month, &d.mday);
  d.weekday = weekdayOf(n);
  d.yday = static_cast<int>(n - base::DaysFromCivil(d.year, 1, 1)) + 1;
  d.yearDays = isLeap(d.year) ? 366 : 365;
  d.monthDays = daysInMonth(d.year, d.month);
  return d;
}

// The first day of week 1 of year y: the first week starting on wkst that
// has at least four of its days in y.
int64_t weekOneStart(int64_t y, int wkst) {
  int64_t jan1 = base::DaysFromCivil(y, 1, 1);
  int64_t intoWeek = floorMod(weekdayOf(jan1) - wkst, 7);
  return intoWeek <= 3 ? jan1 - intoWeek : jan1 - intoWeek + 7;
}

// The week-year a day belongs to.
int64_t weekYearOf(int64_t day, int wkst) {
  int64_t y;
  unsigned m, d;
  base::CivilFromDays(day, &y, &m, &d);
  if (day >= weekOneStart(y + 1, wkst)) return y + 1;
  if (day < weekOneStart(y, wkst)) return y - 1;
  return y;
}

std::vector<int> sortedSet(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The next member of bits above from, or N when there is none.
template <size_t N>
int nextMember(const std::bitset<N>& bits, int from) {
  for (int i = from + 1; i < static_cast<int>(N); ++i) {
    if (bits[static_cast<size_t>(i)]) return i;
  }
  return static_cast<int>(N);
}

Error refused() { return Error::New("the recurrence rule cannot be expanded"); }

}  // namespace

struct WallTimes::Impl {
  Frequency freq = Frequency::kDaily;
  int64_t interval = 1;
  int wkst = 0;
  int64_t startWall = 0;

  // Day parts, each a set of the values it accepts (negative values count
  // from the end of the month, year or list of weeks).
  bool byMonth = false;
  std::bitset<13> months;
  bool byWeekNo = false;
  std::bitset<54> weeksPos, weeksNeg;
  bool byYearDay = false;
  std::bitset<367> yearDaysPos, yearDaysNeg;
  bool byMonthDay = false;
  std::bitset<32> monthDaysPos, monthDaysNeg;
  bool byDay = false;
  std::bitset<7> weekdays;                       // every such weekday
  std::array<std::bitset<54>, 7> nthPos, nthNeg;  // the nth such weekday
  bool nthInMonth = false;                        // else the nth of the year

  // The times of day an interval expands to, sorted.
  std::vector<int> hours, minutes, seconds;
  // Below a day: the parts that limit an interval's own hour, minute, second.
  bool limitHour = false, limitMinute = false, limitSecond = false;
  std::bitset<24> hourOk;
  std::bitset<60> minuteOk, secondOk;

  std::vector<int> setPos;  // sorted

  // The walk. Intervals are numbered in units of the frequency (years or
  // week-years, months, weeks from WKST, days; hours, minutes, seconds since
  // 1970 below a day); the start's is u0, and the walk visits u0 + n * interval.
  int64_t unitSeconds = 0;  // below a day
  int64_t u0 = 0;
  int64_t nextU = 0;
  int64_t maxEmpty = 0;  // a whole cycle of intervals
  int64_t emptyRun = 0;
  int64_t stopWall = kMaxWall;
  bool finished = false;

  // The current interval: days x hours x minutes x seconds, or the
  // positions of it that BYSETPOS picks.
  std::vector<int64_t> days;
  std::vector<int> ownHour{0}, ownMinute{0}, ownSecond{0};
  const std::vector<int>* hs = &hours;
  const std::vector<int>* ms = &minutes;
  const std::vector<int>* ss = &seconds;
  std::vector<int64_t> picks;
  int64_t count = 0;
  int64_t pos = 0;

  bool subDaily() const {
    return freq == Frequency::kHourly || freq == Frequency::kMinutely || freq == Frequency::kSecondly;
  }
  bool dayParts() const { return byMonth || byYearDay || byMonthDay || byDay; }

  bool dayOk(const Day& d) const {
    if (byMonth && !months[d.month]) return false;
    if (byYearDay && !yearDaysPos[static_cast<size_t>(d.yday)] &&
        !yearDaysNeg[static_cast<size_t>(d.yearDays - d.yday + 1)]) {
      return false;
    }
    if (byMonthDay && !monthDaysPos[d.mday] && !monthDaysNeg[static_cast<size_t>(d.monthDays) - d.mday + 1]) {
      return false;
    }
    if (byDay && !weekdays[static_cast<size_t>(d.weekday)]) {
      int within = nthInMonth ? static_cast<int>(d.mday) : d.yday;
      int total = nthInMonth ? d.monthDays : d.yearDays;
      auto w = static_cast<size_t>(d.weekday);
      if (!nthPos[w][static_cast<size_t>((within - 1) / 7 + 1)] &&
          !nthNeg[w][static_cast<size_t>((total - within) / 7 + 1)]) {
        return false;
      }
    }
    return true;
  }

  // ---- intervals of a day or longer ---------------------------------------

  int64_t unitOfDay(int64_t day) const {
    switch (freq) {
      case Frequency::kYearly: {
        if (byWeekNo) return weekYearOf(day, wkst);
        int64_t y;
        unsigned m, d;
        base::CivilFromDays(day, &y, &m, &d);
        return y;
      }
      case Frequency::kMonthly: {
        int64_t y;
        unsigned m, d;
        base::CivilFromDays(day, &y, &m, &d);
        return y * 12 + m - 1;
      }
      case Frequency::kWeekly: return floorDiv(day - (wkst - 3), 7);
      default: return day;
    }
  }

  // The first and last day of interval u.
  std::pair<int64_t, int64_t> spanOf(int64_t u) const {
    switch (freq) {
      case Frequency::kYearly:
        if (byWeekNo) return {weekOneStart(u, wkst), weekOneStart(u + 1, wkst) - 1};
        return {base::DaysFromCivil(u, 1, 1), base::DaysFromCivil(u + 1, 1, 1) - 1};
      case Frequency::kMonthly: {
        int64_t y = floorDiv(u, 12);
        auto m = static_cast<unsigned>(u - y * 12 + 1);
        int64_t first = base::DaysFromCivil(y, m, 1);
        return {first, first + daysInMonth(y, m) - 1};
      }
      case Frequency::kWeekly: return {u * 7 + wkst - 3, u * 7 + wkst + 3};
      default: return {u, u};
    }
  }

  // The days of interval u that the day parts keep; false past the end.
  bool daysOf(int64_t u) {
    days.clear();
    auto [first, last] = spanOf(u);
    if (first > kMaxDay || first * kDay > stopWall) return false;
    if (freq == Frequency::kYearly && byWeekNo) {
      const int64_t weeks = (last - first + 1) / 7;
      for (int64_t w = 1; w <= weeks; ++w) {
        if (!weeksPos[static_cast<size_t>(w)] && !weeksNeg[static_cast<size_t>(weeks - w + 1)]) continue;
        for (int64_t n = first + (w - 1) * 7; n < first + w * 7; ++n) {
          if (dayOk(dayOf(n))) days.push_back(n);
        }
      }
      return true;
    }
    if (freq == Frequency::kYearly && byMonth) {
      // Only the months asked for.
      int64_t n = first;
      for (unsigned m = 1; m <= 12; ++m) {
        int len = daysInMonth(u, m);
        if (months[m]) {
          for (int64_t i = n; i < n + len; ++i) {
            if (dayOk(dayOf(i))) days.push_back(i);
          }
        }
        n += len;
      }
      return true;
    }
    for (int64_t n = first; n <= last; ++n) {
      if (dayOk(dayOf(n))) days.push_back(n);
    }
    return true;
  }

  // ---- intervals below a day ----------------------------------------------

  int64_t alignUp(int64_t u) const { return u0 + ceilDiv(u - u0, interval) * interval; }

  // The first day at or after from that the day parts keep, searched for at
  // most one Gregorian cycle (they repeat after it); false when none.
  bool nextDay(int64_t from, int64_t* out) const {
    for (int64_t n = from; n < from + kCycleDays; ++n) {
      if (n > kMaxDay || n * kDay > stopWall) return false;
      if (dayOk(dayOf(n))) {
        *out = n;
        return true;
      }
    }
    return false;
  }

  // The first interval of the lattice at or after unit u whose day, hour,
  // minute and second the rule's parts keep; false past the end.
  bool nextLattice(int64_t u, int64_t* out) const {
    u = alignUp(u);
    int64_t checkedDay = INT64_MIN;
    while (true) {
      const int64_t w = u * unitSeconds;
      if (w > stopWall || w > kMaxWall) return false;
      const int64_t d = floorDiv(w, kDay);
      if (d != checkedDay && dayParts()) {
        if (!dayOk(dayOf(d))) {
          int64_t next;
          if (!nextDay(d + 1, &next)) return false;
          u = alignUp(ceilDiv(next * kDay, unitSeconds));
          continue;
        }
        checkedDay = d;
      }
      const int64_t tod = w - d * kDay;
      const int h = static_cast<int>(tod / 3600), m = static_cast<int>(tod / 60 % 60), s = static_cast<int>(tod % 60);
      int64_t skipTo = -1;
      if (limitHour && !hourOk[static_cast<size_t>(h)]) {
        skipTo = d * kDay + nextMember(hourOk, h) * 3600;
      } else if (limitMinute && !minuteOk[static_cast<size_t>(m)]) {
        skipTo = d * kDay + h * 3600 + nextMember(minuteOk, m) * 60;
      } else if (limitSecond && !secondOk[static_cast<size_t>(s)]) {
        skipTo = d * kDay + h * 3600 + m * 60 + nextMember(secondOk, s);
      }
      if (skipTo < 0) {
        *out = u;
        return true;
      }
      u = alignUp(ceilDiv(skipTo, unitSeconds));
    }
  }

  // ---- sets ----------------------------------------------------------------

  int64_t timesPerDay() const {
    return static_cast<int64_t>(hs->size() * ms->size() * ss->size());
  }

  int64_t wallAt(int64_t i) const {
    const int64_t idx = setPos.empty() ? i : picks[static_cast<size_t>(i)];
    const int64_t perDay = timesPerDay();
    const auto perHour = static_cast<int64_t>(ms->size() * ss->size());
    const auto perMinute = static_cast<int64_t>(ss->size());
    int64_t r = idx % perDay;
    return days[static_cast<size_t>(idx / perDay)] * kDay + (*hs)[static_cast<size_t>(r / perHour)] * 3600 +
           (*ms)[static_cast<size_t>(r % perHour / perMinute)] * 60 + (*ss)[static_cast<size_t>(r % perMinute)];
  }

  // Fills count (and picks) for the current days and times; positions before
  // the start are skipped.
  void finishSet() {
    const int64_t all = static_cast<int64_t>(days.size()) * timesPerDay();
    if (setPos.empty()) {
      count = all;
    } else {
      picks.clear();
      for (int p : setPos) {
        int64_t idx = p > 0 ? p - 1 : all + p;
        if (idx >= 0 && idx < all) picks.push_back(idx);
      }
      std::sort(picks.begin(), picks.end());
      picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
      count = static_cast<int64_t>(picks.size());
    }
    pos = 0;
    if (count > 0 && wallAt(0) < startWall) {
      int64_t lo = 0, hi = count;  // the first position at or after the start
      while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (wallAt(mid) < startWall) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      pos = lo;
    }
  }

  // Moves to the next interval that holds a time at or after the start.
  bool nextInterval() {
    while (true) {
      if (subDaily()) {
        int64_t u;
        if (!nextLattice(nextU, &u)) return false;
        nextU = u + interval;
        const int64_t w = u * unitSeconds;
        const int64_t d = floorDiv(w, kDay), tod = w - d * kDay;
        days.assign(1, d);
        ownHour[0] = static_cast<int>(tod / 3600);
        ownMinute[0] = static_cast<int>(tod / 60 % 60);
        ownSecond[0] = static_cast<int>(tod % 60);
        hs = &ownHour;
        ms = freq == Frequency::kHourly ? &minutes : &ownMinute;
        ss = freq == Frequency::kSecondly ? &ownSecond : &seconds;
        finishSet();
      } else {
        if (!daysOf(nextU)) return false;
        nextU += interval;
        finishSet();
        if (count == 0) {
          // An interval that holds no time: a whole cycle of them means the
          // rule never gives one again.
          if (++emptyRun >= maxEmpty) return false;
          continue;
        }
        emptyRun = 0;
      }
      if (pos < count) return true;
    }
  }

  // The most times one interval can hold, counted from above.
  int64_t mostPerInterval() const {
    int64_t days = 1;
    const auto monthCount = static_cast<int64_t>(byMonth ? months.count() : 12);
    const auto weekCount = static_cast<int64_t>(weeksPos.count() + weeksNeg.count());
    int64_t plain = static_cast<int64_t>(weekdays.count());
    int64_t nth = 0;
    for (size_t w = 0; w < 7; ++w) nth += static_cast<int64_t>(nthPos[w].count() + nthNeg[w].count());
    if (freq == Frequency::kYearly) {
      days = byWeekNo ? 7 * weekCount : 366;
      if (byMonth) days = std::min(days, 31 * monthCount);
      if (byYearDay) days = std::min<int64_t>(days, static_cast<int64_t>(yearDaysPos.count() + yearDaysNeg.count()));
      if (byMonthDay) {
        days = std::min(days, static_cast<int64_t>(monthDaysPos.count() + monthDaysNeg.count()) * monthCount);
      }
      if (byDay) {
        int64_t perWeekday = byWeekNo ? weekCount : nthInMonth ? 5 * monthCount : 53;
        days = std::min(days, plain * perWeekday + nth * (nthInMonth ? monthCount : 1));
      }
    } else if (freq == Frequency::kMonthly) {
      days = 31;
      if (byMonthDay) days = std::min<int64_t>(days, static_cast<int64_t>(monthDaysPos.count() + monthDaysNeg.count()));
      if (byDay) days = std::min(days, plain * 5 + nth);
    } else if (freq == Frequency::kWeekly) {
      days = plain;
    }
    int64_t times = 1;
    switch (freq) {
      case Frequency::kHourly: times = static_cast<int64_t>(minutes.size() * seconds.size()); break;
      case Frequency::kMinutely: times = static_cast<int64_t>(seconds.size()); break;
      case Frequency::kSecondly: break;
      default: times = static_cast<int64_t>(hours.size() * minutes.size() * seconds.size());
    }
    return days * times;
  }

  // Below a day: whether the lattice ever meets a weekday, hour, minute and
  // second the limiting parts keep. Over a day (a week with BYDAY) the
  // lattice reaches exactly the units congruent to the start's modulo
  // gcd(INTERVAL, units in the day or week), each of them in turn.
  bool latticeReachable() const {
    if (!limitHour && !limitMinute && !limitSecond && !byDay) return true;
    const int64_t periodDays = byDay ? 7 : 1;
    const int64_t perPeriod = periodDays * kDay / unitSeconds;
    const int64_t g = std::gcd(interval, perPeriod);
    // Units since a Monday midnight (1970-01-01 was a Thursday).
    const int64_t start = floorMod(floorDiv(startWall + 3 * kDay, unitSeconds), perPeriod);
    auto reached = [&](int64_t day, int64_t tod) { return floorMod((day * kDay + tod) / unitSeconds - start, g) == 0; };
    for (int64_t day = 0; day < periodDays; ++day) {
      if (byDay && !weekdays[static_cast<size_t>(day)]) continue;
      for (int h = 0; h < 24; ++h) {
        if (limitHour && !hourOk[static_cast<size_t>(h)]) continue;
        if (freq == Frequency::kHourly) {
          if (reached(day, h * 3600)) return true;
          continue;
        }
        for (int m = 0; m < 60; ++m) {
          if (limitMinute && !minuteOk[static_cast<size_t>(m)]) continue;
          if (freq == Frequency::kMinutely) {
            if (reached(day, h * 3600 + m * 60)) return true;
            continue;
          }
          for (int s = 0; s < 60; ++s) {
            if (limitSecond && !secondOk[static_cast<size_t>(s)]) continue;
            if (reached(day, h * 3600 + m * 60 + s)) return true;
          }
        }
      }
    }
    return false;
  }
};

WallTimes::WallTimes(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WallTimes::WallTimes(WallTimes&&) noexcept = default;
WallTimes& WallTimes::operator=(WallTimes&&) noexcept = default;
WallTimes::~WallTimes() = default;

Result<WallTimes> WallTimes::Make(const Options& o, int64_t startWall) {
  auto p = std::make_unique<Impl>();
  Impl& r = *p;
  r.freq = o.Freq;
  r.interval = std::max(o.Interval, 1);
  r.wkst = static_cast<int>(o.WeekStart);
  r.startWall = startWall;
  const bool yearly = o.Freq == Frequency::kYearly, monthly = o.Freq == Frequency::kMonthly,
             weekly = o.Freq == Frequency::kWeekly, daily = o.Freq == Frequency::kDaily;

  // The parts RFC 5545 forbids for the frequency have no meaning to follow.
  if (!o.ByWeekNo.empty() && !yearly) return refused();
  if (!o.ByYearDay.empty() && (daily || weekly || monthly)) return refused();
  if (!o.ByMonthDay.empty() && weekly) return refused();
  for (const WeekdayNum& w : o.ByDay) {
    if (w.N != 0 && (!(monthly || yearly) || !o.ByWeekNo.empty())) return refused();
  }

  for (int m : o.ByMonth) r.months.set(static_cast<size_t>(m));
  r.byMonth = !o.ByMonth.empty();
  for (int w : o.ByWeekNo) (w > 0 ? r.weeksPos : r.weeksNeg).set(static_cast<size_t>(std::abs(w)));
  r.byWeekNo = !o.ByWeekNo.empty();
  for (int d : o.ByYearDay) (d > 0 ? r.yearDaysPos : r.yearDaysNeg).set(static_cast<size_t>(std::abs(d)));
  r.byYearDay = !o.ByYearDay.empty();
  for (int d : o.ByMonthDay) (d > 0 ? r.monthDaysPos : r.monthDaysNeg).set(static_cast<size_t>(std::abs(d)));
  r.byMonthDay = !o.ByMonthDay.empty();
  for (const WeekdayNum& w : o.ByDay) {
    auto day = static_cast<size_t>(w.Day);
    if (w.N == 0) {
      r.weekdays.set(day);
    } else {
      (w.N > 0 ? r.nthPos[day] : r.nthNeg[day]).set(static_cast<size_t>(std::abs(w.N)));
    }
  }
  r.byDay = !o.ByDay.empty();
  // "The nth Monday" counts within the month in monthly rules and in yearly
  // rules with BYMONTH, else within the year.
  r.nthInMonth = monthly || (yearly && r.byMonth);

  // What the rule leaves open comes from the start.
  const int64_t startDay = floorDiv(startWall, kDay);
  const Day sd = dayOf(startDay);
  const int64_t tod = startWall - startDay * kDay;
  const int sh = static_cast<int>(tod / 3600), sm = static_cast<int>(tod / 60 % 60), ss = static_cast<int>(tod % 60);
  if (yearly && !r.byWeekNo && !r.byYearDay && !r.byMonthDay && !r.byDay) {
    if (!r.byMonth) r.months.set(sd.month);
    r.byMonth = true;
    r.monthDaysPos.set(sd.mday);
    r.byMonthDay = true;
  }
  if (yearly && r.byWeekNo && !r.byYearDay && !r.byMonthDay && !r.byDay) {
    r.weekdays.set(static_cast<size_t>(sd.weekday));
    r.byDay = true;
  }
  if (monthly && !r.byMonthDay && !r.byDay) {
    r.monthDaysPos.set(sd.mday);
    r.byMonthDay = true;
  }
  if (weekly && !r.byDay) {
    r.weekdays.set(static_cast<size_t>(sd.weekday));
    r.byDay = true;
  }

  // The second 60 (a leap second) is not a time the wall clock shows.
  std::vector<int> bySecond = o.BySecond;
  std::erase(bySecond, 60);
  if (!o.BySecond.empty() && bySecond.empty()) return refused();
  auto orStart = [](const std::vector<int>& v, int start) {
    return v.empty() ? std::vector<int>{start} : sortedSet(v);
  };
  r.hours = orStart(o.ByHour, sh);
  r.minutes = orStart(o.ByMinute, sm);
  r.seconds = orStart(bySecond, ss);
  switch (o.Freq) {
    case Frequency::kSecondly:
      r.limitSecond = !bySecond.empty();
      [[fallthrough]];
    case Frequency::kMinutely:
      r.limitMinute = !o.ByMinute.empty();
      [[fallthrough]];
    case Frequency::kHourly:
      r.limitHour = !o.ByHour.empty();
      break;
    default: break;
  }
  for (int h : o.ByHour) r.hourOk.set(static_cast<size_t>(h));
  for (int m : o.ByMinute) r.minuteOk.set(static_cast<size_t>(m));
  for (int s : bySecond) r.secondOk.set(static_cast<size_t>(s));

  r.setPos = sortedSet(o.BySetPos);
  if (!r.setPos.empty()) {
    const int64_t most = r.mostPerInterval();
    if (std::none_of(r.setPos.begin(), r.setPos.end(), [&](int q) { return std::abs(int64_t{q}) <= most; })) {
      return refused();
    }
  }

  if (r.subDaily()) {
    r.unitSeconds = o.Freq == Frequency::kHourly ? 3600 : o.Freq == Frequency::kMinutely ? 60 : 1;
    if (!r.latticeReachable()) return refused();
    r.u0 = floorDiv(startWall, r.unitSeconds);
  } else {
    r.u0 = r.unitOfDay(startDay);
    const int64_t cycle = yearly ? kCycleYears : monthly ? kCycleMonths : weekly ? kCycleWeeks : kCycleDays;
    r.maxEmpty = cycle / std::gcd(r.interval, cycle);
  }
  r.nextU = r.u0;
  return WallTimes(std::move(p));
}

bool WallTimes::Next(int64_t* wall) {
  Impl& r = *impl_;
  while (true) {
    if (r.pos < r.count) {
      const int64_t w = r.wallAt(r.pos++);
      if (w > r.stopWall || w > kMaxWall) {
        r.finished = true;
        r.count = 0;
        return false;
      }
      *wall = w;
      return true;
    }
    if (r.finished) return false;
    if (!r.nextInterval()) {
      r.finished = true;
      r.count = 0;
      return false;
    }
  }
}

void WallTimes::SkipTo(int64_t wall) {
  Impl& r = *impl_;
  if (r.subDaily()) {
    r.nextU = std::max(r.nextU, floorDiv(wall, r.unitSeconds));
    return;
  }
  const int64_t day = floorDiv(std::min(wall, kMaxWall), kDay);
  const int64_t u = r.u0 + floorDiv(r.unitOfDay(day) - r.u0, r.interval) * r.interval;
  r.nextU = std::max(r.nextU, u);
}

void WallTimes::StopAfter(int64_t wall) { impl_->stopWall = wall; }

}  // namespace nimbrel::rrule
