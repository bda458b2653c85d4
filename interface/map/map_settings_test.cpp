// The map's settings file: the tile server's and the place service's
// addresses, their defaults, and an empty address kept as empty (no server).
#include "map_settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include "kit/testing/fifos.h"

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

// What sits at map.conf may be no settings file: a FIFO (which would hold
// the main thread at the open), a link to a device without end, a file far
// larger than any settings file. The defaults then, at once.
TEST(MapSettingsTest, AFileThatIsNoSettingsFileGivesTheDefaults) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QByteArray before = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
  ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("nimbrel")));
  const QString conf = home.filePath(QStringLiteral("nimbrel/map.conf"));
  testing::Fifos fifos;
  const QByteArray line = "[tiles]\nurl=http://tiles.test/{z}/{x}/{y}.png\n";
  const std::function<bool()> makers[] = {
      [&] { return fifos.make(conf); },
      [&] { return QFile::link(QStringLiteral("/dev/zero"), conf); },
      [&] {
        QFile f(conf);
        return f.open(QIODevice::WriteOnly) && f.write(line + QByteArray(2 * 1024 * 1024, '#')) > 0;
      },
  };
  for (const auto& make : makers) {
    QFile::remove(conf);
    ASSERT_TRUE(make());
    EXPECT_EQ(MapTiles::configuredUrlTemplate(), MapTiles::defaultUrlTemplate());
  }
  EXPECT_FALSE(fifos.opened()) << "map.conf was opened as a FIFO";
  // A settings file is read as before.
  QFile::remove(conf);
  QFile f(conf);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(line);
  f.close();
  EXPECT_EQ(MapTiles::configuredUrlTemplate(), "http://tiles.test/{z}/{x}/{y}.png");
  qputenv("XDG_CONFIG_HOME", before);
}

}  // namespace
}  // namespace nimbrel::ui
