#include "records/occurrence.h"

#include <charconv>

namespace nimbrel::ui {

namespace {
using namespace json;
constexpr int kMaxDays = 42;
}  // namespace

const Calendar& Calendar::utc() {
  static const Calendar c(QTimeZone::utc());
  return c;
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

bool EventOccurrence::overlaps(Date day, const Calendar& calendar) const {
  if (allDay) {
    // A zero-length (or inverted) all-day event still stands on its day.
    if (end <= start) return Calendar::utc().dateOf(start) == calendar.dateOf(day);
    std::optional<Date> utcMidnight = Calendar::utc().startOf(calendar.dateOf(day));
    if (!utcMidnight) return false;
    return start <= *utcMidnight && end > *utcMidnight;
  }
  std::optional<Date> next = calendar.nextDay(day);
  if (!next) return false;
  return start < *next && (end > day || (end == start && start >= day));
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

std::map<Date, QList<EventOccurrence>> occurrencesByDay(const QList<EventOccurrence>& occurrences,
                                                        const QList<Date>& days, const Calendar& calendar) {
  std::map<Date, QList<EventOccurrence>> out;
  if (days.isEmpty()) return out;
  const Date rangeStart = calendar.startOfDay(days.first());
  const Date rangeEnd = calendar.startOfDay(days.last());
  const Calendar& utc = Calendar::utc();
  for (const EventOccurrence& o : occurrences) {
    Date first, last;
    if (o.allDay) {
      first = calendar.startOf(utc.dateOf(o.start)).value_or(o.start);
      // A zero-length one on its first day, as overlaps() has it.
      last = o.end > o.start ? calendar.startOf(utc.dateOf(o.end.addMSecs(-1000))).value_or(first) : first;
    } else {
      first = calendar.startOfDay(o.start);
      last = calendar.startOfDay(o.end > o.start ? o.end.addMSecs(-1000) : o.start);
    }
    Date current = std::max(rangeStart, first);
    const Date stop = std::min(rangeEnd, last);
    for (int n = 0; n < kMaxDays && current <= stop; ++n) {
      out[current].append(o);
      std::optional<Date> next = calendar.nextDay(current);
      if (!next) break;
      current = *next;
    }
  }
  return out;
}

}  // namespace nimbrel::ui
