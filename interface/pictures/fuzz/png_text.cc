// A picture's bytes as every decoder path reads them: a PNG's chunks walked
// with a small bound on its text. What is handed on is the input with whole
// chunks left out (never more), and reads again as within the bound.
#include <QBuffer>
#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "pictures/png_text.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::ui;
  const QByteArray bytes = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  // A small bound, so that the fuzzer's short inputs pass it.
  constexpr qint64 kBound = 256;
  auto buffer = std::make_unique<QBuffer>();
  buffer->setData(bytes);
  check(buffer->open(QIODevice::ReadOnly));
  const std::unique_ptr<QIODevice> picture = boundedPicture(std::move(buffer), kBound);
  check(picture != nullptr);
  const QByteArray read = picture->readAll();
  check(read.size() == picture->size() && read.size() <= bytes.size());
  check(read.left(8) == bytes.left(8));
  check(pngTextWithinBound(read, kBound));
  check(pngTextWithinBound(bytes, kBound) == (read == bytes));
  return 0;
}
