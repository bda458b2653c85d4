#include "records/occurrence.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace nimbrel::ui {

namespace {
using namespace json;
constexpr int kMaxDays = 42;
}  // namespace

const Calendar& Calendar::utc() {
  static const Calendar c(QTimeZone::utc());
  return c;
}

namespace {

// The UTC date of d, without a time zone's conversion.
QDate utcDateOf(Date d) {
  constexpr qint64 kDayMs = 86400LL * 1000;
  constexpr qint64 kJulianDayOf1970 = 2440588;
  qint64 days = d.msecs() / kDayMs;
  if (d.msecs() % kDayMs < 0) --days;
  return QDate::fromJulianDay(days + kJulianDayOf1970);
}

}  // namespace

Calendar::DayBounds Calendar::bounds(Date dayStart) const {
  DayBounds b;
  b.day = dayStart;
  b.date = dateOf(dayStart);
  b.next = startOf(b.date.addDays(1));
  b.utcMidnight = utc().startOf(b.date);
  return b;
}

QDate Calendar::dateOf(Date d) const { return d.toDateTime().toTimeZone(zone_).date(); }

std::optional<Date> Calendar::startOf(QDate day) const {
  if (!day.isValid()) return std::nullopt;
  QDateTime start = day.startOfDay(zone_);
  if (!start.isValid()) return std::nullopt;
  return Date::fromDateTime(start);
}

Date Calendar::startOfDay(Date d) const { return startOf(dateOf(d)).value_or(d); }

std::optional<Date> Calendar::nextDay(Date dayStart) const { return startOf(dateOf(dayStart).addDays(1)); }

QString shortestDouble(double v) {
  char buf[64];
  // Fixed notation: the shortest digits that read back, never an exponent
  // (1728000000 would otherwise come out as 1.728e+09).
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".n") == std::string::npos) s += ".0";  // not after "nan" or "inf" either
  return QString::fromStdString(s);
}

size_t qHash(const EventOccurrence& o, size_t seed) {
  seed = qHash(o.task, seed);
  seed = qHash(o.start, seed);
  seed = qHash(o.end, seed);
  return ::qHash(o.allDay, seed);
}

QString EventOccurrence::id() const { return task.id + u'@' + shortestDouble(start.secs()); }

bool EventOccurrence::overlaps(const Calendar::DayBounds& day) const {
  if (allDay) {
    // A zero-length (or inverted) all-day event still stands on its day.
    if (end <= start) return utcDateOf(start) == day.date;
    if (!day.utcMidnight) return false;
    return start <= *day.utcMidnight && end > *day.utcMidnight;
  }
  if (!day.next) return false;
  return start < *day.next && (end > day.day || (end == start && start >= day.day));
}

void read(const Json& j, EventOccurrence& o) {
  requireObject(j);
  o = EventOccurrence{};
  o.start = readDate(require(j, "start"));
  o.end = readDate(require(j, "end"));
  o.allDay = lenientBool(j, "allDay");
  o.task.id = readString(require(j, "id"));
  o.task.name = lenientString(j, "name");
  o.task.type = QStringLiteral("VEVENT");
  o.task.startDate = o.start;
  o.task.dueDate = o.end;
  if (lenientBool(j, "completed")) o.task.completionDate = o.start;
  if (lenientBool(j, "recurring")) o.task.recurrenceRule = QStringLiteral("RRULE:FREQ=DAILY");
}

// One pass: the range's day starts are worked out once, and each
// occurrence finds its first and last day among them by search (timed) or
// by its UTC dates (all-day), with no time-zone conversion of its own.
std::map<Date, QList<EventOccurrence>> occurrencesByDay(const QList<EventOccurrence>& occurrences,
                                                        const QList<Date>& days, const Calendar& calendar) {
  std::map<Date, QList<EventOccurrence>> out;
  if (days.isEmpty()) return out;
  const Date rangeStart = calendar.startOfDay(days.first());
  const Date rangeEnd = calendar.startOfDay(days.last());
  std::vector<Date> starts{rangeStart};
  while (starts.back() < rangeEnd) {
    std::optional<Date> next = calendar.nextDay(starts.back());
    if (!next || *next <= starts.back()) break;
    starts.push_back(*next);
  }
  const qint64 firstJulianDay = calendar.dateOf(rangeStart).toJulianDay();
  const auto last = static_cast<qsizetype>(starts.size()) - 1;
  // The index of the day holding instant t: -1 before the range, the last
  // day's at or after it (the range's end is checked apart).
  auto dayOf = [&](Date t) { return static_cast<qsizetype>(std::upper_bound(starts.begin(), starts.end(), t) - starts.begin()) - 1; };
  const std::optional<Date> rangeStop = calendar.nextDay(starts.back());
  for (const EventOccurrence& o : occurrences) {
    qsizetype first, lastDay;
    if (o.allDay) {
      first = utcDateOf(o.start).toJulianDay() - firstJulianDay;
      lastDay = o.end > o.start ? utcDateOf(o.end.addMSecs(-1000)).toJulianDay() - firstJulianDay : first;
    } else {
      const Date lastInstant = o.end > o.start ? o.end.addMSecs(-1000) : o.start;
      if (rangeStop && o.start >= *rangeStop) continue;
      first = dayOf(o.start);
      lastDay = dayOf(lastInstant);
    }
    first = std::max<qsizetype>(first, 0);
    lastDay = std::min(lastDay, last);
    for (qsizetype i = first, n = 0; i <= lastDay && n < kMaxDays; ++i, ++n) out[starts[static_cast<size_t>(i)]].append(o);
  }
  return out;
}

}  // namespace nimbrel::ui
