#include "timeline_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace nimbrel::ui {

namespace {

constexpr qint64 kMinClusterLengthMs = 1200LL * 1000;  // 20 minutes
constexpr double kMinBlockHeight = 20;
constexpr double kEdge = 2;  // free space left of, between and right of blocks
constexpr int kLastQuarterMinutes = 23 * 60 + 45;

// Places one cluster (occurrences by start) into layout: first fit by real
// ends.
void assignColumns(const std::vector<const EventOccurrence*>& cluster, TimelineLayout& layout) {
  if (cluster.empty()) return;
  std::vector<Date> columnEnds;
  std::vector<std::pair<QString, int>> placed;
  placed.reserve(cluster.size());
  for (const EventOccurrence* o : cluster) {
    auto free = std::find_if(columnEnds.begin(), columnEnds.end(), [o](Date end) { return end <= o->start; });
    int column;
    if (free != columnEnds.end()) {
      column = static_cast<int>(free - columnEnds.begin());
      *free = o->end;
    } else {
      column = static_cast<int>(columnEnds.size());
      columnEnds.push_back(o->end);
    }
    placed.emplace_back(o->id(), column);
  }
  const int columns = std::max(1, static_cast<int>(columnEnds.size()));
  for (const auto& [id, column] : placed) layout.insert(id, EventSlot{column, columns});
}

}  // namespace

TimelineLayout timelineLayout(const QList<EventOccurrence>& occurrences) {
  TimelineLayout layout;
  std::vector<const EventOccurrence*> sorted;
  sorted.reserve(occurrences.size());
  for (const EventOccurrence& o : occurrences) sorted.push_back(&o);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const EventOccurrence* a, const EventOccurrence* b) { return a->start < b->start; });

  constexpr Date kDistantPast = Date::fromMSecs(std::numeric_limits<qint64>::min());
  std::vector<const EventOccurrence*> cluster;
  Date clusterEnd = kDistantPast;
  for (const EventOccurrence* o : sorted) {
    if (o->start >= clusterEnd) {
      assignColumns(cluster, layout);
      cluster.clear();
      clusterEnd = kDistantPast;
    }
    cluster.push_back(o);
    clusterEnd = std::max({clusterEnd, o->end, o->start.addMSecs(kMinClusterLengthMs)});
  }
  assignColumns(cluster, layout);
  return layout;
}

DayColumn::DayColumn(Date day, const UserCalendar& calendar, double hourHeight)
    : day_(day), next_(calendar.add(day, UserCalendar::Unit::Day, 1)), calendar_(&calendar), hourHeight_(hourHeight) {}

double DayColumn::y(Date date) const {
  if (date <= day_) return 0;
  if (next_ && date >= *next_) return 24 * hourHeight_;
  // The wall clock's hour and minute; seconds are not looked at.
  const qint64 minutes = calendar_->msecsIntoDay(date).value_or(0) / 60000;
  return (minutes / 60 + (minutes % 60) / 60.0) * hourHeight_;
}

QRectF DayColumn::frame(const EventOccurrence& occurrence, const TimelineLayout& layout, double width) const {
  const EventSlot slot = layout.value(occurrence.id(), EventSlot{});
  const double columnWidth = (width - 2 * kEdge) / slot.columns;
  const double top = y(std::max(occurrence.start, day_));
  // Without a next day to stop at (out of the calendar's range) the event
  // runs to its own end.
  const double bottom = y(next_ ? std::min(occurrence.end, *next_) : occurrence.end);
  return QRectF(kEdge + slot.column * columnWidth, top, columnWidth - kEdge, std::max(bottom - top, kMinBlockHeight));
}

Date DayColumn::timeAt(double y) const {
  double quarters = std::round(y / hourHeight_ * 60 / 15);  // halves away from zero
  if (std::isnan(quarters)) quarters = 0;
  const int minutes = static_cast<int>(std::clamp(quarters * 15, 0.0, static_cast<double>(kLastQuarterMinutes)));
  return calendar_->atTime(day_, minutes / 60, minutes % 60, 0).value_or(day_);
}

double yForDate(Date date, Date day, const UserCalendar& calendar, double hourHeight) {
  return DayColumn(day, calendar, hourHeight).y(date);
}

QRectF eventFrame(const EventOccurrence& occurrence, const TimelineLayout& layout, double width, Date day,
                  const UserCalendar& calendar, double hourHeight) {
  return DayColumn(day, calendar, hourHeight).frame(occurrence, layout, width);
}

Date timeForY(double y, Date day, const UserCalendar& calendar, double hourHeight) {
  return DayColumn(day, calendar, hourHeight).timeAt(y);
}

}  // namespace nimbrel::ui
