// The thumbnail view's rules: which picture it asks for at which size, what
// it keeps showing, its placeholder.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "environment/app_environment.h"
#include "environment/thumbnails.h"
#include "file_thumbnail_presenter.h"
#include "kit/image_providers.h"
#include "kit/testing/scripted_core.h"

namespace nimbrel::ui {
namespace {

FileItem file(const QString& id, const QString& name, const QString& hash) {
  FileItem f;
  f.id = id;
  f.name = name;
  f.hash = hash;
  return f;
}

TEST(FileThumbnailTest, TheViewAsksOncePerBucketAndKeepsWhatItShowed) {
  testing::ScriptedCore core;
  Thumbnails* thumbs = Thumbnails::of(core.env.get());
  FileThumbnailPresenter v;
  QSignalSpy loads(&v, &FileThumbnailPresenter::loadSourceChanged);
  v.setEnv(core.env.get());
  v.setFileMap({{"id", "a"}, {"hash", "h"}, {"name", "clip.mov"}});
  EXPECT_EQ(v.placeholderSymbol(), "film");
  EXPECT_EQ(v.placeholderOpacity(), 0.4);
  // Nominal size 0, not laid out: nothing asked, the placeholder stays dim.
  EXPECT_TRUE(v.loadSource().isEmpty());
  EXPECT_FALSE(v.loaded());

  // Nominal 150 laid out at 300 × 130: first 320, then 640.
  v.setSize(150);
  EXPECT_EQ(v.loadKey(), "a-h-320");
  v.setShownWidth(300);
  v.setShownHeight(130);
  EXPECT_EQ(v.loadKey(), "a-h-640");
  // A size in the same bucket asks nothing new.
  const int asked = loads.count();
  v.setShownWidth(310);
  EXPECT_EQ(loads.count(), asked);

  // The load ends with a picture: shown, with the play badge; a later load
  // that ends with none keeps it.
  const QUrl first = v.loadSource();
  v.loadFinished(first, QSize(68, 91));
  EXPECT_TRUE(v.hasImage());
  EXPECT_TRUE(v.showsBadge());
  EXPECT_EQ(v.placeholderOpacity(), 1.0);
  v.setShownWidth(400);
  const QUrl second = v.loadSource();
  ASSERT_NE(second, first);
  v.loadFinished(first, QSize());  // an answer to a replaced load: ignored
  v.loadFinished(second, noThumbnailMarker().size());
  EXPECT_EQ(v.imageSource(), first);

  // A picture already cached shows at once, with nothing to load.
  thumbs->insert(Thumbnails::cacheKey(file("c", "c.jpg", "h"), {34, 34}), QImage(4, 4, QImage::Format_RGB32));
  FileThumbnailPresenter cached;
  cached.setEnv(core.env.get());
  cached.setSize(34);
  cached.setFileMap({{"id", "c"}, {"hash", "h"}, {"name", "c.jpg"}});
  EXPECT_TRUE(cached.loadSource().isEmpty());
  EXPECT_TRUE(cached.hasImage());
  EXPECT_TRUE(cached.loaded());
  EXPECT_FALSE(cached.showsBadge());  // not a video
  EXPECT_FALSE(cached.showsPage());

  // A PDF's picture is a page (shown from its top, with an edge); a rename
  // that makes the same picture a photo's says so to the view.
  thumbs->insert(Thumbnails::cacheKey(file("p", "p.pdf", "h"), {34, 34}), QImage(4, 6, QImage::Format_RGB32));
  FileThumbnailPresenter page;
  page.setEnv(core.env.get());
  page.setSize(34);
  EXPECT_FALSE(page.showsPage());  // no picture yet
  page.setFileMap({{"id", "p"}, {"hash", "h"}, {"name", "p.pdf"}});
  ASSERT_TRUE(page.hasImage());
  EXPECT_TRUE(page.showsPage());
  QSignalSpy changed(&page, &FileThumbnailPresenter::imageChanged);
  page.setFileMap({{"id", "p"}, {"hash", "h"}, {"name", "p.jpg"}});
  EXPECT_FALSE(page.showsPage());
  EXPECT_GE(changed.count(), 1);

  const std::pair<const char*, const char*> symbols[] = {{"a.jpg", "photo"},   {"a.mp4", "film"},
                                                         {"a.mp3", "waveform"}, {"a.pdf", "doc.richtext"},
                                                         {"a.txt", "doc.text"}, {"a.zzz", "doc"}};
  for (const auto& [name, symbol] : symbols) {
    EXPECT_EQ(FileThumbnailPresenter::symbolFor(fileKind::forName(name)), symbol) << name;
  }
}

}  // namespace
}  // namespace nimbrel::ui
