#include "environment/thumbnails.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPdfDocument>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/core.h"
#include "environment/app_environment.h"
#include "environment/png_text.h"
#include "environment/regular_file.h"
#include "environment/svg_drawing.h"

namespace nimbrel::ui {

namespace {

// The largest thumbnail area asked of a decoder, in pixels (2^22).
constexpr double kMaxArea = 4194304.0;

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

// Half away from zero, at least 1.
int roundedEdge(double v) { return std::max(1, static_cast<int>(std::lround(v))); }

// ceil that forgives the last bits of a product meant to be whole
// (4000 × 0.1 must give 400, not 401).
int ceilEdge(double v) { return std::max(1, static_cast<int>(std::ceil(v - 1e-9))); }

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
  pool_.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 2, 4));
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
    std::optional<QImage> img = picture ? decodeLocalImage(path, target) : documentThumbnail(path, target);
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

double jfifPixelAspect(const QByteArray& head) {
  // SOI, then APP0: FF E0, length, "JFIF\0", version (2), units (1),
  // X density (2), Y density (2).
  if (head.size() < 18) return 1.0;
  const auto* b = reinterpret_cast<const unsigned char*>(head.constData());
  if (b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF || b[3] != 0xE0) return 1.0;
  if (std::memcmp(b + 6, "JFIF\0", 5) != 0) return 1.0;
  const int units = b[13];
  const double x = (b[14] << 8) | b[15];
  const double y = (b[16] << 8) | b[17];
  if (units != 0 || x <= 0 || y <= 0 || std::abs(x - y) <= 0.5) return 1.0;
  return x / y;
}

namespace {

// The size a picture stored at stored pixels is decoded to (in its stored
// orientation): filling target in the displayed shape (the pixel aspect
// factor stretches the stored width, a quarter turn swaps the two sides),
// the area held to kMaxArea, never enlarged.
QSize decodedSize(QSize stored, double factor, bool quarterTurn, QSizeF target) {
  const double storedW = stored.width() * factor;
  const double storedH = stored.height();
  const double dw = quarterTurn ? storedH : storedW;
  const double dh = quarterTurn ? storedW : storedH;

  // Fill the target, holding the area to kMaxArea.
  const double s = std::max(target.width() / dw, target.height() / dh);
  double e = std::max(dw, dh) * s;
  const double area = dw * dh * s * s;
  if (area > kMaxArea) e *= std::sqrt(kMaxArea / area);

  if (factor == 1.0) {
    // A thumbnail whose longer side is ceil(e), never enlarged.
    const int longest = ceilEdge(e);
    const double r = std::min(1.0, static_cast<double>(longest) / std::max(stored.width(), stored.height()));
    return QSize(roundedEdge(stored.width() * r), roundedEdge(stored.height() * r));
  }
  // Non-square pixels: stretched to the displayed shape.
  const double r = std::min(e / std::max(dw, dh), 1.0);
  const int outW = roundedEdge(dw * r);
  const int outH = roundedEdge(dh * r);
  return quarterTurn ? QSize(outH, outW) : QSize(outW, outH);
}

}  // namespace

std::optional<QImage> decodeLocalImage(const QString& path, QSizeF target) {
  // A PNG's text beyond its bound is never read (png_text.h).
  const std::unique_ptr<QIODevice> file = openPicture(path);
  if (!file) return std::nullopt;
  const double factor = jfifPixelAspect(file->peek(32));
  QImageReader reader(file.get());
  reader.setAutoTransform(false);
  if (isSvgFormat(reader.format())) {
    // A drawing, whatever its name: read within its bounds, never by the
    // reader, which would inflate and parse all of it.
    const std::optional<QByteArray> document = readSvgDocument(*file);
    if (!document) return std::nullopt;
    return renderSvg(*document, [target](QSizeF natural) {
      return decodedSize(QSize(roundedEdge(natural.width()), roundedEdge(natural.height())), 1.0, false, target);
    });
  }
  const QSize stored = reader.size();
  if (!stored.isValid() || stored.width() <= 0 || stored.height() <= 0) return std::nullopt;
  const bool quarterTurn = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
  reader.setScaledSize(decodedSize(stored, factor, quarterTurn, target));
  reader.setQuality(90);  // smooth scaling after the decoder's own reduction
  reader.setAutoTransform(true);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied) {
    image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                          : QImage::Format_RGB32);
  }
  return image;
}

std::optional<QImage> previewPicture(const QString& path, QSize fit) {
  const std::unique_ptr<QIODevice> file = openPicture(path);
  if (!file) return std::nullopt;
  QImageReader reader(file.get());
  if (isSvgFormat(reader.format())) {
    const std::optional<QByteArray> document = readSvgDocument(*file);
    if (!document) return std::nullopt;
    return renderSvg(*document, fit, static_cast<qint64>(kMaxArea));
  }
  reader.setAutoTransform(true);
  if (fit.isValid() && !fit.isEmpty()) {
    QSize shown = reader.size();
    if (reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) shown.transpose();
    if (shown.isValid() && (shown.width() > fit.width() || shown.height() > fit.height())) {
      shown.scale(fit, Qt::KeepAspectRatio);
      if (reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) shown.transpose();
      reader.setScaledSize(shown.expandedTo(QSize(1, 1)));
    }
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

std::optional<QImage> documentThumbnail(const QString& path, QSizeF target) {
  const int side = ceilEdge(std::max(target.width(), target.height()));
  auto fitted = [side](QSizeF natural) {
    const double scale = side / std::max(natural.width(), natural.height());
    return QSize(roundedEdge(natural.width() * scale), roundedEdge(natural.height() * scale));
  };
  QFile file;
  if (!openRegularFile(file, path)) return std::nullopt;
  const QByteArray head = file.peek(8);
  const QString suffix = QFileInfo(path).suffix().toLower();

  if (head.startsWith("%PDF") || suffix == u"pdf") {
    file.close();
    QPdfDocument doc;
    if (doc.load(path) != QPdfDocument::Error::None || doc.pageCount() < 1) return std::nullopt;
    const QSizeF page = doc.pagePointSize(0);
    if (page.width() <= 0 || page.height() <= 0) return std::nullopt;
    const QImage ink = doc.render(0, fitted(page));
    if (ink.isNull()) return std::nullopt;
    // A page draws only its ink: it is shown on white paper, as printed.
    QImage image(ink.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.drawImage(0, 0, ink);
    painter.end();
    return image;
  }
  if (suffix == u"svg" || suffix == u"svgz") {
    const std::optional<QByteArray> document = readSvgDocument(file);
    if (!document) return std::nullopt;
    return renderSvg(*document, [&fitted](QSizeF natural) { return fitted(natural); });
  }
  return std::nullopt;
}

}  // namespace nimbrel::ui
