// TaskSaves: the saves of the app's task editors, one after the other for
// each task, and the open editors that quitting must save first.
//
// A save fetches the newest stored copy of the task ("tasks.get"), merges
// into it the fields the draft changed since its base, and sends the result
// with "task.update" unless that would store nothing new. A task that no
// longer exists (or a fetch that fails) ends the save with nothing sent.
//
// Saves of one task never overlap. While one is under way a later save
// waits, and several later ones coalesce into the newest: its draft still
// holds every change of the earlier ones that is not stored yet, so nothing
// is lost, and an older save's "task.update" can never land after a newer
// one's. Saves are not tied to the editor that asked for them: a save asked
// for as an editor goes away runs to its end.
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
  void save(const QString& taskID, const TaskItem& draft, const TaskItem& base, QUndoStack* undo,
            Stored stored = {});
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

  struct Request {
    TaskItem draft;
    TaskItem base;
    QPointer<QUndoStack> undo;
    Stored stored;
  };
  struct Queue {
    std::optional<Request> next;  // the coalesced later saves
  };

  void run(const QString& taskID, const Request& request);
  void finish(const QString& taskID);

  Core* core_;
  QHash<QString, Queue> queues_;  // a task is here while one of its saves runs
  QList<std::pair<QPointer<QObject>, std::function<void()>>> editors_;
};

}  // namespace nimbrel::ui
