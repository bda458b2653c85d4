#include "reschedule.h"

#include <QTimeZone>
#include <QUndoStack>

#include "calendarkit/user_calendar.h"
#include "client/core.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

std::optional<TaskItem> rescheduled(const TaskItem& task, Date day, std::optional<Date> time,
                                    const QByteArray& zoneID) {
  // Undated, repeating, or without a start to move from: stays.
  if (!task.dueDate.isSet() || !task.startDate.isSet() || !task.recurrenceRule.isEmpty()) return std::nullopt;
  const qint64 gap = task.dueDate.msecs() - task.startDate.msecs();
  // The user's calendar resolves a wall time a clock change skips to the
  // next that exists, and a repeated one to the first.
  const UserCalendar user(zoneID);
  const std::optional<DateParts> target = user.parts(day);
  if (!target) return std::nullopt;

  Date start;
  if (task.isAllDay()) {
    // That calendar day, as all-day dates are stored: midnight UTC.
    const std::optional<Date> d = UserCalendar::utc().date({target->year, target->month, target->day, 0, 0, 0});
    if (!d) return std::nullopt;
    start = *d;
  } else if (time) {
    start = *time;
  } else {
    // The task's own hour and minute in the user's zone, on the target day.
    const std::optional<DateParts> own = user.parts(task.startDate);
    start = user.date({target->year, target->month, target->day, own ? own->hour : 9, own ? own->minute : 0, 0})
                .value_or(day);
  }
  TaskItem out = task;
  out.startDate = start;
  out.dueDate = start.addMSecs(gap);
  return out;
}

void rescheduleTasks(Core* core, const QStringList& ids, Date day, std::optional<Date> time, WindowModel* model,
                     std::function<void()> done, QByteArray zoneID) {
  if (core == nullptr || ids.isEmpty()) {
    if (done) done();
    return;
  }
  const QByteArray zone = zoneID.isEmpty() ? QTimeZone::systemTimeZoneId() : std::move(zoneID);
  // Read and moved in one turn of the core's edit lane: an edit of one of
  // the tasks asked for before the drop (a name left as the drag began) is
  // in what is read, and none lands between the read and the moves.
  core->updateStoredTasks(
      ids, [day, time, zone](const TaskItem& t) { return rescheduled(t, day, time, zone); },
      model ? model->undoManager() : nullptr, [done = std::move(done)](int) {
        if (done) done();
      });
}

}  // namespace nimbrel::ui
