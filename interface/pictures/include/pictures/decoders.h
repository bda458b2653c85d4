// The decoders the picture worker runs (and only it: the app hands outside
// bytes to none of them, see environment/pictures.h). Each takes the input
// as a device open for reading, able to seek, at its start, and gives a
// bitmap within the bounds its kind of request allows
// (pictures/protocol.h), or nothing when the input is no such picture or
// cannot be read within its own bounds: a drawing (an SVG, compressed or
// not, whatever its name) within those of pictures/svg_drawing.h, a PNG
// without its text past the bound of pictures/png_text.h. Any thread.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>

namespace nimbrel::ui {

// The largest thumbnail area asked of a decoder, in pixels (2^22).
inline constexpr double kMaxThumbnailArea = 4194304.0;

// A thumbnail: the picture decoded to fill target pixels (twice the shown
// size), upright, at most kMaxThumbnailArea in area, never enlarged.
// Pictures whose JFIF header gives non-square pixels are stretched to their
// displayed shape. A drawing is drawn the same way.
std::optional<QImage> decodePicture(std::unique_ptr<QIODevice> file, QSizeF target);

// The picture (or drawing) as a preview shows it: upright, scaled down to
// fit within fit, never enlarged.
std::optional<QImage> decodePreview(std::unique_ptr<QIODevice> file, QSize fit);

// An SVG drawing (plain or compressed) drawn to fit box.
std::optional<QImage> decodeDrawing(std::unique_ptr<QIODevice> file, QSize box);

// A system thumbnailer's picture scaled down (never up) to fit a square of
// side pixels, decoded at that size rather than in full; nothing for a
// drawing or a picture declaring more than maxPixels.
std::optional<QImage> decodeThumbnailerPicture(std::unique_ptr<QIODevice> file, int side, qint64 maxPixels);

// A PNG of the shared thumbnail cache: nothing when it is larger than
// maxSide on either side (known before anything is decoded) or its
// Thumb::URI and Thumb::MTime texts are not uri and mtime.
std::optional<QImage> decodeSharedThumbnail(std::unique_ptr<QIODevice> file, int maxSide, const QByteArray& uri,
                                            const QByteArray& mtime);

// The pixel aspect a JPEG's JFIF header gives (X density ÷ Y density when
// its unit is 0 and the two differ by more than 0.5), else 1.
double jfifPixelAspect(const QByteArray& head);

}  // namespace nimbrel::ui
