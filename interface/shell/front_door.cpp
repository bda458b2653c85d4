#include "front_door.h"

#include <QCoreApplication>

#include "app_windows.h"
#include "client/core.h"
#include "environment/app_environment.h"

namespace nimbrel::ui {

QString FrontDoor::loggedOutRefusal() { return QCoreApplication::translate("FrontDoor", "Log in to nimbrel first."); }

FrontDoor::FrontDoor(AppEnvironment* env, AppWindows* windows, QObject* parent)
    : QObject(parent), env_(env), windows_(windows) {}

void FrontDoor::handle(const LaunchRequest& request, bool firstLaunch, Reply reply) {
  for (const QString& url : request.urls) handleURL(url);
  if (!request.files.isEmpty()) openFiles(request.files);
  if (request.isPlain()) {
    if (!firstLaunch) {
      handleReopen();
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
    reply(QString());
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
  env_->checkLoggedIn(this, [this, request, reply = std::move(reply)](bool loggedIn) {
    if (!loggedIn) {
      reply(loggedOutRefusal());
      return;
    }
    Core* core = env_->core();
    if (!request.addFiles.isEmpty()) {
      core->intakeFiles(request.addFiles);
    } else if (request.addWebURL) {
      core->intakeText(*request.addWebURL, this, [](std::optional<TaskItem>) {});
    } else if (request.addText) {
      core->intakeText(*request.addText, this, [](std::optional<TaskItem>) {});
    }
    reply(QString());
  });
}

void FrontDoor::handleReopen() {
  if (windows_ && windows_->hasVisibleMainOrSettingsWindow()) return;
  env_->showMainWindow();
}

}  // namespace nimbrel::ui
