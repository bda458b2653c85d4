// The tile server's tiles: a failed tile is asked for again after pauses
// that double, a bounded number of times, on an injected clock.
#include "map_tiles.h"

#include <gtest/gtest.h>

#include "kit/testing/qt_test_main.h"
#include "testing/stand_in_server.h"

namespace nimbrel::ui {
namespace {

using testing::spinUntil;
using testing::StandInServer;

TEST(MapTilesTest, AFailedTileIsAskedForAgainWithABoundedBackOff) {
  int failures = 3;  // the server fails this many times, then serves
  const StandInServer::Handler png = StandInServer::tiles(Qt::red);
  StandInServer server([&](const StandInServer::Request& r) {
    if (failures > 0) {
      --failures;
      return StandInServer::Answer{503, "text/plain", "busy"};
    }
    return png(r);
  });
  MapTiles tiles{QString()};
  qint64 now = 1000;
  tiles.setClock([&] { return now; });
  const QString url = server.base() + QStringLiteral("/{z}/{x}/{y}.png");
  const geo::TileId tile{3, 4, 2};

  // Each failure waits twice as long as the one before: 2, then 4 seconds.
  const qint64 pauses[] = {2000, 4000, 8000};
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(tiles.server(url, tile).isNull());
    ASSERT_TRUE(spinUntil([&] { return tiles.failed(url, tile); })) << attempt;
    EXPECT_EQ(server.requests().size(), attempt + 1);
    now += pauses[attempt] - 1;  // not yet
    EXPECT_TRUE(tiles.server(url, tile).isNull());
    EXPECT_TRUE(tiles.failed(url, tile)) << "asked again too soon, attempt " << attempt;
    now += 1;
  }
  // The fourth time the server answers.
  EXPECT_TRUE(tiles.server(url, tile).isNull());
  EXPECT_FALSE(tiles.failed(url, tile));
  ASSERT_TRUE(spinUntil([&] { return !tiles.server(url, tile).isNull(); }));
  EXPECT_EQ(server.requests().size(), 4);
  EXPECT_EQ(tiles.server(url, tile).pixelColor(10, 10), QColor(Qt::red));
}

TEST(MapTilesTest, ATileThatKeepsFailingIsAskedForAtMostFiveTimes) {
  StandInServer server([](const StandInServer::Request&) { return StandInServer::Answer{500, "text/plain", "no"}; });
  MapTiles tiles{QString()};
  qint64 now = 0;
  tiles.setClock([&] { return now; });
  const QString url = server.base() + QStringLiteral("/{z}/{x}/{y}.png");
  const geo::TileId tile{1, 0, 1};
  for (int i = 0; i < 8; ++i) {
    tiles.server(url, tile);
    ASSERT_TRUE(spinUntil([&] { return tiles.failed(url, tile); }));
    now += 1000000;
  }
  EXPECT_EQ(server.requests().size(), MapTiles::kFetchAttempts);
  // Another template is another server: asked for at once.
  const QString other = server.base() + QStringLiteral("/other/{z}/{x}/{y}.png");
  tiles.server(other, tile);
  EXPECT_FALSE(tiles.failed(other, tile));
  ASSERT_TRUE(spinUntil([&] { return tiles.failed(other, tile); }));
  EXPECT_EQ(server.requests().size(), MapTiles::kFetchAttempts + 1);
}

}  // namespace
}  // namespace nimbrel::ui
