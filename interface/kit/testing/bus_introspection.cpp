#include "kit/testing/bus_introspection.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDeadlineTimer>
#include <QMetaMethod>
#include <QProcess>
#include <QXmlStreamReader>

namespace nimbrel::ui::testing {

const BusMethod* BusInterface::method(const QString& name) const {
  for (const BusMethod& m : methods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

QList<BusInterface> parseIntrospection(const QByteArray& xml, QString* error) {
  QList<BusInterface> out;
  QXmlStreamReader r(xml);
  BusInterface* iface = nullptr;
  BusMethod* method = nullptr;
  BusArg* arg = nullptr;
  while (!r.atEnd()) {
    const QXmlStreamReader::TokenType token = r.readNext();
    if (token == QXmlStreamReader::StartElement) {
      const auto a = r.attributes();
      const QStringView tag = r.name();
      if (tag == u"interface") {
        out.append(BusInterface{a.value(QLatin1String("name")).toString(), {}, {}});
        iface = &out.last();
      } else if (tag == u"method" && iface != nullptr) {
        iface->methods.append(BusMethod{a.value(QLatin1String("name")).toString(), {}, {}});
        method = &iface->methods.last();
      } else if (tag == u"signal" && iface != nullptr) {
        iface->signalNames.append(a.value(QLatin1String("name")).toString());
      } else if (tag == u"arg" && method != nullptr) {
        method->args.append(BusArg{a.value(QLatin1String("name")).toString(), a.value(QLatin1String("type")).toString(),
                                   a.hasAttribute(QLatin1String("direction")) ? a.value(QLatin1String("direction")).toString() : QStringLiteral("in"), {}});
        arg = &method->args.last();
      } else if (tag == u"annotation" && (arg != nullptr || method != nullptr)) {
        // (An interface's or a signal's own annotations are not kept.)
        QMap<QString, QString>& into = arg != nullptr ? arg->annotations : method->annotations;
        into.insert(a.value(QLatin1String("name")).toString(), a.value(QLatin1String("value")).toString());
      }
    } else if (token == QXmlStreamReader::EndElement) {
      const QStringView tag = r.name();
      if (tag == u"arg") arg = nullptr;
      if (tag == u"method" || tag == u"signal") method = nullptr;
      if (tag == u"interface") iface = nullptr;
    }
  }
  if (r.hasError()) {
    if (error != nullptr) *error = r.errorString();
    return {};
  }
  return out;
}

QList<BusInterface> introspectOnSessionBus(const QString& service, const QString& path, QString* error) {
  QProcess p;
  p.start(QStringLiteral("gdbus"), {QStringLiteral("introspect"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                    service, QStringLiteral("--object-path"), path, QStringLiteral("--xml")});
  const QDeadlineTimer deadline(30000);
  while (p.state() != QProcess::NotRunning && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    p.waitForFinished(5);
  }
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished();
    if (error != nullptr) *error = QStringLiteral("gdbus did not end");
    return {};
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    if (error != nullptr) *error = QString::fromUtf8(p.readAllStandardError());
    return {};
  }
  return parseIntrospection(p.readAllStandardOutput(), error);
}

const BusInterface* findInterface(const QList<BusInterface>& interfaces, const QString& name) {
  for (const BusInterface& i : interfaces) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

QStringList unnamedArguments(const QList<BusInterface>& interfaces) {
  QStringList out;
  for (const BusInterface& i : interfaces) {
    for (const BusMethod& m : i.methods) {
      for (qsizetype n = 0; n < m.args.size(); ++n) {
        if (m.args[n].name.isEmpty()) out << QStringLiteral("%1.%2 argument %3").arg(i.name, m.name).arg(n);
      }
    }
  }
  return out;
}

namespace {

// "type direction" of each argument, in order.
QStringList shapeOf(const QList<BusArg>& args) {
  QStringList out;
  for (const BusArg& a : args) out << a.type + u' ' + a.direction;
  return out;
}

// The D-Bus signature of a C++ type name as the meta-object spells it;
// empty for one Qt's D-Bus layer cannot send.
QString signatureOf(const QByteArray& typeName) {
  const QMetaType type = QMetaType::fromName(typeName);
  if (!type.isValid()) return {};
  const char* s = QDBusMetaType::typeToSignature(type);
  return s != nullptr ? QString::fromLatin1(s) : QString();
}

}  // namespace

QStringList mismatches(const BusInterface& described, const QMetaObject* adaptor) {
  QStringList out;
  QStringList served;
  QStringList emitted;
  for (int i = adaptor->methodOffset(); i < adaptor->methodCount(); ++i) {
    const QMetaMethod mm = adaptor->method(i);
    // Every signal of an adaptor goes out on the bus.
    if (mm.methodType() == QMetaMethod::Signal) {
      const QString name = QString::fromLatin1(mm.name());
      emitted << name;
      if (!described.signalNames.contains(name)) {
        out << QStringLiteral("%1.%2 is a signal on the bus but not described").arg(described.name, name);
      }
      continue;
    }
    if (mm.methodType() != QMetaMethod::Slot || mm.access() != QMetaMethod::Public) continue;
    const QString name = QString::fromLatin1(mm.name());
    served << name;
    QList<BusArg> args;
    QList<BusArg> outs;
    if (mm.returnMetaType().id() != QMetaType::Void) {
      outs.append({{}, signatureOf(mm.returnMetaType().name()), QStringLiteral("out"), {}});
    }
    for (int n = 0; n < mm.parameterCount(); ++n) {
      QByteArray typeName = mm.parameterTypeName(n);
      // A call's message, last, is Qt's to give; the caller sends nothing for it.
      if (typeName == "QDBusMessage" && n == mm.parameterCount() - 1) continue;
      if (typeName.endsWith('&')) {
        typeName.chop(1);
        outs.append({{}, signatureOf(typeName), QStringLiteral("out"), {}});
      } else {
        args.append({{}, signatureOf(typeName), QStringLiteral("in"), {}});
      }
    }
    args += outs;
    const BusMethod* d = described.method(name);
    if (d == nullptr) {
      out << QStringLiteral("%1.%2 is served but not described").arg(described.name, name);
    } else if (shapeOf(d->args) != shapeOf(args)) {
      out << QStringLiteral("%1.%2 is described as (%3) but served as (%4)")
                 .arg(described.name, name, shapeOf(d->args).join(u", "), shapeOf(args).join(u", "));
    }
  }
  for (const BusMethod& m : described.methods) {
    if (!served.contains(m.name)) out << QStringLiteral("%1.%2 is described but not served").arg(described.name, m.name);
  }
  for (const QString& name : described.signalNames) {
    if (!emitted.contains(name)) out << QStringLiteral("%1.%2 is described but never emitted").arg(described.name, name);
  }
  return out;
}

}  // namespace nimbrel::ui::testing
