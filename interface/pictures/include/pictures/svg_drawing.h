// SVG drawings (attachments named .svg or .svgz, or any picture whose bytes
// are an SVG document) read within bounds before they are parsed.
//
// A compressed drawing (.svgz: a gzip stream) is inflated here, never by the
// SVG reader, which would inflate all of it first: a few hundred KB of
// compressed blanks hold gigabytes. The document, inflated or plain, may hold
// at most kMaxSvgBytes; past that it is refused as soon as the bound is
// passed, before anything is parsed. A document that is compressed once more
// inside is refused too (the SVG reader would inflate it unbounded).
//
// Every function here reads only what it is given (no file named inside a
// drawing is opened), and is safe on any thread.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

namespace nimbrel::ui {

// The most bytes an SVG document may hold, compressed or once inflated:
// far more than drawings hold (a detailed map is a few MB), little to parse.
inline constexpr qint64 kMaxSvgBytes = 16LL * 1024 * 1024;

// Whether bytes, the start of a file, begin a gzip stream.
bool isGzip(const QByteArray& head);

// The SVG document in bytes: bytes themselves, or what they inflate to when
// they are a gzip stream; nothing when it holds more than maxBytes, the
// stream is broken, or the document is compressed again inside.
std::optional<QByteArray> svgDocument(const QByteArray& bytes, qint64 maxBytes = kMaxSvgBytes);

// The same read from device (from where it stands) in steps: no more of it
// is read than the bound lets through.
std::optional<QByteArray> readSvgDocument(QIODevice& device, qint64 maxBytes = kMaxSvgBytes);

// Whether a format QImageReader names is an SVG one ("svg", "svgz"): its
// reader takes no bound, so such a picture is read here instead.
bool isSvgFormat(const QByteArray& format);

// The drawing of document (as svgDocument gives it) rendered on a
// transparent background at the size sizeFor gives for its own size;
// nothing when it is no drawing, has no size, the size given is larger than
// 16,384 pixels a side, or the document, read as the SVG reader reads it
// (without namespace processing) and to its end, could make that reader read
// anything outside it or without a bound: an <image> not held inline as a
// base64 PNG, JPEG, GIF, BMP or WebP picture (the SVG reader would open any
// other address as a local file, and read an inline SVG without a bound), a
// PNG among them whose text passes its bound (png_text.h), pictures that
// declare more than 16 mebipixels together, a <use> of another file, a
// style sheet named by a processing instruction (read whole from its file),
// entities naming files or other entities, or more of them than the
// document's own bound would hold once expanded. A document that this
// reading cannot finish (an XML error) is refused too: the SVG reader opens
// what an <image> names as it meets it, before any later error.
std::optional<QImage> renderSvg(const QByteArray& document, const std::function<QSize(QSizeF natural)>& sizeFor);

// The same, its shape kept: scaled to fit fit when fit is valid, else at its
// own size scaled down to at most maxPixels in area and 16,384 pixels a side.
std::optional<QImage> renderSvg(const QByteArray& document, QSize fit, qint64 maxPixels = 4LL * 1024 * 1024);

}  // namespace nimbrel::ui
