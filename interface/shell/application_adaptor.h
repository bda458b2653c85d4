// The standard interface of applications on the session bus
// (org.freedesktop.Application), on the app's object (environment/app_bus.h):
// how the desktop's search provider hands the app a chosen task (Open with
// its nimbrel:// link) or a search (the action "search" with the text), and
// how any program brings the app up (Activate) or opens links and files in
// it (Open), as a later launch would.
//
// Main thread only.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusContext>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace nimbrel::ui {

class AppEnvironment;
class AppShell;
class BusObject;
class FrontDoor;

class ApplicationAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
  // The interface as the desktop's specification names its arguments.
  Q_CLASSINFO("D-Bus Introspection", ""
"  <interface name=\"org.freedesktop.Application\">\n"
"    <method name=\"Activate\">\n"
"      <arg name=\"platform_data\" type=\"a{sv}\" direction=\"in\"/>\n"
"    </method>\n"
"    <method name=\"Open\">\n"
"      <arg name=\"uris\" type=\"as\" direction=\"in\"/>\n"
"      <arg name=\"platform_data\" type=\"a{sv}\" direction=\"in\"/>\n"
"    </method>\n"
"    <method name=\"ActivateAction\">\n"
"      <arg name=\"action_name\" type=\"s\" direction=\"in\"/>\n"
"      <arg name=\"parameter\" type=\"av\" direction=\"in\"/>\n"
"      <arg name=\"platform_data\" type=\"a{sv}\" direction=\"in\"/>\n"
"    </method>\n"
"  </interface>\n")

 public:
  ApplicationAdaptor(BusObject* parent, AppEnvironment* env, FrontDoor* frontDoor);

 public slots:
  void Activate(const QVariantMap& platformData);
  // file:// URIs are files opened with the app; the rest go as links. At
  // most Automation::kMaxIDs (500) at once: a longer list is refused whole
  // (InvalidArgs), so that nothing of it is dropped unsaid; so is a list
  // holding a link of more than Automation::kMaxLinkChars (16,384) characters.
  void Open(const QStringList& uris, const QVariantMap& platformData);
  // "search" with one text: a main window shows that search over all tasks,
  // of the text's first Automation::kMaxSearchChars (1,024) characters.
  void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData);

 private:
  const QDBusContext& call() const;
  bool accept();

  AppEnvironment* env_;
  FrontDoor* frontDoor_;
};

// Puts the running app on the session bus: its automation actions and the
// interface above, under the app's well-known name. Failing that (no bus,
// the name held by another nimbrel of this user) it says so on standard
// error and the app runs on without.
void publishOnSessionBus(AppShell* shell);

}  // namespace nimbrel::ui
