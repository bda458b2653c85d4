// The map under Qt Quick's threaded render loop, as on a real display
// (QSG_RENDER_LOOP=threaded under Xvfb; the other view tests use the
// software loop, where paint() runs on the main thread): the map paints on
// the render thread, and every tile it asks a tile server for goes out from
// the main thread. A QObject made on the render thread for a request, with
// a parent on the main thread, makes Qt warn "Cannot create children for a
// parent that is in a different thread": any such warning fails the test.
#include <QMutex>
#include <QQuickWindow>
#include <QThread>

#include <gtest/gtest.h>

#include "kit/testing/qt_test_main.h"
#include "map_tiles.h"
#include "map_view.h"
#include "testing/stand_in_server.h"

namespace nimbrel::ui {
namespace {

using testing::spinUntil;
using testing::StandInServer;

QMutex warningsMutex;
QStringList threadWarnings;
QtMessageHandler previousHandler = nullptr;

void recordThreadWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("different thread")) || message.contains(QLatin1String("Cannot create children"))) {
    const QMutexLocker lock(&warningsMutex);
    threadWarnings.append(message);
  }
  if (previousHandler) previousHandler(type, context, message);
}

// The map, noting the thread that paints it.
class ProbedMap : public MapView {
 public:
  void paint(QPainter* painter) override {
    paintThread.storeRelease(QThread::currentThread());
    MapView::paint(painter);
  }
  QAtomicPointer<QThread> paintThread;
};

TEST(MapThreadedTest, TilesAreAskedForFromTheMainThreadOnly) {
  ASSERT_EQ(qgetenv("QSG_RENDER_LOOP"), "threaded") << "run under the threaded render loop";
  previousHandler = qInstallMessageHandler(recordThreadWarnings);
  StandInServer server(StandInServer::tiles(QColor(40, 160, 60)));
  MapTiles tiles{QString()};

  QQuickWindow window;
  window.resize(640, 480);
  auto* map = new ProbedMap;
  map->setParentItem(window.contentItem());
  map->setSize(QSizeF(640, 480));
  map->setTiles(&tiles);
  map->setTileUrlTemplate(server.base() + QStringLiteral("/{z}/{x}/{y}.png"));
  window.show();

  // Every tile in view, drawn from the server's tiles, and then once more
  // after a move to tiles not yet asked for.
  ASSERT_TRUE(spinUntil([&] { return map->tilesComplete() && map->serverTilesShown() > 0; }, 20000));
  const qsizetype asked = server.requests().size();
  map->setZoom(5);
  map->setCenterLatitude(48);
  map->setCenterLongitude(11);
  ASSERT_TRUE(spinUntil([&] { return server.requests().size() > asked && map->tilesComplete(); }, 20000));
  map->update();
  ASSERT_TRUE(spinUntil([&] { return map->serverTilesShown() > 0; }, 20000));

  // The test proves something only if paint() ran on the render thread.
  ASSERT_NE(map->paintThread.loadAcquire(), nullptr);
  EXPECT_NE(map->paintThread.loadAcquire(), QThread::currentThread());
  const QMutexLocker lock(&warningsMutex);
  EXPECT_TRUE(threadWarnings.isEmpty()) << threadWarnings.join(QLatin1Char('\n')).toStdString();
  qInstallMessageHandler(previousHandler);
}

}  // namespace
}  // namespace nimbrel::ui
