// FrontDoor: what the desktop hands the app, routed to where it belongs:
// the app's URLs reveal tasks, files opened with the app and the "add to
// nimbrel" entry go to the core's intake (only while an account is logged
// in), and a plain launch brings up the main window. Every launch request
// comes here, the first one of the process and each one a later launch
// forwards (see single_instance.h).
//
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

#include "launch.h"

namespace nimbrel::ui {

class AppEnvironment;
class AppWindows;

class FrontDoor : public QObject {
  Q_OBJECT
 public:
  using Reply = std::function<void(const QString& refusal)>;

  // The refusal of the "add to nimbrel" entry while nobody is logged in.
  static QString loggedOutRefusal();

  FrontDoor(AppEnvironment* env, AppWindows* windows, QObject* parent = nullptr);

  // Whether the desktop has a tray: then the app lives on in it without a
  // window (an autostart launch shows none).
  void setTrayAvailable(bool available) { trayAvailable_ = available; }

  // One launch's request. firstLaunch: the process's own command line.
  // reply runs once: with the refusal of an --add while logged out, else
  // with an empty text.
  void handle(const LaunchRequest& request, bool firstLaunch, Reply reply);

  // A URL of the app's scheme: reveals its task; brings up a main window.
  // URLs of other schemes are ignored.
  void handleURL(const QString& url);
  // Files opened with the app: one intake request for all of them, while
  // logged in; dropped without a word otherwise.
  void openFiles(const QStringList& paths);
  // The "add to nimbrel" entry: files, else a web address, else text.
  void addFromServices(const LaunchRequest& request, Reply reply);
  // The app was launched again: the main window unless one (or the
  // settings window) is showing.
  void handleReopen();

 private:
  AppEnvironment* env_;
  AppWindows* windows_;
  bool trayAvailable_ = false;
};

}  // namespace nimbrel::ui
