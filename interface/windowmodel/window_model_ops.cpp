// WindowModel's task operations. Each one that waits for the core takes the
// values it needs where it needs them (the sidebar for the placement, the
// undo stack just before its request) and, after each reply, checks that the
// selection is still the one it started from before it touches the window.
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

void WindowModel::deleteSelection(Done done) {
  if (selection_.isEmpty()) {
    run(done);
    return;
  }
  const QStringList ids = selectionList();
  setSelection({});
  Core* c = core();
  if (c == nullptr) {
    run(done);
    return;
  }
  c->deleteTasks(ids, undoManager_.data(), std::move(done));
}

void WindowModel::writeClipboard(const QList<TaskItem>& tasks, bool cut) {
  if (tasks.isEmpty() || !env_ || env_->pasteboard() == nullptr) return;
  QStringList names;
  names.reserve(tasks.size());
  for (const TaskItem& t : tasks) names << t.name;
  const qint64 count = env_->pasteboard()->writeText(names.join(u'\n'));
  env_->setClipboard(TaskClipboard{idsOf(tasks), cut, count});
}

void WindowModel::copySelection(bool cut) { writeClipboard(selectedTasks_, cut); }

void WindowModel::copyTasks(const QStringList& ids, bool cut, Done done) {
  Core* c = core();
  if (c == nullptr || ids.isEmpty()) {
    run(done);
    return;
  }
  const Generation::Ticket ticket = copies_.next();
  c->fetchTasks(ids, this, [this, ids, cut, ticket, done](QList<TaskItem> tasks) {
    // A later copy has been asked for: it decides what the clipboard holds.
    if (copies_.isCurrent(ticket)) {
      // In the order the rows were given.
      std::stable_sort(tasks.begin(), tasks.end(), [&ids](const TaskItem& a, const TaskItem& b) {
        return ids.indexOf(a.id) < ids.indexOf(b.id);
      });
      writeClipboard(tasks, cut);
    }
    run(done);
  });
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
  Core* c = core();
  if (c == nullptr) {
    run(done);
    return;
  }
  // While all contexts are shown, a move keeps each task's own context.
  const bool keepContext = settings().context.isEmpty();
  QPointer<QUndoStack> undo = undoManager_;
  c->moveTasks(ids, placement, keepContext, this, [c, undo, done](Expected<CoreAction> r) {
    if (r) {
      c->registerUndo(r.value(), undo.data());
    } else {
      c->setProblem(r.error().description());
    }
    run(done);
  });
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
