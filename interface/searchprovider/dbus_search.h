// The two D-Bus interfaces through which desktops search: GNOME Shell's
// search providers (org.gnome.Shell.SearchProvider2) and KDE's KRunner
// (org.kde.krunner1). Both answer from one SearchBackend and sit at one
// object path of the provider program. The results are the user's tasks:
// only calls from programs of this process's user are answered. What a call
// sends is bounded before it is used and every reply stays small
// (search_args.h), so no caller can make the provider stall or lose its bus
// connection.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusContext>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

#include "search_backend.h"

namespace nimbrel::searchprovider {

// One KRunner result: a(sssida{sv}).
struct RemoteMatch {
  QString id;
  QString text;
  QString iconName;
  int type = 0;  // KRunner's kind of match
  double relevance = 0;
  QVariantMap properties;
};
using RemoteMatches = QList<RemoteMatch>;

// One KRunner action: a(sss).
struct RemoteAction {
  QString id;
  QString text;
  QString iconName;
};
using RemoteActions = QList<RemoteAction>;

QDBusArgument& operator<<(QDBusArgument& arg, const RemoteMatch& m);
const QDBusArgument& operator>>(const QDBusArgument& arg, RemoteMatch& m);
QDBusArgument& operator<<(QDBusArgument& arg, const RemoteAction& a);
const QDBusArgument& operator>>(const QDBusArgument& arg, RemoteAction& a);

// Registers the types above with Qt's D-Bus layer; once, before use.
void RegisterTypes();

// The object registered at the provider's path, with the interfaces below
// attached as adaptors. Qt's D-Bus layer gives each call's context (its
// message, its connection) to the registered object, not to its adaptors.
class ProviderObject : public QObject, public QDBusContext {
  Q_OBJECT
};

// Whether the call being served came from a program of this process's user;
// otherwise answers it with an access-denied error.
bool AcceptCaller(const QDBusContext& call);

class GnomeSearchProvider : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell.SearchProvider2")
  // The interface as GNOME Shell describes it, every argument named (the
  // slots would leave the results unnamed).
  Q_CLASSINFO("D-Bus Introspection", ""
"  <interface name=\"org.gnome.Shell.SearchProvider2\">\n"
"    <method name=\"GetInitialResultSet\">\n"
"      <arg name=\"terms\" type=\"as\" direction=\"in\"/>\n"
"      <arg name=\"results\" type=\"as\" direction=\"out\"/>\n"
"    </method>\n"
"    <method name=\"GetSubsearchResultSet\">\n"
"      <arg name=\"previous_results\" type=\"as\" direction=\"in\"/>\n"
"      <arg name=\"terms\" type=\"as\" direction=\"in\"/>\n"
"      <arg name=\"results\" type=\"as\" direction=\"out\"/>\n"
"    </method>\n"
"    <method name=\"GetResultMetas\">\n"
"      <arg name=\"identifiers\" type=\"as\" direction=\"in\"/>\n"
"      <arg name=\"metas\" type=\"aa{sv}\" direction=\"out\"/>\n"
"    </method>\n"
"    <method name=\"ActivateResult\">\n"
"      <arg name=\"identifier\" type=\"s\" direction=\"in\"/>\n"
"      <arg name=\"terms\" type=\"as\" direction=\"in\"/>\n"
"      <arg name=\"timestamp\" type=\"u\" direction=\"in\"/>\n"
"    </method>\n"
"    <method name=\"LaunchSearch\">\n"
"      <arg name=\"terms\" type=\"as\" direction=\"in\"/>\n"
"      <arg name=\"timestamp\" type=\"u\" direction=\"in\"/>\n"
"    </method>\n"
"  </interface>\n")

 public:
  GnomeSearchProvider(ProviderObject* parent, SearchBackend* backend);

  // Called on any call: the program stays while it is used. (Not a signal:
  // an adaptor's signals go out on the bus to every listener.)
  void setOnUse(std::function<void()> onUse) { onUse_ = std::move(onUse); }

 public slots:
  QStringList GetInitialResultSet(const QStringList& terms);
  QStringList GetSubsearchResultSet(const QStringList& previous, const QStringList& terms);
  // Each: "id", "name" (the task's name) and "description" ("category › project").
  QList<QVariantMap> GetResultMetas(const QStringList& ids);
  void ActivateResult(const QString& id, const QStringList& terms, uint timestamp);
  void LaunchSearch(const QStringList& terms, uint timestamp);

 private:
  bool accept() { return AcceptCaller(*static_cast<ProviderObject*>(parent())); }
  void used() {
    if (onUse_) onUse_();
  }

  SearchBackend* backend_;
  std::function<void()> onUse_;
};

class KRunner : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.krunner1")
  // The interface as KRunner describes it, every argument named.
  Q_CLASSINFO("D-Bus Introspection", ""
"  <interface name=\"org.kde.krunner1\">\n"
"    <method name=\"Actions\">\n"
"      <arg name=\"actions\" type=\"a(sss)\" direction=\"out\"/>\n"
"    </method>\n"
"    <method name=\"Match\">\n"
"      <arg name=\"query\" type=\"s\" direction=\"in\"/>\n"
"      <arg name=\"matches\" type=\"a(sssida{sv})\" direction=\"out\"/>\n"
"    </method>\n"
"    <method name=\"Run\">\n"
"      <arg name=\"matchId\" type=\"s\" direction=\"in\"/>\n"
"      <arg name=\"actionId\" type=\"s\" direction=\"in\"/>\n"
"    </method>\n"
"  </interface>\n")

 public:
  KRunner(ProviderObject* parent, SearchBackend* backend);

  // KRunner's kind of a possible (not exact) match.
  static constexpr int kPossibleMatch = 30;

  // As GnomeSearchProvider's.
  void setOnUse(std::function<void()> onUse) { onUse_ = std::move(onUse); }

 public slots:
  RemoteActions Actions();
  RemoteMatches Match(const QString& query);
  void Run(const QString& matchId, const QString& actionId);

 private:
  bool accept() { return AcceptCaller(*static_cast<ProviderObject*>(parent())); }
  void used() {
    if (onUse_) onUse_();
  }

  SearchBackend* backend_;
  std::function<void()> onUse_;
};

}  // namespace nimbrel::searchprovider

Q_DECLARE_METATYPE(nimbrel::searchprovider::RemoteMatch)
Q_DECLARE_METATYPE(nimbrel::searchprovider::RemoteAction)
