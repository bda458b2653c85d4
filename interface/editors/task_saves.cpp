#include "editors/task_saves.h"

#include "client/core.h"
#include "editor_copies.h"

namespace nimbrel::ui {

TaskSaves* TaskSaves::of(Core* core) {
  auto* saves = core->findChild<TaskSaves*>(QString(), Qt::FindDirectChildrenOnly);
  return saves != nullptr ? saves : new TaskSaves(core);
}

TaskSaves::TaskSaves(Core* core) : QObject(core), core_(core) {}

void TaskSaves::save(const QString& taskID, const TaskItem& draft, const TaskItem& base, QUndoStack* undo,
                     Stored stored) {
  Request request{draft, base, QPointer<QUndoStack>(undo), std::move(stored)};
  auto running = queues_.find(taskID);
  if (running != queues_.end()) {
    running->next = std::move(request);
    return;
  }
  queues_.insert(taskID, Queue{});
  run(taskID, request);
}

void TaskSaves::run(const QString& taskID, const Request& request) {
  core_->fetchTask(taskID, this, [this, taskID, request](std::optional<TaskItem> latest) {
    if (!latest) {
      finish(taskID);
      return;
    }
    std::optional<TaskItem> merged = mergedForSave(request.draft, request.base, *latest);
    if (!merged) {
      finish(taskID);
      return;
    }
    core_->updateTask(*merged, request.undo.data(), Core::Then<bool>([this, taskID, request](bool stored) {
                        if (stored && request.stored) request.stored(request.draft, request.base);
                        finish(taskID);
                      }));
  });
}

void TaskSaves::finish(const QString& taskID) {
  auto queue = queues_.find(taskID);
  if (queue == queues_.end()) return;
  if (queue->next) {
    Request next = *std::exchange(queue->next, std::nullopt);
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
