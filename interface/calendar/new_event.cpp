#include "new_event.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUndoStack>

#include "client/core.h"
#include "environment/app_environment.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

namespace {

constexpr qint64 kHourMs = 3600LL * 1000;
constexpr qint64 kNanosPerSecond = 1000LL * 1000 * 1000;

}  // namespace

TaskFields newEventFields(Date date, bool allDay, const UserCalendar& calendar) {
  Date start = date;
  Date end = date.addMSecs(kHourMs);
  if (allDay) {
    // The user's day, as all-day dates are stored: its date at midnight UTC.
    const UserCalendar utc = UserCalendar::utc();
    if (std::optional<DateParts> p = calendar.parts(date)) {
      start = utc.date({p->year, p->month, p->day, 0, 0, 0}).value_or(date);
    }
    end = utc.add(start, UserCalendar::Unit::Day, 1).value_or(start);
  }
  TaskFields fields;
  fields.type = QStringLiteral("VEVENT");
  fields.startDate = start;
  fields.dueDate = end;
  // Whole seconds, truncated toward zero.
  fields.duration = (end.msecs() - start.msecs()) / 1000 * kNanosPerSecond;
  return fields;
}

void createEvent(WindowModel* model, Date date, bool allDay, const UserCalendar& calendar, std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  Core* core = model ? model->core() : nullptr;
  if (core == nullptr) {
    finish();
    return;
  }
  TaskFields fields = newEventFields(date, allDay, calendar);
  QPointer<WindowModel> window = model;
  core->fetchPlacement(SidebarItem::calendar(), model, [window, core, fields, finish](Placement placement) mutable {
    if (!window) return finish();
    if (std::optional<LocationFix> fix = window->newTaskLocation()) {
      fields.latitude = fix->latitude;
      fields.longitude = fix->longitude;
      fields.altitude = fix->altitude;
    }
    const QString name = QCoreApplication::translate("NewEvent", "New Event");
    QPointer<QUndoStack> undo = window->undoManager();
    core->addTask(name, placement, fields, window, [window, core, undo, finish](Expected<TaskAndAction> r) {
      if (!r) {
        core->setProblem(r.error().description());
        return finish();
      }
      core->registerUndo(r->action, undo.data());
      // Named by typing at once: its editor's name field takes the keyboard.
      window->setNameFocusTask(r->task.id);
      window->setSelection({r->task.id});
      window->setShowInspector(true);
      finish();
    });
  });
}

}  // namespace nimbrel::ui
