// Reading a tile server's image, which is outside input, in the picture
// worker: the body is bounded before anything reads it, the image's declared
// size (its header, read by QImageReader) is checked before it is decoded,
// and only then is it decoded and scaled to the tile's size. A real tile is
// a few dozen KB and 256 or 512 pixels square; a 91 KB PNG that declares
// 5600 × 5600 pixels would decode to 125 MB, so it is refused unread. The
// app itself checks only the byte cap and the format's signature
// (TileFormatOf of pictures/protocol.h) before it hands a body to a worker. QtGui only; any thread.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include "pictures/protocol.h"

namespace nimbrel::ui {

struct TileImage {
  // The most a tile's body may hold; a transfer is cut once it passes this.
  static constexpr qint64 kMaxBytes = pictures::kMaxTileBytes;
  // The largest width or height an image may declare (a tile four times
  // the usual size, as some servers send for dense screens).
  static constexpr int kMaxSide = 1024;

  QImage image;   // side × side, premultiplied ARGB; null when refused
  QString error;  // why it was refused

  // The image of body, scaled to side × side pixels; refused (with a
  // reason) when body is over kMaxBytes, is no image of a tile's format
  // (PNG, JPEG, WebP, GIF: a PDF or an SVG is no tile), declares no size or
  // a side over kMaxSide, or fails to decode.
  static TileImage decode(const QByteArray& body, int side);
  // The size that body's header declares, or an invalid size (not an
  // image, or a format that does not tell its size before decoding).
  static QSize declaredSize(const QByteArray& body);
};


}  // namespace nimbrel::ui
