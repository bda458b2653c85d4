#include "application_adaptor.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QUrl>

#include <cstdio>

#include "app_shell.h"
#include "environment/app_bus.h"
#include "environment/automation.h"
#include "front_door.h"
#include "launch.h"

namespace nimbrel::ui {

ApplicationAdaptor::ApplicationAdaptor(BusObject* parent, AppEnvironment* env, FrontDoor* frontDoor)
    : QDBusAbstractAdaptor(parent), env_(env), frontDoor_(frontDoor) {}

const QDBusContext& ApplicationAdaptor::call() const { return *static_cast<BusObject*>(parent()); }

bool ApplicationAdaptor::accept() {
  if (callerIsThisUser(call().connection(), call().message())) return true;
  call().sendErrorReply(QDBusError::AccessDenied, QStringLiteral("not a program of this user"));
  return false;
}

void ApplicationAdaptor::Activate(const QVariantMap&) {
  if (accept()) env_->showMainWindow();
}

void ApplicationAdaptor::Open(const QStringList& uris, const QVariantMap&) {
  if (!accept()) return;
  // As many as a person opens at once; a program asks again for more.
  if (uris.size() > Automation::kMaxIDs) {
    call().sendErrorReply(QDBusError::InvalidArgs,
                          QStringLiteral("at most %1 links and files at once").arg(Automation::kMaxIDs));
    return;
  }
  // A link as long as a person's, before it is parsed: a longer one is no
  // address, and the list goes whole or not at all.
  for (const QString& uri : uris) {
    if (uri.size() > Automation::kMaxLinkChars) {
      call().sendErrorReply(QDBusError::InvalidArgs,
                            QStringLiteral("a link or file of at most %1 characters").arg(Automation::kMaxLinkChars));
      return;
    }
  }
  LaunchRequest request;
  for (const QString& uri : uris) {
    const QUrl url(uri);
    if (url.isLocalFile()) {
      request.files.append(url.toLocalFile());
    } else {
      request.urls.append(uri);
    }
  }
  if (!request.isPlain()) frontDoor_->handle(request, false, [](const LaunchAnswer&) {});
}

void ApplicationAdaptor::ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap&) {
  if (!accept()) return;
  if (name != QLatin1String("search") || parameter.size() != 1) {
    call().sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no such action"));
    return;
  }
  const QVariant v = parameter.first();
  const QString text = v.canConvert<QDBusVariant>() ? qvariant_cast<QDBusVariant>(v).variant().toString() : v.toString();
  // As long as any search may be: the core reads no more of it.
  const QString search = Automation::searchStart(text.trimmed()).trimmed();
  if (!search.isEmpty()) env_->setSearchToShow(search);
}

void publishOnSessionBus(AppShell* shell) {
  auto* automation = new Automation(shell->env(), shell);
  auto* bus = new AppBus(automation, shell);
  new ApplicationAdaptor(bus->root(), shell->env(), shell->frontDoor());
  QString why;
  if (!bus->publish(QDBusConnection::sessionBus(), &why)) {
    std::fprintf(stderr, "nimbrel: other programs cannot reach the app over D-Bus: %s\n", qUtf8Printable(why));
  }
}

}  // namespace nimbrel::ui
