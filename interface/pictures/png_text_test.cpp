// A PNG's text is bounded before a decoder reads it, on every path that
// decodes a picture: thumbnails and renditions, previews and the shared
// thumbnail cache. The attacker's picture (twenty text chunks of 7.9 MB of
// zeros each, 154 KB in all) decodes within a few MB; pictures with the
// text people and programs write, and a photo of 20 MB, read as before.
// (The decoders run in the picture worker; here they run in the test.)
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "kit/testing/peak_memory.h"
#include "kit/testing/png_chunks.h"
#include "kit/testing/qt_test_main.h"
#include "pictures/decoders.h"
#include "pictures/png_text.h"

namespace nimbrel::ui {
namespace {

using testing::pngOf;
using testing::withChunks;
using testing::zTXtOfZeros;

QString write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  return path;
}

QImage blue(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor("#2f6fde"));
  image.setText("Thumb::URI", "file:///home/someone/clip.mp4");
  return image;
}

// Twenty chunks of 7.9 MB of zeros: each within what the PNG decoder itself
// allows a chunk.
QByteArray bombChunks() {
  const QByteArray one = zTXtOfZeros("Comment", 7'900'000);
  QByteArray all;
  for (int i = 0; i < 20; ++i) all += one;
  return all;
}

std::unique_ptr<QIODevice> openFile(const QString& path) {
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) return nullptr;
  return file;
}

// The picture read through boundedPicture in full, its texts with it.
std::optional<QImage> readWhole(const QString& path) {
  const std::unique_ptr<QIODevice> device = boundedPicture(openFile(path));
  if (!device) return std::nullopt;
  QImageReader reader(device.get());
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

TEST(PngTextTest, TextPastTheBoundIsLeftOutOnEveryDecode) {
  QTemporaryDir dir;
  const QByteArray plain = pngOf(blue(40, 30));
  const QByteArray bomb = withChunks(plain, bombChunks());
  ASSERT_LT(bomb.size(), 200 * 1024);
  // Notes that fit: three chunks of 16 KB inflated, one uncompressed.
  const QByteArray notes = withChunks(plain, zTXtOfZeros("a", 16 * 1024) + zTXtOfZeros("b", 16 * 1024) +
                                                 zTXtOfZeros("c", 16 * 1024) +
                                                 testing::pngChunk("tEXt", QByteArray("Title\0Beach", 11)));
  // Another before them: the one past the room left by those before it goes.
  const QByteArray oneTooMany = withChunks(notes, zTXtOfZeros("d", 20 * 1024));

  const struct {
    const char* name;
    QByteArray bytes;
    bool withinBound;
    QStringList keys;  // the texts the decoder still reads
  } cases[] = {
      {"plain.png", plain, true, {"Thumb::URI"}},
      {"notes.png", notes, true, {"Thumb::URI", "Title", "a", "b", "c"}},
      {"one-too-many.png", oneTooMany, false, {"Thumb::URI", "Title", "a", "b", "d"}},
      {"bomb.png", bomb, false, {"Thumb::URI"}},
      {"bomb-named.jpg", bomb, false, {"Thumb::URI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = write(dir.filePath(c.name), c.bytes);
    EXPECT_EQ(pngTextWithinBound(c.bytes), c.withinBound);

    testing::resetPeak();
    const long before = testing::peakKiB();
    const std::optional<QImage> whole = readWhole(path);
    const std::optional<QImage> thumbnail = decodePicture(openFile(path), QSize(68, 68));
    const std::optional<QImage> preview = decodePreview(openFile(path), QSize(400, 400));
    EXPECT_LT(testing::peakKiB() - before, 24 * 1024) << "KiB more at the peak while reading it";

    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), QSize(40, 30));
    EXPECT_EQ(whole->pixelColor(20, 15), QColor("#2f6fde"));
    QStringList keys = whole->textKeys();
    keys.sort();
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(whole->text("Thumb::URI"), "file:///home/someone/clip.mp4");
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->size(), QSize(40, 30));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->pixelColor(20, 15), QColor("#2f6fde"));
  }

  // A picture cut short inside its text, or with a length past its end:
  // nothing or a picture, within the bound, never a crash.
  QByteArray wrongLength = bomb;
  wrongLength[33] = char(0x7f);
  for (const QByteArray& bytes : {bomb.left(bomb.size() / 2), wrongLength, plain.left(40)}) {
    const QString path = write(dir.filePath("broken.png"), bytes);
    testing::resetPeak();
    const long before = testing::peakKiB();
    const std::optional<QImage> image = decodePicture(openFile(path), QSize(68, 68));
    EXPECT_TRUE(!image || !image->isNull());
    EXPECT_LT(testing::peakKiB() - before, 24 * 1024) << bytes.size() << " " << bytes.left(40).toHex().toStdString();
  }
}

// The walk's own faults, each of which let a file through unbounded or made
// reading it slow: a chunk head in the file's last 8 to 11 bytes (too short
// for a whole chunk frame, so it went unexamined, while the decoder reads a
// head wherever 8 bytes are left and reserves what it declares); and text
// chunks past the bound that alternate with small chunks that stay, read
// back through as many spans.
TEST(PngTextTest, EveryChunkHeadIsLookedAtAndManySpansReadBack) {
  const QByteArray plain = pngOf(blue(40, 30));
  ASSERT_EQ(plain.right(12).mid(4, 4), "IEND");
  // The picture without its end, then a text chunk's head declaring
  // 0x7ffffff0 bytes, followed by 0 to 3 bytes of its data.
  const QByteArray open = plain.left(plain.size() - 12);
  const QByteArray head = QByteArray::fromHex("7ffffff0") + "tEXt";
  for (int tail = 0; tail < 4; ++tail) {
    SCOPED_TRACE(tail);
    const QByteArray bytes = open + head + QByteArray(tail, 'x');
    EXPECT_FALSE(pngTextWithinBound(bytes));
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    ASSERT_TRUE(buffer->open(QIODevice::ReadOnly));
    const std::unique_ptr<QIODevice> bounded = boundedPicture(std::move(buffer));
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->size(), open.size()) << "the head is read on";
    EXPECT_EQ(bounded->readAll(), open);
  }
  // The smallest such file: a signature, a header and the head (41 bytes).
  const QByteArray smallest = plain.left(33) + head;
  ASSERT_EQ(smallest.size(), 41);
  EXPECT_FALSE(pngTextWithinBound(smallest));

  // 2,000 text chunks past the bound, each followed by a small chunk of a
  // kind the decoder skips: the bounded device holds the picture and the
  // 2,000 small chunks, read back whole in small pieces as a decoder reads.
  QByteArray chunks = zTXtOfZeros("fill", 60 * 1024);
  QByteArray kept;
  for (int i = 0; i < 2000; ++i) {
    const QByteArray small = testing::pngChunk("prVt", QByteArray::number(i));
    chunks += testing::pngChunk("tEXt", "Comment" + QByteArray(1, '\0') + QByteArray(8 * 1024, 'x')) + small;
    kept += small;
  }
  const QByteArray spliced = withChunks(plain, chunks);
  auto buffer = std::make_unique<QBuffer>();
  buffer->setData(spliced);
  ASSERT_TRUE(buffer->open(QIODevice::ReadOnly));
  const std::unique_ptr<QIODevice> bounded = boundedPicture(std::move(buffer));
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->size(), spliced.size() - 2000 * (8 * 1024 + 8 + 12));
  QByteArray read;
  while (!bounded->atEnd()) {
    const QByteArray piece = bounded->read(13);
    ASSERT_FALSE(piece.isEmpty());
    read += piece;
  }
  EXPECT_EQ(read, withChunks(plain, zTXtOfZeros("fill", 60 * 1024) + kept));
  // And the decoder takes it as the picture it is.
  ASSERT_TRUE(bounded->seek(0));
  QImageReader reader(bounded.get());
  EXPECT_EQ(reader.read().pixelColor(20, 15), QColor("#2f6fde"));
}

// A photo of about 20 MB (noise, which does not compress) reads as before.
TEST(PngTextTest, ALargePhotoStillReads) {
  QTemporaryDir dir;
  QImage photo(2600, 2600, QImage::Format_RGB32);
  QRandomGenerator random(7);
  for (int y = 0; y < photo.height(); ++y) {
    auto* line = reinterpret_cast<quint32*>(photo.scanLine(y));
    for (int x = 0; x < photo.width(); ++x) line[x] = 0xff000000U | (random.generate() & 0xffffffU);
  }
  const QByteArray bytes = pngOf(photo, 100);
  ASSERT_GT(bytes.size(), 19 * 1000 * 1000);
  const QString path = write(dir.filePath("photo.png"), bytes);
  EXPECT_TRUE(pngTextWithinBound(bytes));
  const std::optional<QImage> thumbnail = decodePicture(openFile(path), QSize(300, 300));
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->size(), QSize(300, 300));
  const std::optional<QImage> preview = decodePreview(openFile(path), QSize(1000, 1000));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->size(), QSize(1000, 1000));
}

// The shared cache: a picture carrying its keys and the attacker's text is
// used (the keys fit) without reading that text; one naming another file or
// version, or larger than its folder holds, is not.
TEST(PngTextTest, TheSharedCachesPicturesAreReadWithinTheBound) {
  QTemporaryDir dir;
  QImage cached(100, 80, QImage::Format_RGB32);
  cached.fill(Qt::red);
  cached.setText("Thumb::URI", "file:///home/someone/clip.mp4");
  cached.setText("Thumb::MTime", "1700000000");
  const QString stored = write(dir.filePath("cached.png"), withChunks(pngOf(cached), bombChunks()));

  testing::resetPeak();
  const long before = testing::peakKiB();
  const std::optional<QImage> shared =
      decodeSharedThumbnail(openFile(stored), 128, "file:///home/someone/clip.mp4", "1700000000");
  EXPECT_LT(testing::peakKiB() - before, 24 * 1024) << "KiB more at the peak while reading it";
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->size(), QSize(100, 80));
  EXPECT_EQ(shared->pixelColor(50, 40), QColor(Qt::red));
  EXPECT_FALSE(decodeSharedThumbnail(openFile(stored), 128, "file:///home/someone/other.mp4", "1700000000"));
  EXPECT_FALSE(decodeSharedThumbnail(openFile(stored), 128, "file:///home/someone/clip.mp4", "1700000001"));
  EXPECT_FALSE(decodeSharedThumbnail(openFile(stored), 64, "file:///home/someone/clip.mp4", "1700000000"));
}

}  // namespace
}  // namespace nimbrel::ui
