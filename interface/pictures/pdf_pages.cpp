/*
 * Opens the PDF anew on each call, to draw one page on opaque white or to list page sizes in
 * points; no document is kept between calls.
 */
#include "pictures/pdf_pages.h"

#include <QPainter>
#include <QPdfDocument>

#include <algorithm>

#include "pictures/fitting.h"

namespace nimbrel::ui {

std::optional<QImage> renderPdfPage(const QString& path, int page, QSize box) {
  QPdfDocument doc;
  if (doc.load(path) != QPdfDocument::Error::None || page < 0 || page >= doc.pageCount()) return std::nullopt;
  const QSizeF points = doc.pagePointSize(page);
  // Negated so that a NaN size is refused along with zero and negative ones.
  if (!(points.width() > 0 && points.height() > 0)) return std::nullopt;
  const QImage ink = doc.render(page, fitted(points, box));
  if (ink.isNull()) return std::nullopt;
  // A page draws only its ink: it is shown on white paper, as printed.
  QImage image(ink.size(), QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.drawImage(0, 0, ink);
  // Painting has to end before image is moved into the result.
  painter.end();
  return image;
}

std::optional<QList<QSizeF>> pdfPageSizes(const QString& path, int maxPages) {
  QPdfDocument doc;
  if (doc.load(path) != QPdfDocument::Error::None || doc.pageCount() < 1) return std::nullopt;
  QList<QSizeF> sizes;
  // Of 12 pages with maxPages 10, the first 10 are listed.
  const int count = std::min(doc.pageCount(), maxPages);
  sizes.reserve(count);
  for (int i = 0; i < count; ++i) sizes << doc.pagePointSize(i);
  return sizes;
}

}  // namespace nimbrel::ui
