// An SVG attachment's bytes, read as its thumbnail reads them: a compressed
// drawing is inflated within the bound before anything is parsed, and
// whatever is drawn comes out within the size asked for.
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

#include "pictures/svg_drawing.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}
}  // namespace

// fontconfig (the system's, which a drawing's text loads through Qt) keeps
// caches that it never frees: not this code's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers' own complaints about broken drawings are expected here.
  qInstallMessageHandler(quiet);
  // Text in a drawing needs the fonts of a GUI application.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "svg_thumbnail";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::ui;
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  // A small bound, so that the fuzzer's short inputs reach it.
  constexpr qint64 kBound = 64 * 1024;
  const std::optional<QByteArray> document = svgDocument(bytes, kBound);
  if (!document) return 0;
  check(document->size() <= kBound && !isGzip(*document));
  if (!isGzip(bytes)) check(*document == bytes);
  const std::optional<QImage> image = renderSvg(*document, QSize(256, 128));
  if (image) {
    check(image->width() >= 1 && image->width() <= 256 && image->height() >= 1 && image->height() <= 128);
  }
  return 0;
}
