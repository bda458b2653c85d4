// Thumbnails: the small pictures that stand for attached files, made from
// the best source at hand and kept in a memory cache bounded by cost.
//
// Sources, in order: the cache; the full file on this computer (the core's
// cached download, else the copy still waiting for its upload), decoded at
// the size it is shown at (pictures), or its first page (PDF) or drawing
// (SVG), else the picture the system's thumbnailers make of it (read from
// and stored in the cache that file managers share: system_thumbnailer.h);
// then the preview renditions the core keeps or fetches ("jpeglowres"
// then "jpegthumbnail" for pictures, "videoimage" for videos). Every failure
// is silent and moves on to the next source; when all fail the answer is
// nothing and nothing is cached, so a later request tries again.
//
// Every decode runs in a picture worker (environment/pictures.h): pictures
// are drawn to fill twice the shown size, upright, at most 4,194,304 pixels;
// documents fitted in a square of the larger side.
//
// Keys: the file's id, its hash and a size bucket (pixels, in steps of 64
// for a display of two pixels per point), so a changed file gets new entries
// and nearby sizes share one.
//
// Threads: the object, its cache and every request to the core belong to
// the main thread. Decoding (a wait for a picture worker) and the system's
// thumbnailers run on a thread pool of its own (blocking calls must never
// take the global pool's few threads), as many threads as there are picture
// workers; the result comes back to the main thread.
#pragma once

#include <QCache>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "environment/system_thumbnailer.h"
#include "records/file_item.h"

namespace nimbrel::ui {

class AppEnvironment;
class Core;

class Thumbnails : public QObject {
  Q_OBJECT

 public:
  // The cache's total cost: 64 MiB of decoded pixels at 4 bytes each.
  static constexpr qint64 kCacheCost = 64LL * 1024 * 1024;

  explicit Thumbnails(Core* core, QObject* parent = nullptr);
  ~Thumbnails() override;

  // The environment's one loader, made on first use; its cache empties
  // itself whenever the account of the local data changes.
  static Thumbnails* of(AppEnvironment* env);

  // 64 × ceil(2 × the larger side ÷ 64) pixels, at least 64.
  static int sizeBucket(QSizeF points);
  // "<id>-<hash>-<bucket>".
  static QString cacheKey(const FileItem& file, QSizeF points);
  // Twice the size in points, 16 points at least on each side (not rounded:
  // the decode rounds its own result).
  static QSizeF targetPixels(QSizeF points);
  // 4 bytes per pixel, at least 1; 65,536 for an empty image.
  static qint64 cost(const QImage& image);

  // The cached image under key, at once.
  std::optional<QImage> cached(const QString& key) const;
  void insert(const QString& key, const QImage& image);
  void clear();
  int cachedCount() const { return cache_.count(); }
  qint64 cachedCost() const { return cache_.totalCost(); }

  using Cancelled = std::shared_ptr<std::atomic<bool>>;
  using Done = std::function<void(std::optional<QImage>)>;
  // The image of file at size (points); done runs on the main thread, once,
  // unless ctx is gone by then. When cancelled turns true the walk stops
  // before its next request to the core; a step already running finishes
  // and its image is still cached.
  void image(const FileItem& file, QSizeF points, QObject* ctx, Done done, Cancelled cancelled = {});

  QThreadPool* pool() { return &pool_; }

  // Where pictures of other kinds of files come from; the user's shared
  // cache and the system's thumbnailers unless set (tests set their own).
  // Main thread.
  void setSystemThumbnailer(std::shared_ptr<const SystemThumbnailer> system) { system_ = std::move(system); }

 private:
  struct Walk;
  void decodeOnPool(std::shared_ptr<Walk> walk, const QString& path, bool picture, std::function<void(std::optional<QImage>)> then);
  void tryLocal(std::shared_ptr<Walk> walk);
  void tryRendition(std::shared_ptr<Walk> walk, int index);
  void finish(const std::shared_ptr<Walk>& walk, std::optional<QImage> image);

  QPointer<Core> core_;
  QCache<QString, QImage> cache_;
  std::shared_ptr<const SystemThumbnailer> system_;
  QThreadPool pool_;
};

}  // namespace nimbrel::ui
