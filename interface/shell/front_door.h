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
class Core;

class FrontDoor : public QObject {
  Q_OBJECT
 public:
  using Reply = std::function<void(const LaunchAnswer& answer)>;

  // The refusal of the "add to nimbrel" entry while nobody is logged in.
  static QString loggedOutRefusal();
  // Its refusal when the session could not be read because the keyring
  // stayed locked: nothing is added, and the session is not lost.
  static QString keyringLockedRefusal();

  // The "add to nimbrel" entry (--add) on a core: once the core is ready
  // (a bounded wait), why it could not start when it could not, the refusal
  // while the keyring holding the session stayed locked, the refusal while
  // nobody is logged in; else the
  // files, or else the web address or the text, handed to the core's
  // intake, and answered with what it did: "Added to the inbox: " and the
  // names of the tasks made, and the core's own refusals. done runs once,
  // unless ctx is gone.
  static void addToInbox(Core* core, const LaunchRequest& request, QObject* ctx, Reply done);

  FrontDoor(AppEnvironment* env, AppWindows* windows, QObject* parent = nullptr);

  // Whether the desktop has a tray: then the app lives on in it without a
  // window (an autostart launch shows none).
  void setTrayAvailable(bool available) { trayAvailable_ = available; }

  // One launch's request. firstLaunch: the process's own command line. A
  // later plain launch reopens (handleReopen), a later --autostart does
  // nothing: the app is already there.
  // reply runs once: with what an --add did (addToInbox), else with an
  // answer that says it was done.
  void handle(const LaunchRequest& request, bool firstLaunch, Reply reply);

  // A URL of the app's scheme: reveals its task; brings up a main window.
  // URLs of other schemes are ignored.
  void handleURL(const QString& url);
  // Files opened with the app: one intake request for all of them, while
  // logged in; dropped without a word otherwise.
  void openFiles(const QStringList& paths);
  // The "add to nimbrel" entry: files, else a web address, else text
  // (addToInbox on the app's core).
  void addFromServices(const LaunchRequest& request, Reply reply);
  // The app was launched again: its main window raised and activated
  // (restored when minimised), or the settings window when it is the only
  // one showing, or a new main window when none is.
  void handleReopen();

 private:
  AppEnvironment* env_;
  AppWindows* windows_;
  bool trayAvailable_ = false;
};

}  // namespace nimbrel::ui
