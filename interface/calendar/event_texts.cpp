#include "event_texts.h"

#include "records/shown_text.h"

namespace nimbrel::ui {

QVariantMap EventLook::toMap() const {
  return {{QStringLiteral("occurrenceId"), occurrenceID},
          {QStringLiteral("taskId"), taskID},
          {QStringLiteral("name"), name},
          {QStringLiteral("time"), time},
          {QStringLiteral("repeats"), repeats},
          {QStringLiteral("done"), done},
          {QStringLiteral("allDay"), allDay},
          {QStringLiteral("selected"), selected},
          {QStringLiteral("fill"), fill},
          {QStringLiteral("accessibleName"), accessibleName}};
}

EventTexts::EventTexts(const UserCalendar& calendar)
    : time_(DateFormatter::Style::ShortTime, calendar),
      dateTime_(DateFormatter::Style::AbbreviatedDateShortTime, calendar),
      allDayDate_(DateFormatter::Style::AbbreviatedDate, UserCalendar("UTC", calendar.locale())) {}

EventLook EventTexts::common(const EventOccurrence& o, bool selected) const {
  EventLook look;
  look.occurrenceID = o.id();
  look.taskID = o.task.id;
  look.name = shownText(o.task.name);
  look.repeats = !o.task.recurrenceRule.isEmpty();
  look.done = o.task.completionDate.isSet();
  look.allDay = o.allDay;
  look.selected = selected;
  return look;
}

EventLook EventTexts::chip(const EventOccurrence& o, bool selected, bool compact) const {
  EventLook look = common(o, selected);
  if (!o.allDay && compact) look.time = time_.format(o.start);
  look.fill = o.allDay ? (selected ? 0.55 : 0.25) : (selected ? 0.3 : 0);
  const QString when = o.allDay ? allDayDate_.format(o.start) : dateTime_.format(o.start);
  look.accessibleName = tr("%1, %2").arg(look.name, when);
  return look;
}

EventLook EventTexts::block(const EventOccurrence& o, bool selected) const {
  EventLook look = common(o, selected);
  look.time = time_.format(o.start);
  look.fill = selected ? 0.45 : 0.2;
  look.accessibleName = tr("%1, %2").arg(look.name, look.time);
  return look;
}

}  // namespace nimbrel::ui
