// The images QML asks for by address:
//   image://symbol/<name>[/<colour>]  the app's line icons (kit/symbol_provider.h)
//   image://thumbnail/<file>          a file's thumbnail from the Thumbnails
//                                     loader of the environment
//   image://preview/<path>            the picture of a local file for a
//                                     preview window, read within bounds
//                                     (previewPicture of environment/thumbnails.h)
//
// The thumbnail provider is asynchronous: the pixmap reader asks it on its
// own thread, the request moves to the main thread (where the loader and
// the core live), and the answer comes back through the response, which
// may be cancelled or dropped by the reader meanwhile.
#pragma once

#include <QImage>
#include <QQuickAsyncImageProvider>
#include <QQuickImageProvider>
#include <QSize>
#include <QSizeF>
#include <QUrl>

#include <memory>
#include <optional>

#include "records/file_item.h"

class QQmlEngine;

namespace nimbrel::ui {

class AppEnvironment;
class Thumbnails;

// Adds the three providers to engine when they are not there yet, and points
// the thumbnail provider at env's loader once an environment is known.
// Views whose images use them call this before they set any image source.
void installImageProviders(QQmlEngine* engine, AppEnvironment* env);

// What the thumbnail provider answers when there is no picture: a single
// transparent pixel (thumbnails are never that small: they fill at least
// 32 × 32 pixels, or the whole picture when it is smaller).
QImage noThumbnailMarker();

// image scaled down, smoothly and keeping its shape, to the smallest size
// that covers size (one side equal to it, the other at least as long);
// image itself when it is no larger or size is not valid. The thumbnail
// provider answers an image's requested size (an Image's sourceSize, in
// pixels) so: a picture that fills its item drawn at that size needs no
// scaling on every frame, the costly part of painting a screen of them in
// software.
QImage coverSize(const QImage& image, QSize size);

// The address of file's thumbnail at a size in points.
QUrl thumbnailSource(const FileItem& file, QSizeF points);

// The address of the preview picture of the local file at path.
QUrl previewSource(const QString& path);

// Answers image://preview/ on the pixmap reader's own thread (a picture may
// take a while to decode): the file its address names, scaled to fit the
// requested size when one is given.
class PreviewProvider : public QQuickImageProvider {
 public:
  PreviewProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// What a thumbnail address holds: the fields of the file the loader reads,
// and the size in points; nothing when it is no such address.
struct ThumbnailRequest {
  FileItem file;
  QSizeF points;
};
std::optional<ThumbnailRequest> parseThumbnailID(const QString& id);

class ThumbnailProvider : public QQuickAsyncImageProvider {
 public:
  ThumbnailProvider();
  ~ThumbnailProvider() override;

  // Main thread only.
  void setThumbnails(Thumbnails* thumbnails);
  bool hasThumbnails() const;

  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nimbrel::ui
