#include "map_settings.h"

#include <QSettings>
#include <QStandardPaths>

#include "environment/regular_file.h"

namespace nimbrel::ui {

QString mapSetting(const QString& key, const QString& fallback) {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  const QString path = dir + QStringLiteral("/nimbrel/map.conf");
  // A FIFO there would hold the main thread at the open, a device or a
  // huge file would be read without end: the defaults, then.
  if (!usableSettingsFile(path)) return fallback;
  const QSettings settings(path, QSettings::IniFormat);
  return settings.value(key, fallback).toString();
}

}  // namespace nimbrel::ui
