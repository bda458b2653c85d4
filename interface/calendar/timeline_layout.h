// Where the week and day timeline draws a day's timed events.
//
// The day's occurrences are taken in order of start (equal starts keep the
// order they were given in) and grouped into clusters: an occurrence that
// starts before the running end of the cluster joins it, every event
// counting as at least 20 minutes long for this. Inside a cluster each
// occurrence takes the first column whose last event has really ended by its
// start (so a short event may share a column with one that begins within its
// 20 minutes), else a new column at the right; every occurrence of a cluster
// is drawn as wide as the cluster's number of columns allows.
//
// Vertical positions follow the wall clock: a moment's offset from the top
// of its day's column is its hour and minute times the hour height (seconds
// ignored), so on a day with a clock change events stand at their clock
// times. A block is at least 20 points tall, and is cut at the day's start
// and end.
//
// Plain computation, nothing kept between calls. Main thread (one
// UserCalendar per thread).
#pragma once

#include <QHash>
#include <QList>
#include <QRectF>
#include <QString>

#include "calendarkit/user_calendar.h"
#include "records/dates.h"
#include "records/occurrence.h"

namespace nimbrel::ui {

// Where an occurrence stands in its cluster: column 0 … columns - 1.
struct EventSlot {
  int column = 0;
  int columns = 1;
  friend bool operator==(const EventSlot&, const EventSlot&) = default;
};

// Slots by EventOccurrence::id(); two occurrences with one id share a slot,
// the later one's.
using TimelineLayout = QHash<QString, EventSlot>;

TimelineLayout timelineLayout(const QList<EventOccurrence>& occurrences);

// One day column's geometry (the day, where it ends, the hour height),
// worked out once for all the blocks of the column. The free functions
// below make one for a single use.
class DayColumn {
 public:
  // day: the start of a day in calendar, which must outlive the column.
  DayColumn(Date day, const UserCalendar& calendar, double hourHeight);

  Date day() const { return day_; }
  double y(Date date) const;
  QRectF frame(const EventOccurrence& occurrence, const TimelineLayout& layout, double width) const;
  Date timeAt(double y) const;

 private:
  Date day_;
  std::optional<Date> next_;  // the next day's start
  const UserCalendar* calendar_;
  double hourHeight_;
};

// The offset in points of date from the top of day's column (day: the start
// of a day): 0 at or before the day, 24 hours' height at or after the next.
double yForDate(Date date, Date day, const UserCalendar& calendar, double hourHeight);

// The block of occurrence in a column width points wide on day: 2 points
// free at the left, between neighbours and at the right. An occurrence the
// layout does not hold stands alone (column 0 of 1).
QRectF eventFrame(const EventOccurrence& occurrence, const TimelineLayout& layout, double width, Date day,
                  const UserCalendar& calendar, double hourHeight);

// The time at offset y of day's column, snapped to the nearest quarter hour
// (halves upward) and kept between 00:00 and 23:45; a time a clock change
// skips becomes the next that exists, a repeated one the first.
Date timeForY(double y, Date day, const UserCalendar& calendar, double hourHeight);

}  // namespace nimbrel::ui
