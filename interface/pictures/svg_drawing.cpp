#include "pictures/svg_drawing.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <QXmlStreamReader>

#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "pictures/gui_application.h"
#include "pictures/png_text.h"

namespace nimbrel::ui {

namespace {

constexpr qsizetype kStep = 64 * 1024;

// The longest side of a rendered drawing, in pixels.
constexpr double kMaxSide = 16384;

// The most pixels the pictures embedded in one drawing may declare, all
// together (each is decoded in full, however small it is drawn): one
// picture of 4,096 × 4,096, or any number of smaller ones that add up to it.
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
// reader may decode within bounds: never an SVG (inflated unbounded), a PNG
// whose text fits its bound (png_text.h), and no more pixels than are left
// of the drawing's pixels, which it then takes.
bool safeEmbeddedPicture(const QByteArray& bytes, qint64& pixelsLeft) {
  static const QByteArray kinds[] = {QByteArray("\x89PNG", 4), QByteArray("\xFF\xD8\xFF", 3), QByteArray("GIF8"),
                                     QByteArray("BM")};
  const bool known = std::any_of(std::begin(kinds), std::end(kinds), [&](const QByteArray& m) {
    return bytes.startsWith(m);
  }) || (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP");
  if (!known || !pngTextWithinBound(bytes)) return false;
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid()) return false;
  const qint64 pixels = static_cast<qint64>(size.width()) * size.height();
  if (pixels > pixelsLeft) return false;
  pixelsLeft -= pixels;
  return true;
}

// Whether an <image>'s link is one the SVG reader draws within bounds: none,
// or a picture held inline in the one form every reader of such addresses
// reads alike ("data:", a type without "," or "%", ";base64,", then base64
// alone; the reader takes what follows the last "base64," of an address
// starting with "data", a full data: parser what follows the first ","
// percent-decoded: the same bytes here). Any other address is opened as a
// local file, whatever it is (a FIFO would block the reader for good), and
// an inline picture in another form could be an SVG read unbounded.
bool safeImageLink(QStringView href, qint64& pixelsLeft) {
  if (href.isEmpty()) return true;
  if (!href.startsWith(QLatin1String("data:"))) return false;
  const qsizetype comma = href.indexOf(u',');
  if (comma < 0 || !href.first(comma).endsWith(QLatin1String(";base64")) || href.first(comma).contains(u'%')) {
    return false;
  }
  const QStringView payload = href.sliced(comma + 1);
  const bool base64 = std::all_of(payload.begin(), payload.end(), [](QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' ||
           c == u'/' || c == u'=' || c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
  });
  if (!base64) return false;
  return safeEmbeddedPicture(QByteArray::fromBase64(payload.toLatin1()), pixelsLeft);
}

// An element's or attribute's name without its prefix: the SVG reader reads
// names whole ("svg:image" is no image to it); here both count.
QStringView localPart(QStringView name) { return name.sliced(name.lastIndexOf(u':') + 1); }

// Whether the entities a document's DTD declares (the XML reader expands
// them wherever they are named, in text and in attributes alike) keep it
// within its bound: each a plain text of its own (not another entity's
// name, not a file), so that all the references the document can hold
// stand for no more than kMaxSvgBytes.
bool entitiesWithinBound(const QXmlStreamEntityDeclarations& entities, const QByteArray& document) {
  qsizetype longest = 0;
  for (const QXmlStreamEntityDeclaration& e : entities) {
    if (!e.systemId().isEmpty() || !e.publicId().isEmpty() || !e.notationName().isEmpty()) return false;
    if (e.value().contains(u'&') || e.value().contains(u'%')) return false;
    longest = std::max(longest, e.value().size());
  }
  // Every reference starts with "&".
  return static_cast<qint64>(document.count('&')) * longest <= kMaxSvgBytes;
}

// Whether the SVG reader may be given document: read as that reader reads
// it (the same XML reader without namespace processing, so a prefix needs
// no declaration), to its end, every <image> holds its picture inline within
// the drawing's pixels (safeImageLink), a <use> names only a part of the
// drawing, no style sheet is named (the reader would read that file whole)
// and its entities stay within bounds. A document this reading cannot
// finish is refused: the SVG reader opens what an <image> names as it meets
// it, before any later error.
bool drawsOnlyWhatItHolds(const QByteArray& document) {
  QXmlStreamReader xml(document);
  xml.setNamespaceProcessing(false);
  qint64 pixelsLeft = kMaxEmbeddedPixels;
  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      case QXmlStreamReader::DTD:
        if (!entitiesWithinBound(xml.entityDeclarations(), document)) return false;
        break;
      case QXmlStreamReader::ProcessingInstruction:
        if (xml.processingInstructionTarget() == QLatin1String("xml-stylesheet")) return false;
        break;
      case QXmlStreamReader::StartElement: {
        const QStringView element = localPart(xml.name());
        const bool image = element == QLatin1String("image");
        const bool use = element == QLatin1String("use");
        if (!image && !use) break;
        for (const QXmlStreamAttribute& a : xml.attributes()) {
          if (localPart(a.qualifiedName()) != QLatin1String("href")) continue;
          const QStringView href = a.value().trimmed();
          if (image ? !safeImageLink(href, pixelsLeft) : !(href.isEmpty() || href.startsWith(u'#'))) return false;
        }
        break;
      }
      default:
        break;
    }
  }
  return !xml.hasError();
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
  // Its text is drawn in the application's fonts.
  needGuiApplication();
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
