/*
 * Keeps a window's normal rectangle and maximised flag as two entries of an INI file. read() and
 * write() both turn down an empty path or a file that usableSettingsFile() rejects. What read()
 * returns is not yet fitted to any screen; within() does that on a copy.
 */
#include "window_place.h"

#include <QSettings>

#include <algorithm>

#include "environment/regular_file.h"

namespace nimbrel::ui {

namespace {

const char kGeometryKey[] = "mainWindow/geometry";
const char kMaximisedKey[] = "mainWindow/maximised";

qint64 area(const QRect& r) { return r.isEmpty() ? 0 : qint64(r.width()) * r.height(); }

}  // namespace

std::optional<WindowPlace> WindowPlace::read(const QString& file) {
  if (file.isEmpty() || !usableSettingsFile(file)) return std::nullopt;
  const QSettings s(file, QSettings::IniFormat);
  const QRect normal = s.value(QLatin1String(kGeometryKey)).toRect();
  if (!normal.isValid() || normal.isEmpty()) return std::nullopt;
  return WindowPlace{normal, s.value(QLatin1String(kMaximisedKey)).toBool()};
}

void WindowPlace::write(const QString& file) const {
  if (file.isEmpty() || !normal.isValid() || !usableSettingsFile(file)) return;
  QSettings s(file, QSettings::IniFormat);
  s.setValue(QLatin1String(kGeometryKey), normal);
  s.setValue(QLatin1String(kMaximisedKey), maximised);
}

WindowPlace WindowPlace::within(const QList<QRect>& screens) const {
  if (screens.isEmpty()) return *this;
  QRect screen = screens.first();
  qint64 covered = 0;
  for (const QRect& s : screens) {
    const qint64 a = area(s.intersected(normal));
    // Strictly greater, so the earlier screen wins a tie.
    if (a > covered) {
      covered = a;
      screen = s;
    }
  }
  // The size is cut first, so neither clamp gets an upper bound below its lower one.
  // QRect::right() is left + width - 1, hence the + 1: on a screen from 0 to 1919, a window 800
  // wide starts at 1120 at most.
  QRect r(normal.topLeft(), normal.size().boundedTo(screen.size()));
  r.moveLeft(std::clamp(r.left(), screen.left(), screen.right() - r.width() + 1));
  r.moveTop(std::clamp(r.top(), screen.top(), screen.bottom() - r.height() + 1));
  return WindowPlace{r, maximised};
}

}  // namespace nimbrel::ui
