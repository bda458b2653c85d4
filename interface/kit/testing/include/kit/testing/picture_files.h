// Picture files for the tests of what reads and decodes them: bytes written
// into a test's folder, a one-page PDF, a JPEG whose corner tells its
// orientation, a picture as PNG bytes and a PNG that declares far more pixels
// than its bytes hold.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nimbrel::ui::testing {

// The file name in dir, holding bytes; its path.
inline QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir.filePath(name);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  EXPECT_EQ(f.write(bytes), bytes.size());
  return path;
}

// A one-page A4 PDF, dark green, as page.pdf in dir.
inline QString onePagePDF(const QTemporaryDir& dir) {
  const QString path = dir.filePath("page.pdf");
  QPdfWriter pdf(path);
  pdf.setPageSize(QPageSize(QPageSize::A4));
  QPainter p(&pdf);
  p.fillRect(QRect(0, 0, 2000, 2000), Qt::darkGreen);
  p.end();
  return path;
}

// A JPEG of w × h: the top-left quarter red, the rest blue.
inline QByteArray jpeg(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::blue);
  QPainter(&img).fillRect(0, 0, w / 2, h / 2, Qt::red);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  QImageWriter writer(&buf, "jpeg");
  writer.setQuality(95);
  EXPECT_TRUE(writer.write(img));
  return bytes;
}

inline QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A PNG that declares 5600 × 5600 pixels in a few KB (one colour, one bit a
// pixel): decoded, it would take 125 MB.
inline QByteArray hugePng() {
  QImage image(5600, 5600, QImage::Format_Mono);
  image.fill(1);
  return png(image);
}

}  // namespace nimbrel::ui::testing
