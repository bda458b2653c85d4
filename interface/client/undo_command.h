// One edit's undo step on a window's QUndoStack.
//
// The core keeps the history: undoing sends "undo" with the action's ID and
// gets back the action that reverses the undo, so redoing is undoing that
// one. The command holds the chain's current PendingAction and replaces it
// with the inverse each time it runs, so undo and redo alternate through the
// core however fast the user clicks: each request waits for the ID its
// predecessor's reply brings. Its text is the core's name for the edit
// ("Flag", "New Task" …), from which the Edit menu makes "Undo Flag".
#pragma once

#include <QPointer>
#include <QUndoCommand>

#include <memory>

namespace nimbrel::ui {

class Core;
class PendingAction;

class CoreUndoCommand : public QUndoCommand {
 public:
  CoreUndoCommand(Core* core, const QString& name, std::shared_ptr<PendingAction> action);

  void undo() override;
  void redo() override;

 private:
  void run();

  QPointer<Core> core_;
  std::shared_ptr<PendingAction> current_;
  bool pushed_ = false;  // the edit itself was made by the core: the push runs nothing
};

}  // namespace nimbrel::ui
