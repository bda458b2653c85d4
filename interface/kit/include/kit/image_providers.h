// The images QML asks for by address:
//   image://symbol/<name>[/<colour>]  the app's line icons (kit/symbol_provider.h)
//   image://thumbnail/<file>          a file's thumbnail from the Thumbnails
//                                     loader of the environment
//   image://preview/<path>            the picture of a local file for a
//                                     preview window
//   image://preview/page/<n>/<path>   page n (from 0) of a local PDF, on
//                                     white paper
//
// The thumbnail provider is asynchronous: the pixmap reader asks it on its
// own thread, the request moves to the main thread (where the loader and
// the core live), and the answer comes back through the response, which
// may be cancelled or dropped by the reader meanwhile. The preview provider
// is asynchronous too: a picture worker draws the picture (Pictures of
// environment/pictures.h) while one of the workers' threads waits for it,
// fitted in the image's sourceSize; a picture it cannot draw is an error of
// the image (its status Image.Error).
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

// The address of the preview picture of the local file at path, and of
// page `page` of the local PDF at path.
QUrl previewSource(const QString& path);
QUrl pdfPageSource(const QString& path, int page);

// What a preview address names: the file, and the page for a PDF's page
// (-1 for a picture); nothing when it is no such address.
struct PreviewRequest {
  QString path;
  int page = -1;
};
std::optional<PreviewRequest> parsePreviewID(const QString& id);

// The size a preview is drawn at when its image asks for none.
inline constexpr QSize kPreviewFallbackSize{2048, 2048};

// Answers image://preview/: the file its address names, drawn by a picture
// worker to fit the requested size.
class PreviewProvider : public QQuickAsyncImageProvider {
 public:
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;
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
