// EventEditor: the "Schedule" section of the task editor; EventEditorView
// only binds to it. It turns the task into a calendar event and back,
// switches between all-day and timed, moves the start and the end, and
// hosts the recurrence editor. It works only on the task editor's draft and
// calls the task editor's commit after every change; the rules themselves
// are in event_schedule.h.
//
// The pickers show an all-day event's dates in UTC, so each shows the
// stored calendar day whatever the user's zone, and a timed event's in the
// user's zone (timeZone).
//
// Main thread only; a child of its TaskEditor.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "editor_services.h"
#include "records/task_item.h"

Q_MOC_INCLUDE("recurrence_editor.h")

namespace nimbrel::ui {

class RecurrenceEditor;
class TaskEditor;

class EventEditor : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the task editor")
  Q_PROPERTY(bool isEvent READ isEvent WRITE setEvent NOTIFY changed)
  Q_PROPERTY(bool allDay READ isAllDay WRITE setAllDay NOTIFY changed)
  Q_PROPERTY(QDateTime start READ start NOTIFY changed)
  Q_PROPERTY(QDateTime end READ end NOTIFY changed)
  // An all-day event's last day (the day before its exclusive end).
  Q_PROPERTY(QDateTime lastDay READ lastDay NOTIFY changed)
  // The zone the pickers work in: "UTC" for an all-day event, else the user's.
  Q_PROPERTY(QString timeZone READ timeZone NOTIFY changed)
  Q_PROPERTY(nimbrel::ui::RecurrenceEditor* recurrence READ recurrence CONSTANT)

 public:
  EventEditor(TaskEditor* editor, const EditorServices& services);

  bool isEvent() const;
  void setEvent(bool on);
  bool isAllDay() const;
  void setAllDay(bool on);
  QDateTime start() const;
  QDateTime end() const;
  QDateTime lastDay() const;
  QString timeZone() const;
  RecurrenceEditor* recurrence() const { return recurrence_; }

  // The "Starts" and "Ends" pickers of either kind of event.
  Q_INVOKABLE void pickStart(const QDateTime& value);
  Q_INVOKABLE void pickEnd(const QDateTime& value);

  TaskEditor* taskEditor() const { return editor_; }
  const EditorServices& services() const { return services_; }

 signals:
  void changed();

 private:
  void change(const std::function<void(TaskItem&)>& step);

  TaskEditor* editor_;
  const EditorServices& services_;
  RecurrenceEditor* recurrence_ = nullptr;
};

}  // namespace nimbrel::ui
