/*
 * Serves map tiles from memory and starts the work for those not there yet, answering with a null
 * image meanwhile. base() hands drawBase to the thread pool, while server() runs a download
 * through fetch and fetched. Both kinds of work file their result on the main thread and emit
 * tileReady, on which the maps ask again. A failed download passes through failedFetch to
 * scheduleRetry, whose timer emits the same signal and fetches nothing itself, so a tile is
 * retried when a map still asks for it.
 */
#include "map_tiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QLoggingCategory>
#include <QThreadPool>

#include <algorithm>
#include <chrono>

#include "bounded_reply.h"
#include "environment/app_environment.h"
#include "environment/pictures.h"
#include "map_settings.h"
#include "world_outline.h"

namespace nimbrel::ui {

namespace {

Q_LOGGING_CATEGORY(lcMapTiles, "nimbrel.map.tiles")

constexpr qint64 kDiskCacheBytes = 100LL * 1024 * 1024;
// The limit of each layer's cache. Tiles are inserted at QCache's default cost of 1, so it counts
// tiles, not bytes: 384 base tiles of 256 x 256 pixels at 4 bytes each take 96 MiB.
constexpr int kMemoryTiles = 384;
const QColor kSea(0xaa, 0xd3, 0xdf);
const QColor kLand(0xf2, 0xef, 0xe9);
const QColor kCoast(0x8f, 0xa8, 0xb0);
const QColor kBorder(0xb0, 0x9c, 0xb8);

}  // namespace

QString MapTiles::defaultUrlTemplate() { return QStringLiteral("https://tile.openstreetmap.org/{z}/{x}/{y}.png"); }

QString MapTiles::defaultAttribution() {
  return QStringLiteral("© OpenStreetMap contributors · GeoNames · Natural Earth");
}

QString MapTiles::configuredUrlTemplate() {
  return mapSetting(QStringLiteral("tiles/url"), defaultUrlTemplate());
}

QString MapTiles::configuredAttribution() {
  return mapSetting(QStringLiteral("tiles/attribution"), defaultAttribution());
}

QByteArray MapTiles::userAgent() {
  const QString version = QCoreApplication::applicationVersion();
  return "nimbrel/" + (version.isEmpty() ? QByteArray("1") : version.toUtf8()) + " (desktop task manager)";
}

MapTiles* MapTiles::shared() {
  // The application object becomes the parent and deletes the instance, so it must exist before
  // the first call.
  static MapTiles* const tiles = new MapTiles(AppEnvironment::defaultCacheDir(), QCoreApplication::instance());
  return tiles;
}

MapTiles::MapTiles(const QString& cacheDir, QObject* parent)
    : QObject(parent), network_(new QNetworkAccessManager(this)), base_(kMemoryTiles), server_(kMemoryTiles),
      alive_(std::make_shared<bool>(true)) {
  clock_ = [] { return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
  retry_.setSingleShot(true);
  connect(&retry_, &QTimer::timeout, this, &MapTiles::tileReady);
  if (!cacheDir.isEmpty()) {
    auto* disk = new QNetworkDiskCache(this);
    disk->setCacheDirectory(QDir(cacheDir).filePath(QStringLiteral("tiles")));
    disk->setMaximumCacheSize(kDiskCacheBytes);
    network_->setCache(disk);
  }
}

// Drawings still queued hold a share of this flag and look at it before they touch the object.
// They do so on the main thread, where the object is destroyed too, so the flag needs no lock.
MapTiles::~MapTiles() { *alive_ = false; }

QImage MapTiles::base(geo::TileId tile) {
  if (QImage* image = base_.object(tile)) return *image;
  // Maps ask again on every frame, so a tile being drawn is remembered and not queued twice.
  if (!drawing_.contains(tile)) {
    drawing_.insert(tile);
    QThreadPool::globalInstance()->start([this, tile, alive = alive_] {
      QImage image = drawBase(tile);
      // The worker touches no member: drawBase is static, and the caches and sets, which have no
      // lock, are changed back on the main thread.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [this, tile, alive, image = std::move(image)] {
            if (!*alive) return;
            drawing_.remove(tile);
            base_.insert(tile, new QImage(image));
            emit tileReady();
          },
          Qt::QueuedConnection);
    });
  }
  return {};
}

QImage MapTiles::cachedBase(geo::TileId tile) const {
  const QImage* image = base_.object(tile);
  return image ? *image : QImage();
}

QImage MapTiles::drawBase(geo::TileId tile) {
  QImage image(geo::kTileSize, geo::kTileSize, QImage::Format_RGB32);
  image.fill(kSea);
  // The world is a unit square with n tiles a side. At zoom 3, n is 8, so tile x = 4 starts at 0.5
  // and is 0.125 wide.
  const double n = 1 << tile.z;
  const QRectF bounds(tile.x / n, tile.y / n, 1 / n, 1 / n);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // World coordinates to the tile's pixels.
  p.scale(geo::kTileSize * n, geo::kTileSize * n);
  p.translate(-bounds.topLeft());
  const double pixel = 1.0 / (geo::kTileSize * n);
  // Land rings run one way and their holes (lakes, inland seas) the other.
  QPainterPath land;
  land.setFillRule(Qt::WindingFill);
  QPainterPath coast;
  const WorldOutline& world = WorldOutline::world();
  for (const WorldOutline::Shape& s : world.land()) {
    // Land smaller than one pixel both ways is skipped, which spares the far zooms many rings that
    // would not show.
    if (s.bounds.intersects(bounds) && (s.bounds.width() > pixel || s.bounds.height() > pixel)) {
      land.addPolygon(s.points);
      land.closeSubpath();
      // The coast is stroked from its own lines, not from the filled ring, so an edge that merely
      // closes a ring gets no stroke.
      for (const QPolygonF& line : s.strokes) coast.addPolygon(line);
    }
  }
  p.fillPath(land, kLand);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(kCoast, 0));  // cosmetic: one pixel at any zoom
  p.drawPath(coast);
  p.setPen(QPen(kBorder, 0, Qt::DashLine));
  for (const WorldOutline::Shape& s : world.borders()) {
    if (!s.bounds.intersects(bounds)) continue;
    for (const QPolygonF& line : s.strokes) p.drawPolyline(line);
  }
  return image;
}

QImage MapTiles::server(const QString& urlTemplate, geo::TileId tile) {
  if (urlTemplate.isEmpty()) return {};
  const Key key{urlTemplate, tile};
  if (QImage* image = server_.object(key)) return *image;
  if (fetching_.contains(key)) return {};
  const auto f = failed_.constFind(key);
  // A tile is fetched when it has not failed before, or when its pause is over and attempts are
  // left.
  if (f == failed_.cend() || (f->attempts < kFetchAttempts && clock_() >= f->retryAt)) fetch(key);
  return {};
}

bool MapTiles::failed(const QString& urlTemplate, geo::TileId tile) const {
  const Key key{urlTemplate, tile};
  // While a retry is under way the tile counts as pending, not failed.
  return failed_.contains(key) && !fetching_.contains(key);
}

void MapTiles::failedFetch(const Key& key) {
  Failure& f = failed_[key];
  ++f.attempts;
  // The first failure shifts by 0 (2000 ms), the fourth by 3 (16000 ms). The cap of 16 keeps the
  // shift in range should the number of attempts be raised.
  f.retryAt = clock_() + (kFirstRetryMs << std::min(f.attempts - 1, 16));
  scheduleRetry();
}

void MapTiles::scheduleRetry() {
  qint64 next = -1;
  for (const Failure& f : std::as_const(failed_)) {
    // Tiles out of attempts are passed over, otherwise their old times would wake the maps for
    // nothing.
    if (f.attempts < kFetchAttempts && (next < 0 || f.retryAt < next)) next = f.retryAt;
  }
  if (next < 0) return;
  // A retry already due gives a negative wait, which becomes 0. The upper bound, 2000 << 5 = 64000
  // ms, fits the timer's int.
  retry_.start(static_cast<int>(std::clamp<qint64>(next - clock_(), 0, kFirstRetryMs << kFetchAttempts)));
}

QAbstractNetworkCache* MapTiles::diskCache() const { return network_->cache(); }

void MapTiles::fetch(const Key& key) {
  const QUrl url(geo::tileUrl(key.url, key.tile));
  // Such an address sends no request. Setting the attempts to the limit makes failed() true and
  // keeps server() from coming back here.
  if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
    // Asking again would not help.
    failed_[key].attempts = kFetchAttempts;
    return;
  }
  fetching_.insert(key);
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
  // A copy on disk is used even when stale, which is why fetched removes a refused body from the
  // cache.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
  request.setTransferTimeout(idleMs_);
  readBounded(network_, request, pictures::kMaxTileBytes, deadlineMs_, QStringLiteral("tile"),
              [this, key, url](std::optional<QByteArray> body, const QString& cut) {
                if (!body) return fetched(key, url, {}, cut);
                // Decoded by a picture worker (environment/pictures.h), on
                // the workers' own threads.
                using Decoded = std::pair<QImage, QString>;
                Pictures::start<Decoded>(
                    [body = std::move(*body)] {
                      QString why;
                      std::optional<QImage> image = Pictures::shared()->tile(body, geo::kTileSize, &why);
                      return Decoded(image.value_or(QImage()), why);
                    },
                    this, [this, key, url](Decoded decoded) { fetched(key, url, decoded.first, decoded.second); });
              });
}

void MapTiles::fetched(const Key& key, const QUrl& url, const QImage& image, const QString& why) {
  // Comes before tileReady, since failed() and server() treat a tile in this set as still on its
  // way.
  fetching_.remove(key);
  if (image.isNull()) {
    // Refused or failed: never kept, so that no retry reads it back.
    if (QAbstractNetworkCache* cache = network_->cache()) cache->remove(url);
    if (!why.isEmpty()) qCWarning(lcMapTiles).noquote() << "tile" << url.path() << "refused:" << why;
    failing_.insert(key.url);
    failedFetch(key);
  } else {
    failed_.remove(key);
    // One tile that arrives is enough to put the whole template back online.
    failing_.remove(key.url);
    server_.insert(key, new QImage(image));
  }
  emit tileReady();
}

}  // namespace nimbrel::ui
