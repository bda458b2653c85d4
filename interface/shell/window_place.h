// WindowPlace: where a main window was, so that the next start shows it
// there again: its size and position in its normal state, and whether it was
// maximised. Kept in the app's settings file on this computer
// ($XDG_CONFIG_HOME/nimbrel/nimbrel.conf, group "mainWindow").
#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

namespace nimbrel::ui {

struct WindowPlace {
  QRect normal;  // the window's geometry in its normal state (no frame)
  bool maximised = false;

  // The place kept in file; nullopt when there is none, or the file is not
  // one the app reads (see usableSettingsFile).
  static std::optional<WindowPlace> read(const QString& file);
  // Keeps the place in file; nothing when the file cannot be used.
  void write(const QString& file) const;

  // The place within the screens' available areas: on the screen it covers
  // most (the first one when it covers none, as after a screen was
  // unplugged), made no larger than that screen's area and moved as little as
  // needed to lie inside it. The same place when screens is empty.
  WindowPlace within(const QList<QRect>& screens) const;

  friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};

}  // namespace nimbrel::ui
