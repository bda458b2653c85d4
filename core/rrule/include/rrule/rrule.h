// Recurrence expansion: turns tasks with dates into calendar occurrences.
//
// A task with a due date is an event; with a recurrence rule (an RFC 5545
// RRULE text in RecurrenceRule) it stands for a series. Expand gives the
// occurrences of a list of tasks that touch a time window, sorted for
// display; End gives the time after which a series has no more occurrences
// (the store keeps it to skip finished series).
//
// Rules. Parse reads the rule text itself, leniently: blanks around parts,
// keys and values are ignored, letter case does not matter, empty parts are
// skipped, a repeated part replaces the earlier one, COUNT of 0 or less means
// no count, INTERVAL of 0 or less means 1, and COUNT and UNTIL may come
// together (the series stops at whichever comes first). The parts read are
//   FREQ (YEARLY, MONTHLY, WEEKLY, DAILY, HOURLY, MINUTELY, SECONDLY),
//   INTERVAL, COUNT, UNTIL (a date or a date-time; without a zone it is read
//   as UTC), BYDAY (with ordinals such as 1MO or -1FR), BYMONTHDAY,
//   BYYEARDAY, BYWEEKNO, BYMONTH, BYHOUR, BYMINUTE, BYSECOND, BYSETPOS, WKST.
// Any other part (RSCALE, SKIP, X- names) or a value out of its RFC 5545
// range makes the text fail to parse.
//
// Expansion follows RFC 5545 section 3.3.10 (see recurrence.h for how):
// each interval of the frequency, every INTERVAL of them from the start's,
// expands or is limited by the BYxxx parts as the RFC's table says, BYSETPOS
// picks from each interval's whole set, WKST starts the weeks and ISO week
// numbering (week 1 holds at least four days of its year) numbers them. The
// start (DTSTART) supplies what the rule leaves open (time of day, day of the
// month, weekday, month); it is the first occurrence when the rule gives it,
// and a start the rule does not give is not itself an occurrence (the RFC
// leaves such a set undefined). Dates a month lacks (30 February) and the
// second 60 are never occurrences. Iteration runs on the wall clock of the
// rule's zone; each wall time becomes an instant as Zone::FromWall says (a
// time in a daylight-saving gap moves forward by the gap, a repeated time is
// the earlier instant) and the instants come out in increasing order. COUNT
// and UNTIL are applied to the instants; an instant reached by two wall
// times (02:30 and 03:30 on the day the clocks spring forward) counts once.
// A series without COUNT begins its walk at the window (Occurrences), so an
// old series costs what a new one does, whatever its frequency. Nothing
// after 9999-12-31 is an occurrence.
//
// A rule parses but cannot be built, and so has no occurrences, when it
// uses a part RFC 5545 forbids for its frequency (BYWEEKNO below YEARLY,
// BYYEARDAY in a DAILY, WEEKLY or MONTHLY rule, BYMONTHDAY in a WEEKLY one,
// a BYDAY ordinal such as 1MO below MONTHLY or together with BYWEEKNO), when
// its series starts outside the years 1 to 9999, or when it can never give
// an occurrence in a way seen at once (BYSECOND=60 alone, every BYSETPOS
// beyond the largest set one interval can hold, an INTERVAL below a day that
// never meets the BYHOUR, BYMINUTE or BYSECOND asked for). Other rules that
// never give one (BYMONTH=2 with BYMONTHDAY=30) build and end at once.
//
// Zones. An all-day task (model::Task::IsAllDay) repeats in UTC, any other
// task in the system's local zone, read on each call of Expand and End
// (SetLocalZoneForTesting replaces it). Zones are looked up once per name and
// cached for the life of the process.
//
// Everything here may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "model/task.h"

namespace nimbrel::rrule {

using base::Time;

// At most this many occurrences of one series in one window.
inline constexpr size_t kMaxOccurrences = 1001;
// At most this many occurrences are iterated to find the end of a counted
// series; a longer one counts as open.
inline constexpr int kMaxEndIterations = 5000;
// The end of an open series: 4000-01-01T00:00:00Z.
inline constexpr Time kOpenEnd{64'060'588'800, 0};

enum class Frequency { kYearly, kMonthly, kWeekly, kDaily, kHourly, kMinutely, kSecondly };

enum class Weekday { kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday, kSunday };

// One BYDAY entry: every such weekday of the period (N = 0) or the Nth one
// (counted from the period's end when N is negative).
struct WeekdayNum {
  int N = 0;
  Weekday Day = Weekday::kMonday;
  friend bool operator==(const WeekdayNum&, const WeekdayNum&) = default;
};

// The parsed parts of one rule.
struct Options {
  Frequency Freq = Frequency::kDaily;
  int Interval = 1;  // at least 1
  int Count = 0;     // 0: no count
  std::optional<Time> Until;
  std::vector<WeekdayNum> ByDay;
  std::vector<int> ByMonthDay;
  std::vector<int> ByYearDay;
  std::vector<int> ByWeekNo;
  std::vector<int> ByMonth;
  std::vector<int> ByHour;
  std::vector<int> ByMinute;
  std::vector<int> BySecond;
  std::vector<int> BySetPos;
  Weekday WeekStart = Weekday::kMonday;
  friend bool operator==(const Options&, const Options&) = default;
};

// A time zone of the system's database (see zone.h). Zones live for the
// whole process; pointers to them stay valid.
class Zone;

// The zone of that name ("Europe/Berlin"), or nullptr when it is unknown.
const Zone* FindZone(std::string_view name);
const Zone* UTCZone();
// The zone that timed tasks repeat in: the one set for testing, else the
// system's ($TZ when it names a zone, else /etc/localtime, else UTC).
const Zone* LocalZone();
// Makes zone the local zone for every later call, until it is called again;
// nullptr returns to the system's zone.
void SetLocalZoneForTesting(const Zone* zone);
std::string ZoneName(const Zone* zone);

// Reads a rule text of one or more lines (carriage returns are dropped). Of
// the lines that start with "RRULE:" or "FREQ=" (in any letter case, after
// blanks), the last one is the rule; other lines (DTSTART ...) are ignored.
// Fails when there is no such line or the rule does not parse.
base::Result<Options> Parse(std::string_view text);

// The occurrences of a built rule, one at a time, in increasing order.
class Series {
 public:
  Series(Series&&) noexcept;
  Series& operator=(Series&&) noexcept;
  ~Series();

  // Sets *t to the next occurrence; false once the series is exhausted.
  bool Next(Time* t);

 private:
  friend class Rule;
  struct Impl;
  explicit Series(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What FastForward returns: the later series start and the options to
// iterate from it.
struct Forwarded {
  Time Start;
  Options Opts;
};

// A rule's options with the zone its wall clock runs in.
class Rule {
 public:
  // REQUIRES: zone != nullptr
  Rule(Options options, const Zone* zone) : options_(std::move(options)), zone_(zone) {}

  const Options& options() const { return options_; }
  const Zone* zone() const { return zone_; }

  // The rule's series from start (its first occurrence is the first time at
  // or after start that the rule gives). Fails when the rule cannot be built
  // (see the top of this file).
  base::Result<Series> build(Time start) const;

  // Skips whole periods of a long-running daily or weekly series without a
  // count, so that iteration from the returned start begins at most two
  // periods before windowStart yet yields the same occurrences from there
  // on. A weekly rule without BYDAY gets the weekday of start. Other series
  // come back unchanged.
  Forwarded FastForward(Time start, Time windowStart) const;

  // The occurrences in [from, to), at most kMaxOccurrences, in increasing
  // order; none when the rule cannot be built.
  std::vector<Time> Occurrences(Time start, Time from, Time to) const;

 private:
  Options options_;
  const Zone* zone_;
};

// One calendar occurrence of a task.
struct Occurrence {
  std::shared_ptr<const model::Task> Task;  // shared by a series' occurrences; not written to JSON
  Time Start;
  Time End;

  // {"id","name","completed","recurring","allDay","start","end"}, compact,
  // times in RFC 3339 UTC.
  void AppendJSON(std::string& out) const;
  std::string MarshalJSON() const {
    std::string s;
    AppendJSON(s);
    return s;
  }
};

// Where the task's events begin: its start date when that is set. A task
// with a due date but no start date is an event of no length at the due
// date, or, when it is all-day (its due date on a UTC midnight), the day
// that ends at the due date. The stored record keeps its unset start; only
// the calendar reads it this way (the length, the series start, the window
// test and End all use this start).
Time EventStart(const model::Task& task);

// The time after which the task's series has no more occurrences: the due
// date for a task that is not a series (the epoch when it has none), UNTIL or
// RecurrenceUntil plus the task's length, the last occurrence plus the
// length for a counted series of fewer than kMaxEndIterations occurrences
// (counted from EventStart), and kOpenEnd for an open series or a counted one that cannot be built.
Time End(const model::Task& task);

// The occurrences of the live events among tasks that touch [from, to): an
// occurrence of length D starting at S is taken when S < to and S + D > from,
// or, with no length, when from <= S. A series yields at most
// kMaxOccurrences; a task whose rule does not parse is one event; a rule
// that parses but cannot be built yields nothing. Sorted stably: all-day
// occurrences first, then by start, then by the task's name in byte order.
std::vector<Occurrence> Expand(const std::vector<model::Task>& tasks, Time from, Time to);

}  // namespace nimbrel::rrule
