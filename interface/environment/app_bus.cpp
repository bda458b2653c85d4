#include "environment/app_bus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusReply>

#include <unistd.h>

namespace nimbrel::ui {

QDBusArgument& operator<<(QDBusArgument& arg, const TaskEntity& e) {
  arg.beginStructure();
  arg << e.id << e.name << e.path;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, TaskEntity& e) {
  arg.beginStructure();
  arg >> e.id >> e.name >> e.path;
  arg.endStructure();
  return arg;
}

namespace {

const char* const kErrorNotLoggedIn = "com.nimbrel.nimbrel.Error.NotLoggedIn";
const char* const kErrorEmptyName = "com.nimbrel.nimbrel.Error.EmptyName";
const char* const kErrorRefused = "com.nimbrel.nimbrel.Error.Refused";

}  // namespace

bool callerIsThisUser(const QDBusConnection& bus, const QDBusMessage& call) {
  const QDBusReply<uint> uid = bus.interface()->serviceUid(call.service());
  return uid.isValid() && uid.value() == ::getuid();
}

bool AutomationAdaptor::accept() {
  if (callerIsThisUser(call().connection(), call().message())) return true;
  call().sendErrorReply(QDBusError::AccessDenied, QStringLiteral("not a program of this user"));
  return false;
}

AutomationAdaptor::AutomationAdaptor(BusObject* parent, Automation* automation)
    : QDBusAbstractAdaptor(parent), automation_(automation) {
  qDBusRegisterMetaType<TaskEntity>();
  qDBusRegisterMetaType<QList<TaskEntity>>();
}

QString AutomationAdaptor::AddTask(const QString& name, const QString& notes, const QString& category,
                                   const QString& project, bool flagged, QString&, QString&, QString&) {
  if (!accept()) return {};
  call().setDelayedReply(true);
  automation_->addTask(
      name, notes, category, project, flagged,
      [bus = call().connection(), msg = call().message()](std::optional<Automation::Added> added,
                                             std::optional<Automation::Error> error) {
        if (error) {
          const char* errorName = error->kind == Automation::Failure::NotLoggedIn ? kErrorNotLoggedIn
                                  : error->kind == Automation::Failure::EmptyName ? kErrorEmptyName
                                                                                  : kErrorRefused;
          bus.send(msg.createErrorReply(QString::fromLatin1(errorName), error->text));
          return;
        }
        bus.send(msg.createReply({added->task.id, added->task.name, added->task.path, added->dialog}));
      });
  return {};
}

void AutomationAdaptor::OpenTask(const QString& id) {
  if (!accept()) return;
  automation_->openTask(id);
}

Automation::Entities AutomationAdaptor::replyLater() {
  call().setDelayedReply(true);
  return [bus = call().connection(), msg = call().message()](QList<TaskEntity> entities) {
    bus.send(msg.createReply(QVariant::fromValue(entities)));
  };
}

QList<TaskEntity> AutomationAdaptor::TasksForIDs(const QStringList& ids) {
  if (accept()) automation_->tasksByID(ids, replyLater());
  return {};
}

QList<TaskEntity> AutomationAdaptor::TasksMatching(const QString& text) {
  if (accept()) automation_->tasksMatching(text, replyLater());
  return {};
}

QList<TaskEntity> AutomationAdaptor::SuggestedTasks() {
  if (accept()) automation_->suggestedTasks(replyLater());
  return {};
}

AppBus::AppBus(Automation* automation, QObject* parent) : QObject(parent) {
  new AutomationAdaptor(&root_, automation);
}

AppBus::~AppBus() {
  if (bus_) {
    bus_->unregisterService(QString::fromLatin1(kAppBusName));
    bus_->unregisterObject(QString::fromLatin1(kAppBusPath));
  }
}

bool AppBus::publish(QDBusConnection bus, QString* error) {
  if (!bus.isConnected()) {
    if (error) *error = QStringLiteral("no session bus: ") + bus.lastError().message();
    return false;
  }
  if (!bus.registerObject(QString::fromLatin1(kAppBusPath), &root_, QDBusConnection::ExportAdaptors)) {
    if (error) *error = QStringLiteral("cannot register %1").arg(QString::fromLatin1(kAppBusPath));
    return false;
  }
  bus_ = bus;
  if (!bus.registerService(QString::fromLatin1(kAppBusName))) {
    if (error) *error = QStringLiteral("%1 is taken: %2").arg(QString::fromLatin1(kAppBusName), bus.lastError().message());
    return false;
  }
  return true;
}

}  // namespace nimbrel::ui
