// Compressed files for tests of readers that inflate (SVG drawings): head,
// then piece times over, then tail, as one gzip stream made piece by piece,
// so a stream of gigabytes takes megabytes here. Link ZLIB::ZLIB.
#pragma once

#include <QByteArray>

#include <zlib.h>

namespace nimbrel::ui::testing {

inline QByteArray gzip(const QByteArray& head, const QByteArray& piece = {}, int times = 0,
                       const QByteArray& tail = {}) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  QByteArray out;
  auto feed = [&](const QByteArray& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      char buf[65536];
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, static_cast<qsizetype>(sizeof buf - z.avail_out));
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (int i = 0; i < times; ++i) feed(piece, Z_NO_FLUSH);
  feed(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace nimbrel::ui::testing
