#include "kit/image_providers.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QQmlEngine>
#include <QMap>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "environment/pictures.h"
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

QUrl pdfPageSource(const QString& path, int page) {
  return QUrl(QStringLiteral("image://preview/page/%1/").arg(page) + QString::fromLatin1(QUrl::toPercentEncoding(path)),
              QUrl::StrictMode);
}

std::optional<PreviewRequest> parsePreviewID(const QString& id) {
  // A path is percent-encoded whole, so it holds no "/": "page/<n>/" can
  // only be the page's mark.
  PreviewRequest r;
  QString encoded = id;
  if (id.startsWith(u"page/")) {
    const qsizetype slash = id.indexOf(u'/', 5);
    bool ok = false;
    r.page = slash < 0 ? -1 : id.mid(5, slash - 5).toInt(&ok);
    if (!ok || r.page < 0) return std::nullopt;
    encoded = id.mid(slash + 1);
  }
  r.path = QUrl::fromPercentEncoding(encoded.toUtf8());
  if (r.path.isEmpty() || r.path.contains(u'\0')) return std::nullopt;
  return r;
}

namespace {

// One answer of the preview provider, drawn on a picture worker's thread,
// where finished() is emitted (as the asynchronous provider allows). The
// reader thread owns it and may delete it at any time after a cancel: the
// answer reaches it only through the shared link, which its destructor cuts
// under the lock.
class PreviewResponse : public QQuickImageResponse {
 public:
  struct Link {
    QMutex mu;
    PreviewResponse* response = nullptr;  // guarded by mu
    std::atomic<bool> cancelled{false};

    void answer(std::optional<QImage> image) {
      QMutexLocker lock(&mu);
      if (response == nullptr) return;
      if (image) {
        response->image_ = std::move(*image);
      } else {
        response->error_ = QCoreApplication::translate("nimbrel::ui::FileActions", "nimbrel couldn't show this file");
      }
      emit response->finished();
    }
  };

  PreviewResponse() : link_(std::make_shared<Link>()) { link_->response = this; }
  ~PreviewResponse() override {
    QMutexLocker lock(&link_->mu);
    link_->response = nullptr;
  }

  std::shared_ptr<Link> link() const { return link_; }

  // Read by the reader thread after finished(), once the answer is in.
  QQuickTextureFactory* textureFactory() const override {
    return image_.isNull() ? nullptr : QQuickTextureFactory::textureFactoryForImage(image_);
  }
  QString errorString() const override { return error_; }
  void cancel() override { link_->cancelled = true; }

 private:
  std::shared_ptr<Link> link_;
  QImage image_;
  QString error_;
};

}  // namespace

QQuickImageResponse* PreviewProvider::requestImageResponse(const QString& id, const QSize& requestedSize) {
  auto* response = new PreviewResponse;
  const std::optional<PreviewRequest> request = parsePreviewID(id);
  const QSize fit = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : kPreviewFallbackSize;
  Pictures::run([link = response->link(), request, fit] {
    const std::shared_ptr<Pictures> pictures = Pictures::shared();
    // A preview closed meanwhile asks no worker.
    if (!request || link->cancelled) {
      link->answer(std::nullopt);
    } else if (request->page >= 0) {
      link->answer(pictures->pdfPage(request->path, request->page, fit));
    } else {
      link->answer(pictures->preview(request->path, fit));
    }
  });
  return response;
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
