// A scripted core for the sidebar's and the task list's tests: a fake
// bridge whose answers come from a few lists the test fills (the tasks a
// list holds, their file summaries, the sidebar, the projects, the
// placement), an AppEnvironment started on it, and a way to hold any
// request so the test answers it, in any order. Main thread only.
#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>
#include <functional>
#include <set>

#include "environment/platform_services.h"
#include "kit/testing/fake_bridge.h"
#include "kit/testing/fake_location.h"
#include "records/queries.h"
#include "records/replies.h"
#include "records/state.h"
#include "records/task_item.h"

namespace nimbrel::ui {
class AppEnvironment;
}

namespace nimbrel::ui::testing {

class ScriptedCore {
 public:
  ScriptedCore();
  ~ScriptedCore();

  // What "tasks.list" holds; it answers the first `limit` (at most the
  // ceiling) and the total.
  QList<TaskItem> tasks;
  // Which of them a "tasks.list" query holds (all when not set); "tasks.contains"
  // answers by it too.
  std::function<bool(const TaskItem&, const Json& query)> listFilter;
  qint64 ceiling = 5000;
  QMap<QString, FileSummary> summaries;
  // The "sidebar" reply, as JSON text; "projects" by category.
  QByteArray sidebarJSON = R"({"flagged":0})";
  QMap<QString, QList<NameCount>> projects;
  Placement placement{QStringLiteral("Home"), QStringLiteral("Inbox"), QStringLiteral("Inbox"), std::nullopt};
  // The "events" reply, as JSON text.
  QByteArray eventsJSON = "[]";
  // Names whose requests are refused ("the core is busy").
  std::set<QString> failing;
  // Names whose requests wait for the test (FakeBridge::reply).
  std::set<QString> held;
  // "task.add" and "task.update" fail for these names.
  std::set<QString> refusedNames;

  std::shared_ptr<FakeBridge> bridge;
  std::unique_ptr<AppEnvironment> env;
  FakeLocation* location = nullptr;

  // The answer the script gives (also for requests the test held).
  Bridge::Reply answer(const QString& name, const Json& body);
  // Answers the first unanswered request of that name with the script.
  bool release(const QString& name);
  const Json& body(const QString& name, int nth = 0) const;
  // The names sent since the mark, in order.
  QStringList namesSince(int mark) const;
  int mark() const { return static_cast<int>(bridge->requests().size()); }

  // Publishes the state with a higher revision (the core changed data).
  void bumpRevision();
  void setSettings(const std::function<void(CoreSettings&)>& edit);
  // Publishes the state with an edit (the account, the sync status …) and a
  // higher revision.
  void editState(const std::function<void(CoreState&)>& edit);

  // Two sync problems, which "problems" answers and the state counts: the
  // task "Plan trip" (t1), refused for good, and the file "photo.jpg" (f1),
  // tried three times.
  void scriptTwoProblems();

  // n tasks named "Task <i>" with IDs "t<i>".
  static QList<TaskItem> makeTasks(int n);

 private:
  int actions_ = 0;
};

}  // namespace nimbrel::ui::testing
