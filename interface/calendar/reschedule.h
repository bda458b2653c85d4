// Moving tasks to another day, or to a time of day: what a drop of tasks on
// a day of the calendar does.
//
// The tasks are fetched ("tasks.get") and handled one after the other, in
// the order of the reply, each update ("task.update", with its own undo
// step) awaited before the next; the fetch and the updates take one turn
// of the core's edit lane (Core::updateStoredTasks). Only dated tasks that do not repeat move,
// and only those whose start is set as well as their due date: a task with
// a due date alone has no start to move from (measuring its length from the
// unset start would throw its due date decades ahead), so it stays as it
// is, like a task without dates. An all-day task moves to the target day as
// an all-day task (its UTC midnights), whatever time is given; any other
// task moves to the time given, or else to the target day at the hour and
// minute of its own start in the user's time zone (a time a clock change
// skips gives the next one that exists; a repeated time the first). Each
// keeps the length between its start and due date. A failed update shows
// its error and the others still move.
//
// Main thread only.
#pragma once

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <optional>

#include "records/dates.h"
#include "records/task_item.h"

namespace nimbrel::ui {

class Core;
class WindowModel;

// Where a task goes when moved to day (the start of a day in the user's
// zone), at time when given; nothing when it does not move. zoneID: the
// user's time zone (IANA name).
std::optional<TaskItem> rescheduled(const TaskItem& task, Date day, std::optional<Date> time,
                                    const QByteArray& zoneID);

// Moves the tasks of ids (see above); done runs after the last one.
void rescheduleTasks(Core* core, const QStringList& ids, Date day, std::optional<Date> time, WindowModel* model,
                     std::function<void()> done = {}, QByteArray zoneID = {});

}  // namespace nimbrel::ui
