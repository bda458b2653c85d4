// A scripted core for the editors' tests: a ScriptedCore whose tasks live
// in a small store that "task.update", "tasks.setCompleted" and
// "tasks.setFlagged" change, each change raising the published revision as
// the core would; "suggestions" answers from a list. Any request can be
// held and released later, in any order; a released reply is worked out
// from the store as it is then. Main thread only.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <set>

#include "kit/testing/scripted_core.h"

namespace nimbrel::ui::testing {

class TaskStoreScript {
 public:
  TaskStoreScript();

  ScriptedCore script;
  QMap<QString, TaskItem> store;
  // Names whose requests wait for release().
  std::set<QString> held;
  // The names "suggestions" offers: those containing the text, less the text itself.
  QStringList names;
  // Replies to "suggestions" also name the column and category asked for.
  bool echoSuggestionQuery = false;

  AppEnvironment* env() const { return script.env.get(); }
  FakeBridge& bridge() const { return *script.bridge; }

  void put(const TaskItem& t) { store.insert(t.id, t); }
  // The store changed elsewhere (another window, a sync): publish a new revision.
  void changeElsewhere(const QString& id, const std::function<void(TaskItem&)>& edit);

  // Answers the first held request of that name (index: the nth one still
  // waiting); false when none waits.
  bool release(const QString& name, int nth = 0);
  int count(const QString& name) const { return script.bridge->count(name); }
  int pending(const QString& name) const;
  int mark() const { return script.mark(); }
  QStringList namesSince(int mark) const { return script.namesSince(mark); }

 private:
  Bridge::Reply answer(const QString& name, const Json& body);
  void bump();
  int actions_ = 0;
};

}  // namespace nimbrel::ui::testing
