#include "shell/app_shell.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "shell/app_windows.h"
#include "shell/commands.h"
#include "shell/edit_tracker.h"
#include "shell/front_door.h"
#include "shell/tray.h"
#include "shell/updater.h"

namespace nimbrel::ui {

AppShell::AppShell(std::shared_ptr<Bridge> bridge, Options options, QObject* parent)
    : QObject(parent), edits_(std::make_shared<EditTracker>(std::move(bridge))) {
  env_ = new AppEnvironment(edits_, options.env, this);
  engine_ = new QQmlApplicationEngine(this);
  engine_->addImportPath(QStringLiteral("qrc:/"));
  windows_ = new AppWindows(env_, engine_, this);
  updater_ = new AppUpdater(this);
  commands_ = new AppCommands(env_, windows_, updater_, this);
  env_->setShell(windows_, commands_, updater_);
  env_->setOpenMainWindow([this] { windows_->raiseMainWindow(); });
  updater_->setActivate([this] {
    if (QQuickWindow* w = windows_->focusedMainWindow()) w->requestActivate();
  });

  frontDoor_ = new FrontDoor(env_, windows_, this);
  if (options.tray && Tray::isAvailable()) {
    tray_ = new Tray(env_, windows_, commands_, this);
    tray_->show();
  }
  frontDoor_->setTrayAvailable(tray_ != nullptr);
  // With a tray the app lives on in it; without one, nothing would show
  // that it still runs.
  QGuiApplication::setQuitOnLastWindowClosed(tray_ == nullptr);
}

AppShell::~AppShell() = default;

}  // namespace nimbrel::ui
