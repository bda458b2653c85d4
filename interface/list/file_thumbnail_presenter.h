// FileThumbnailPresenter: what a file's small picture (FileThumbnail) shows
// and when it asks for one.
//
// The view shows the file's thumbnail once one is loaded, and until then,
// or when none can be made, a placeholder symbol chosen by the kind of file
// (dimmed while the first load runs). A video with a picture gets a play
// badge; a page (a PDF's, a document's) shows its top, framed by a thin
// edge. Loads are keyed on the file's id, its hash and the size bucket of
// the size the view is laid out at (the nominal size until that is known):
// a new key asks again, an unchanged one never does. A picture already in
// the loader's cache shows at once. A load that finds nothing keeps the
// picture shown before.
//
// The pictures themselves come through the "thumbnail" image provider: the
// view loads loadSource in a hidden image and reports how it ended with
// loadFinished; imageSource is what it shows. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "environment/app_environment.h"
#include "records/file_item.h"

namespace nimbrel::ui {

class FileThumbnailPresenter : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(nimbrel::ui::AppEnvironment* env READ env WRITE setEnv NOTIFY envChanged)
  // {"id", "hash", "name", "pendingUploadPath"}.
  Q_PROPERTY(QVariantMap file READ fileMap WRITE setFileMap NOTIFY fileChanged)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)
  Q_PROPERTY(qreal shownWidth READ shownWidth WRITE setShownWidth NOTIFY shownChanged)
  Q_PROPERTY(qreal shownHeight READ shownHeight WRITE setShownHeight NOTIFY shownChanged)
  Q_PROPERTY(QUrl loadSource READ loadSource NOTIFY loadSourceChanged)
  Q_PROPERTY(QUrl imageSource READ imageSource NOTIFY imageChanged)
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY imageChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
  Q_PROPERTY(QString placeholderSymbol READ placeholderSymbol NOTIFY fileChanged)
  Q_PROPERTY(qreal placeholderOpacity READ placeholderOpacity NOTIFY loadedChanged)
  Q_PROPERTY(qreal symbolSize READ symbolSize NOTIFY sizeChanged)
  Q_PROPERTY(qreal badgeSize READ badgeSize NOTIFY sizeChanged)
  Q_PROPERTY(bool showsBadge READ showsBadge NOTIFY imageChanged)
  Q_PROPERTY(bool showsPage READ showsPage NOTIFY imageChanged)

 public:
  explicit FileThumbnailPresenter(QObject* parent = nullptr);

  void classBegin() override;
  void componentComplete() override;

  AppEnvironment* env() const { return env_; }
  void setEnv(AppEnvironment* env);
  const FileItem& file() const { return file_; }
  void setFile(const FileItem& file);
  QVariantMap fileMap() const;
  void setFileMap(const QVariantMap& map);
  qreal size() const { return size_; }
  void setSize(qreal size);
  qreal shownWidth() const { return shown_.width(); }
  void setShownWidth(qreal w);
  qreal shownHeight() const { return shown_.height(); }
  void setShownHeight(qreal h);

  QUrl loadSource() const { return loadSource_; }
  QUrl imageSource() const { return imageSource_; }
  bool hasImage() const { return !imageSource_.isEmpty(); }
  bool loaded() const { return loaded_; }
  QString placeholderSymbol() const;
  qreal placeholderOpacity() const { return loaded_ ? 1.0 : 0.4; }
  qreal symbolSize() const { return size_ * 0.32; }
  qreal badgeSize() const { return size_ * 0.3; }
  bool showsBadge() const;
  // The picture is a page (a PDF's, a document's): shown from its top, with
  // an edge, since a white page on a light ground cut from its middle would
  // look like no picture at all.
  bool showsPage() const;

  // The laid-out size when known, else the nominal size on both sides.
  QSizeF targetSize() const;
  // The key of the last load started; "" before any.
  QString loadKey() const { return key_; }

  // The hidden image finished loading source, with a picture of that size
  // (empty when it failed; the provider's single-pixel marker means none).
  Q_INVOKABLE void loadFinished(const QUrl& source, QSize picture);

  static QString symbolFor(FileKind kind);

 signals:
  void envChanged();
  void fileChanged();
  void sizeChanged();
  void shownChanged();
  void loadSourceChanged();
  void imageChanged();
  void loadedChanged();

 private:
  void reload();
  void setLoadSource(const QUrl& url);
  void setImageSource(const QUrl& url);
  void setLoaded(bool on);

  QPointer<AppEnvironment> env_;
  FileItem file_;
  qreal size_ = 0;
  QSizeF shown_;
  bool complete_ = true;
  QString key_;
  QUrl loadSource_;
  QUrl imageSource_;
  bool loaded_ = false;
};

}  // namespace nimbrel::ui
