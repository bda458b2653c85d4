// The lenient reader of rule texts (see rrule.h for what it accepts).
#include <charconv>
#include <climits>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "rrule/rrule.h"

namespace nimbrel::rrule {
namespace {

using base::Error;
using base::Result;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Error badValue(std::string_view key, std::string_view value) {
  return Error::New("bad " + std::string(key) + " value " + base::Quote(value));
}

// A decimal integer with an optional sign.
bool readInt(std::string_view s, int* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A comma-separated list of integers in [lo, hi], 0 excluded when noZero.
bool readInts(std::string_view s, int lo, int hi, bool noZero, std::vector<int>* out) {
  out->clear();
  while (true) {
    size_t comma = s.find(',');
    int v;
    if (!readInt(trim(s.substr(0, comma)), &v) || v < lo || v > hi || (noZero && v == 0)) return false;
    out->push_back(v);
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

bool readWeekday(std::string_view s, Weekday* out) {
  static constexpr std::string_view kNames[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  for (int i = 0; i < 7; ++i) {
    if (s == kNames[i]) {
      *out = static_cast<Weekday>(i);
      return true;
    }
  }
  return false;
}

// BYDAY: a comma-separated list of [+|-][n]XX, n in 1..53.
bool readWeekdays(std::string_view s, std::vector<WeekdayNum>* out) {
  out->clear();
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = trim(s.substr(0, comma));
    if (item.size() < 2) return false;
    WeekdayNum w;
    if (!readWeekday(item.substr(item.size() - 2), &w.Day)) return false;
    std::string_view ordinal = item.substr(0, item.size() - 2);
    if (!ordinal.empty() && (!readInt(ordinal, &w.N) || w.N == 0 || w.N < -53 || w.N > 53)) return false;
    out->push_back(w);
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

bool digits(std::string_view s, size_t at, size_t n, int* out) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// UNTIL: YYYYMMDD, YYYYMMDDTHHMMSS or YYYYMMDDTHHMMSSZ; without Z read as UTC.
bool readUntil(std::string_view s, Time* out) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (s.size() != 8 && s.size() != 15 && s.size() != 16) return false;
  if (!digits(s, 0, 4, &y) || !digits(s, 4, 2, &mo) || !digits(s, 6, 2, &d)) return false;
  if (s.size() > 8) {
    if (s[8] != 'T' || !digits(s, 9, 2, &h) || !digits(s, 11, 2, &mi) || !digits(s, 13, 2, &sec)) return false;
    if (s.size() == 16 && s[15] != 'Z') return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || sec > 60) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  int64_t days = base::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  *out = Time::FromUnix(days * 86400 + h * 3600 + mi * 60 + sec);  // a leap second 60 reads as the next minute
  return true;
}

Result<Options> parseRule(std::string_view rule) {
  Options o;
  bool haveFreq = false;
  while (!rule.empty()) {
    size_t semi = rule.find(';');
    std::string_view part = trim(rule.substr(0, semi));
    rule = semi == std::string_view::npos ? std::string_view() : rule.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return Error::New("rule part " + base::Quote(part) + " has no value");
    std::string key = upper(trim(part.substr(0, eq)));
    std::string value = upper(trim(part.substr(eq + 1)));
    if (value.empty()) return Error::New("rule part " + key + " has no value");
    bool ok = true;
    if (key == "FREQ") {
      static constexpr std::pair<std::string_view, Frequency> kFreqs[] = {
          {"YEARLY", Frequency::kYearly}, {"MONTHLY", Frequency::kMonthly},   {"WEEKLY", Frequency::kWeekly},
          {"DAILY", Frequency::kDaily},   {"HOURLY", Frequency::kHourly},     {"MINUTELY", Frequency::kMinutely},
          {"SECONDLY", Frequency::kSecondly}};
      ok = false;
      for (const auto& [name, f] : kFreqs) {
        if (value == name) {
          o.Freq = f;
          ok = haveFreq = true;
        }
      }
    } else if (key == "INTERVAL") {
      ok = readInt(value, &o.Interval);
      if (o.Interval < 1) o.Interval = 1;
    } else if (key == "COUNT") {
      ok = readInt(value, &o.Count);
      if (o.Count < 0) o.Count = 0;
    } else if (key == "UNTIL") {
      Time t;
      ok = readUntil(value, &t);
      if (ok) o.Until = t;
    } else if (key == "BYDAY") {
      ok = readWeekdays(value, &o.ByDay);
    } else if (key == "BYMONTHDAY") {
      ok = readInts(value, -31, 31, true, &o.ByMonthDay);
    } else if (key == "BYYEARDAY") {
      ok = readInts(value, -366, 366, true, &o.ByYearDay);
    } else if (key == "BYWEEKNO") {
      ok = readInts(value, -53, 53, true, &o.ByWeekNo);
    } else if (key == "BYMONTH") {
      ok = readInts(value, 1, 12, true, &o.ByMonth);
    } else if (key == "BYHOUR") {
      ok = readInts(value, 0, 23, false, &o.ByHour);
    } else if (key == "BYMINUTE") {
      ok = readInts(value, 0, 59, false, &o.ByMinute);
    } else if (key == "BYSECOND") {
      ok = readInts(value, 0, 60, false, &o.BySecond);
    } else if (key == "BYSETPOS") {
      ok = readInts(value, -366, 366, true, &o.BySetPos);
    } else if (key == "WKST") {
      ok = readWeekday(value, &o.WeekStart);
    } else {
      return Error::New("unknown rule part " + base::Quote(key));
    }
    if (!ok) return badValue(key, value);
  }
  if (!haveFreq) return Error::New("rule has no FREQ");
  return o;
}

}  // namespace

Result<Options> Parse(std::string_view text) {
  std::string candidate;
  bool found = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::erase(line, '\r');
    std::string_view trimmed = trim(line);
    std::string head = upper(trimmed.substr(0, 6));
    if (head == "RRULE:") {
      candidate = trimmed.substr(6);
      found = true;
    } else if (head.compare(0, 5, "FREQ=") == 0) {
      candidate = trimmed;
      found = true;
    }
  }
  if (!found || trim(candidate).empty()) return Error::New("no recurrence rule in the text");
  return parseRule(candidate);
}

}  // namespace nimbrel::rrule
