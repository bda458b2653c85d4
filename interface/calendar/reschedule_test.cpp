// Moving tasks to a day or a time, against a scripted core: which tasks
// move and where, clock changes, all-day events, the order of the updates
// and a failure among them.
#include <QTimeZone>
#include <QUndoStack>

#include <gtest/gtest.h>

#include "client/core.h"
#include "environment/app_environment.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "reschedule.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::ScriptedCore;
using testing::spinUntil;

const QByteArray kBerlin = "Europe/Berlin";

Date local(int y, int m, int d, int h = 0, int min = 0) {
  return Date::fromDateTime(QDateTime(QDate(y, m, d), QTime(h, min), QTimeZone(kBerlin)));
}
Date utc(const char* text) { return *parseDate(QString::fromLatin1(text)); }

TaskItem dated(Date start, Date due, const QString& rule = {}) {
  TaskItem t;
  t.id = "t";
  t.name = "Event";
  t.type = "VEVENT";
  t.startDate = start;
  t.dueDate = due;
  t.duration = 12345;
  t.recurrenceRule = rule;
  return t;
}

TEST(RescheduleTest, WhereEachKindOfTaskGoes) {
  struct Case {
    const char* what;
    TaskItem task;
    Date day;
    std::optional<Date> time;
    std::optional<std::pair<Date, Date>> want;
  };
  const Case cases[] = {
      {"a timed task keeps its time of day, across a clock change", dated(local(2026, 3, 10, 10, 30), local(2026, 3, 10, 11, 15)),
       local(2026, 4, 2), std::nullopt, std::pair{local(2026, 4, 2, 10, 30), local(2026, 4, 2, 11, 15)}},
      {"with a time given: that time", dated(local(2026, 3, 10, 10, 30), local(2026, 3, 10, 11, 15)),
       local(2026, 3, 12), local(2026, 3, 12, 14, 45), std::pair{local(2026, 3, 12, 14, 45), local(2026, 3, 12, 15, 30)}},
      {"02:30 on the day clocks jump from 02:00 to 03:00: 03:00",
       dated(local(2026, 3, 20, 2, 30), local(2026, 3, 20, 3, 15)), local(2026, 3, 29), std::nullopt,
       std::pair{utc("2026-03-29T01:00:00Z"), utc("2026-03-29T01:45:00Z")}},
      {"an all-day event of two days", dated(utc("2026-12-01T00:00:00Z"), utc("2026-12-03T00:00:00Z")),
       local(2026, 12, 10), std::nullopt, std::pair{utc("2026-12-10T00:00:00Z"), utc("2026-12-12T00:00:00Z")}},
      {"an all-day event dropped on a time stays all-day", dated(utc("2026-12-01T00:00:00Z"), utc("2026-12-03T00:00:00Z")),
       local(2026, 12, 10), local(2026, 12, 10, 9, 15), std::pair{utc("2026-12-10T00:00:00Z"), utc("2026-12-12T00:00:00Z")}},
      {"a repeating event stays", dated(local(2026, 3, 10, 9), local(2026, 3, 10, 10), "DTSTART:x\nRRULE:FREQ=DAILY"),
       local(2026, 3, 12), std::nullopt, std::nullopt},
      {"a task without dates stays", dated(noDate(), noDate()), local(2026, 3, 12), std::nullopt, std::nullopt},
      {"a start date alone stays", dated(local(2026, 3, 10, 9), noDate()), local(2026, 3, 12), std::nullopt, std::nullopt},
      // Its length would be measured from the unset start: decades.
      {"a due date alone stays as it is", dated(noDate(), utc("2026-03-10T00:00:00Z")), local(2026, 3, 12),
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<TaskItem> got = rescheduled(c.task, c.day, c.time, kBerlin);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(formatDate(got->startDate), formatDate(c.want->first)) << c.what;
    EXPECT_EQ(formatDate(got->dueDate), formatDate(c.want->second)) << c.what;
    // Nothing else changes.
    TaskItem rest = *got;
    rest.startDate = c.task.startDate;
    rest.dueDate = c.task.dueDate;
    EXPECT_EQ(rest, c.task) << c.what;
  }
}

TEST(RescheduleTest, UpdatesInTheReplysOrderAndAFailureStopsNoOther) {
  ScriptedCore core;
  QUndoStack undo;
  WindowModel model(core.env.get());
  model.setUndoManager(&undo);
  for (const char* id : {"a", "b", "c", "plain"}) {
    TaskItem t = dated(local(2026, 3, 10, 9), local(2026, 3, 10, 10));
    t.id = id;
    t.name = id;
    if (QByteArray(id) == "plain") t.startDate = t.dueDate = noDate();
    core.tasks << t;
  }
  core.refusedNames = {"b"};
  bool done = false;
  rescheduleTasks(core.env->core(), {"a", "plain", "b", "c"}, local(2026, 3, 11), std::nullopt, &model,
                  [&] { done = true; }, kBerlin);
  ASSERT_TRUE(spinUntil([&] { return done; }));
  ASSERT_EQ(core.bridge->count("task.update"), 3);
  EXPECT_EQ(core.body("task.update", 0)["id"], "a");
  EXPECT_EQ(core.body("task.update", 1)["id"], "b");
  EXPECT_EQ(core.body("task.update", 2)["id"], "c");
  EXPECT_EQ(core.body("task.update", 2)["startDate"], "2026-03-11T08:00:00.000Z");
  EXPECT_EQ(core.env->core()->problemText(), "that task no longer exists");
  EXPECT_EQ(undo.count(), 2);

  // No IDs: nothing is asked.
  const int mark = core.mark();
  done = false;
  rescheduleTasks(core.env->core(), {}, local(2026, 3, 11), std::nullopt, &model, [&] { done = true; }, kBerlin);
  EXPECT_TRUE(done);
  EXPECT_TRUE(core.namesSince(mark).isEmpty());
}

// The tasks are read only once the edits asked for before the drop are
// answered (a flag, a name being saved), so the moves carry those edits
// instead of setting them back.
TEST(RescheduleTest, TheTasksAreReadAfterTheEditsAskedForBefore) {
  ScriptedCore core;
  QUndoStack undo;
  WindowModel model(core.env.get());
  model.setUndoManager(&undo);
  TaskItem t = dated(local(2026, 3, 10, 9), local(2026, 3, 10, 10));
  core.tasks << t;
  core.held = {"tasks.setFlagged"};
  core.env->core()->setFlagged({"t"}, true, &undo);
  bool done = false;
  rescheduleTasks(core.env->core(), {"t"}, local(2026, 3, 11), std::nullopt, &model, [&] { done = true; }, kBerlin);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(core.bridge->count("tasks.get"), 0);
  core.tasks[0].flagged = true;  // what the flag stores
  ASSERT_TRUE(core.release("tasks.setFlagged"));
  ASSERT_TRUE(spinUntil([&] { return done; }));
  ASSERT_EQ(core.bridge->count("task.update"), 1);
  EXPECT_EQ(core.body("task.update", 0)["flagged"], true);
  EXPECT_EQ(core.body("task.update", 0)["startDate"], "2026-03-11T08:00:00.000Z");
}

}  // namespace
}  // namespace nimbrel::ui
