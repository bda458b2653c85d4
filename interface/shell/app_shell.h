// AppShell: the running app put together around its AppEnvironment: the
// QML engine and the windows made on it, the menu commands, the updater,
// the front door that routes launches, the tray icon where the desktop has
// a tray, and the count of edits under way that quitting waits for.
//
// `nimbrel` makes one in runApp (app_main.cpp); tests make one over their
// own bridge and folders. Main thread only.
#pragma once

#include <QObject>

#include <memory>

#include "environment/app_environment.h"

class QQmlApplicationEngine;

namespace nimbrel::ui {

class AppCommands;
class AppUpdater;
class AppWindows;
class EditTracker;
class FrontDoor;
class Tray;

class AppShell : public QObject {
  Q_OBJECT
 public:
  struct Options {
    AppEnvironment::Options env;
    // Use the desktop's tray when it has one (tests run without).
    bool tray = true;
  };

  AppShell(std::shared_ptr<Bridge> bridge, Options options, QObject* parent = nullptr);
  ~AppShell() override;

  AppEnvironment* env() const { return env_; }
  QQmlApplicationEngine* engine() const { return engine_; }
  AppWindows* windows() const { return windows_; }
  AppCommands* commands() const { return commands_; }
  AppUpdater* updater() const { return updater_; }
  FrontDoor* frontDoor() const { return frontDoor_; }
  EditTracker* edits() const { return edits_.get(); }
  // Whether the app lives in a tray: then closing the last window keeps it
  // running; without one, closing the last window quits.
  bool hasTray() const { return tray_ != nullptr; }

 private:
  std::shared_ptr<EditTracker> edits_;
  AppEnvironment* env_ = nullptr;
  QQmlApplicationEngine* engine_ = nullptr;
  AppWindows* windows_ = nullptr;
  AppUpdater* updater_ = nullptr;
  AppCommands* commands_ = nullptr;
  FrontDoor* frontDoor_ = nullptr;
  Tray* tray_ = nullptr;
};

}  // namespace nimbrel::ui
