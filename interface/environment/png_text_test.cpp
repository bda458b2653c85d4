// A PNG's text is bounded before a decoder reads it, on every path that
// decodes a picture: thumbnails and renditions, previews and the shared
// thumbnail cache. The attacker's picture (twenty text chunks of 7.9 MB of
// zeros each, 154 KB in all) decodes within a few MB; pictures with the
// text people and programs write, and a photo of 20 MB, read as before.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "environment/png_text.h"
#include "environment/system_thumbnailer.h"
#include "environment/thumbnails.h"
#include "kit/testing/peak_memory.h"
#include "kit/testing/png_chunks.h"
#include "kit/testing/qt_test_main.h"
#include "testing/fake_thumbnailer.h"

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

// The picture read through openPicture in full, its texts with it.
std::optional<QImage> readWhole(const QString& path) {
  const std::unique_ptr<QIODevice> device = openPicture(path);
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
    const std::optional<QImage> thumbnail = decodeLocalImage(path, QSize(68, 68));
    const std::optional<QImage> preview = previewPicture(path, QSize(400, 400));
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
    const std::optional<QImage> image = decodeLocalImage(path, QSize(68, 68));
    EXPECT_TRUE(!image || !image->isNull());
    EXPECT_LT(testing::peakKiB() - before, 24 * 1024) << bytes.size() << " " << bytes.left(40).toHex().toStdString();
  }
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
  const std::optional<QImage> thumbnail = decodeLocalImage(path, QSize(300, 300));
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->size(), QSize(300, 300));
  const std::optional<QImage> preview = previewPicture(path, QSize(1000, 1000));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->size(), QSize(1000, 1000));
}

// The shared cache: a picture carrying its keys and the attacker's text is
// used (the keys fit) without reading that text; the thumbnailer is not run.
TEST(PngTextTest, TheSharedCachesPicturesAreReadWithinTheBound) {
  testing::FakeThumbnailer fake;
  const SystemThumbnailer system(fake.options());
  const QString input = write(fake.dir.filePath("clip.mp4"), "not really a video");
  const QByteArray uri = SystemThumbnailer::fileURI(input);
  QImage cached(100, 80, QImage::Format_RGB32);
  cached.fill(Qt::red);
  cached.setText("Thumb::URI", QString::fromLatin1(uri));
  cached.setText("Thumb::MTime", QString::number(QFileInfo(input).lastModified().toSecsSinceEpoch()));
  const QString stored = fake.options().cacheRoot + "/normal/" + SystemThumbnailer::cacheFileName(uri);
  ASSERT_TRUE(QDir().mkpath(QFileInfo(stored).path()));
  write(stored, withChunks(pngOf(cached), bombChunks()));

  testing::resetPeak();
  const long before = testing::peakKiB();
  const std::optional<QImage> shared = system.thumbnail(input, {64, 64});
  EXPECT_LT(testing::peakKiB() - before, 24 * 1024) << "KiB more at the peak while reading it";
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->size(), QSize(100, 80));
  EXPECT_EQ(shared->pixelColor(50, 40), QColor(Qt::red));
  EXPECT_TRUE(fake.calls().isEmpty());
}

}  // namespace
}  // namespace nimbrel::ui
