// A tile server's image, read as the picture worker reads it: the byte cap
// and the declared size are checked before anything is decoded, and whatever
// is accepted comes out as one tile of the size asked for.
#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

#include "pictures/tile_image.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders' own complaints about broken images are expected here.
  qInstallMessageHandler(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nimbrel::ui::TileImage;
  const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QSize declared = TileImage::declaredSize(body);
  const TileImage tile = TileImage::decode(body, 256);
  check(tile.image.isNull() != tile.error.isEmpty());
  if (!tile.image.isNull()) {
    check(tile.image.size() == QSize(256, 256));
    check(declared.isValid() && declared.width() <= TileImage::kMaxSide && declared.height() <= TileImage::kMaxSide);
  }
  return 0;
}
