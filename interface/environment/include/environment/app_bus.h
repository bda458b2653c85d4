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
//       -> (s id, s taskName, s path, s text)
//     category and project: empty for the inbox's. text: "Added <name> to
//     <project>." Errors: com.nimbrel.nimbrel.Error.NotLoggedIn ("Open
//     nimbrel and log in first."), .EmptyName ("The task needs a name."),
//     .Refused (the core's own text; for a name and notes of 4 MiB or
//     more, refused before they reach the core: "The name and notes are too
//     long: a task's texts must stay under 4 MiB.").
//   OpenTask(s task)                    a main window reveals the task (by ID)
//   TasksForIDs(as ids) -> a(sss) tasks (id, name, path) of each live task,
//                                       each once (of the first 500 IDs)
//   TasksMatching(s text) -> a(sss) tasks  up to 30, most recently updated first
//                                       (of the text's first 1024 characters)
//   SuggestedTasks() -> a(sss) tasks    the 20 most recently updated open tasks
//
// The introspection data names every argument and gives the actions and
// their arguments titles (and descriptions) as annotations
// (com.nimbrel.nimbrel.Title, com.nimbrel.nimbrel.Description), for an
// automation tool to show.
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
  // Written out rather than derived from the slots, which leave results
  // unnamed and carry no titles. ui_desktop_search_test checks that it
  // matches the slots.
  Q_CLASSINFO("D-Bus Introspection", ""
"  <interface name=\"com.nimbrel.nimbrel.Automation\">\n"
"    <method name=\"AddTask\">\n"
"      <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Add Task\"/>\n"
"      <arg name=\"name\" type=\"s\" direction=\"in\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Name\"/>\n"
"      </arg>\n"
"      <arg name=\"notes\" type=\"s\" direction=\"in\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Notes\"/>\n"
"      </arg>\n"
"      <arg name=\"category\" type=\"s\" direction=\"in\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Category\"/>\n"
"        <annotation name=\"com.nimbrel.nimbrel.Description\" value=\"Leave empty for the Inbox.\"/>\n"
"      </arg>\n"
"      <arg name=\"project\" type=\"s\" direction=\"in\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Project\"/>\n"
"        <annotation name=\"com.nimbrel.nimbrel.Description\" value=\"Leave empty for the Inbox.\"/>\n"
"      </arg>\n"
"      <arg name=\"flagged\" type=\"b\" direction=\"in\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Flagged\"/>\n"
"      </arg>\n"
"      <arg name=\"id\" type=\"s\" direction=\"out\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"ID\"/>\n"
"      </arg>\n"
"      <arg name=\"taskName\" type=\"s\" direction=\"out\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Name\"/>\n"
"      </arg>\n"
"      <arg name=\"path\" type=\"s\" direction=\"out\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Path\"/>\n"
"      </arg>\n"
"      <arg name=\"text\" type=\"s\" direction=\"out\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Dialog\"/>\n"
"      </arg>\n"
"    </method>\n"
"    <method name=\"OpenTask\">\n"
"      <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Open Task\"/>\n"
"      <arg name=\"task\" type=\"s\" direction=\"in\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Task\"/>\n"
"      </arg>\n"
"    </method>\n"
"    <method name=\"TasksForIDs\">\n"
"      <arg name=\"ids\" type=\"as\" direction=\"in\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"IDs\"/>\n"
"      </arg>\n"
"      <arg name=\"tasks\" type=\"a(sss)\" direction=\"out\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Tasks\"/>\n"
"      </arg>\n"
"    </method>\n"
"    <method name=\"TasksMatching\">\n"
"      <arg name=\"text\" type=\"s\" direction=\"in\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Text\"/>\n"
"      </arg>\n"
"      <arg name=\"tasks\" type=\"a(sss)\" direction=\"out\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Tasks\"/>\n"
"      </arg>\n"
"    </method>\n"
"    <method name=\"SuggestedTasks\">\n"
"      <arg name=\"tasks\" type=\"a(sss)\" direction=\"out\">\n"
"        <annotation name=\"com.nimbrel.nimbrel.Title\" value=\"Tasks\"/>\n"
"      </arg>\n"
"    </method>\n"
"  </interface>\n")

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
