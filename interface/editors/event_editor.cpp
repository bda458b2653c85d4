/*
 * Turns property writes and picker input into edits of the task editor's draft. The getters
 * compute from that draft on each call, so no event state is cached here. Writes first pass their
 * guards, then go through change(), which applies one schedule function to the draft and commits
 * it. The draft's own change signal is relayed as changed, which makes bindings read the getters
 * again.
 */
#include "event_editor.h"

#include "event_schedule.h"
#include "recurrence_editor.h"
#include "task_editor.h"

namespace nimbrel::ui {

EventEditor::EventEditor(TaskEditor* editor, const EditorServices& services)
    : QObject(editor), editor_(editor), services_(services) {
  recurrence_ = new RecurrenceEditor(this);
  connect(editor_, &TaskEditor::draftChanged, this, &EventEditor::changed);
}

bool EventEditor::isEvent() const { return schedule::isEvent(editor_->draft()); }

bool EventEditor::isAllDay() const { return schedule::isAllDayEvent(editor_->draft()); }

QDateTime EventEditor::start() const { return editor_->draft().startDate.toDateTime(); }

QDateTime EventEditor::end() const { return editor_->draft().dueDate.toDateTime(); }

QDateTime EventEditor::lastDay() const { return schedule::allDayLastDay(editor_->draft()).toDateTime(); }

QString EventEditor::timeZone() const {
  return isAllDay() ? QStringLiteral("UTC") : QString::fromUtf8(services_.calendar().zoneID());
}

void EventEditor::change(const std::function<void(TaskItem&)>& step) {
  // Until the task editor is ready the step is dropped, and nothing is committed.
  if (!editor_->isReady()) return;
  editor_->editDraft(step);
  editor_->commit();
}

void EventEditor::setEvent(bool on) {
  // Writing the current value back must do nothing: a second turnOn would move an existing event
  // to the next full hour.
  if (on == isEvent()) return;
  // The recurrence editor leaves the screen or comes back empty.
  recurrence_->resetRawField();
  if (on) {
    const Date now = services_.now();
    const UserCalendar user = services_.calendar();
    change([&](TaskItem& t) { schedule::turnOn(t, now, user); });
  } else {
    change(schedule::turnOff);
  }
}

void EventEditor::setAllDay(bool on) {
  // Repeating "off" on a timed event would otherwise reset it to 09:00 for one hour.
  if (!isEvent() || on == isAllDay()) return;
  const UserCalendar user = services_.calendar();
  change([&](TaskItem& t) { on ? schedule::allDayOn(t, user) : schedule::allDayOff(t, user); });
}

void EventEditor::pickStart(const QDateTime& value) {
  if (!value.isValid() || !isEvent()) return;
  const Date d = Date::fromDateTime(value);
  if (isAllDay()) {
    change([&](TaskItem& t) { schedule::pickAllDayStart(t, d); });
  } else {
    change([&](TaskItem& t) { schedule::pickTimedStart(t, d); });
  }
}

void EventEditor::pickEnd(const QDateTime& value) {
  if (!value.isValid() || !isEvent()) return;
  const Date d = Date::fromDateTime(value);
  if (isAllDay()) {
    change([&](TaskItem& t) { schedule::pickAllDayEnd(t, d); });
  } else {
    change([&](TaskItem& t) { schedule::pickTimedEnd(t, d); });
  }
}

}  // namespace nimbrel::ui
