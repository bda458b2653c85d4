// The picture worker's decoders, run here in the test's own process: a
// thumbnail's size, orientation and pixel shape, PDF pages, drawings read
// within their bounds and never reaching outside themselves, and tiles.
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "kit/testing/fifos.h"
#include "kit/testing/gzip.h"
#include "kit/testing/peak_memory.h"
#include "kit/testing/picture_files.h"
#include "kit/testing/png_chunks.h"
#include "kit/testing/qt_test_main.h"
#include "pictures/decoders.h"
#include "pictures/pdf_pages.h"
#include "pictures/svg_drawing.h"
#include "pictures/tile_image.h"

namespace nimbrel::ui {
namespace {

using testing::writeFile;
using testing::onePagePDF;
using testing::jpeg;
using testing::hugePng;
using testing::png;

std::unique_ptr<QIODevice> openFile(const QString& path) {
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) return nullptr;
  return file;
}

// The JPEG with an EXIF block whose orientation is o, right after its JFIF header.
QByteArray withOrientation(QByteArray j, int o) {
  const QByteArray exif = QByteArray::fromHex("FFE10022") + QByteArray("Exif\0\0", 6) +
                          QByteArray::fromHex("4D4D002A00000008" "0001" "011200030000000100") +
                          QByteArray(1, char(o)) + QByteArray::fromHex("0000" "00000000");
  const int app0 = 4 + ((uchar(j[4]) << 8) | uchar(j[5]));  // SOI, then APP0 and its length
  j.insert(app0, exif);
  return j;
}

// The JPEG's JFIF header set to a pixel aspect of x : y (unit 0).
QByteArray withPixelAspect(QByteArray j, int x, int y) {
  EXPECT_EQ(j.mid(6, 5), QByteArray("JFIF\0", 5));
  j[13] = 0;
  j[14] = char(x >> 8);
  j[15] = char(x & 0xff);
  j[16] = char(y >> 8);
  j[17] = char(y & 0xff);
  return j;
}

bool reddish(QRgb c) { return qRed(c) > 150 && qBlue(c) < 100; }
bool bluish(QRgb c) { return qBlue(c) > 150 && qRed(c) < 100; }

TEST(DecodeTest, OrientationPixelAspectPDFAndCorruptFiles) {
  QTemporaryDir dir;
  // Stored 400 × 300, shown turned a quarter: 300 × 400 fills 68 × 68 at
  // s = 68/300, e = 400 × s = 90.7 → a thumbnail whose longer side is 91.
  const QString turned = writeFile(dir, "turned.jpg", withOrientation(jpeg(400, 300), 6));
  std::optional<QImage> t = decodePicture(openFile(turned), QSize(68, 68));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), QSize(68, 91));
  // Upright: the stored top-left corner is now the top-right one.
  EXPECT_TRUE(reddish(t->pixel(t->width() - 3, 2)));
  EXPECT_TRUE(bluish(t->pixel(2, 2)));
  EXPECT_TRUE(bluish(t->pixel(t->width() - 3, t->height() - 3)));

  // The same picture without orientation: 91 × 68, not turned.
  const QString plain = writeFile(dir, "plain.jpg", jpeg(400, 300));
  std::optional<QImage> p = decodePicture(openFile(plain), QSize(68, 68));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), QSize(91, 68));
  EXPECT_TRUE(reddish(p->pixel(2, 2)));

  // Pixels twice as wide as high: 200 × 100 shows as 400 × 100.
  const QString wide = writeFile(dir, "wide.jpg", withPixelAspect(jpeg(200, 100), 2, 1));
  {
    QFile f(wide);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(jfifPixelAspect(f.read(32)), 2.0);
  }
  // For 150 points (300 px): s = 3, e = 1200, no larger than shown: 400 × 100.
  std::optional<QImage> w = decodePicture(openFile(wide), QSize(300, 300));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), QSize(400, 100));
  // For 34 points (68 px): s = 0.68, e = 272: 272 × 68.
  w = decodePicture(openFile(wide), QSize(68, 68));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), QSize(272, 68));
  // A density of 1 : 1.4 differs by no more than 0.5: square pixels.
  EXPECT_EQ(jfifPixelAspect(withPixelAspect(jpeg(8, 8), 10, 10).left(32)), 1.0);
  EXPECT_EQ(jfifPixelAspect(withPixelAspect(jpeg(8, 8), 2, 1).left(32).replace(13, 1, "\x01")), 1.0);

  // A4 fits a 68-pixel square: 48 × 68, its ink (the green corner) on
  // opaque white paper.
  const QString pdf = onePagePDF(dir);
  std::optional<QImage> page = renderPdfPage(pdf, 0, QSize(68, 68));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), QSize(48, 68));
  EXPECT_EQ(page->pixelColor(page->width() - 2, page->height() - 2), QColor(Qt::white)) << "no paper";
  EXPECT_EQ(page->pixelColor(1, 1).green(), QColor(Qt::darkGreen).green());

  // Corrupt and missing files give nothing, never a crash.
  QByteArray broken = jpeg(64, 64);
  broken.truncate(broken.size() / 3);
  for (const QByteArray& bytes : {QByteArray("\xFF\xD8\xFF\xE0garbage", 11), broken, QByteArray()}) {
    const QString path = writeFile(dir, "bad.jpg", bytes);
    std::optional<QImage> img = decodePicture(openFile(path), QSize(68, 68));
    EXPECT_TRUE(!img || !img->isNull());
    EXPECT_FALSE(renderPdfPage(path, 0, QSize(68, 68)).has_value());
  }
  EXPECT_FALSE(decodePicture(openFile(dir.filePath("missing.jpg")), QSize(68, 68)).has_value());
  EXPECT_FALSE(renderPdfPage(writeFile(dir, "bad.pdf", "%PDF-1.4 nonsense"), 0, QSize(68, 68)).has_value());
  // A page past the last, and the pages' sizes.
  EXPECT_FALSE(renderPdfPage(pdf, 1, QSize(68, 68)).has_value());
  const std::optional<QList<QSizeF>> sizes = pdfPageSizes(pdf, 100);
  ASSERT_TRUE(sizes);
  ASSERT_EQ(sizes->size(), 1);
  EXPECT_NEAR(sizes->at(0).width(), 595.3, 0.5);
  EXPECT_NEAR(sizes->at(0).height(), 841.9, 0.5);
}

// SVG drawings, plain or compressed and whatever their names, are drawn for
// thumbnails and previews alike. One that inflates past the bound (a
// compressed one of 64 MB of blanks in 64 KB, under any name), holds more
// than it, is compressed twice, refers to a file (here a FIFO, which would
// hold its reader for good) or holds a compressed SVG inside is refused,
// before the SVG reader parses anything: the memory taken stays near the
// bound, never near what the drawing would inflate to.
TEST(DecodeTest, DrawingsAreReadWithinBounds) {
  QTemporaryDir dir;
  testing::Fifos fifos;
  ASSERT_TRUE(fifos.make(dir.filePath("picture.fifo")));
  const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
                         "width='40' height='20'>";
  const QByteArray drawing = svg + "<rect width='40' height='20' fill='#2f6fde'/></svg>";
  const QByteArray bomb = testing::gzip(svg, QByteArray(1024 * 1024, ' '), 64, "</svg>");
  ASSERT_LT(bomb.size(), 128 * 1024);
  QByteArray large = svg;
  large += QByteArray(kMaxSvgBytes, ' ');
  large += "</svg>";
  const struct {
    const char* name;
    QByteArray bytes;
    bool drawn;
  } cases[] = {
      {"drawing.svg", drawing, true},
      {"drawing.svgz", testing::gzip(drawing), true},
      {"compressed.svg", testing::gzip(drawing), true},
      {"compressed-drawing.png", testing::gzip(drawing), true},
      {"bomb.svgz", bomb, false},
      {"bomb.svg", bomb, false},
      {"bomb.png", bomb, false},
      {"large.svg", large, false},
      {"twice.svgz", testing::gzip(testing::gzip(drawing)), false},
      {"fifo.svg", svg + "<image width='4' height='4' xlink:href='" + dir.filePath("picture.fifo").toUtf8() + "'/></svg>",
       false},
      {"inner.svg", svg + "<image width='4' height='4' xlink:href='data:image/svg+xml;base64," + bomb.toBase64() + "'/></svg>",
       false},
  };
  large.clear();
  for (const auto& c : cases) writeFile(dir, c.name, c.bytes);

  testing::resetPeak();
  const long before = testing::peakKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(c.name);
    const std::optional<QImage> thumbnail = decodePicture(openFile(path), QSize(68, 68));
    EXPECT_EQ(thumbnail.has_value(), c.drawn);
    if (thumbnail) {
      EXPECT_EQ(thumbnail->size(), QSize(40, 20));  // as pictures are, never enlarged
      EXPECT_EQ(thumbnail->pixelColor(20, 10), QColor("#2f6fde"));
    }
    const std::optional<QImage> preview = decodePreview(openFile(path), QSize(800, 600));
    EXPECT_EQ(preview.has_value(), c.drawn);
    if (preview) {
      EXPECT_EQ(preview->size(), QSize(40, 20));  // its own size, within the box
    }
    if (c.drawn) {
      const std::optional<QImage> fittedPreview = decodePreview(openFile(path), QSize(20, 20));
      ASSERT_TRUE(fittedPreview);
      EXPECT_EQ(fittedPreview->size(), QSize(20, 10));  // a larger one fitted
    }
    if (QFileInfo(path).suffix().startsWith("svg")) {
      const std::optional<QImage> document = decodeDrawing(openFile(path), QSize(68, 68));
      EXPECT_EQ(document.has_value(), c.drawn);
      if (document) {
        EXPECT_EQ(document->size(), QSize(68, 34));  // fits 68 × 68
      }
    }
  }
  EXPECT_LT(testing::peakKiB() - before, 40 * 1024) << "KiB more at the peak while reading them";
  EXPECT_FALSE(fifos.opened()) << "a FIFO named in a drawing was opened";
}

// The SVG reader, given a document, opens whatever an <image> names as it
// meets it (a FIFO blocks it for good, a local picture is drawn into the
// thumbnail) and decodes inline pictures in full, an inline SVG without any
// bound; it reads names without namespace processing and expands entities.
// The pre-check reads each shape below as that reader does, to the end: it
// hands the renderer no document whose <image> names a file, another
// drawing or pictures past the drawing's pixels, and still draws plain
// drawings (a declared xlink prefix, an inline picture, entities as
// drawing programs write them, CDATA, a <use> of its own part).
TEST(DecodeTest, DrawingsHandTheRendererNothingFromOutside) {
  QTemporaryDir dir;
  testing::Fifos fifos;
  const QByteArray fifo = dir.filePath("picture.fifo").toUtf8();
  ASSERT_TRUE(fifos.make(QString::fromUtf8(fifo)));
  const QString local = dir.filePath("local.png");
  ASSERT_TRUE(QImage(4, 4, QImage::Format_RGB32).save(local));
  const QByteArray ns = "xmlns='http://www.w3.org/2000/svg' ";
  const QByteArray xlink = "xmlns:xlink='http://www.w3.org/1999/xlink' ";
  const QByteArray open = "<svg " + ns + xlink + "width='40' height='20'>";
  const QByteArray rect = "<rect width='40' height='20' fill='#2f6fde'/>";
  auto image = [](const QByteArray& href, const QByteArray& attribute = "xlink:href") {
    return "<image width='40' height='20' " + attribute + "='" + href + "'/>";
  };
  auto inlinePng = [](const QByteArray& png) { return "data:image/png;base64," + png.toBase64(); };
  QImage picture(40, 20, QImage::Format_RGB32);
  picture.fill(QColor("#2f6fde"));
  const QByteArray png = testing::pngOf(picture);
  // Pictures that add up past the drawing's pixels, each within them.
  QImage large(4096, 4096, QImage::Format_RGB32);
  large.fill(Qt::white);
  const QByteArray largePng = testing::pngOf(large, 0);
  QByteArray many;
  for (int i = 0; i < 24; ++i) many += image(inlinePng(largePng));
  const QByteArray twoHalves = image(inlinePng(testing::pngOf(large.copy(0, 0, 4096, 2560), 0))).repeated(2);
  const QByteArray bomb = testing::gzip(open, QByteArray(1024 * 1024, ' '), 64, "</svg>");
  const QByteArray pngWithText = testing::withChunks(png, testing::zTXtOfZeros("Comment", 7'900'000));
  const QByteArray entities = "<!DOCTYPE svg [<!ENTITY ns_svg 'http://www.w3.org/2000/svg'>"
                              "<!ENTITY ns_xlink 'http://www.w3.org/1999/xlink'>]>";

  const struct {
    const char* name;
    QByteArray document;
    bool drawn;
  } cases[] = {
      // Drawn.
      {"plain", open + rect + "</svg>", true},
      {"inline picture", open + image(inlinePng(png)) + "</svg>", true},
      {"inline picture, href", "<svg " + ns + "width='40' height='20'>" + rect + image(inlinePng(png), "href") +
                                   "</svg>",
       true},
      {"declared entities", entities + "<svg xmlns='&ns_svg;' xmlns:xlink='&ns_xlink;' width='40' height='20'>" +
                                rect + "</svg>",
       true},
      {"CDATA", open + "<style><![CDATA[ .a { fill: #2f6fde } ]]></style><rect class='a' width='40' height='20'/>"
                       "</svg>",
       true},
      {"use of its own part", open + "<defs><rect id='r' width='40' height='20' fill='#2f6fde'/></defs>"
                                     "<use xlink:href='#r'/></svg>",
       true},
      // Refused.
      {"FIFO", open + image(fifo) + "</svg>", false},
      {"undeclared prefix", open + "<q:x/>" + image(fifo) + "</svg>", false},
      {"undeclared xlink", "<svg " + ns + "width='40' height='20'>" + image(fifo) + "</svg>", false},
      {"href", open + image(fifo, "href") + "</svg>", false},
      {"local picture", open + rect + image(local.toUtf8()) + "</svg>", false},
      {"prefixed image", "<svg:svg xmlns:svg='http://www.w3.org/2000/svg' " + xlink + "width='40' height='20'>" +
                             "<svg:image width='4' height='4' xlink:href='" + fifo + "'/></svg:svg>",
       false},
      {"nested svg", open + "<svg>" + image(fifo) + "</svg></svg>", false},
      {"entity in a link", "<!DOCTYPE svg [<!ENTITY f '" + fifo + "'>]>" + open + image("&f;") + "</svg>", false},
      {"entity of markup", "<!DOCTYPE svg [<!ENTITY i \"" + image(fifo) + "\">]>" + open + "&i;</svg>", false},
      {"entities that multiply", "<!DOCTYPE svg [<!ENTITY a '" + QByteArray(4000, 'a') + "'>]>" + open + "<text>" +
                                     QByteArray("&a;").repeated(10000) + "</text></svg>",
       false},
      {"entity within an entity", "<!DOCTYPE svg [<!ENTITY a 'aaaa'><!ENTITY b '&a;&a;'>]>" + open + "&b;</svg>",
       false},
      {"external entity", "<!DOCTYPE svg [<!ENTITY e SYSTEM '" + fifo + "'>]>" + open + "&e;</svg>", false},
      {"style sheet", "<?xml-stylesheet type=\"text/css\" href=\"" + fifo + "\"?>" + open + rect + "</svg>", false},
      {"use of another file", open + "<use xlink:href='other.svg#r'/></svg>", false},
      {"inline SVG", open + image("data:image/svg+xml;base64," + bomb.toBase64()) + "</svg>", false},
      {"inline SVG as text", open + image("data:image/svg+xml,%3Csvg%2F%3E") + "</svg>", false},
      {"inline picture, escaped", open + image("data:image/png;base64,%69" + png.toBase64()) + "</svg>", false},
      {"picture with text past its bound", open + image(inlinePng(pngWithText)) + "</svg>", false},
      {"24 pictures of 4,096 × 4,096", open + many + "</svg>", false},
      {"two pictures past the pixels", open + twoHalves + "</svg>", false},
      {"unfinished after a picture", open + image(inlinePng(png)) + "<rect", false},
      {"broken after a FIFO", open + image(fifo) + "<rect></svg>", false},
  };
  ASSERT_GT(many.size(), 1024 * 1024);
  ASSERT_LT(many.size(), kMaxSvgBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = writeFile(dir, "drawing.svg", c.document);
    const std::optional<QImage> thumbnail = decodePicture(openFile(path), QSize(68, 68));
    EXPECT_EQ(thumbnail.has_value(), c.drawn);
    if (thumbnail) {
      EXPECT_EQ(thumbnail->size(), QSize(40, 20));
      EXPECT_EQ(thumbnail->pixelColor(20, 10), QColor("#2f6fde"));
    }
    EXPECT_EQ(decodePreview(openFile(path), QSize(800, 600)).has_value(), c.drawn);
    EXPECT_EQ(decodeDrawing(openFile(writeFile(dir, "drawing.svgz", testing::gzip(c.document))), QSize(68, 68)).has_value(),
                  c.drawn);
  }
  EXPECT_FALSE(fifos.opened()) << "a FIFO named in a drawing was opened";
}

// png with ten text chunks of 7.9 MB of zeros each.
QByteArray textBomb(const QByteArray& png) {
  const QByteArray chunk = testing::zTXtOfZeros("Comment", 7'900'000);
  return testing::withChunks(png, chunk.repeated(10));
}

TEST(TileImageTest, WhatIsNoTileIsRefused) {
  QImage big(600, 400, QImage::Format_RGB32);
  big.fill(Qt::blue);
  QImage square512(512, 512, QImage::Format_RGB32);
  square512.fill(Qt::green);
  const struct {
    const char* what;
    QByteArray body;
    bool ok;
  } cases[] = {
      {"a 512-pixel tile, scaled", png(square512), true},
      {"a 600 × 400 picture, scaled", png(big), true},
      {"5600 × 5600 pixels", hugePng(), false},
      {"no image", QByteArray("<html>busy</html>"), false},
      {"an SVG, a format no tile server sends",
       QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='256' height='256'><rect width='256' height='256'/></svg>"),
       false},
      {"nothing", QByteArray(), false},
      {"a cut PNG", png(square512).left(60), false},
      {"over the byte cap", png(square512) + QByteArray(TileImage::kMaxBytes, '\0'), false},
      // Within the byte cap, text that inflates to 79 MB.
      {"text past its bound", textBomb(png(square512)), false},
      {"a tile's usual text", testing::withChunks(png(square512), testing::zTXtOfZeros("Comment", 1000)), true},
  };
  ASSERT_LE(textBomb(png(square512)).size(), TileImage::kMaxBytes);
  for (const auto& c : cases) {
    const TileImage t = TileImage::decode(c.body, 256);
    EXPECT_EQ(!t.image.isNull(), c.ok) << c.what << ": " << t.error.toStdString();
    EXPECT_EQ(t.error.isEmpty(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(t.image.size(), QSize(256, 256)) << c.what;
    }
  }
}

}  // namespace
}  // namespace nimbrel::ui
