/*
 * Does arithmetic on points in time held as whole Unix seconds plus nanoseconds, and converts them
 * to and from RFC 3339 text in UTC. The nanoseconds count forward from the second, also before
 * 1970, and the rounding and formatting here rely on that. Sums and differences that leave the
 * range stop at its ends instead of wrapping. Formatting splits the seconds into days and time of
 * day and turns the days into a date; parsing checks the text, turns the date back into days and
 * takes off the zone offset. No state is kept between calls.
 */
#include "base/time.h"

#include <cstring>
#include <limits>
#include <time.h>

namespace nimbrel::base {
namespace {

constexpr int64_t kNanos = 1'000'000'000;
// Half the int64_t range, so that the difference of two second counts within these bounds still
// fits: kMaxSec - kMinSec is exactly 2^63 - 1.
constexpr int64_t kMinSec = std::numeric_limits<int64_t>::min() / 2;
constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 2;

// Years 0000 and 9999 bound the texts we write.
constexpr int64_t kMinTextSec = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr int64_t kMaxTextSec = 253'402'300'799;  // 9999-12-31T23:59:59Z

Time normalised(int64_t sec, int64_t nsec) {
  sec += nsec / kNanos;
  nsec %= kNanos;
  // Division truncates toward zero, so a negative remainder borrows one second: (5, -1) becomes 4
  // s and 999,999,999 ns.
  if (nsec < 0) {
    nsec += kNanos;
    sec -= 1;
  }
  return Time{sec, static_cast<int32_t>(nsec)};
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  if (sec > kMaxSec) return Time{kMaxSec, 999'999'999};
  if (sec < kMinSec) return Time{kMinSec, 0};
  return normalised(sec, nsec);
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  int64_t dsec = ns / kNanos;
  int64_t dnsec = ns % kNanos;
  int64_t s = sec;
  // The bound is moved by dsec rather than adding to s first, since the sum itself could overflow.
  if (dsec > 0 && s > kMaxSec - dsec) return Time{kMaxSec, 999'999'999};
  if (dsec < 0 && s < kMinSec - dsec) return Time{kMinSec, 0};
  return normalised(s + dsec, static_cast<int64_t>(nsec) + dnsec);
}

Duration Time::Sub(Time u) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Seconds difference fits easily (both are within +-2^62).
  int64_t dsec = sec - u.sec;
  // May be negative; the sum below absorbs it without a borrow. 5.2 s minus 3.9 s gives dsec 2 and
  // dnsec -700,000,000, hence 1.3 s.
  int64_t dnsec = static_cast<int64_t>(nsec) - u.nsec;
  if (dsec > kMax / kNanos - 1) return Duration(kMax);
  if (dsec < kMin / kNanos + 1) return Duration(kMin);
  __int128 total = static_cast<__int128>(dsec) * kNanos + dnsec;
  if (total > kMax) return Duration(kMax);
  if (total < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(total));
}

int64_t Time::UnixMilli() const {
  // Rounds toward the past, before 1970 too: one nanosecond before the epoch is sec -1, nsec
  // 999,999,999, giving -1000 + 999 = -1. The product needs 128 bits because sec can be near 2^62.
  __int128 ms = static_cast<__int128>(sec) * 1000 + nsec / 1'000'000;
  if (ms > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ms < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Rounds down for negative years, so that yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146,097 days, and 719,468 days separate 0000-03-01 from the epoch. For
  // 1970-01-01, era is 4, yoe 369, doy 306 and doe 135,080: 584,388 + 135,080 - 719,468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so a cycle's last day stays in its own year: doe
  // 146,096 becomes 145,999, giving 399 where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March as 0: doy 306 gives 1532 / 153 = 10, which is January.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

void AppendRFC3339(std::string& out, Time t) {
  // Clamping comes before the split, because the year is written as exactly four digits.
  if (t.sec < kMinTextSec) t = Time{kMinTextSec, 0};
  if (t.sec > kMaxTextSec) t = Time{kMaxTextSec, 999'999'999};
  int64_t days = t.sec / 86400;
  int64_t rem = t.sec % 86400;
  // One second before the epoch gives days 0 and rem -1, corrected to day -1 and 86,399, or
  // 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[40];
  int hh = static_cast<int>(rem / 3600), mi = static_cast<int>(rem / 60 % 60), ss = static_cast<int>(rem % 60);
  buf[0] = static_cast<char>('0' + y / 1000);
  buf[1] = static_cast<char>('0' + y / 100 % 10);
  buf[2] = static_cast<char>('0' + y / 10 % 10);
  buf[3] = static_cast<char>('0' + y % 10);
  buf[4] = '-';
  buf[5] = static_cast<char>('0' + m / 10);
  buf[6] = static_cast<char>('0' + m % 10);
  buf[7] = '-';
  buf[8] = static_cast<char>('0' + d / 10);
  buf[9] = static_cast<char>('0' + d % 10);
  buf[10] = 'T';
  buf[11] = static_cast<char>('0' + hh / 10);
  buf[12] = static_cast<char>('0' + hh % 10);
  buf[13] = ':';
  buf[14] = static_cast<char>('0' + mi / 10);
  buf[15] = static_cast<char>('0' + mi % 10);
  buf[16] = ':';
  buf[17] = static_cast<char>('0' + ss / 10);
  buf[18] = static_cast<char>('0' + ss % 10);
  size_t n = 19;
  if (t.nsec != 0) {
    buf[n++] = '.';
    int32_t f = t.nsec;
    char digits[9];
    // Filled from the right to keep leading zeros; trailing ones are then dropped. 500,000,000 is
    // written as .5 and 1,000 as .000001.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int last = 8;
    while (last > 0 && digits[last] == '0') --last;
    std::memcpy(buf + n, digits, static_cast<size_t>(last + 1));
    n += static_cast<size_t>(last + 1);
  }
  buf[n++] = 'Z';
  out.append(buf, n);
}

std::string FormatRFC3339(Time t) {
  std::string s;
  s.reserve(32);
  AppendRFC3339(s, t);
  return s;
}

namespace {

// Reads exactly n decimal digits at pos, with no sign or spaces. On failure *v is left untouched.
bool digits(std::string_view s, size_t pos, size_t n, int* v) {
  if (pos + n > s.size()) return false;
  int r = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  *v = r;
  return true;
}

Error parseError(std::string_view what) {
  return Errorf("cannot parse time: %s", what);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, hh, mi, ss;
  // The length test must precede the direct indexing. Twenty characters are the 19 of date and
  // time plus at least one for the zone.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &hh) || s[13] != ':' ||
      !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &ss)) {
    return parseError("not an RFC 3339 date-time");
  }
  if (mo < 1 || mo > 12) return parseError("month out of range");
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int mdays = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d < 1 || d > mdays) return parseError("day out of range");
  if (hh > 23) return parseError("hour out of range");
  if (mi > 59) return parseError("minute out of range");
  if (ss > 59) return parseError("second out of range");
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // After nine digits scale is 0, so further digits are consumed but add nothing: the fraction
      // is truncated, not rounded.
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return parseError("missing fraction digits");
  }
  if (pos >= s.size()) return parseError("missing zone");
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, &om)) {
      return parseError("bad zone offset");
    }
    if (oh > 23 || om > 59) return parseError("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return parseError("bad zone");
  }
  if (pos != s.size()) return parseError("extra text after the time");
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 02:00:00+02:00 is
  // 00:00:00Z.
  int64_t sec = days * 86400 + hh * 3600 + mi * 60 + ss - offset;
  return Time{sec, static_cast<int32_t>(nsec)};
}

}  // namespace nimbrel::base
