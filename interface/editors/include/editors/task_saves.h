// TaskSaves: the saves of the app's task editors, one after the other for
// each task, and the open editors that quitting must save first.
//
// A save fetches the newest stored copy of the task ("tasks.get"), merges
// into it the fields the draft changed since its base, and sends the result
// with "task.update" unless that would store nothing new. A task that no
// longer exists (or a fetch that fails) ends the save with nothing sent.
// The fetch and the update take one turn of the core's edit lane
// (Core::updateStoredTask): an edit asked for meanwhile, a flag clicked as
// focus leaves the name, is neither missed by the fetch nor set back by the
// update's whole record.
//
// Saves of one task never overlap. While one is under way later saves
// wait, and an older save's "task.update" can never land after a newer
// one's. Waiting saves are merged field by field, never replaced: each keeps
// its own changes (its draft against its own base), and when they run they
// are laid over the newest stored copy in the order they were asked for, so
// two windows that edit different fields of one task both keep theirs. The
// one exception is a newer save of the same editor: its draft still holds
// every change of that editor's waiting one that is not stored yet (and
// leaves out a change the user took back), so it takes that one's place.
// Waiting saves of one window (one undo stack) go out as one "task.update";
// each other window's as one of its own, with the undo step on its stack.
// Saves are not tied to the editor that asked for them: a save asked for
// as an editor goes away runs to its end.
//
// Quitting: each open editor registers its commit action; commitAll() runs
// them all, and the app then waits (bounded) while busy() holds.
//
// Main thread only. One per Core (of()), a child of it.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUndoStack>

#include <functional>
#include <optional>

#include "records/task_item.h"

namespace nimbrel::ui {

class Core;

class TaskSaves : public QObject {
  Q_OBJECT

 public:
  // The core's instance, made on first use.
  static TaskSaves* of(Core* core);

  // Runs once the core has stored a save, with the draft and base it saved.
  using Stored = std::function<void(const TaskItem& draft, const TaskItem& base)>;

  // Saves the changes of draft since base to the task; the undo step of the
  // update goes to undo (none when it is gone by then). stored, when given,
  // runs when the core has answered the update (a save that found nothing
  // to send stores nothing); its owner guards it against its own end.
  // editor names the editor whose draft this is: its newer saves replace
  // its waiting one. Without one, a save is never replaced.
  void save(const QString& taskID, const TaskItem& draft, const TaskItem& base, QUndoStack* undo,
            Stored stored = {}, const QObject* editor = nullptr);
  // A save is under way (fetching, sending or waiting its turn).
  bool busy() const { return !queues_.isEmpty(); }

  // The open editors' commit actions, for quitting. An editor removes itself
  // before it goes.
  void addEditor(QObject* editor, std::function<void()> commit);
  void removeEditor(QObject* editor);
  void commitAll();

 signals:
  // The last save under way has ended.
  void idle();

 private:
  explicit TaskSaves(Core* core);

  // One editor's changes: what its draft holds against its base.
  struct Changes {
    TaskItem draft;
    TaskItem base;
    Stored stored;
    QPointer<const QObject> editor;  // null: replaced by nothing
  };
  // What one "task.update" sends: changes laid over the newest stored copy
  // in their order.
  struct Request {
    QPointer<QUndoStack> undo;
    QList<Changes> changes;
  };
  struct Queue {
    QList<Request> waiting;  // in the order they were asked for
  };

  void run(const QString& taskID, const Request& request);
  void finish(const QString& taskID);

  Core* core_;
  QHash<QString, Queue> queues_;  // a task is here while one of its saves runs
  QList<std::pair<QPointer<QObject>, std::function<void()>>> editors_;
};

}  // namespace nimbrel::ui
