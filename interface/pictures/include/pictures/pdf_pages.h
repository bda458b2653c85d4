// PDF pages, drawn by the PDF engine. Its library is large (and brings a
// network library with it), and most workers never see a PDF: the worker
// loads it from nimbrel-pictures-pdf.so, beside its own program, on its
// first PDF request rather than at every start (kPdfModule). Any thread.
#pragma once

#include <QImage>
#include <QList>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <optional>

namespace nimbrel::ui {

// Page `page` (from 0) of the PDF at path, drawn to fit box on white paper
// (a page draws only its ink).
std::optional<QImage> renderPdfPage(const QString& path, int page, QSize box);
// The sizes in points of the PDF's pages, the first maxPages of them.
std::optional<QList<QSizeF>> pdfPageSizes(const QString& path, int maxPages);

// What the module gives the worker: the two calls above. The module is
// built with the worker, by the same compiler against the same Qt.
struct PdfEngine {
  std::optional<QImage> (*renderPage)(const QString& path, int page, QSize box);
  std::optional<QList<QSizeF>> (*pageSizes)(const QString& path, int maxPages);
};

// The module's file name, and the one symbol it exports (a function
// returning its PdfEngine).
inline constexpr char kPdfModule[] = "nimbrel-pictures-pdf.so";
inline constexpr char kPdfEngineSymbol[] = "nimbrel_pictures_pdf_engine";

}  // namespace nimbrel::ui
