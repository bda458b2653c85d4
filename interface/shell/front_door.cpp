#include "front_door.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMap>
#include <QPointer>

#include "app_windows.h"
#include "client/core.h"
#include "environment/app_environment.h"

namespace nimbrel::ui {

namespace {

// Whether the desktop's keyring holds a session of the app in a collection
// that is locked now: the Secret Service's SearchItems answers the unlocked
// and the locked items apart, by the attributes the sessions are kept under.
// A core that is not ready after its whole wait, while this holds, is
// waiting for the keyring's unlock prompt. Blocks for 5 s at most; starts no
// keyring daemon.
bool keyringHoldsALockedSession() {
  using Attributes = QMap<QString, QString>;
  qDBusRegisterMetaType<Attributes>();
  QDBusMessage call =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                     QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
  call.setAutoStartService(false);
  call << QVariant::fromValue(Attributes{{QStringLiteral("service"), QStringLiteral("com.nimbrel.nimbrel")}});
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return false;
  return !qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty();
}

}  // namespace

QString FrontDoor::loggedOutRefusal() { return QCoreApplication::translate("FrontDoor", "Log in to nimbrel first."); }

QString FrontDoor::keyringLockedRefusal() {
  return QCoreApplication::translate(
      "FrontDoor", "Your keyring stayed locked, so nimbrel couldn't open your saved session. Nothing was added.");
}

FrontDoor::FrontDoor(AppEnvironment* env, AppWindows* windows, QObject* parent)
    : QObject(parent), env_(env), windows_(windows) {}

void FrontDoor::handle(const LaunchRequest& request, bool firstLaunch, Reply reply) {
  for (const QString& url : request.urls) handleURL(url);
  if (!request.files.isEmpty()) openFiles(request.files);
  if (request.isPlain()) {
    if (!firstLaunch) {
      // A later autostart (a session that restored the running app and
      // also runs the autostart entry) leaves the app as it is.
      if (!request.autostart) handleReopen();
    } else if (!(request.autostart && trayAvailable_)) {
      // Without a tray nothing else would show that the app runs.
      env_->showMainWindow();
    }
  } else if (firstLaunch && !trayAvailable_) {
    // A first launch that only takes files in or adds a task: without a tray
    // the app would go on running with nothing to show it, or to quit it.
    env_->showMainWindow();
  }
  if (request.add) {
    addFromServices(request, std::move(reply));
  } else {
    reply(LaunchAnswer{});
  }
}

void FrontDoor::handleURL(const QString& url) {
  if (!isAppURL(url)) return;
  if (std::optional<QString> id = taskToRevealFromURL(url)) {
    // Brings up a main window, which reveals the task.
    env_->setTaskToReveal(*id);
  } else {
    // "nimbrel://show" and any URL of the scheme that names no route only
    // bring up a main window.
    env_->showMainWindow();
  }
}

void FrontDoor::openFiles(const QStringList& paths) {
  env_->checkLoggedIn(this, [this, paths](bool loggedIn) {
    if (loggedIn) env_->core()->intakeFiles(paths);
  });
}

void FrontDoor::addFromServices(const LaunchRequest& request, Reply reply) {
  addToInbox(env_->core(), request, this, std::move(reply));
}

void FrontDoor::addToInbox(Core* core, const LaunchRequest& request, QObject* ctx, Reply done) {
  auto added = [](const QStringList& names) {
    return QCoreApplication::translate("Launch", "Added to the inbox: %1").arg(names.join(QStringLiteral(", ")));
  };
  QPointer<QObject> guard(ctx);
  core->waitUntilReady(ctx, [core, request, guard, added, done = std::move(done)] {
    if (!guard) return;
    // Judged only once the core has published its state (or could not start:
    // then its reason is the answer).
    if (core->hasStartFailed()) {
      done(LaunchAnswer::refused(core->problemText()));
      return;
    }
    if (!core->isReady() || !core->isLoggedIn()) {
      // Not signed out: the session is there, in a keyring that was not
      // opened (its prompt cancelled, or still unanswered when the wait for
      // the core ended).
      const bool locked = core->isReady() ? core->state().auth.keyringLocked()
                                          : keyringHoldsALockedSession();
      done(LaunchAnswer::refused(locked ? keyringLockedRefusal() : loggedOutRefusal()));
      return;
    }
    if (!request.addFiles.isEmpty()) {
      core->intakeFilesReporting(request.addFiles, guard, [added, done](Expected<IntakeReport> r) {
        if (!r) {
          done(LaunchAnswer::refused(r.error().description()));
          return;
        }
        LaunchAnswer answer{!r.value().added.isEmpty(), {}, r.value().problems};
        if (answer.ok) answer.output << added(r.value().added);
        done(answer);
      });
      return;
    }
    // A web address given first, else the words; none at all is the core's
    // to refuse ("nothing to add").
    const QString text = request.addWebURL ? *request.addWebURL : request.addText.value_or(QString());
    core->intakeTextReplying(text, guard, [added, done](Expected<std::optional<TaskAndAction>> r) {
      if (!r) {
        done(LaunchAnswer::refused(r.error().description()));
      } else if (!r.value()) {
        done(LaunchAnswer::refused(QCoreApplication::translate("Launch", "nothing was added")));
      } else {
        done(LaunchAnswer{true, {added({r.value()->task.name})}, {}});
      }
    });
  });
}

void FrontDoor::handleReopen() {
  // Nobody else brings a running app forward here: the window is raised and
  // activated (restored when minimised), or made.
  if (windows_) {
    windows_->raiseAppWindow();
  } else {
    env_->showMainWindow();
  }
}

}  // namespace nimbrel::ui
