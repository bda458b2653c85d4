#include "reschedule.h"

#include <QPointer>
#include <QTimeZone>
#include <QUndoStack>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <memory>

#include "client/core.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

namespace {

std::unique_ptr<icu::Calendar> calendarIn(const QByteArray& zoneID) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneID.constData())), status));
  if (U_FAILURE(status)) return nullptr;
  // A wall time a clock change skips becomes the next one that exists; a
  // repeated one the first.
  cal->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  cal->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  return cal;
}

Date fromUDate(UDate d) { return Date::fromMSecs(static_cast<qint64>(d)); }

}  // namespace

std::optional<TaskItem> rescheduled(const TaskItem& task, Date day, std::optional<Date> time,
                                    const QByteArray& zoneID) {
  // Undated, repeating, or without a start to move from: stays.
  if (!task.dueDate.isSet() || !task.startDate.isSet() || !task.recurrenceRule.isEmpty()) return std::nullopt;
  const qint64 gap = task.dueDate.msecs() - task.startDate.msecs();
  std::unique_ptr<icu::Calendar> user = calendarIn(zoneID);
  if (!user) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  user->setTime(static_cast<UDate>(day.msecs()), status);
  const int32_t year = user->get(UCAL_YEAR, status);
  const int32_t month = user->get(UCAL_MONTH, status);
  const int32_t date = user->get(UCAL_DATE, status);
  if (U_FAILURE(status)) return std::nullopt;

  Date start;
  if (task.isAllDay()) {
    // That calendar day, as all-day dates are stored: midnight UTC.
    std::unique_ptr<icu::Calendar> utc = calendarIn("UTC");
    if (!utc) return std::nullopt;
    utc->clear();
    utc->set(year, month, date, 0, 0, 0);
    const UDate d = utc->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    start = fromUDate(d);
  } else if (time) {
    start = *time;
  } else {
    // The task's own hour and minute in the user's zone, on the target day.
    std::unique_ptr<icu::Calendar> own = calendarIn(zoneID);
    own->setTime(static_cast<UDate>(task.startDate.msecs()), status);
    int32_t hour = own->get(UCAL_HOUR_OF_DAY, status);
    int32_t minute = own->get(UCAL_MINUTE, status);
    if (U_FAILURE(status)) {
      status = U_ZERO_ERROR;
      hour = 9;
      minute = 0;
    }
    user->clear();
    user->set(year, month, date, hour, minute, 0);
    const UDate d = user->getTime(status);
    start = U_FAILURE(status) ? day : fromUDate(d);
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
