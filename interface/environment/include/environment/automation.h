// Automation: the actions nimbrel offers other programs (scripts, automation
// tools, the desktop), whatever carries them (the session bus, see
// app_bus.h): adding a task, opening a task in a main window, and the
// three questions an automation tool asks to let its user pick a task (by
// IDs, matching a text, and suggestions).
//
// Everything goes through the app's AppEnvironment and its Core. Main thread
// only; each operation answers once, through its callback.
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "environment/app_environment.h"

namespace nimbrel::ui {

// A task as automation sees it: the name and the path as far as a person
// is shown them (records/shown_text.h), so that no answer carries a name
// of megabytes (500 of them would pass the bus's message limit).
struct TaskEntity {
  QString id;
  QString name;
  QString path;  // category, " › ", project

  static TaskEntity from(const TaskItem& task);
  friend bool operator==(const TaskEntity&, const TaskEntity&) = default;
};

class Automation : public QObject {
  Q_OBJECT
 public:
  enum class Failure { NotLoggedIn, EmptyName, Refused };
  struct Error {
    Failure kind;
    QString text;  // what the user is shown
  };
  struct Added {
    TaskEntity task;
    QString dialog;  // "Added <name> to <project>."
  };
  template <typename T>
  using Then = std::function<void(std::optional<T> value, std::optional<Error> error)>;
  using Entities = std::function<void(QList<TaskEntity>)>;

  static QString notLoggedInText() { return tr("Open nimbrel and log in first."); }
  static QString emptyNameText() { return tr("The task needs a name."); }
  static QString tooLongText() {
    return tr("The name and notes are too long: a task's texts must stay under 4 MiB.");
  }

  explicit Automation(AppEnvironment* env, QObject* parent = nullptr);

  // Adds a task named name (sent as given) with notes, to category and
  // project (trimmed; empty: the inbox's), flagged or not, in the sidebar's
  // context (else the default one), with the current location when the
  // settings attach it. No undo step is made. Waits for the core's first
  // state when it has none yet (an app started for this call). A name and
  // notes of TaskItem::kMaxRecordBytes or more (in UTF-8), which the core
  // would refuse, are refused at once (Refused, tooLongText()).
  void addTask(const QString& name, const QString& notes, const QString& category, const QString& project,
               bool flagged, Then<Added> done);
  // Brings up a main window that reveals the task (whether or not it exists).
  void openTask(const QString& id);

  // What another program may ask about costs no more than what a person
  // asks: the tasks of at most kMaxIDs IDs (each once; an ID longer than
  // kMaxIDChars is no task's), and a search of at most kMaxSearchChars
  // characters (its start: the core reads no more of a search). A link or
  // file handed to the app holds at most kMaxLinkChars characters: more than
  // the address of any file (4,096 bytes of path, each escaped as three
  // characters) or any link a page or a program hands on.
  static constexpr qsizetype kMaxIDs = 500;
  static constexpr qsizetype kMaxIDChars = 256;
  static constexpr qsizetype kMaxSearchChars = 1024;
  static constexpr qsizetype kMaxLinkChars = 16 * 1024;
  // A search's start that the core reads: its first kMaxSearchChars
  // characters, never half of one.
  static QString searchStart(const QString& text);

  // The live tasks of ids, each once, in the core's order; none on any
  // failure.
  void tasksByID(const QStringList& ids, Entities done);
  // Up to 30 tasks of every view holding text (all tasks when it is empty),
  // most recently updated first; none on any failure.
  void tasksMatching(const QString& text, Entities done);
  // The 20 most recently updated open tasks.
  void suggestedTasks(Entities done);

 private:
  void list(const TaskQuery& query, Entities done);

  AppEnvironment* env_;
};

}  // namespace nimbrel::ui
