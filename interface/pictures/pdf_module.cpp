// nimbrel-pictures-pdf.so: the PDF engine, which the picture worker loads on
// its first PDF request (pictures/pdf_pages.h).
#include "pictures/pdf_pages.h"

extern "C" __attribute__((visibility("default"))) const nimbrel::ui::PdfEngine* nimbrel_pictures_pdf_engine() {
  static const nimbrel::ui::PdfEngine engine{&nimbrel::ui::renderPdfPage, &nimbrel::ui::pdfPageSizes};
  return &engine;
}
