#include "environment/thumbnails.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cmath>

#include "client/core.h"
#include "environment/app_environment.h"
#include "environment/pictures.h"

namespace nimbrel::ui {

namespace {

QStringList renditionsFor(FileKind kind) {
  switch (kind) {
    case FileKind::Image:
      return {QStringLiteral("jpeglowres"), QStringLiteral("jpegthumbnail")};
    case FileKind::Video:
      return {QStringLiteral("videoimage")};
    default:
      return {};
  }
}

}  // namespace

struct Thumbnails::Walk {
  FileItem file;
  FileKind kind = FileKind::Other;
  QString key;
  QSizeF target;
  QPointer<QObject> ctx;
  bool hasCtx = false;
  Done done;
  Cancelled cancelled;
  QStringList renditions;

  bool isCancelled() const { return cancelled && cancelled->load(); }
};

Thumbnails::Thumbnails(Core* core, QObject* parent)
    : QObject(parent), core_(core), system_(std::make_shared<const SystemThumbnailer>()) {
  cache_.setMaxCost(kCacheCost);
  pool_.setObjectName(QStringLiteral("nimbrel.thumbnails"));
  // One thread for each picture worker: a decode holds a thread while its
  // worker draws.
  pool_.setMaxThreadCount(Pictures::shared()->workers().options().count);
  // Thumbnails yield to the work the user waits for.
  pool_.setThreadPriority(QThread::LowPriority);
}

Thumbnails::~Thumbnails() {
  // Queued decodes are dropped; running ones finish before the pool goes
  // (their results find this object gone and are dropped too).
  pool_.clear();
  pool_.waitForDone();
}

Thumbnails* Thumbnails::of(AppEnvironment* env) {
  if (env == nullptr) return nullptr;
  if (auto* t = env->findChild<Thumbnails*>(QString(), Qt::FindDirectChildrenOnly)) return t;
  auto* t = new Thumbnails(env->core(), env);
  connect(env, &AppEnvironment::accountChanged, t, &Thumbnails::clear);
  return t;
}

int Thumbnails::sizeBucket(QSizeF points) {
  const double side = std::max({points.width(), points.height(), 0.0});
  const int bucket = 64 * static_cast<int>(std::ceil(2.0 * side / 64.0));
  return std::max(64, bucket);
}

QString Thumbnails::cacheKey(const FileItem& file, QSizeF points) {
  return file.id + u'-' + file.hash + u'-' + QString::number(sizeBucket(points));
}

QSizeF Thumbnails::targetPixels(QSizeF points) {
  return QSizeF(2 * std::max(16.0, points.width()), 2 * std::max(16.0, points.height()));
}

qint64 Thumbnails::cost(const QImage& image) {
  if (image.isNull()) return 65536;
  return std::max<qint64>(1, 4LL * image.width() * image.height());
}

std::optional<QImage> Thumbnails::cached(const QString& key) const {
  if (const QImage* hit = cache_.object(key)) return *hit;
  return std::nullopt;
}

void Thumbnails::insert(const QString& key, const QImage& image) {
  // QCache takes ownership; an image dearer than the whole cache is dropped
  // by it at once.
  cache_.insert(key, new QImage(image), cost(image));
}

void Thumbnails::clear() { cache_.clear(); }

void Thumbnails::image(const FileItem& file, QSizeF points, QObject* ctx, Done done, Cancelled cancelled) {
  auto walk = std::make_shared<Walk>();
  walk->file = file;
  walk->kind = fileKind::forName(file.name);
  walk->key = cacheKey(file, points);
  walk->target = targetPixels(points);
  walk->ctx = ctx;
  walk->hasCtx = ctx != nullptr;
  walk->done = std::move(done);
  walk->cancelled = std::move(cancelled);
  walk->renditions = renditionsFor(walk->kind);

  if (std::optional<QImage> hit = cached(walk->key)) {
    if (walk->done) walk->done(std::move(hit));
    return;
  }
  if (!core_) {
    finish(walk, std::nullopt);
    return;
  }
  core_->cachedFile(file.id, QStringLiteral("download"), this, [this, walk](std::optional<QString> path) {
    if (!path && walk->file.pendingUploadPath && !walk->file.pendingUploadPath->isEmpty()) {
      path = walk->file.pendingUploadPath;
    }
    if (!path) {
      tryRendition(walk, 0);
      return;
    }
    const QString local = *path;
    auto afterDocument = [this, walk](std::optional<QImage> img) {
      if (img) {
        finish(walk, img);
      } else {
        tryRendition(walk, 0);
      }
    };
    if (walk->kind == FileKind::Image) {
      decodeOnPool(walk, local, true, [this, walk, local, afterDocument](std::optional<QImage> img) {
        if (img) {
          finish(walk, img);
        } else {
          decodeOnPool(walk, local, false, afterDocument);
        }
      });
    } else {
      decodeOnPool(walk, local, false, afterDocument);
    }
  });
}

void Thumbnails::tryRendition(std::shared_ptr<Walk> walk, int index) {
  // A file without a hash has nothing the service could render.
  if (walk->file.hash.isEmpty() || index >= walk->renditions.size() || walk->isCancelled() || !core_) {
    finish(walk, std::nullopt);
    return;
  }
  core_->fileRendition(walk->file.id, walk->renditions.at(index), this, [this, walk, index](Expected<PathReply> r) {
    if (!r || r.value().path.isEmpty()) {
      tryRendition(walk, index + 1);
      return;
    }
    decodeOnPool(walk, r.value().path, true, [this, walk, index](std::optional<QImage> img) {
      if (img) {
        finish(walk, img);
      } else {
        tryRendition(walk, index + 1);
      }
    });
  });
}

void Thumbnails::decodeOnPool(std::shared_ptr<Walk> walk, const QString& path, bool picture,
                              std::function<void(std::optional<QImage>)> then) {
  QPointer<Thumbnails> self(this);
  const QSizeF target = walk->target;
  std::shared_ptr<const SystemThumbnailer> system = system_;
  pool_.start([self, path, target, picture, system, then = std::move(then)] {
    const std::shared_ptr<Pictures> pictures = Pictures::shared();
    std::optional<QImage> img = picture ? pictures->picture(path, target) : pictures->document(path, target);
    if (!img && !picture && system) img = system->thumbnail(path, target);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, then, img = std::move(img)] {
          if (self) then(img);
        },
        Qt::QueuedConnection);
  });
}

void Thumbnails::finish(const std::shared_ptr<Walk>& walk, std::optional<QImage> image) {
  // Walks for one key are not merged: a later one replaces the earlier one's picture.
  if (image) insert(walk->key, *image);
  if (!walk->done || (walk->hasCtx && !walk->ctx)) return;
  Done done = std::move(walk->done);
  done(std::move(image));
}

}  // namespace nimbrel::ui
