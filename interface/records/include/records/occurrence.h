// EventOccurrence: one instance of a calendar event within a span of time,
// as the core's "events" request returns it, and the placing of occurrences
// on days: all-day events by their dates in UTC, timed events by the user's
// calendar (a Gregorian calendar in a time zone).
#pragma once

#include <QDate>
#include <QList>
#include <QTimeZone>

#include <map>

#include "records/dates.h"
#include "records/json.h"
#include "records/task_item.h"

namespace nimbrel::ui {

// A Gregorian calendar in one time zone: the "calendar in use".
class Calendar {
 public:
  explicit Calendar(QTimeZone zone = QTimeZone::systemTimeZone()) : zone_(std::move(zone)) {}
  static const Calendar& utc();

  const QTimeZone& zone() const { return zone_; }
  QDate dateOf(Date d) const;                // the day d falls on
  std::optional<Date> startOf(QDate day) const;  // nothing when the zone cannot form it
  Date startOfDay(Date d) const;
  std::optional<Date> nextDay(Date dayStart) const;

  // What testing many occurrences against one day needs of the calendar,
  // worked out once: the day's start, the next day's start, its date, and
  // that date's midnight in UTC (where all-day events are stored).
  struct DayBounds {
    Date day;
    std::optional<Date> next;
    QDate date;
    std::optional<Date> utcMidnight;
  };
  DayBounds bounds(Date dayStart) const;

 private:
  QTimeZone zone_;
};

struct EventOccurrence {
  TaskItem task;  // reduced: id, name, type "VEVENT", dates; marks for completed and recurring
  Date start;
  Date end;
  bool allDay = false;

  // The task's id, "@", and start as seconds written as the shortest
  // decimal that reads back, always with a fraction ("1735689600.0").
  QString id() const;

  // Whether the occurrence falls on the day (start of a day in calendar).
  bool overlaps(Date day, const Calendar& calendar) const { return overlaps(calendar.bounds(day)); }
  bool overlaps(const Calendar::DayBounds& day) const;

  friend bool operator==(const EventOccurrence&, const EventOccurrence&) = default;
};

size_t qHash(const EventOccurrence& o, size_t seed = 0);

// "start", "end" and "id" required; the rest lenient.
void read(const Json& j, EventOccurrence& out);

// The occurrences under each day (the start of that day in calendar) between
// the first and the last of days; each occurrence on at most 42 days.
std::map<Date, QList<EventOccurrence>> occurrencesByDay(const QList<EventOccurrence>& occurrences,
                                                        const QList<Date>& days, const Calendar& calendar);

// The shortest decimal text of v that reads back exactly, with ".0" added
// when it has no fraction.
QString shortestDouble(double v);

}  // namespace nimbrel::ui
