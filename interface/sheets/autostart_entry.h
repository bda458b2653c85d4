// AutostartEntry: opening the app at login, as the desktop does it: an XDG
// autostart entry, nimbrel.desktop in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart), that starts the app the way it was started, with
// --autostart (the app then stays in the tray): the program that
// NIMBREL_LAUNCHER names (make run's build/run/nimbrel, which starts the app
// with that run's folders and service) when it is an absolute path to an
// executable regular file, else this program. It is on while the entry exists and the desktop
// has not been told to skip it (Hidden=true, or GNOME's
// X-GNOME-Autostart-enabled=false); turning it on writes the entry again,
// atomically; turning it off removes it.
//
// Main thread only (it touches files only when asked).
#pragma once

#include <QByteArray>
#include <QString>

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

  // The launcher, in the default folder.
  AutostartEntry();
  AutostartEntry(QString folder, QString program);

  QString path() const;
  bool isEnabled() const;
  // Writes or removes the entry; the reason when that failed.
  std::optional<QString> setEnabled(bool on);
  // What the entry holds.
  QByteArray contents() const;

 private:
  QString folder_;
  QString program_;
};

}  // namespace nimbrel::ui
