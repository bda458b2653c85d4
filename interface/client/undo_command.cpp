#include "undo_command.h"

#include "client/core.h"

namespace nimbrel::ui {

CoreUndoCommand::CoreUndoCommand(Core* core, const QString& name, std::shared_ptr<PendingAction> action)
    : QUndoCommand(name), core_(core), current_(std::move(action)) {}

void CoreUndoCommand::undo() { run(); }

void CoreUndoCommand::redo() {
  if (!pushed_) {
    pushed_ = true;
    return;
  }
  run();
}

void CoreUndoCommand::run() {
  if (!core_) return;
  current_ = core_->performUndo(current_);
}

}  // namespace nimbrel::ui
