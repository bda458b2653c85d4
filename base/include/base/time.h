// Time values and their RFC 3339 texts.
//
// Time is {seconds, nanoseconds} since 1970-01-01T00:00:00Z, so that dates up
// to 4001-01-01 (the "unset" sort date) and years 0000..9999 fit. The epoch
// itself means "not set" throughout the system. Durations are 64-bit
// nanoseconds; adding one to a time and subtracting times saturate instead
// of overflowing.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel::base {

using Duration = std::chrono::nanoseconds;

struct Time {
  int64_t sec = 0;   // seconds since the epoch (negative before it)
  int32_t nsec = 0;  // 0 .. 999'999'999

  static constexpr Time Epoch() { return Time{}; }
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t ms) { return FromUnix(0, 0).Add(std::chrono::milliseconds(ms)); }

  // Set means strictly after the epoch.
  bool IsSet() const { return sec > 0 || (sec == 0 && nsec > 0); }

  // t + d, saturating at the largest and smallest representable times.
  Time Add(Duration d) const;
  // t - u as a duration, saturating at the duration's range.
  Duration Sub(Time u) const;

  // Seconds since the epoch with their fraction.
  double UnixSeconds() const { return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9; }
  int64_t UnixMilli() const;

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend constexpr bool operator==(const Time&, const Time&) = default;
};

// The current time from the system's real-time clock.
Time Now();

// RFC 3339 in UTC as the core writes it: up to nine fraction digits with the
// trailing zeros dropped, none for whole seconds, and "Z":
// 2026-03-01T09:30:00.25Z. Years outside 0000..9999 are clamped to that range.
std::string FormatRFC3339(Time t);
void AppendRFC3339(std::string& out, Time t);

// Reads an RFC 3339 date-time with any offset (or Z) and any number of
// fraction digits (beyond nine are truncated); returns the instant.
Result<Time> ParseRFC3339(std::string_view text);

// Civil calendar helpers (proleptic Gregorian, UTC).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d);

}  // namespace nimbrel::base
