#include "map_settings.h"

#include <QSettings>
#include <QStandardPaths>

namespace nimbrel::ui {

QString mapSetting(const QString& key, const QString& fallback) {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  const QSettings settings(dir + QStringLiteral("/nimbrel/map.conf"), QSettings::IniFormat);
  return settings.value(key, fallback).toString();
}

}  // namespace nimbrel::ui
