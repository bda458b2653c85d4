// The app's icon in the desktop's tray (StatusNotifierItem, or the older
// XEmbed tray, through QSystemTrayIcon): always there while the app runs.
// A click opens its panel ("menubar-panel": the quick add of the tray and
// the sync status); its menu holds "Open nimbrel" and the app's command
// menus, rendered from the same AppCommands as the menu bars.
//
// Made only where a tray exists (isAvailable) and the app object is a
// QApplication. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

class QAction;
class QMenu;
class QQuickWindow;
class QSystemTrayIcon;

namespace nimbrel::ui {

class AppCommands;
class AppEnvironment;
class AppWindows;
class Command;

class Tray : public QObject {
  Q_OBJECT
 public:
  static bool isAvailable();

  Tray(AppEnvironment* env, AppWindows* windows, AppCommands* commands, QObject* parent = nullptr);
  ~Tray() override;

  void show();
  // Opens the panel next to the icon (or the pointer).
  void showPanel();

 private:
  QAction* actionFor(Command* command, QMenu* menu);

  AppEnvironment* env_;
  AppWindows* windows_;
  AppCommands* commands_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QPointer<QQuickWindow> panel_;
};

}  // namespace nimbrel::ui
