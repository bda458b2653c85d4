// The wall-clock times of a recurrence rule, as RFC 5545 (section 3.3.10)
// defines them, before any time zone is applied.
//
// A wall time is held as "wall seconds" (see zone.h). The rule's start
// (DTSTART) gives every value the rule leaves open: the time of day, the day
// of the month, the weekday, the month. The series walks the rule's
// intervals (years, months, weeks, days, hours, minutes or seconds, every
// INTERVAL of them, counted from the one holding the start); each interval's
// set of times is built by the BYxxx parts in the RFC's order, expanding or
// limiting as its table says for the frequency, BYSETPOS then picks from the
// whole set, and the times before the start are dropped. Dates a month does
// not have (30 February) and the second 60 are not times at all and are never
// in a set. COUNT and UNTIL are not applied here: they count and compare
// instants, which only the zone gives (Series does that).
//
// Design note.
//  1. An interval's set is the product of its days and the times of day
//     (hours x minutes x seconds, each list sorted), in increasing order, so
//     that an index into it (what BYSETPOS picks) is read off without building
//     the product: a yearly rule with every hour, minute and second holds 31
//     million times and is never materialised.
//  2. Yearly rules with BYWEEKNO walk week-years: the weeks of year Y (week 1
//     is the first week, starting on WKST, with at least four days in Y) may
//     begin in late December of Y-1 and end in early January of Y+1. Every day
//     belongs to exactly one week-year, so intervals never overlap and stay in
//     order.
//  3. Below a day, the intervals form a lattice (every INTERVAL hours, minutes
//     or seconds from the start's). Days the day parts reject and hours or
//     minutes the BY parts reject are jumped over, never stepped through.
//  4. Termination. An interval's set depends only on the interval, and the
//     Gregorian calendar repeats every 400 years (146097 days, a whole number
//     of weeks): a rule whose sets stay empty for a whole cycle of intervals
//     never gives a time again, and the series ends. Below a day, the day
//     parts repeat the same way and are searched for at most one cycle;
//     rules whose hour, minute or second parts the lattice can never reach
//     are refused when the series is made. Nothing is ever searched past
//     9999-12-31 or past the limit set by StopAfter.
//
// Rules RFC 5545 forbids are refused rather than guessed at: BYWEEKNO below
// YEARLY, BYYEARDAY in DAILY, WEEKLY or MONTHLY rules, BYMONTHDAY in WEEKLY
// rules, and a BYDAY with an ordinal below MONTHLY or together with BYWEEKNO.
// So are rules that can never give a time: BYSECOND=60 alone, BYSETPOS beyond
// the largest set an interval can hold, or a lattice that never meets the
// hours, minutes or seconds asked for.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "rrule/rrule.h"

namespace nimbrel::rrule {

class WallTimes {
 public:
  // The rule's wall times from startWall on (the start itself is the first
  // when the rule gives it). Fails for the rules refused above.
  static base::Result<WallTimes> Make(const Options& options, int64_t startWall);

  WallTimes(WallTimes&&) noexcept;
  WallTimes& operator=(WallTimes&&) noexcept;
  ~WallTimes();

  // Sets *wall to the next time, in strictly increasing order; false once
  // there is none (up to 9999-12-31T23:59:59 and the StopAfter limit).
  bool Next(int64_t* wall);

  // Starts the walk at the interval that holds wall, skipping the intervals
  // before it: Next then gives the same times from wall on as it would have
  // after walking through them. Only moves forward.
  // REQUIRES: Next has not been called.
  void SkipTo(int64_t wall);

  // Next gives up once the times left are all after wall.
  void StopAfter(int64_t wall);

 private:
  struct Impl;
  explicit WallTimes(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::rrule
