#include "app_shell.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "app_windows.h"
#include "commands.h"
#include "edit_tracker.h"
#include "environment/updater.h"
#include "front_door.h"
#include "tray.h"

namespace nimbrel::ui {

AppShell::AppShell(std::shared_ptr<Bridge> bridge, Options options, QObject* parent)
    : QObject(parent), edits_(std::make_shared<EditTracker>(std::move(bridge))) {
  env_ = new AppEnvironment(edits_, options.env, this);
  engine_ = new QQmlApplicationEngine(this);
  engine_->addImportPath(QStringLiteral("qrc:/"));
  windows_ = new AppWindows(env_, engine_, this);
  updater_ = new AppUpdater(this);
  commands_ = new AppCommands(env_, windows_, updater_, this);
  windows_->setCommands(commands_);
  windows_->setUpdater(updater_);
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
