#include "reschedule.h"

#include <QPointer>
#include <QTimeZone>
#include <QUndoStack>

#include <memory>

#include "calendarkit/user_calendar.h"
#include "client/core.h"
#include "environment/app_environment.h"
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

namespace {

struct RescheduleJob {
  QPointer<Core> core;
  QPointer<WindowModel> model;
  QList<TaskItem> tasks;
  Date day;
  std::optional<Date> time;
  QByteArray zone;
  std::function<void()> done;

  static void next(const std::shared_ptr<RescheduleJob>& job, int index) {
    Core* core = job->core.data();
    if (core == nullptr || index >= job->tasks.size()) {
      if (job->done) job->done();
      return;
    }
    std::optional<TaskItem> moved = rescheduled(job->tasks.at(index), job->day, job->time, job->zone);
    if (!moved) {
      next(job, index + 1);
      return;
    }
    QUndoStack* undo = job->model ? job->model->undoManager() : nullptr;
    core->updateTask(*moved, undo, [job, index] { next(job, index + 1); });
  }
};

}  // namespace

void rescheduleTasks(Core* core, const QStringList& ids, Date day, std::optional<Date> time, WindowModel* model,
                     std::function<void()> done, QByteArray zoneID) {
  if (core == nullptr || ids.isEmpty()) {
    if (done) done();
    return;
  }
  auto job = std::make_shared<RescheduleJob>();
  job->core = core;
  job->model = model;
  job->day = day;
  job->time = time;
  job->zone = zoneID.isEmpty() ? QTimeZone::systemTimeZoneId() : std::move(zoneID);
  job->done = std::move(done);
  core->fetchTasks(ids, core, [job](QList<TaskItem> tasks) {
    job->tasks = std::move(tasks);
    RescheduleJob::next(job, 0);
  });
}

}  // namespace nimbrel::ui
