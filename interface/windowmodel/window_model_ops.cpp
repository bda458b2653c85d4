// WindowModel's task operations. Each one that waits for the core takes the
// values it needs where it needs them (the sidebar for the placement, the
// undo stack just before its request) and, after each reply, checks that the
// selection is still the one it started from before it touches the window.
#include <QCoreApplication>
#include <QHash>
#include <QUndoStack>

#include <algorithm>

#include "client/core.h"
#include "client/settings_choice.h"
#include "environment/app_environment.h"
#include "environment/task_clipboard.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {

namespace {

QStringList idsOf(const QList<TaskItem>& tasks) {
  QStringList ids;
  ids.reserve(tasks.size());
  for (const TaskItem& t : tasks) ids << t.id;
  return ids;
}

void run(const std::function<void()>& done) {
  if (done) done();
}

}  // namespace

void WindowModel::newTask() {
  if (!showsTaskList()) setSidebar(SidebarItem::inbox(InboxType::All));
  setSearchText(QString());
  ++newTaskFocusRequest_;
  emit newTaskFocusRequestChanged();
}

void WindowModel::openLink() {
  const std::optional<TaskItem> task = singleSelectedTask();
  if (!task) return;
  // Only http, https and mailto links come back: task data comes from
  // anywhere and is never handed to another kind of handler.
  const std::optional<QUrl> link = task->linkURL();
  if (!link || !openURL_) return;
  openURL_(*link);
}

std::optional<LocationFix> WindowModel::newTaskLocation() const {
  if (!settings().attachLocation || !env_ || env_->location() == nullptr) return std::nullopt;
  return env_->location()->currentFix();
}

void WindowModel::addTask(const QString& name, Then<std::optional<TaskItem>> done) {
  if (!done) done = [](std::optional<TaskItem>) {};
  Core* c = core();
  if (c == nullptr) {
    done(std::nullopt);
    return;
  }
  const quint64 generation = selectionGeneration_;
  c->fetchPlacement(sidebar_, this, [this, c, name, generation, done](Placement placement) {
    TaskFields fields;
    if (std::optional<LocationFix> fix = newTaskLocation()) {
      fields.latitude = fix->latitude;
      fields.longitude = fix->longitude;
      fields.altitude = fix->altitude;
    }
    QPointer<QUndoStack> undo = undoManager_;
    c->addTask(name, placement, fields, this, [this, c, undo, generation, done](Expected<TaskAndAction> r) {
      if (!r) {
        c->setProblem(r.error().description());
        done(std::nullopt);
        return;
      }
      c->registerUndo(r->action, undo.data());
      // The user picked something else meanwhile: the new task stays
      // unselected rather than take the user's selection away.
      if (selectionGeneration_ == generation) setSelection({r->task.id});
      done(r->task);
    });
  });
}

void WindowModel::addTasks(const QStringList& names, Done done) {
  if (names.isEmpty()) {
    run(done);
    return;
  }
  const QStringList rest = names.mid(1);
  // A name the core refuses is reported by addTask; the others still come.
  addTask(names.first(), [this, rest, done](std::optional<TaskItem>) { addTasks(rest, done); });
}

void WindowModel::toggleCompleted(const QList<TaskItem>& tasks, Done done) {
  // True unless every task is done (so false for no task at all).
  const bool allDone = std::all_of(tasks.begin(), tasks.end(), [](const TaskItem& t) {
    return t.isCompleted();
  });
  const bool value = !allDone;
  const Date when = Date::now();
  setTaskValue(&Core::setCompleted, idsOf(tasks), value,
               [value, when](TaskItem& t) {
                 if (value != t.isCompleted()) t.completionDate = value ? when : noDate();
               },
               std::move(done));
}

void WindowModel::toggleFlagged(const QList<TaskItem>& tasks, Done done) {
  const bool allFlagged = std::all_of(tasks.begin(), tasks.end(), [](const TaskItem& t) {
    return t.flagged;
  });
  const bool value = !allFlagged;
  setTaskValue(&Core::setFlagged, idsOf(tasks), value, [value](TaskItem& t) { t.flagged = value; },
               std::move(done));
}

// Sends the edit through Core (which registers its undo step and reports a
// failure); once the core has made it, the loaded records of the selection
// take the new value at once, so the window shows the edit then rather than
// at its next published revision (whose reload then brings the core's
// records).
void WindowModel::setTaskValue(TaskToggle toggle, const QStringList& ids, bool value,
                               const std::function<void(TaskItem&)>& edit, Done done) {
  Core* c = core();
  if (c == nullptr) {
    run(done);
    return;
  }
  QPointer<WindowModel> self(this);
  (c->*toggle)(ids, value, undoManager_.data(), [self, ids, edit, done](bool made) {
    // A window closed meanwhile has no records to patch.
    if (!self) return;
    if (made) self->patchSelectedTasks(ids, edit);
    run(done);
  });
}

void WindowModel::patchSelectedTasks(const QStringList& ids, const std::function<void(TaskItem&)>& edit) {
  const QSet<QString> edited(ids.begin(), ids.end());
  QList<TaskItem> tasks = selectedTasks_;
  for (TaskItem& t : tasks) {
    if (edited.contains(t.id)) edit(t);
  }
  setSelectedTasks(tasks);
}

void WindowModel::toggleCompletedSelection() {
  // Nothing before any record has loaded, as for a copy.
  if (selectedTasks_.isEmpty()) return;
  withSelectedTasks([this](const QList<TaskItem>& tasks) {
    if (!tasks.isEmpty()) toggleCompleted(tasks);
  });
}

void WindowModel::toggleFlaggedSelection() {
  if (selectedTasks_.isEmpty()) return;
  withSelectedTasks([this](const QList<TaskItem>& tasks) {
    if (!tasks.isEmpty()) toggleFlagged(tasks);
  });
}

void WindowModel::setCompleted(const QStringList& ids, bool value, Done done) {
  withLiveTasks(
      ids,
      [this, value, done](const QList<TaskItem>& live) {
        const Date when = Date::now();
        setTaskValue(&Core::setCompleted, idsOf(live), value,
                     [value, when](TaskItem& t) {
                       if (value != t.isCompleted()) t.completionDate = value ? when : noDate();
                     },
                     done);
      },
      done);
}

void WindowModel::setFlagged(const QStringList& ids, bool value, Done done) {
  withLiveTasks(
      ids,
      [this, value, done](const QList<TaskItem>& live) {
        setTaskValue(&Core::setFlagged, idsOf(live), value, [value](TaskItem& t) { t.flagged = value; }, done);
      },
      done);
}

void WindowModel::deleteTasks(const QStringList& ids, Done done) {
  Core* c = core();
  if (c == nullptr || ids.isEmpty()) {
    run(done);
    return;
  }
  // They leave the selection before the request; others chosen since stay.
  QSet<QString> rest = selection_;
  for (const QString& id : ids) rest.remove(id);
  setSelection(rest);
  withLiveTasks(
      ids, [this, c, done](const QList<TaskItem>& live) { c->deleteTasks(idsOf(live), undoManager_.data(), done); },
      done);
}

void WindowModel::deleteSelection(Done done) { deleteTasks(selectionList(), std::move(done)); }

QString WindowModel::goneText(int chosen, int gone) {
  if (gone <= 0) return {};
  if (gone < chosen) return tr("Some of those tasks no longer exist.");
  return chosen == 1 ? tr("That task no longer exists.") : tr("Those tasks no longer exist.");
}

void WindowModel::withLiveTasks(const QStringList& ids, Then<QList<TaskItem>> act, Done otherwise) {
  Core* c = core();
  if (c == nullptr) {
    run(otherwise);
    return;
  }
  if (ids.isEmpty()) {
    act({});
    return;
  }
  c->fetchLiveTasks(ids, this, [c, ids, act, otherwise](Expected<QList<TaskItem>> r) {
    if (!r) {
      c->setProblem(r.error().description());
      run(otherwise);
      return;
    }
    QHash<QString, TaskItem> byID;
    for (const TaskItem& t : r.value()) byID.insert(t.id, t);
    QList<TaskItem> live;
    QSet<QString> chosen;
    for (const QString& id : ids) {
      if (chosen.contains(id)) continue;
      chosen.insert(id);
      if (auto it = byID.constFind(id); it != byID.constEnd()) live << *it;
    }
    const int gone = static_cast<int>(chosen.size() - live.size());
    if (gone > 0) c->setProblem(goneText(static_cast<int>(chosen.size()), gone));
    if (live.isEmpty()) {
      run(otherwise);
      return;
    }
    act(live);
  });
}

void WindowModel::withSelectedTasks(Then<QList<TaskItem>> act) {
  if (selectedTasksAreCurrent()) {
    act(selectedTasks_);
    return;
  }
  withLiveTasks(selectionList(), std::move(act));
}

void WindowModel::writeClipboard(const QList<TaskItem>& tasks, bool cut) {
  if (tasks.isEmpty() || !env_ || env_->pasteboard() == nullptr) return;
  QStringList names;
  names.reserve(tasks.size());
  for (const TaskItem& t : tasks) names << t.name;
  const qint64 count = env_->pasteboard()->writeText(names.join(u'\n'));
  env_->setClipboard(TaskClipboard{idsOf(tasks), cut, count});
}

void WindowModel::copySelection(bool cut) {
  // Nothing loaded yet: nothing to copy.
  if (selectedTasks_.isEmpty()) return;
  // The records loaded are still the previous selection's: the selection's
  // own are fetched, never the others copied in their place.
  if (!selectedTasksAreCurrent()) {
    copyTasks(selectionList(), cut);
    return;
  }
  copies_.invalidate();
  writeClipboard(selectedTasks_, cut);
}

void WindowModel::copyTasks(const QStringList& ids, bool cut, Done done) {
  if (core() == nullptr || ids.isEmpty()) {
    run(done);
    return;
  }
  const Generation::Ticket ticket = copies_.next();
  // In the order the rows were given.
  withLiveTasks(
      ids,
      [this, cut, ticket, done](const QList<TaskItem>& tasks) {
        // A later copy has been asked for: it decides what the clipboard holds.
        if (copies_.isCurrent(ticket)) writeClipboard(tasks, cut);
        run(done);
      },
      done);
}

bool WindowModel::canPaste() const {
  if (!env_ || !env_->clipboard() || env_->pasteboard() == nullptr) return false;
  return env_->clipboard()->pasteboardChangeCount == env_->pasteboard()->changeCount() && showsTaskList();
}

void WindowModel::pasteClipboard(Done done) {
  if (!canPaste()) {
    run(done);
    return;
  }
  const TaskClipboard clip = *env_->clipboard();
  pasteTasks(clip.taskIDs, clip.isCut, std::move(done));
}

void WindowModel::pasteTasks(const QStringList& ids, bool cut, Done done) {
  Core* c = core();
  if (c == nullptr || ids.isEmpty()) {
    run(done);
    return;
  }
  const quint64 generation = selectionGeneration_;
  c->fetchPlacement(sidebar_, this, [this, c, ids, cut, generation, done](Placement placement) {
    QPointer<QUndoStack> undo = undoManager_;
    if (cut) {
      // A pasted cut always takes the placement's context.
      c->moveTasks(ids, placement, false, this, [this, c, ids, undo, generation, done](Expected<CoreAction> r) {
        if (r) {
          c->registerUndo(r.value(), undo.data());
        } else {
          c->setProblem(r.error().description());
        }
        if (selectionGeneration_ == generation) setSelectionList(ids);
        // A cut is pasted once; a newer copy or cut made meanwhile stays.
        if (env_ && env_->clipboard() && env_->clipboard()->taskIDs == ids && env_->clipboard()->isCut) {
          env_->setClipboard(std::nullopt);
        }
        run(done);
      });
      return;
    }
    c->copyTasks(ids, placement, undo.data(), this, [this, generation, done](QList<TaskItem> copies) {
      if (selectionGeneration_ == generation) setSelectionList(idsOf(copies));
      run(done);
    });
  });
}

void WindowModel::moveTasks(const QStringList& ids, const Placement& placement, Done done) {
  // While all contexts are shown, a move keeps each task's own context.
  moveTasksTo(ids, placement, settings().context.isEmpty(), std::move(done));
}

void WindowModel::moveTasksTo(const QStringList& ids, const Placement& placement, bool keepContext, Done done) {
  Core* c = core();
  if (c == nullptr) {
    run(done);
    return;
  }
  withLiveTasks(
      ids,
      [this, c, placement, keepContext, done](const QList<TaskItem>& live) {
        QPointer<QUndoStack> undo = undoManager_;
        c->moveTasks(idsOf(live), placement, keepContext, this, [c, undo, done](Expected<CoreAction> r) {
          if (r) {
            c->registerUndo(r.value(), undo.data());
          } else {
            c->setProblem(r.error().description());
          }
          run(done);
        });
      },
      done);
}

void WindowModel::revealTask(const QString& id, Done done) {
  Core* c = core();
  if (c == nullptr || id.isEmpty()) {
    run(done);
    return;
  }
  const Generation::Ticket ticket = reveals_.next();
  const quint64 generation = selectionGeneration_;
  // Whether the reveal still stands after a wait: no newer reveal, and the
  // user has not picked something else meanwhile.
  auto stands = [this, ticket, generation] {
    return reveals_.isCurrent(ticket) && selectionGeneration_ == generation;
  };
  c->fetchTask(id, this, [this, c, id, stands, done](std::optional<TaskItem> found) {
    if (!found || !stands()) {
      run(done);
      return;
    }
    const TaskItem task = *found;
    // All contexts, when the task lies outside the chosen one.
    CoreSettings s = settings();
    if (!s.context.isEmpty() && s.context != task.context) {
      s.context.clear();
      chooseSettings(c, s);
    }
    setSearchText(QString());

    auto finish = [this, c, task, done] {
      CoreSettings now = settings();
      const TaskViewType view = viewType::fromRaw(now.viewType).value_or(TaskViewType::Open);
      if (!viewType::matches(view, task)) {
        now.viewType = viewType::rawValue(TaskViewType::All);
        chooseSettings(c, now);
      }
      if (listLimit_ != 200) setListLimit(200);
      setSelection({task.id});
      setShowInspector(true);
      run(done);
    };
    const SidebarItem project = SidebarItem::project(task.category, task.project);
    if (!showsTaskList()) {
      setSidebar(project);
      finish();
      return;
    }
    TaskQuery q;
    q.context = settings().context;
    q.list = ListSpec::from(*sidebar_);
    q.sort = QStringLiteral("manual");
    q.limit = 300;
    c->listContainsTask(id, q, this, [this, project, stands, finish, done](Expected<std::optional<bool>> r) {
      if (!stands()) {
        run(done);
        return;
      }
      // A failure counts as a task outside the list.
      const bool inList = r && r.value().has_value() && *r.value();
      if (!inList) setSidebar(project);
      finish();
    });
  });
}

void WindowModel::refreshSelectedTasks(Done done) {
  Core* c = core();
  if (c == nullptr) {
    run(done);
    return;
  }
  const QSet<QString> asked = selection_;
  const QStringList ids = selectionList();
  const Generation::Ticket ticket = reloads_.next();
  c->fetchTasks(ids, this, [this, asked, ticket, done](QList<TaskItem> tasks) {
    // Dropped when a newer reload has started or the selection moved on.
    if (reloads_.isCurrent(ticket) && selection_ == asked) setSelectedTasks(tasks);
    run(done);
  });
}

}  // namespace nimbrel::ui
