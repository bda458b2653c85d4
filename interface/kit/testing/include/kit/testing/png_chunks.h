// PNGs with text chunks, for tests of readers that must bound them: a PNG's
// bytes with chunks inserted right after its header (IHDR), each framed as
// the format frames it (length, type, data, CRC). Compressed text is made of
// zeros, so a chunk that inflates to megabytes takes kilobytes here. Link
// ZLIB::ZLIB.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <zlib.h>

namespace nimbrel::ui::testing {

// A chunk of type with data, framed.
inline QByteArray pngChunk(const QByteArray& type, const QByteArray& data) {
  QByteArray out;
  const quint32 n = static_cast<quint32>(data.size());
  out.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
  out += type;
  out += data;
  uLong crc = crc32(0, nullptr, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.constData()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size()));
  out.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
  return out;
}

// A zTXt chunk under keyword whose text is inflated zeros bytes of "0".
inline QByteArray zTXtOfZeros(const QByteArray& keyword, qsizetype inflated) {
  const QByteArray text(inflated, '0');
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  QByteArray packed(static_cast<qsizetype>(size), Qt::Uninitialized);
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.constData()),
            static_cast<uLong>(text.size()), 9);
  packed.truncate(static_cast<qsizetype>(size));
  return pngChunk("zTXt", keyword + QByteArray(2, '\0') + packed);
}

// png with chunks inserted right after its IHDR chunk (8 bytes of
// signature, then IHDR's 25).
inline QByteArray withChunks(QByteArray png, const QByteArray& chunks) {
  png.insert(33, chunks);
  return png;
}

// image as a PNG.
inline QByteArray pngOf(const QImage& image, int compression = 50) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  writer.setQuality(compression);
  writer.write(image);
  return bytes;
}

}  // namespace nimbrel::ui::testing
