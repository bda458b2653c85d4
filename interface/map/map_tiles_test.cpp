// The offline base layer drawn right over the Arctic, the Pacific at the
// 180th meridian and Fiji; the tile server's tiles: a failed tile is asked
// for again after pauses that double, a bounded number of times, on an
// injected clock.
#include "map_tiles.h"

#include <QAbstractNetworkCache>
#include <QBuffer>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "bounded_reply.h"
#include "kit/testing/peak_memory.h"
#include "kit/testing/picture_files.h"
#include "kit/testing/qt_test_main.h"
#include "pictures/protocol.h"
#include "testing/stand_in_server.h"

namespace nimbrel::ui {
namespace {

using testing::hugePng;
using testing::png;

using testing::spinUntil;
using testing::StandInServer;

const QColor kLand(0xf2, 0xef, 0xe9);
const QColor kSea(0xaa, 0xd3, 0xdf);

// The offline layer's colour at a coordinate, from the base tile of zoom z.
QColor offlineAt(double latitude, double longitude, int z) {
  const QPointF w = geo::project({latitude, longitude});
  const int n = 1 << z;
  const geo::TileId id = geo::tileAt({latitude, longitude}, z);
  const QImage tile = MapTiles::drawBase(id);
  const int x = std::clamp(static_cast<int>((w.x() * n - id.x) * geo::kTileSize), 0, geo::kTileSize - 1);
  const int y = std::clamp(static_cast<int>((w.y() * n - id.y) * geo::kTileSize), 0, geo::kTileSize - 1);
  return tile.pixelColor(x, y);
}

TEST(MapTilesTest, TheOfflineLayerHasLandAndSeaRightAtEveryLatitude) {
  // Rings that cross the 180th meridian (Eurasia's, Wrangel Island's, one
  // of Fiji's) and Antarctica's round the pole once swapped land and sea
  // on the rows they span and drew strokes across the whole world.
  const struct {
    const char* place;
    double latitude, longitude;
    int zoom;
    bool land;
  } cases[] = {
      {"Finnmark, northern Norway", 69.0, 23.0, 5, true},
      {"Lapland, northern Sweden", 67.5, 20.0, 5, true},
      {"the Kola Peninsula", 68.0, 35.0, 5, true},
      {"Taymyr, Siberia", 72.0, 100.0, 5, true},
      {"Yakutia, Siberia", 70.0, 130.0, 5, true},
      {"Chukotka west of 180°", 66.0, 175.0, 5, true},
      {"Chukotka east of 180°", 66.0, -174.0, 5, true},
      {"Greenland", 75.0, -40.0, 5, true},
      {"Wrangel Island east of 180°", 71.25, -179.9, 7, true},
      {"Wrangel Island west of 180°", 71.1, 179.5, 7, true},
      {"the Norwegian Sea", 68.0, 3.0, 5, false},
      {"the Norwegian Sea seen from afar", 68.0, 3.0, 2, false},
      {"Taymyr seen from afar", 72.0, 100.0, 2, true},
      {"the Barents Sea", 74.0, 40.0, 5, false},
      {"the Laptev Sea", 76.0, 125.0, 5, false},
      {"the East Siberian Sea", 73.0, 160.0, 5, false},
      {"the Chukchi Sea", 69.0, -170.0, 5, false},
      {"the Gulf of Anadyr", 65.0, -176.0, 5, false},
      {"the Arctic Ocean", 84.5, 0.0, 5, false},
      {"the Caspian Sea", 42.0, 50.5, 5, false},
      {"Viti Levu, Fiji", -17.8, 178.0, 8, true},
      {"Vanua Levu, Fiji", -16.6, 179.2, 8, true},
      {"Taveuni, Fiji, east of 180°", -16.85, -179.92, 9, true},
      {"Taveuni, Fiji, west of 180°", -16.9, 179.97, 9, true},
      {"the Koro Sea", -17.3, 179.6, 8, false},
      {"the sea south of Fiji", -18.5, 179.5, 8, false},
      {"the sea north of Fiji", -16.0, 179.5, 8, false},
      {"the sea east of Fiji", -17.0, -179.5, 8, false},
      {"Antarctica", -80.0, 0.0, 4, true},
      {"the Southern Ocean", -60.0, 0.0, 4, false},
      // Where the crossing rings' edges ran across the world: open sea (or
      // Antarctica's land) with no stroke.
      {"the Denmark Strait at 65.05°N", 65.05, -30.0, 3, false},
      {"the Greenland Sea at 69°N", 69.0, -10.0, 3, false},
      {"the Beaufort Sea at 70.98°N", 70.98, -140.0, 3, false},
      {"the Beaufort Sea at 71.53°N", 71.53, -140.0, 3, false},
      {"the Pacific at 16.54°S", -16.54, -140.0, 3, false},
      {"the Atlantic at 16.54°S", -16.54, -20.0, 3, false},
      {"the Indian Ocean at 16.54°S", -16.54, 70.0, 3, false},
      {"the Atlantic at 16.49°S", -16.49, -20.0, 3, false},
      {"Antarctica at 84.3°S", -84.3, 0.0, 3, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offlineAt(c.latitude, c.longitude, c.zoom).name(), (c.land ? kLand : kSea).name())
        << c.place << " at zoom " << c.zoom;
  }
}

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

namespace nimbrel::ui {
namespace {

TEST(MapTilesTest, HostileTilesAreCutOrRefusedAndNeverKept) {
  const QByteArray good = png([] {
    QImage i(256, 256, QImage::Format_ARGB32);
    i.fill(Qt::red);
    return i;
  }());
  const QByteArray huge = hugePng();
  ASSERT_LT(huge.size(), 200 * 1024);
  const QByteArray kilobyte(64 * 1024, 'x');
  int trickled = 0;
  StandInServer server([&](const StandInServer::Request& r) -> StandInServer::Answer {
    if (r.path.startsWith("/good/")) return {200, "image/png", good, {}, 0, {}, true};
    if (r.path.startsWith("/huge/")) return {200, "image/png", huge, {}, 0, {}, true};
    if (r.path.startsWith("/endless/")) {
      // A body without end, as fast as the app reads.
      return {200, "image/png", good.left(64), [&] { return kilobyte; }, 0, {}, true};
    }
    if (r.path.startsWith("/declared/")) {
      // Says 200 MB up front.
      return {200, "image/png", good.left(64), [&] { return kilobyte; }, 0, "Content-Length: 209715200\r\n", true};
    }
    if (r.path.startsWith("/trickle/")) {
      // A byte every 20 ms: never idle, never done.
      return {200, "image/png", good.left(8), [&] { return ++trickled < 100000 ? QByteArray(1, 'x') : QByteArray(); }, 20,
              {}, true};
    }
    // Redirects (a tile server may send its tiles on to a host of its own):
    // followed with the same bounds on every reply of the way.
    const QByteArray tile = r.path.mid(r.path.indexOf('/', 1));  // "/z/x/y.png"
    auto to = [](const QByteArray& where) { return "Location: " + where + "\r\n"; };
    if (r.path.startsWith("/moved/")) return {302, "text/html", "moved", {}, 0, to("/good" + tile)};
    if (r.path.startsWith("/to-endless/")) return {302, "text/html", {}, {}, 0, to("/endless" + tile)};
    if (r.path.startsWith("/to-declared/")) return {301, "text/html", {}, {}, 0, to("/declared" + tile)};
    if (r.path.startsWith("/endless-redirect/")) {
      return {302, "text/html", "moved", [&] { return kilobyte; }, 0, to("/good" + tile)};
    }
    if (r.path.startsWith("/loop/")) return {302, "text/html", {}, {}, 0, to(r.path)};
    return {302, "text/html", {}, {}, 0, to("file:///etc/passwd")};
  });
  QTemporaryDir cacheDir;
  MapTiles tiles(cacheDir.path());
  tiles.setTimeouts(10000, 1500);
  const geo::TileId tile{2, 1, 1};

  // A good tile is drawn and kept on disk: the cache works for the others.
  const QString goodUrl = server.base() + "/good/{z}/{x}/{y}.png";
  tiles.server(goodUrl, tile);
  ASSERT_TRUE(spinUntil([&] { return !tiles.server(goodUrl, tile).isNull(); }));
  ASSERT_NE(tiles.diskCache(), nullptr);
  EXPECT_TRUE(tiles.diskCache()->metaData(QUrl(geo::tileUrl(goodUrl, tile))).isValid());
  // A redirect to it is followed (to the copy on disk: one request).
  const QString moved = server.base() + "/moved/{z}/{x}/{y}.png";
  qsizetype asked = server.requests().size();
  tiles.server(moved, tile);
  ASSERT_TRUE(spinUntil([&] { return !tiles.server(moved, tile).isNull(); }));
  EXPECT_EQ(tiles.server(moved, tile).pixelColor(10, 10), QColor(Qt::red));
  EXPECT_EQ(server.requests().size(), asked + 1);

  testing::resetPeak();
  const long peakBefore = testing::peakKiB();
  // Each kind, and how many requests it takes: a redirect to an endless
  // body or to one that declares 200 MB, a redirect with an endless body of
  // its own, a loop of redirects and a redirect to a file.
  const struct {
    const char* kind;
    int requests;
  } hostile[] = {{"huge", 1},        {"endless", 1},          {"declared", 1},
                 {"trickle", 1},     {"to-endless", 2},       {"to-declared", 2},
                 {"endless-redirect", 1}, {"loop", 1 + kMaxRedirects}, {"to-file", 1}};
  for (const auto& [kind, requests] : hostile) {
    const QString url = server.base() + "/" + kind + "/{z}/{x}/{y}.png";
    asked = server.requests().size();
    tiles.server(url, tile);
    if (!spinUntil([&] { return tiles.failed(url, tile); }, 10000)) {
      ADD_FAILURE() << kind << " was not refused";
      continue;
    }
    EXPECT_TRUE(tiles.server(url, tile).isNull()) << kind;
    EXPECT_TRUE(tiles.failing(url)) << kind;
    EXPECT_FALSE(tiles.diskCache()->metaData(QUrl(geo::tileUrl(url, tile))).isValid()) << kind;
    EXPECT_EQ(server.requests().size(), asked + requests) << kind;
  }
  // What the app held meanwhile: a body up to the cap and what its replies
  // read ahead, however slowly its main thread came round to them.
  EXPECT_LT(testing::peakKiB() - peakBefore, testing::kHeldKiB);
  // And it stopped reading: past the cap, the server got out only what the
  // kernel's socket buffers take (up to 36 MB a loopback connection here),
  // for each of the five endless bodies.
  EXPECT_LT(server.moreSent(), 5 * (pictures::kMaxTileBytes + testing::kSocketBuffers));
  EXPECT_LT(trickled, 1000);
  ASSERT_TRUE(spinUntil([&] { return server.closed() >= 3; }));
  // A refused tile asked for again is fetched anew, not read back from a
  // cache.
  const QString hugeUrl = server.base() + "/huge/{z}/{x}/{y}.png";
  qint64 now = 1'000'000'000'000;
  tiles.setClock([&] { return now; });
  asked = server.requests().size();
  now += 1'000'000;
  tiles.server(hugeUrl, tile);
  ASSERT_TRUE(spinUntil([&] { return server.requests().size() == asked + 1 && tiles.failed(hugeUrl, tile); }));
  EXPECT_TRUE(tiles.server(hugeUrl, tile).isNull());
}

// A tile server that answers every tile with a 41-byte PNG whose last eight
// bytes are a text chunk's head declaring 0x7ffffff0 bytes (the PNG decoder
// reserves what a head declares): the app's own memory stays within its
// bound while a whole screen of tiles is asked for, and every tile fails,
// so the map shows the offline layer there.
TEST(MapTilesTest, TilesOfADeclaredTwoGigabytesAreRefused) {
  QImage one(1, 1, QImage::Format_RGB32);
  one.fill(Qt::red);
  const QByteArray hostile = png(one).left(33) + QByteArray::fromHex("7ffffff0") + "tEXt";
  ASSERT_EQ(hostile.size(), 41);
  StandInServer server([&](const StandInServer::Request&) {
    return StandInServer::Answer{200, "image/png", hostile};
  });
  MapTiles tiles{QString()};
  const QString url = server.base() + QStringLiteral("/{z}/{x}/{y}.png");
  std::vector<geo::TileId> screen;
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 4; ++y) screen.push_back({3, x, y});
  }
  testing::resetPeak();
  const long before = testing::peakKiB();
  for (const geo::TileId& t : screen) EXPECT_TRUE(tiles.server(url, t).isNull());
  ASSERT_TRUE(spinUntil(
      [&] { return std::all_of(screen.begin(), screen.end(), [&](const geo::TileId& t) { return tiles.failed(url, t); }); },
      60000));
  EXPECT_LT(testing::peakKiB() - before, 100 * 1024) << "KiB more at the app's peak";
  for (const geo::TileId& t : screen) EXPECT_TRUE(tiles.server(url, t).isNull());
  EXPECT_TRUE(tiles.failing(url));
  EXPECT_EQ(server.requests().size(), static_cast<qsizetype>(screen.size()));
}

}  // namespace
}  // namespace nimbrel::ui
