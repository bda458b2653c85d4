// What an event chip (the month grid's cells, the timeline's all-day row)
// and a timeline block show of one occurrence, and how a screen reader
// names them.
//
// A chip: the start time first for a timed occurrence in the compact form
// both grids use, the repeat symbol for a repeating event, the name (struck
// through once done). Its fill: the accent colour at 0.25 for an all-day
// occurrence (0.55 while selected), none for a timed one (0.3 while
// selected). Its accessible name: the name, ", " and the start, as a date
// with a time for a timed occurrence and a date alone for an all-day one.
//
// A block: the repeat symbol and the name, then the occurrence's start
// time; the accent colour at 0.2 (0.45 while selected). Its accessible name
// reads the name and the time together.
//
// The name in both, and in what a screen reader reads, is as far as shown
// (records/shown_text.h). Timed starts are written in the user's calendar; all-day dates, stored as
// UTC midnights, in UTC, so that they name the same day in every zone.
//
// Main thread (the formatters are one thread's).
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QVariantMap>

#include "calendarkit/date_formatter.h"
#include "calendarkit/user_calendar.h"
#include "records/occurrence.h"

namespace nimbrel::ui {

struct EventLook {
  QString occurrenceID;
  QString taskID;
  QString name;
  QString time;  // empty when none is shown
  bool repeats = false;
  bool done = false;
  bool allDay = false;
  bool selected = false;
  double fill = 0;  // the accent colour's opacity behind it
  QString accessibleName;

  // The keys above, for QML delegates.
  QVariantMap toMap() const;
  friend bool operator==(const EventLook&, const EventLook&) = default;
};

class EventTexts {
  Q_DECLARE_TR_FUNCTIONS(EventTexts)

 public:
  explicit EventTexts(const UserCalendar& calendar);

  EventLook chip(const EventOccurrence& occurrence, bool selected, bool compact) const;
  EventLook block(const EventOccurrence& occurrence, bool selected) const;

 private:
  EventLook common(const EventOccurrence& occurrence, bool selected) const;

  DateFormatter time_;
  DateFormatter dateTime_;
  DateFormatter allDayDate_;
};

}  // namespace nimbrel::ui
