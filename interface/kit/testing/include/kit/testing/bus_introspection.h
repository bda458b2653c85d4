// For the tests of what the app serves on the session bus: its objects'
// introspection data as another program reads it (gdbus), parsed, and
// checked against what Qt's D-Bus layer really dispatches to an adaptor's
// slots, so that a description written by hand cannot drift from the code.
// Qt Core and Qt D-Bus only. Main thread only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QString>
#include <QStringList>

namespace nimbrel::ui::testing {

struct BusArg {
  QString name;       // empty when the data gives none
  QString type;       // the D-Bus signature
  QString direction;  // "in" or "out"
  QMap<QString, QString> annotations;
};

struct BusMethod {
  QString name;
  QList<BusArg> args;
  QMap<QString, QString> annotations;
};

struct BusInterface {
  QString name;
  QList<BusMethod> methods;
  QStringList signalNames;

  // The method of that name, or null.
  const BusMethod* method(const QString& name) const;
};

// The XML of introspection data, parsed; empty with error set when it does
// not parse.
QList<BusInterface> parseIntrospection(const QByteArray& xml, QString* error);

// The interfaces of the object at path of service on the session bus, as
// `gdbus introspect --xml` reads them. This process's event loop runs
// meanwhile, so the object may be one it serves. Empty with error set when
// gdbus fails (within 30 s) or its answer does not parse.
QList<BusInterface> introspectOnSessionBus(const QString& service, const QString& path, QString* error);

// The interface of that name among interfaces, or null.
const BusInterface* findInterface(const QList<BusInterface>& interfaces, const QString& name);

// Every argument the data leaves unnamed, as "Interface.Method argument n".
QStringList unnamedArguments(const QList<BusInterface>& interfaces);

// Where the described interface differs from the public slots and the
// signals of the adaptor's own class as Qt's D-Bus layer serves them (a
// method or a signal missing on either side; arguments of other types,
// directions or order: the slot's return value is its first output, its
// non-const references the next ones). Empty when they agree. The adaptor's D-Bus types must be
// registered (qDBusRegisterMetaType) before.
QStringList mismatches(const BusInterface& described, const QMetaObject* adaptor);

}  // namespace nimbrel::ui::testing
