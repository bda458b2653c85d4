/*
 * Turns a file, an environment and a size into the picture URL a view shows. Setters store a
 * changed value, emit its signal and end in reload(), which builds a cache key and stops if that
 * key is the current one. For a new key it publishes a cached picture directly, or else sets
 * loadSource_ for the view to load. The view's answer comes back through loadFinished(), which
 * moves the URL to imageSource_ if a picture came.
 */
#include "file_thumbnail_presenter.h"

#include <QQmlEngine>

#include "environment/app_environment.h"
#include "environment/thumbnails.h"
#include "kit/image_providers.h"

namespace nimbrel::ui {

FileThumbnailPresenter::FileThumbnailPresenter(QObject* parent) : QObject(parent) {}

// complete_ starts true, so an object made in C++ loads as soon as its values allow. QML calls
// this first, which holds reload() back until the initial properties are set.
void FileThumbnailPresenter::classBegin() { complete_ = false; }

void FileThumbnailPresenter::componentComplete() {
  complete_ = true;
  reload();
}

void FileThumbnailPresenter::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  env_ = env;
  emit envChanged();
  reload();
}

void FileThumbnailPresenter::setFile(const FileItem& file) {
  if (file.id == file_.id && file.hash == file_.hash && file.name == file_.name &&
      file.pendingUploadPath == file_.pendingUploadPath) {
    return;
  }
  file_ = file;
  emit fileChanged();
  // What the picture shown is drawn as (a page, a video) follows the name.
  if (hasImage()) emit imageChanged();
  reload();
}

QVariantMap FileThumbnailPresenter::fileMap() const {
  return {{QStringLiteral("id"), file_.id},
          {QStringLiteral("hash"), file_.hash},
          {QStringLiteral("name"), file_.name},
          {QStringLiteral("pendingUploadPath"), file_.pendingUploadPath.value_or(QString())}};
}

void FileThumbnailPresenter::setFileMap(const QVariantMap& map) {
  FileItem f;
  f.id = map.value(QStringLiteral("id")).toString();
  f.hash = map.value(QStringLiteral("hash")).toString();
  f.name = map.value(QStringLiteral("name")).toString();
  const QString pending = map.value(QStringLiteral("pendingUploadPath")).toString();
  // An empty path stays nullopt, so a map from fileMap() compares equal in setFile().
  if (!pending.isEmpty()) f.pendingUploadPath = pending;
  setFile(f);
}

void FileThumbnailPresenter::setSize(qreal size) {
  if (size == size_) return;
  size_ = size;
  emit sizeChanged();
  reload();
}

void FileThumbnailPresenter::setShownWidth(qreal w) {
  if (w == shown_.width()) return;
  shown_.setWidth(w);
  emit shownChanged();
  reload();
}

void FileThumbnailPresenter::setShownHeight(qreal h) {
  if (h == shown_.height()) return;
  shown_.setHeight(h);
  emit shownChanged();
  reload();
}

QSizeF FileThumbnailPresenter::targetSize() const {
  // Both sides must be known: at nominal 150, a width of 300 alone still gives 150 × 150, and
  // adding height 130 gives 300 × 130.
  if (shown_.width() > 0 && shown_.height() > 0) return shown_;
  return QSizeF(size_, size_);
}

QString FileThumbnailPresenter::symbolFor(FileKind kind) { return fileKind::symbolName(kind); }

QString FileThumbnailPresenter::placeholderSymbol() const { return symbolFor(fileKind::forName(file_.name)); }

bool FileThumbnailPresenter::showsBadge() const {
  return hasImage() && fileKind::forName(file_.name) == FileKind::Video;
}

bool FileThumbnailPresenter::showsPage() const { return hasImage() && fileKind::isPaged(fileKind::forName(file_.name)); }

void FileThumbnailPresenter::reload() {
  if (!complete_ || !env_ || file_.id.isEmpty()) return;
  const QSizeF target = targetSize();
  if (target.width() <= 0) return;
  const QString key = Thumbnails::cacheKey(file_, target);
  if (key == key_) return;
  // Stored before the outcome is known, so a load that fails is not asked for again under the same
  // key.
  key_ = key;
  // Must precede publishing the URL, since the view may load it as soon as the signal fires.
  installImageProviders(qmlEngine(this), env_);
  const QUrl url = thumbnailSource(file_, target);
  Thumbnails* thumbs = Thumbnails::of(env_);
  if (thumbs != nullptr && thumbs->cached(key)) {
    // Already made: shown at once, nothing to wait for.
    setLoadSource(QUrl());
    setImageSource(url);
    setLoaded(true);
    return;
  }
  setLoadSource(url);
}

void FileThumbnailPresenter::loadFinished(const QUrl& source, QSize picture) {
  // The answer to a load a newer key replaced.
  if (source != loadSource_ || source.isEmpty()) return;
  // A failure or the marker leaves imageSource_ alone but still counts as loaded, which ends the
  // placeholder's dimming.
  const QSize none = noThumbnailMarker().size();
  if (!picture.isEmpty() && picture != none) setImageSource(source);
  setLoaded(true);
  setLoadSource(QUrl());
}

void FileThumbnailPresenter::setLoadSource(const QUrl& url) {
  if (url == loadSource_) return;
  loadSource_ = url;
  emit loadSourceChanged();
}

void FileThumbnailPresenter::setImageSource(const QUrl& url) {
  if (url == imageSource_) return;
  imageSource_ = url;
  emit imageChanged();
}

// Called only with true, so later loads never dim the placeholder again.
void FileThumbnailPresenter::setLoaded(bool on) {
  if (on == loaded_) return;
  loaded_ = on;
  emit loadedChanged();
}

}  // namespace nimbrel::ui
