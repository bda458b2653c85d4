#include "pictures/tile_image.h"

#include <QBuffer>
#include <QImageReader>

#include "pictures/png_text.h"

namespace nimbrel::ui {

namespace {

// The formats tile servers send. Others that an image plugin may read (a
// PDF, an SVG, an icon theme's formats) are no tile, and their decoders are
// left out of reach of a server.
bool tileFormat(const QByteArray& format) {
  return format == "png" || format == "jpeg" || format == "webp" || format == "gif";
}

// A reader over the bytes, which it does not copy, in the format the bytes
// show (never the one a server claims); none for another format.
struct Reader {
  explicit Reader(const QByteArray& body) : buffer(const_cast<QByteArray*>(&body)) {
    buffer.open(QIODevice::ReadOnly);
    format = QImageReader::imageFormat(&buffer);
    if (tileFormat(format)) {
      buffer.seek(0);
      reader.setDevice(&buffer);
      reader.setFormat(format);
    }
  }
  // The format its signature shows too: a body one reader takes for its own
  // while its first bytes say otherwise is no tile.
  bool ok() const {
    const QByteArray head = buffer.data().left(16);
    const std::string_view signed_ = pictures::TileFormatOf(std::string_view(head.constData(), head.size()));
    return tileFormat(format) && reader.device() != nullptr &&
           format == QByteArray(signed_.data(), static_cast<qsizetype>(signed_.size()));
  }
  QBuffer buffer;
  QByteArray format;
  QImageReader reader;
};

}  // namespace

QSize TileImage::declaredSize(const QByteArray& body) {
  // The PNG reader inflates every text chunk before it tells the size.
  if (body.isEmpty() || body.size() > kMaxBytes || !pngTextWithinBound(body)) return {};
  Reader r(body);
  if (!r.ok() || !r.reader.canRead()) return {};
  return r.reader.size();
}

TileImage TileImage::decode(const QByteArray& body, int side) {
  if (body.size() > kMaxBytes) {
    return {{}, QStringLiteral("a tile of more than %1 bytes").arg(kMaxBytes)};
  }
  Reader r(body);
  if (body.isEmpty() || r.format.isEmpty()) return {{}, QStringLiteral("not an image")};
  if (!r.ok()) return {{}, QStringLiteral("an image in a format no tile server sends: %1").arg(QLatin1String(r.format))};
  if (!r.reader.canRead()) return {{}, QStringLiteral("not an image")};
  // Its text is read whole before its size: a tile holds little of it.
  if (!pngTextWithinBound(body)) {
    return {{}, QStringLiteral("an image whose text holds more than %1 bytes").arg(kMaxPngTextBytes)};
  }
  const QSize size = r.reader.size();
  if (!size.isValid() || size.isEmpty()) return {{}, QStringLiteral("an image that does not declare its size")};
  if (size.width() > kMaxSide || size.height() > kMaxSide) {
    return {{}, QStringLiteral("an image of %1 × %2 pixels").arg(size.width()).arg(size.height())};
  }
  QImage image;
  if (!r.reader.read(&image) || image.isNull()) {
    return {{}, QStringLiteral("an image that cannot be decoded: %1").arg(r.reader.errorString())};
  }
  // A header that told one size and a body that held another is no tile.
  if (image.size() != size) return {{}, QStringLiteral("an image whose size is not the one it declares")};
  if (image.size() != QSize(side, side)) {
    image = image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return {image.convertToFormat(QImage::Format_ARGB32_Premultiplied), {}};
}

}  // namespace nimbrel::ui
