// AutostartEntry: opening the app at login, as the desktop does it: an XDG
// autostart entry, nimbrel.desktop in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart), that starts the app the way it was started, with
// --autostart (the app then stays in the tray): the program that
// NIMBREL_LAUNCHER names (make run's build/run/nimbrel, which starts the app
// with that run's folders and service) when it is an absolute path to an
// executable regular file, else this program. It carries the service's
// address and the session-file setting the app was started with
// (NIMBREL_SERVICE_URL, NIMBREL_SESSION_FILE=1), in front of the program
// with env, so the app started at login talks to the same service. It is on
// while the entry exists and the desktop has not been told to skip it
// (Hidden=true, or GNOME's X-GNOME-Autostart-enabled=false); turning it on
// writes the entry again, atomically; turning it off removes it.
//
// An entry the desktop's launchers would refuse is never written: gio and
// systemd's autostart generator find no program whose path holds % (they
// look for the %% the entry must hold), the generator cannot read a
// backslash in it, and systemd starts no program whose path holds a quote,
// a $, a ` or a control character. Turning it on then fails and says why,
// rather than leaving an entry that never runs.
//
// Main thread only (it touches files only when asked).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace nimbrel::ui {

class AutostartEntry {
 public:
  // $XDG_CONFIG_HOME/autostart.
  static QString defaultFolder();
  // An argument of an entry's Exec line, quoted as the desktop entry format
  // asks and escaped as its string values are.
  static QString execArgument(const QString& argument);

  // What starts the app the way it was started (see above).
  static QString launcher();
  // The settings of this process's environment that the entry carries, as
  // NAME=value pairs: NIMBREL_SERVICE_URL when set (trimmed, as the app reads
  // it), NIMBREL_SESSION_FILE=1 when on.
  static QStringList startEnvironment();

  // The launcher with this process's settings, in the default folder.
  AutostartEntry();
  AutostartEntry(QString folder, QString program, QStringList environment = {});

  QString path() const;
  bool isEnabled() const;
  // Writes or removes the entry; the reason when that failed.
  std::optional<QString> setEnabled(bool on);
  // What the entry holds.
  QByteArray contents() const;

 private:
  // Why the entry cannot be written so that it runs; nullopt when it can.
  std::optional<QString> unlaunchable() const;

  QString folder_;
  QString program_;
  QStringList environment_;
};

}  // namespace nimbrel::ui
