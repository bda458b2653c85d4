#include "editors/task_saves.h"

#include "client/core.h"

namespace nimbrel::ui {

TaskSaves* TaskSaves::of(Core* core) {
  auto* saves = core->findChild<TaskSaves*>(QString(), Qt::FindDirectChildrenOnly);
  return saves != nullptr ? saves : new TaskSaves(core);
}

TaskSaves::TaskSaves(Core* core) : QObject(core), core_(core) {}

void TaskSaves::save(const QString& taskID, const TaskItem& draft, const TaskItem& base, QUndoStack* undo,
                     Stored stored, const QObject* editor) {
  Changes changes{draft, base, std::move(stored), QPointer<const QObject>(editor)};
  auto running = queues_.find(taskID);
  if (running == queues_.end()) {
    queues_.insert(taskID, Queue{});
    run(taskID, Request{QPointer<QUndoStack>(undo), {std::move(changes)}});
    return;
  }
  QList<Request>& waiting = running->waiting;
  // The editor's newer draft holds all of its waiting one that matters.
  if (editor != nullptr) {
    for (Request& r : waiting) {
      r.changes.removeIf([editor](const Changes& c) { return c.editor == editor; });
    }
    waiting.removeIf([](const Request& r) { return r.changes.isEmpty(); });
  }
  // Merged with the waiting save of the same window, if any; otherwise a
  // save of its own after the others.
  for (Request& r : waiting) {
    if (r.undo == undo) {
      r.changes.append(std::move(changes));
      return;
    }
  }
  waiting.append(Request{QPointer<QUndoStack>(undo), {std::move(changes)}});
}

void TaskSaves::run(const QString& taskID, const Request& request) {
  // Each editor's own changes over the newest stored copy, the later over
  // the earlier; nothing is sent when that stores nothing new.
  auto change = [request](const TaskItem& latest) -> std::optional<TaskItem> {
    TaskItem merged = latest;
    for (const Changes& c : request.changes) merged = TaskItem::merge(c.draft, c.base, merged);
    if (merged.hasSameContent(latest)) return std::nullopt;
    return merged;
  };
  core_->updateStoredTask(taskID, change, request.undo.data(), Core::Then<bool>([this, taskID, request](bool stored) {
                            if (stored) {
                              for (const Changes& c : request.changes) {
                                if (c.stored) c.stored(c.draft, c.base);
                              }
                            }
                            finish(taskID);
                          }));
}

void TaskSaves::finish(const QString& taskID) {
  auto queue = queues_.find(taskID);
  if (queue == queues_.end()) return;
  if (!queue->waiting.isEmpty()) {
    Request next = queue->waiting.takeFirst();
    run(taskID, next);
    return;
  }
  queues_.erase(queue);
  if (queues_.isEmpty()) emit idle();
}

void TaskSaves::addEditor(QObject* editor, std::function<void()> commit) {
  editors_.append({QPointer<QObject>(editor), std::move(commit)});
}

void TaskSaves::removeEditor(QObject* editor) {
  editors_.removeIf([editor](const auto& e) { return e.first.isNull() || e.first.data() == editor; });
}

void TaskSaves::commitAll() {
  // A commit may open or close editors; run over a copy.
  const auto editors = editors_;
  for (const auto& [editor, commit] : editors) {
    if (editor) commit();
  }
}

}  // namespace nimbrel::ui
