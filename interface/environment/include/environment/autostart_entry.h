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
// a $, a ` or a control character; env takes a path holding = for one more
// setting. Turning it on then fails and says why, rather than leaving an
// entry that never runs.
//
// At the app's start (refresh), an entry of the app's own that is on and
// differs from what the app would write now (an earlier version's, naming
// another program or no service address; or the app started another way) is
// written again, so that the next login starts this app as it runs now.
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
  // The entry written again when it is the app's own (its Name is nimbrel
  // and its Exec starts a program with --autostart), is on, and holds
  // anything but contents(). Kept: nothing to do (no entry, not the app's,
  // off, or the same); Refused: it could not be written (why says so) and
  // stays as it was.
  enum class Refresh { Kept, Rewritten, Refused };
  Refresh refresh(QString* why = nullptr);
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
