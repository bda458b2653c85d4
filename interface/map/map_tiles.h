// MapTiles: the square images a map view draws, per tile of the Web Mercator
// grid, in two layers: the offline base layer (land, sea and borders drawn
// from WorldOutline, so that the map is never blank) and the raster tiles of
// a tile server, whose address template ({z}/{x}/{y}) is a setting.
//
// Server tiles are fetched with QNetworkAccessManager under the app's
// User-Agent and kept on disk in a bounded QNetworkDiskCache in the app's
// cache folder; they are decoded by the picture workers (waited for on the
// workers' own threads) and base tiles are drawn on the thread pool, and the
// result comes back to the main thread. Both layers keep the newest
// tiles in memory. A server tile that failed is asked for again after a
// pause that doubles each time (2, 4, 8, 16 seconds), at most five times in
// all; then it counts as failed for as long as the template stays the
// same.
//
// A tile is outside input: its transfer is cut once the body passes
// pictures::kMaxTileBytes (or its Content-Length says it will), when nothing
// arrives for the idle time-out, and when the whole transfer outlasts its
// deadline, so a server that trickles a byte every few seconds is cut too.
// Its body is decoded by a picture worker (environment/pictures.h), which
// answers a tile of the size asked for or refuses it. A refused tile is a
// failed one (the offline layer shows there), and it is kept neither in
// memory nor in the disk cache.
//
// Main thread only (the work it hands out excepted): the map asks for tiles
// while it prepares a frame on the main thread, never while the scene graph
// paints it.
#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QTimer>

#include <functional>

#include "geo.h"

class QAbstractNetworkCache;
class QNetworkAccessManager;

namespace nimbrel::ui {

class MapTiles : public QObject {
  Q_OBJECT

 public:
  // The public default: the OpenStreetMap tile server (its use asks for a
  // User-Agent that names the app, and for the attribution line below).
  static QString defaultUrlTemplate();
  static QString defaultAttribution();
  // The app's tile settings: "tiles/url" and "tiles/attribution" of
  // nimbrel/map.conf in the user's configuration folder, else the defaults.
  static QString configuredUrlTemplate();
  static QString configuredAttribution();
  // The User-Agent of every request: "nimbrel/<version> (desktop task manager)".
  static QByteArray userAgent();

  // The app's one instance (tiles shared by every map), with its disk cache
  // in <cacheDir>/tiles.
  static MapTiles* shared();
  // cacheDir empty: no disk cache.
  explicit MapTiles(const QString& cacheDir, QObject* parent = nullptr);
  ~MapTiles() override;

  // The images of one tile; null while it is not there (asked for then).
  QImage base(geo::TileId tile);
  QImage server(const QString& urlTemplate, geo::TileId tile);
  // A base tile already drawn; null otherwise (nothing is asked for).
  QImage cachedBase(geo::TileId tile) const;
  // Whether a server tile failed (a tile server that is down shows the
  // base layer alone).
  bool failed(const QString& urlTemplate, geo::TileId tile) const;
  // Whether the server's last tile failed and none has arrived since: the
  // map is offline (a server that is down, or no network).
  bool failing(const QString& urlTemplate) const { return failing_.contains(urlTemplate); }

  // Draws one base tile (on any thread).
  static QImage drawBase(geo::TileId tile);

  static constexpr int kFetchAttempts = 5;
  static constexpr qint64 kFirstRetryMs = 2000;
  // A transfer is cut after this long without a byte, and after this long
  // in all.
  static constexpr int kIdleTimeoutMs = 15000;
  static constexpr int kDeadlineMs = 30000;
  // Tests set shorter limits.
  void setTimeouts(int idleMs, int deadlineMs) {
    idleMs_ = idleMs;
    deadlineMs_ = deadlineMs;
  }
  // The disk cache; none without a cache folder.
  QAbstractNetworkCache* diskCache() const;
  // Milliseconds on a monotonic clock (tests set their own).
  using Clock = std::function<qint64()>;
  void setClock(Clock clock) { clock_ = std::move(clock); }

 signals:
  // A tile arrived; maps redraw.
  void tileReady();

 private:
  struct Key {
    QString url;
    geo::TileId tile;
    friend bool operator==(const Key&, const Key&) = default;
  };
  friend size_t qHash(const Key& k, size_t seed) { return qHashMulti(seed, k.url, k.tile); }

  struct Failure {
    int attempts = 0;     // fetches that failed so far
    qint64 retryAt = 0;   // when the next may start
  };

  void fetch(const Key& key);
  void failedFetch(const Key& key);
  // A tile arrived (image), failed (a null image), or was refused (a null
  // image and why).
  void fetched(const Key& key, const QUrl& url, const QImage& image, const QString& why);
  // Repaints the maps when the next retry is due, so that they ask again.
  void scheduleRetry();

  QNetworkAccessManager* network_;
  QCache<geo::TileId, QImage> base_;
  QCache<Key, QImage> server_;
  QSet<geo::TileId> drawing_;
  QSet<Key> fetching_;
  QHash<Key, Failure> failed_;
  QSet<QString> failing_;
  int idleMs_ = kIdleTimeoutMs;
  int deadlineMs_ = kDeadlineMs;
  Clock clock_;
  QTimer retry_;
  std::shared_ptr<bool> alive_;
};

}  // namespace nimbrel::ui
