// The image providers: thumbnail addresses that carry any file, and the
// tinted symbols.
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickTextureFactory>

#include <memory>

#include <gtest/gtest.h>

#include "environment/thumbnails.h"
#include "kit/image_providers.h"
#include "kit/symbol_provider.h"

namespace nimbrel::ui {
namespace {

TEST(ThumbnailProviderTest, AddressesCarryTheFileWhateverItsName) {
  FileItem f;
  f.id = "id/1?x";
  f.hash = "h&h";
  f.name = "a&b=c?d %25 é.jpg";
  f.pendingUploadPath = "/tmp/up loads/é#.jpg";
  const QUrl url = thumbnailSource(f, {34.5, 20});
  ASSERT_TRUE(url.isValid());
  EXPECT_EQ(url.scheme(), "image");
  EXPECT_EQ(url.host(), "thumbnail");
  // The ID the pixmap reader hands the provider.
  const QString id = url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).mid(1);
  std::optional<ThumbnailRequest> r = parseThumbnailID(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file.id, f.id);
  EXPECT_EQ(r->file.hash, f.hash);
  EXPECT_EQ(r->file.name, f.name);
  EXPECT_EQ(r->file.pendingUploadPath, f.pendingUploadPath);
  EXPECT_EQ(r->points, QSizeF(34.5, 20));
  // A size just past a bucket's edge reads back in the same bucket.
  const QSizeF edge(32.000001, 20);
  const QUrl edgeURL = thumbnailSource(f, edge);
  std::optional<ThumbnailRequest> e = parseThumbnailID(edgeURL.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).mid(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(Thumbnails::cacheKey(e->file, e->points), Thumbnails::cacheKey(f, edge));
  EXPECT_EQ(Thumbnails::sizeBucket(edge), 128);
  for (const char* bad : {"", "file", "other?id=a&w=1&h=1", "file?w=1&h=1", "file?id=a&w=x&h=1"}) {
    EXPECT_FALSE(parseThumbnailID(bad).has_value()) << bad;
  }
}

// The provider answers a picture no larger than what covers the requested
// size, so a picture filling its item is drawn without scaling.
TEST(ThumbnailProviderTest, AnswersScaledDownToCoverTheRequestedSize) {
  struct Case {
    QSize image, requested, want;
  };
  const Case cases[] = {
      {{400, 300}, {173, 130}, {173, 130}},   // the same shape: exactly the size
      {{300, 400}, {173, 130}, {173, 231}},   // taller: the width fits, the height covers
      {{1000, 100}, {88, 88}, {880, 88}},     // a strip: the height fits
      {{400, 300}, {}, {400, 300}},           // no size asked for: as it is
      {{100, 80}, {173, 130}, {100, 80}},     // smaller: never enlarged
      {{1, 1}, {88, 88}, {1, 1}},             // the no-picture marker stays a marker
  };
  for (const Case& c : cases) {
    QImage img(c.image, QImage::Format_RGB32);
    img.fill(Qt::red);
    EXPECT_EQ(coverSize(img, c.requested).size(), c.want) << c.image.width() << "x" << c.image.height();
  }

  // Through the provider: the loader's cached picture, answered at the size asked.
  Thumbnails thumbs(nullptr);
  FileItem f;
  f.id = "f1";
  f.hash = "h1";
  f.name = "a.jpg";
  QImage big(400, 300, QImage::Format_RGB32);
  big.fill(Qt::blue);
  thumbs.insert(Thumbnails::cacheKey(f, {150, 150}), big);
  ThumbnailProvider provider;
  provider.setThumbnails(&thumbs);
  const QString id = thumbnailSource(f, {150, 150}).toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).mid(1);
  for (const auto& [requested, want] : {std::pair{QSize(173, 130), QSize(173, 130)}, std::pair{QSize(), QSize(400, 300)}}) {
    std::unique_ptr<QQuickImageResponse> response(provider.requestImageResponse(id, requested));
    bool finished = false;
    QObject::connect(response.get(), &QQuickImageResponse::finished, [&] { finished = true; });
    QElapsedTimer t;
    t.start();
    while (!finished && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ASSERT_TRUE(finished);
    std::unique_ptr<QQuickTextureFactory> factory(response->textureFactory());
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->image().size(), want);
    EXPECT_EQ(factory->image().pixelColor(10, 10), QColor(Qt::blue));
  }
}

TEST(SymbolTest, TintReplacesBlackAndKeepsWhite) {
  const QImage flag = renderSymbol("flag.fill", QSize(32, 32), QColor("#ff8000"));
  ASSERT_EQ(flag.size(), QSize(32, 32));
  int tinted = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const QRgb p = flag.pixel(x, y);
      if (qAlpha(p) == 255) {
        ++tinted;
        EXPECT_EQ(qRed(p), 255);
        EXPECT_EQ(qGreen(p), 128);
        EXPECT_EQ(qBlue(p), 0);
      }
    }
  }
  EXPECT_GT(tinted, 20);
  // The check on a filled circle stays white.
  const QImage check = renderSymbol("checkmark.circle.fill", QSize(32, 32), QColor("#2f6fde"));
  EXPECT_EQ(check.pixelColor(0, 16).alpha(), 0);
  bool white = false;
  for (int x = 0; x < 32; ++x) white = white || check.pixel(x, 17) == qRgba(255, 255, 255, 255);
  EXPECT_TRUE(white);
  // Unknown names and names that leave the folder: blank.
  for (const char* name : {"no.such.symbol", "../secret", ""}) {
    const QImage blank = renderSymbol(name, QSize(8, 8), std::nullopt);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) ASSERT_EQ(qAlpha(blank.pixel(x, y)), 0) << name;
    }
  }
}

}  // namespace
}  // namespace nimbrel::ui
