#include "map_tiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>

#include <algorithm>
#include <chrono>

#include "environment/app_environment.h"
#include "map_settings.h"
#include "world_outline.h"

namespace nimbrel::ui {

namespace {

constexpr qint64 kDiskCacheBytes = 100LL * 1024 * 1024;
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

MapTiles::~MapTiles() { *alive_ = false; }

QImage MapTiles::base(geo::TileId tile) {
  if (QImage* image = base_.object(tile)) return *image;
  if (!drawing_.contains(tile)) {
    drawing_.insert(tile);
    QThreadPool::globalInstance()->start([this, tile, alive = alive_] {
      QImage image = drawBase(tile);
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
  const double n = 1 << tile.z;
  const QRectF bounds(tile.x / n, tile.y / n, 1 / n, 1 / n);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // World coordinates to the tile's pixels.
  p.scale(geo::kTileSize * n, geo::kTileSize * n);
  p.translate(-bounds.topLeft());
  const double pixel = 1.0 / (geo::kTileSize * n);
  QPainterPath land;
  land.setFillRule(Qt::OddEvenFill);
  const WorldOutline& world = WorldOutline::world();
  for (const WorldOutline::Shape& s : world.land()) {
    if (s.bounds.intersects(bounds) && (s.bounds.width() > pixel || s.bounds.height() > pixel)) {
      land.addPolygon(s.points);
      land.closeSubpath();
    }
  }
  p.fillPath(land, kLand);
  p.setPen(QPen(kCoast, 0));  // cosmetic: one pixel at any zoom
  p.drawPath(land);
  p.setPen(QPen(kBorder, 0, Qt::DashLine));
  for (const WorldOutline::Shape& s : world.borders()) {
    if (s.bounds.intersects(bounds)) p.drawPolyline(s.points);
  }
  return image;
}

QImage MapTiles::server(const QString& urlTemplate, geo::TileId tile) {
  if (urlTemplate.isEmpty()) return {};
  const Key key{urlTemplate, tile};
  if (QImage* image = server_.object(key)) return *image;
  if (fetching_.contains(key)) return {};
  const auto f = failed_.constFind(key);
  if (f == failed_.cend() || (f->attempts < kFetchAttempts && clock_() >= f->retryAt)) fetch(key);
  return {};
}

bool MapTiles::failed(const QString& urlTemplate, geo::TileId tile) const {
  const Key key{urlTemplate, tile};
  return failed_.contains(key) && !fetching_.contains(key);
}

void MapTiles::failedFetch(const Key& key) {
  Failure& f = failed_[key];
  ++f.attempts;
  f.retryAt = clock_() + (kFirstRetryMs << std::min(f.attempts - 1, 16));
  scheduleRetry();
}

void MapTiles::scheduleRetry() {
  qint64 next = -1;
  for (const Failure& f : std::as_const(failed_)) {
    if (f.attempts < kFetchAttempts && (next < 0 || f.retryAt < next)) next = f.retryAt;
  }
  if (next < 0) return;
  retry_.start(static_cast<int>(std::clamp<qint64>(next - clock_(), 0, kFirstRetryMs << kFetchAttempts)));
}

void MapTiles::fetch(const Key& key) {
  const QUrl url(geo::tileUrl(key.url, key.tile));
  if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
    // Asking again would not help.
    failed_[key].attempts = kFetchAttempts;
    return;
  }
  fetching_.insert(key);
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
  request.setTransferTimeout(15000);
  QNetworkReply* reply = network_->get(request);
  connect(reply, &QNetworkReply::finished, this, [this, key, reply] {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
      fetching_.remove(key);
      failedFetch(key);
      emit tileReady();
      return;
    }
    QThreadPool::globalInstance()->start([this, key, data = reply->readAll(), alive = alive_] {
      QImage image = QImage::fromData(data);
      if (!image.isNull() && image.size() != QSize(geo::kTileSize, geo::kTileSize)) {
        image = image.scaled(geo::kTileSize, geo::kTileSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      }
      if (!image.isNull()) image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [this, key, alive, image = std::move(image)] {
            if (!*alive) return;
            fetching_.remove(key);
            if (image.isNull()) {
              failedFetch(key);
            } else {
              failed_.remove(key);
              server_.insert(key, new QImage(image));
            }
            emit tileReady();
          },
          Qt::QueuedConnection);
    });
  });
}

}  // namespace nimbrel::ui
