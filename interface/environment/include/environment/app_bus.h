// The app on the session bus: the well-known name com.nimbrel.nimbrel and
// one object, /com/nimbrel/nimbrel, through which other programs reach the
// running app (and, where the app's D-Bus service is installed, start it).
//
// The object carries the automation interface com.nimbrel.nimbrel.Automation
// (AutomationAdaptor, below) and whatever the shell attaches to root()
// before publish() (the standard interface of applications). Only calls from
// the user's own programs are answered: every call's sender is checked to be
// of this process's user, whatever the bus lets through.
//
//   AddTask(s name, s notes, s category, s project, b flagged)
//       -> (s id, s name, s path, s text)
//     category and project: empty for the inbox's. text: "Added <name> to
//     <project>." Errors: com.nimbrel.nimbrel.Error.NotLoggedIn ("Open
//     nimbrel and log in first."), .EmptyName ("The task needs a name."),
//     .Refused (the core's own text; for a name and notes of 4 MiB or
//     more, refused before they reach the core: "The name and notes are too
//     long: a task's texts must stay under 4 MiB.").
//   OpenTask(s id)                      a main window reveals the task
//   TasksForIDs(as ids) -> a(sss)       (id, name, path) of each live task,
//                                       each once (of the first 500 IDs)
//   TasksMatching(s text) -> a(sss)     up to 30, most recently updated first
//                                       (of the text's first 1024 characters)
//   SuggestedTasks() -> a(sss)          the 20 most recently updated open tasks
//
// Main thread only.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QList>
#include <QMetaType>
#include <QObject>

#include "environment/automation.h"

namespace nimbrel::ui {

inline constexpr const char* kAppBusName = "com.nimbrel.nimbrel";
inline constexpr const char* kAppBusPath = "/com/nimbrel/nimbrel";

// Whether the call came from a program of this process's user.
bool callerIsThisUser(const QDBusConnection& bus, const QDBusMessage& call);

QDBusArgument& operator<<(QDBusArgument& arg, const TaskEntity& e);
const QDBusArgument& operator>>(const QDBusArgument& arg, TaskEntity& e);

// The object registered at the app's path, with the interfaces attached as
// adaptors. Qt's D-Bus layer gives each call's context (its message, its
// connection) to the registered object, not to its adaptors: they read it
// from here.
class BusObject : public QObject, public QDBusContext {
  Q_OBJECT
};

class AutomationAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.nimbrel.nimbrel.Automation")

 public:
  AutomationAdaptor(BusObject* parent, Automation* automation);

 public slots:
  QString AddTask(const QString& name, const QString& notes, const QString& category, const QString& project,
                  bool flagged, QString& taskName, QString& path, QString& text);
  void OpenTask(const QString& id);
  QList<TaskEntity> TasksForIDs(const QStringList& ids);
  QList<TaskEntity> TasksMatching(const QString& text);
  QList<TaskEntity> SuggestedTasks();

 private:
  const QDBusContext& call() const { return *static_cast<BusObject*>(parent()); }
  // Whether to serve the call; otherwise it is answered with an error.
  bool accept();
  // Answers the call later with the entities.
  Automation::Entities replyLater();

  Automation* automation_;
};

class AppBus : public QObject {
  Q_OBJECT
 public:
  AppBus(Automation* automation, QObject* parent = nullptr);
  ~AppBus() override;

  // Where further interfaces are attached (as adaptors) before publish().
  BusObject* root() { return &root_; }
  // Registers the object and asks for the name; false with the reason when
  // either fails (another app of this user holds the name, no bus).
  bool publish(QDBusConnection bus, QString* error);

 private:
  BusObject root_;
  std::optional<QDBusConnection> bus_;
};

}  // namespace nimbrel::ui

Q_DECLARE_METATYPE(nimbrel::ui::TaskEntity)
