#include "pictures/decoders.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pictures/fitting.h"
#include "pictures/png_text.h"
#include "pictures/svg_drawing.h"

namespace nimbrel::ui {

namespace {

// ceil that forgives the last bits of a product meant to be whole
// (4000 × 0.1 must give 400, not 401).
int ceilEdge(double v) { return std::max(1, static_cast<int>(std::ceil(v - 1e-9))); }

// The size a picture stored at stored pixels is decoded to (in its stored
// orientation): filling target in the displayed shape (the pixel aspect
// factor stretches the stored width, a quarter turn swaps the two sides),
// the area held to kMaxThumbnailArea, never enlarged.
QSize decodedSize(QSize stored, double factor, bool quarterTurn, QSizeF target) {
  const double storedW = stored.width() * factor;
  const double storedH = stored.height();
  const double dw = quarterTurn ? storedH : storedW;
  const double dh = quarterTurn ? storedW : storedH;

  // Fill the target, holding the area to kMaxThumbnailArea.
  const double s = std::max(target.width() / dw, target.height() / dh);
  double e = std::max(dw, dh) * s;
  const double area = dw * dh * s * s;
  if (area > kMaxThumbnailArea) e *= std::sqrt(kMaxThumbnailArea / area);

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

// A PNG's text beyond its bound is never read (png_text.h).
std::unique_ptr<QIODevice> bounded(std::unique_ptr<QIODevice> file) {
  if (!file || !file->isOpen()) return nullptr;
  return boundedPicture(std::move(file));
}

// A photo's reader chosen by the file's first bytes. A reader told nothing
// loads every image plugin in turn to ask whether it reads the file (the PDF
// plugin brings the PDF engine, the largest library a worker has) before it
// gets to JPEG, and to PNG after all of them. A JPEG or a PNG, which no
// other reader would take, goes to its own reader alone; anything else is
// left to the reader to find, as before.
void choosePhotoReader(QImageReader& reader, QIODevice& file) {
  const QByteArray head = file.peek(8);
  QByteArray format;
  if (head.startsWith("\xFF\xD8\xFF")) format = QByteArrayLiteral("jpeg");
  if (head.startsWith("\x89PNG\r\n\x1A\n")) format = QByteArrayLiteral("png");
  if (format.isEmpty()) return;
  reader.setFormat(format);
  reader.setAutoDetectImageFormat(false);
}

}  // namespace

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

std::optional<QImage> decodePicture(std::unique_ptr<QIODevice> input, QSizeF target) {
  const std::unique_ptr<QIODevice> file = bounded(std::move(input));
  if (!file) return std::nullopt;
  const double factor = jfifPixelAspect(file->peek(32));
  QImageReader reader(file.get());
  choosePhotoReader(reader, *file);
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
  return image;
}

std::optional<QImage> decodePreview(std::unique_ptr<QIODevice> input, QSize fit) {
  const std::unique_ptr<QIODevice> file = bounded(std::move(input));
  if (!file || !fit.isValid() || fit.isEmpty()) return std::nullopt;
  QImageReader reader(file.get());
  choosePhotoReader(reader, *file);
  if (isSvgFormat(reader.format())) {
    const std::optional<QByteArray> document = readSvgDocument(*file);
    if (!document) return std::nullopt;
    // At its own size, as a picture: only a larger drawing is fitted.
    return renderSvg(*document, [fit](QSizeF natural) {
      const QSize own(roundedEdge(natural.width()), roundedEdge(natural.height()));
      return own.width() <= fit.width() && own.height() <= fit.height() ? own : fitted(natural, fit);
    });
  }
  reader.setAutoTransform(true);
  QSize shown = reader.size();
  if (!shown.isValid() || shown.isEmpty()) return std::nullopt;
  const bool quarterTurn = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
  if (quarterTurn) shown.transpose();
  if (shown.width() > fit.width() || shown.height() > fit.height()) {
    shown.scale(fit, Qt::KeepAspectRatio);
    if (quarterTurn) shown.transpose();
    reader.setScaledSize(shown.expandedTo(QSize(1, 1)));
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

std::optional<QImage> decodeDrawing(std::unique_ptr<QIODevice> file, QSize box) {
  if (!file || !file->isOpen()) return std::nullopt;
  const std::optional<QByteArray> document = readSvgDocument(*file);
  if (!document) return std::nullopt;
  return renderSvg(*document, [box](QSizeF natural) { return fitted(natural, box); });
}

std::optional<QImage> decodeThumbnailerPicture(std::unique_ptr<QIODevice> input, int side, qint64 maxPixels) {
  const std::unique_ptr<QIODevice> file = bounded(std::move(input));
  if (!file) return std::nullopt;
  QImageReader reader(file.get());
  choosePhotoReader(reader, *file);
  // A drawing is no thumbnailer's picture (and its reader takes no bound).
  if (isSvgFormat(reader.format())) return std::nullopt;
  const QSize declared = reader.size();
  if (!declared.isValid() || declared.isEmpty()) return std::nullopt;
  if (static_cast<qint64>(declared.width()) * declared.height() > maxPixels) return std::nullopt;
  if (std::max(declared.width(), declared.height()) > side) {
    reader.setScaledSize(declared.scaled(side, side, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

std::optional<QImage> decodeSharedThumbnail(std::unique_ptr<QIODevice> input, int maxSide, const QByteArray& uri,
                                            const QByteArray& mtime) {
  // Anyone may write the shared cache: a picture larger than its folder
  // holds is no entry of it, and its size is known before anything is
  // decoded. The texts are read from the decoded image: the reader's own
  // text() cuts keys at their first colon, and these keys hold two. Its keys
  // are text chunks, well within the bound of a PNG's text (png_text.h); a
  // picture with more text loses what is past it.
  const std::unique_ptr<QIODevice> png = bounded(std::move(input));
  if (!png) return std::nullopt;
  QImageReader reader(png.get(), "png");
  const QSize declared = reader.size();
  if (!declared.isValid() || declared.isEmpty() || std::max(declared.width(), declared.height()) > maxSide) {
    return std::nullopt;
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  if (image.text(QStringLiteral("Thumb::URI")).toUtf8() != uri ||
      image.text(QStringLiteral("Thumb::MTime")).toUtf8() != mtime) {
    return std::nullopt;
  }
  return image;
}

}  // namespace nimbrel::ui
