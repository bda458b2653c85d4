#include "kit/image_providers.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QQmlEngine>
#include <QMap>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "environment/thumbnails.h"
#include "kit/symbol_provider.h"

namespace nimbrel::ui {

namespace {

const QString kSymbol = QStringLiteral("symbol");
const QString kThumbnail = QStringLiteral("thumbnail");
const QString kPreview = QStringLiteral("preview");

// One answer of the thumbnail provider. The reader thread owns it and may
// delete it at any time after a cancel; the main thread's answer reaches it
// only through the shared link, which its destructor cuts under the lock.
class ThumbnailResponse : public QQuickImageResponse {
 public:
  struct Link {
    QMutex mu;
    ThumbnailResponse* response = nullptr;  // guarded by mu
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    // Main thread: hands the answer over, unless the response is gone.
    void answer(std::optional<QImage> image) {
      QMutexLocker lock(&mu);
      if (response == nullptr) return;
      // No picture is answered as the blank marker rather than an error,
      // which the image would log for every file that has no thumbnail.
      response->image_ = image ? *image : noThumbnailMarker();
      emit response->finished();
    }
  };

  explicit ThumbnailResponse(QSize requested) : link_(std::make_shared<Link>()), requested_(requested) {
    link_->response = this;
  }
  ~ThumbnailResponse() override {
    QMutexLocker lock(&link_->mu);
    link_->response = nullptr;
  }

  std::shared_ptr<Link> link() const { return link_; }

  // Called on the pixmap reader's thread, once the answer is in: the
  // scaling to the size shown costs the main thread nothing.
  QQuickTextureFactory* textureFactory() const override {
    return QQuickTextureFactory::textureFactoryForImage(coverSize(image_, requested_));
  }
  void cancel() override { link_->cancelled->store(true); }

 private:
  std::shared_ptr<Link> link_;
  QSize requested_;
  QImage image_;
};

}  // namespace

QImage noThumbnailMarker() {
  QImage marker(1, 1, QImage::Format_ARGB32_Premultiplied);
  marker.fill(Qt::transparent);
  return marker;
}

QImage coverSize(const QImage& image, QSize size) {
  if (image.isNull() || !size.isValid() || size.isEmpty()) return image;
  const double scale = std::max(static_cast<double>(size.width()) / image.width(),
                                static_cast<double>(size.height()) / image.height());
  if (scale >= 1.0) return image;
  // The side that fits exactly is the requested one; the other covers it.
  const int w = std::max(size.width(), static_cast<int>(std::lround(image.width() * scale)));
  const int h = std::max(size.height(), static_cast<int>(std::lround(image.height() * scale)));
  return image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

struct ThumbnailProvider::State {
  QPointer<Thumbnails> thumbnails;  // main thread only
};

ThumbnailProvider::ThumbnailProvider() : state_(std::make_shared<State>()) {}
ThumbnailProvider::~ThumbnailProvider() = default;

void ThumbnailProvider::setThumbnails(Thumbnails* thumbnails) { state_->thumbnails = thumbnails; }
bool ThumbnailProvider::hasThumbnails() const { return !state_->thumbnails.isNull(); }

QQuickImageResponse* ThumbnailProvider::requestImageResponse(const QString& id, const QSize& requestedSize) {
  auto* response = new ThumbnailResponse(requestedSize);
  std::shared_ptr<ThumbnailResponse::Link> link = response->link();
  std::optional<ThumbnailRequest> request = parseThumbnailID(id);
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [state = state_, link, request] {
        Thumbnails* thumbnails = state->thumbnails.data();
        if (thumbnails == nullptr || !request || link->cancelled->load()) {
          link->answer(std::nullopt);
          return;
        }
        thumbnails->image(
            request->file, request->points, nullptr, [link](std::optional<QImage> image) { link->answer(image); },
            link->cancelled);
      },
      Qt::QueuedConnection);
  return response;
}

void installImageProviders(QQmlEngine* engine, AppEnvironment* env) {
  if (engine == nullptr) return;
  if (engine->imageProvider(kSymbol) == nullptr) engine->addImageProvider(kSymbol, new SymbolProvider);
  auto* thumbs = dynamic_cast<ThumbnailProvider*>(engine->imageProvider(kThumbnail));
  if (thumbs == nullptr && engine->imageProvider(kThumbnail) == nullptr) {
    thumbs = new ThumbnailProvider;
    engine->addImageProvider(kThumbnail, thumbs);
  }
  if (thumbs != nullptr && env != nullptr && !thumbs->hasThumbnails()) thumbs->setThumbnails(Thumbnails::of(env));
  if (engine->imageProvider(kPreview) == nullptr) engine->addImageProvider(kPreview, new PreviewProvider);
}

QUrl previewSource(const QString& path) {
  return QUrl(QStringLiteral("image://preview/") + QString::fromLatin1(QUrl::toPercentEncoding(path)),
              QUrl::StrictMode);
}

PreviewProvider::PreviewProvider()
    : QQuickImageProvider(QQuickImageProvider::Image, QQuickImageProvider::ForceAsynchronousImageLoading) {}

QImage PreviewProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const std::optional<QImage> image = previewPicture(QUrl::fromPercentEncoding(id.toUtf8()), requestedSize);
  if (!image) return {};
  if (size != nullptr) *size = image->size();
  return *image;
}

QUrl thumbnailSource(const FileItem& file, QSizeF points) {
  // Every value fully percent-encoded, so names with "&", "=" or "?" read
  // back as they were.
  QByteArray q;
  auto add = [&q](const char* key, const QString& value) {
    if (!q.isEmpty()) q += '&';
    q += key;
    q += '=';
    q += QUrl::toPercentEncoding(value);
  };
  add("id", file.id);
  add("hash", file.hash);
  add("name", file.name);
  if (file.pendingUploadPath && !file.pendingUploadPath->isEmpty()) add("pending", *file.pendingUploadPath);
  // Every digit of the sizes, so the size read back gives the same bucket.
  add("w", QString::number(points.width(), 'g', 17));
  add("h", QString::number(points.height(), 'g', 17));
  return QUrl(QStringLiteral("image://thumbnail/file?") + QString::fromLatin1(q), QUrl::StrictMode);
}

std::optional<ThumbnailRequest> parseThumbnailID(const QString& id) {
  const qsizetype mark = id.indexOf(u'?');
  if (mark < 0 || id.left(mark) != u"file") return std::nullopt;
  QMap<QString, QString> values;
  for (const QString& pair : id.mid(mark + 1).split(u'&', Qt::SkipEmptyParts)) {
    const qsizetype eq = pair.indexOf(u'=');
    if (eq < 0) continue;
    values.insert(pair.left(eq), QUrl::fromPercentEncoding(pair.mid(eq + 1).toUtf8()));
  }
  ThumbnailRequest r;
  r.file.id = values.value(QStringLiteral("id"));
  if (r.file.id.isEmpty()) return std::nullopt;
  r.file.hash = values.value(QStringLiteral("hash"));
  r.file.name = values.value(QStringLiteral("name"));
  if (values.contains(QStringLiteral("pending"))) r.file.pendingUploadPath = values.value(QStringLiteral("pending"));
  bool okW = false, okH = false;
  r.points = QSizeF(values.value(QStringLiteral("w")).toDouble(&okW), values.value(QStringLiteral("h")).toDouble(&okH));
  if (!okW || !okH) return std::nullopt;
  return r;
}

}  // namespace nimbrel::ui
