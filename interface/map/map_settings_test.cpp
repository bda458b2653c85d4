// The map's settings file: the tile server's and the place service's
// addresses, their defaults, and an empty address kept as empty (no server).
#include "map_settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "map_tiles.h"
#include "place_search.h"

namespace nimbrel::ui {
namespace {

TEST(MapSettingsTest, TheAddressesComeFromTheFileElseTheDefaults) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QByteArray before = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  // No file: the defaults.
  EXPECT_EQ(MapTiles::configuredUrlTemplate(), MapTiles::defaultUrlTemplate());
  EXPECT_EQ(PlaceSearch::configuredServiceUrl(), PlaceSearch::defaultServiceUrl());
  EXPECT_EQ(mapSetting(QStringLiteral("tiles/none"), QStringLiteral("x")), "x");

  ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("nimbrel")));
  QFile conf(home.filePath(QStringLiteral("nimbrel/map.conf")));
  ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
  conf.write("[tiles]\nurl=http://tiles.test/{z}/{x}/{y}.png\nattribution=Test tiles\n[places]\nurl=\n");
  conf.close();
  EXPECT_EQ(MapTiles::configuredUrlTemplate(), "http://tiles.test/{z}/{x}/{y}.png");
  EXPECT_EQ(MapTiles::configuredAttribution(), "Test tiles");
  // An empty address stays empty: offline only.
  EXPECT_EQ(PlaceSearch::configuredServiceUrl(), "");
  qputenv("XDG_CONFIG_HOME", before);
}

}  // namespace
}  // namespace nimbrel::ui
