#include "environment/svg_drawing.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <QXmlStreamReader>

#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "environment/regular_file.h"

namespace nimbrel::ui {

namespace {

constexpr qsizetype kStep = 64 * 1024;

// The longest side of a rendered drawing, in pixels.
constexpr double kMaxSide = 16384;

// The most pixels a picture embedded in a drawing may declare.
constexpr qint64 kMaxEmbeddedPixels = 16LL * 1024 * 1024;

// Inflates a gzip stream fed in pieces, holding the output to a bound.
class Inflater {
 public:
  explicit Inflater(qint64 maxBytes) : max_(maxBytes) {
    // 16 + MAX_WBITS: a gzip header and trailer around the deflate stream.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Feeds the next piece; false once the stream is broken or its output
  // passes the bound (feeding more then changes nothing).
  bool feed(const char* data, qsizetype size) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    while (ok_ && !ended_ && z_.avail_in > 0) {
      // Room for one step more than the bound allows: passing it shows.
      const qsizetype room = std::min<qint64>(kStep, max_ + 1 - out_.size());
      const qsizetype before = out_.size();
      out_.resize(before + room);
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + before);
      z_.avail_out = static_cast<uInt>(room);
      const int r = inflate(&z_, Z_NO_FLUSH);
      out_.resize(before + (room - z_.avail_out));
      if (out_.size() > max_ || (r != Z_OK && r != Z_STREAM_END)) ok_ = false;
      // Whatever follows the stream's end (another member, padding) is no
      // part of the drawing.
      if (r == Z_STREAM_END) ended_ = true;
    }
    return ok_;
  }
  bool ended() const { return ended_; }
  // The document, once the whole stream has been fed.
  std::optional<QByteArray> result() {
    if (!ok_ || !ended_) return std::nullopt;
    return std::move(out_);
  }

 private:
  z_stream z_{};
  qint64 max_;
  QByteArray out_;
  bool ok_ = false;
  bool ended_ = false;
};

// A document the SVG reader may take: not compressed again inside.
std::optional<QByteArray> plainDocument(std::optional<QByteArray> document) {
  if (!document || isGzip(*document)) return std::nullopt;
  return document;
}

// Whether a picture embedded in a drawing is one of the raster kinds the
// reader may decode within bounds: never an SVG (inflated unbounded), and
// no larger than kMaxEmbeddedPixels.
bool safeEmbeddedPicture(const QByteArray& bytes) {
  static const QByteArray kinds[] = {QByteArray("\x89PNG", 4), QByteArray("\xFF\xD8\xFF", 3), QByteArray("GIF8"),
                                     QByteArray("BM")};
  const bool known = std::any_of(std::begin(kinds), std::end(kinds), [&](const QByteArray& m) {
    return bytes.startsWith(m);
  }) || (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP");
  if (!known) return false;
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  return size.isValid() && static_cast<qint64>(size.width()) * size.height() <= kMaxEmbeddedPixels;
}

// Whether the SVG reader may be given document: every <image> in it holds
// its picture inline (a data: address of a safe raster picture). The reader
// opens any other address as a local file, whatever it is (a FIFO would
// block it forever), and reads an inline SVG without any bound.
bool drawsOnlyWhatItHolds(const QByteArray& document) {
  QXmlStreamReader xml(document);
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("image")) continue;
    const QXmlStreamAttributes attributes = xml.attributes();
    QStringView href = attributes.value(QLatin1String("xlink:href"));
    if (href.isEmpty()) href = attributes.value(QLatin1String("href"));
    href = href.trimmed();
    if (href.isEmpty()) continue;
    // The reader's own test: an address that starts with "data" is inline,
    // its picture after the last "base64,"; without one it draws nothing.
    if (!href.startsWith(QLatin1String("data"))) return false;
    const qsizetype mark = href.lastIndexOf(QLatin1String("base64,"));
    if (mark < 0) continue;
    if (!safeEmbeddedPicture(QByteArray::fromBase64(href.mid(mark + 7).toLatin1()))) return false;
  }
  // A document the XML reader cannot finish the SVG reader refuses too.
  return true;
}

}  // namespace

bool isGzip(const QByteArray& head) { return head.startsWith("\x1f\x8b"); }

std::optional<QByteArray> svgDocument(const QByteArray& bytes, qint64 maxBytes) {
  if (!isGzip(bytes)) {
    if (bytes.size() > maxBytes) return std::nullopt;
    return bytes;
  }
  Inflater inflater(maxBytes);
  for (qsizetype at = 0; at < bytes.size(); at += kStep) {
    if (!inflater.feed(bytes.constData() + at, std::min(kStep, bytes.size() - at))) return std::nullopt;
  }
  return plainDocument(inflater.result());
}

bool isSvgFormat(const QByteArray& format) { return format.toLower().startsWith("svg"); }

std::optional<QByteArray> readSvgDocument(const QString& path, qint64 maxBytes) {
  QFile file;
  if (!openRegularFile(file, path)) return std::nullopt;
  return readSvgDocument(file, maxBytes);
}

std::optional<QByteArray> readSvgDocument(QIODevice& file, qint64 maxBytes) {
  const QByteArray head = file.peek(2);
  if (!isGzip(head)) {
    if (!file.isSequential() && file.size() - file.pos() > maxBytes) return std::nullopt;
    // Plain: the bound and one byte more tell a document that passes it.
    QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes) return std::nullopt;
    return bytes;
  }
  // Compressed: the input is bounded too (deflate never shrinks a document
  // worth drawing below the size of its stream by much, while a stream of
  // empty blocks would feed nothing forever).
  Inflater inflater(maxBytes);
  qint64 read = 0;
  QByteArray piece(kStep, Qt::Uninitialized);
  while (read <= maxBytes && !inflater.ended()) {
    const qint64 n = file.read(piece.data(), kStep);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    read += n;
    if (!inflater.feed(piece.constData(), n)) return std::nullopt;
  }
  // Unended within the bound: refused by result().
  return plainDocument(inflater.result());
}

std::optional<QImage> renderSvg(const QByteArray& document, const std::function<QSize(QSizeF natural)>& sizeFor) {
  if (isGzip(document) || !drawsOnlyWhatItHolds(document)) return std::nullopt;
  QSvgRenderer svg(document);
  if (!svg.isValid()) return std::nullopt;
  QSizeF natural = svg.defaultSize();
  if (natural.isEmpty()) natural = svg.viewBoxF().size();
  if (!(natural.width() > 0 && natural.height() > 0 && std::isfinite(natural.width() * natural.height()))) {
    return std::nullopt;
  }
  const QSize size = sizeFor(natural);
  if (size.isEmpty() || size.width() > kMaxSide || size.height() > kMaxSide) return std::nullopt;
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return std::nullopt;
  image.fill(Qt::transparent);
  QPainter painter(&image);
  svg.render(&painter);
  painter.end();
  return image;
}

std::optional<QImage> renderSvg(const QByteArray& document, QSize fit, qint64 maxPixels) {
  return renderSvg(document, [fit, maxPixels](QSizeF natural) {
    double scale = 1.0;
    if (fit.isValid() && !fit.isEmpty()) {
      scale = std::min(fit.width() / natural.width(), fit.height() / natural.height());
    } else {
      // At its own size, within the area and the side allowed.
      const double area = natural.width() * natural.height();
      if (area > maxPixels) scale = std::sqrt(maxPixels / area);
      scale = std::min(scale, kMaxSide / std::max(natural.width(), natural.height()));
    }
    const double w = natural.width() * scale, h = natural.height() * scale;
    if (!(w <= kMaxSide && h <= kMaxSide)) return QSize();
    return QSize(std::max(1, static_cast<int>(std::lround(w))), std::max(1, static_cast<int>(std::lround(h))));
  });
}

}  // namespace nimbrel::ui
