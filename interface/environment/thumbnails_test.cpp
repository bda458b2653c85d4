// Thumbnails: sizes and keys, the walk through the sources against a
// scripted core (pictures decoded by the real picture workers), and the
// cache. (The decoders' own tests are in interface/pictures.)
#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

#include "client/core.h"
#include "environment/app_environment.h"
#include "environment/thumbnails.h"
#include "kit/testing/picture_files.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "testing/fake_thumbnailer.h"

namespace nimbrel::ui {
namespace {

using testing::writeFile;
using testing::onePagePDF;
using testing::jpeg;

using testing::spinUntil;

TEST(ThumbnailSizesTest, BucketsKeysAndTargets) {
  const std::pair<QSizeF, int> buckets[] = {{{0, 0}, 64},   {{32, 32}, 64},   {{34, 34}, 128}, {{60, 60}, 128},
                                            {{88, 88}, 192}, {{150, 150}, 320}, {{300, 130}, 640}};
  for (const auto& [size, bucket] : buckets) EXPECT_EQ(Thumbnails::sizeBucket(size), bucket) << size.width();
  FileItem f;
  f.id = "f1";
  EXPECT_EQ(Thumbnails::cacheKey(f, {34, 34}), "f1--128");  // no hash: two hyphens
  f.hash = "abc";
  EXPECT_EQ(Thumbnails::cacheKey(f, {150, 150}), "f1-abc-320");
  EXPECT_EQ(Thumbnails::targetPixels({0, 0}), QSizeF(32, 32));
  EXPECT_EQ(Thumbnails::targetPixels({150, 10}), QSizeF(300, 32));
  EXPECT_EQ(Thumbnails::targetPixels({150.3, 20.25}), QSizeF(300.6, 40.5));  // not rounded
  EXPECT_EQ(Thumbnails::cost(QImage(10, 20, QImage::Format_RGB32)), 800);
  EXPECT_EQ(Thumbnails::cost(QImage()), 65536);
}

// The loader against a scripted core: local copies and renditions by file ID.
class ThumbnailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core.bridge->autoReply = [this](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
      const QString id = json::qstr(body.value("id", std::string()));
      const QString kind = json::qstr(body.value("kind", std::string()));
      if (name == u"file.cached") {
        auto it = local.find(id);
        return Bridge::Reply(it == local.end() ? QByteArray("{}") : dumpJson(Json{{"path", it->second.toStdString()}}));
      }
      if (name == u"file.rendition") {
        auto it = renditions.find(id + "/" + kind);
        if (it == renditions.end()) return Bridge::Reply(CoreError::refused("offline"));
        return Bridge::Reply(dumpJson(Json{{"path", it->second.toStdString()}}));
      }
      return core.answer(name, body);
    };
    thumbs = Thumbnails::of(core.env.get());
    thumbs->setSystemThumbnailer(system.make());
    good = writeFile(dir, "good.jpg", jpeg(400, 300));
    bad = writeFile(dir, "bad.jpg", "not a picture");
  }

  // The answer for the file at 34 points, and the requests it made.
  std::optional<QImage> load(const FileItem& f, QStringList* sent = nullptr, QSizeF size = {34, 34}) {
    const int mark = core.mark();
    bool done = false;
    std::optional<QImage> out;
    thumbs->image(f, size, nullptr, [&](std::optional<QImage> img) {
      out = std::move(img);
      done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done; }));
    if (sent) {
      *sent = QStringList();
      for (int i = mark; i < core.mark(); ++i) {
        const auto& r = core.bridge->requests().at(static_cast<size_t>(i));
        *sent << r.name + ":" + json::qstr(r.body.value("kind", std::string()));
      }
    }
    return out;
  }

  static FileItem file(const QString& id, const QString& name, const QString& hash = "h") {
    FileItem f;
    f.id = id;
    f.name = name;
    f.hash = hash;
    return f;
  }

  testing::ScriptedCore core;
  testing::FakeThumbnailer system;
  Thumbnails* thumbs = nullptr;
  QTemporaryDir dir;
  QString good, bad;
  std::map<QString, QString> local;       // file ID → its full file here
  std::map<QString, QString> renditions;  // "ID/kind" → path
};

TEST_F(ThumbnailsTest, SourcesInOrder) {
  struct Case {
    const char* what;
    FileItem file;
    std::map<QString, QString> local, renditions;
    QStringList sent;
    bool image;
  };
  FileItem pending = file("p", "new.jpg");
  pending.pendingUploadPath = good;
  FileItem video = file("w", "clip.mp4");
  video.pendingUploadPath = writeFile(dir, "clip.mp4", "frames");
  const Case cases[] = {
      {"the full file here: no rendition asked", file("a", "a.jpg"), {{"a", good}}, {}, {"file.cached:download"}, true},
      {"a new file: its copy waiting for upload", pending, {}, {}, {"file.cached:download"}, true},
      {"a picture elsewhere: jpeglowres first, then jpegthumbnail", file("b", "b.jpg"), {}, {{"b/jpegthumbnail", good}},
       {"file.cached:download", "file.rendition:jpeglowres", "file.rendition:jpegthumbnail"}, true},
      {"a rendition that does not decode: the next one", file("c", "c.png"), {},
       {{"c/jpeglowres", bad}, {"c/jpegthumbnail", good}},
       {"file.cached:download", "file.rendition:jpeglowres", "file.rendition:jpegthumbnail"}, true},
      {"a video waiting to upload: the system's thumbnailer", video, {}, {{"w/videoimage", good}},
       {"file.cached:download"}, true},
      {"a video elsewhere: its picture only", file("v", "v.mp4"), {}, {{"v/videoimage", good}},
       {"file.cached:download", "file.rendition:videoimage"}, true},
      {"audio elsewhere: nothing asked", file("s", "s.mp3"), {}, {}, {"file.cached:download"}, false},
      {"a PDF elsewhere: nothing asked", file("d", "d.pdf"), {}, {}, {"file.cached:download"}, false},
      {"no hash: no rendition", file("n", "n.jpg", ""), {}, {{"n/jpeglowres", good}}, {"file.cached:download"}, false},
      {"a corrupt picture here and nowhere else", file("x", "x.jpg"), {{"x", bad}}, {},
       {"file.cached:download", "file.rendition:jpeglowres", "file.rendition:jpegthumbnail"}, false},
  };
  for (const Case& c : cases) {
    local = c.local;
    renditions = c.renditions;
    QStringList sent;
    const std::optional<QImage> img = load(c.file, &sent);
    EXPECT_EQ(img.has_value(), c.image) << c.what;
    EXPECT_EQ(sent, c.sent) << c.what;
  }
  EXPECT_EQ(system.calls().size(), 1);
  // A local PDF: its first page.
  local = {{"pdf", onePagePDF(dir)}};
  const std::optional<QImage> page = load(file("pdf", "page.pdf"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), QSize(48, 68));
}

TEST_F(ThumbnailsTest, TheCacheAnswersUntilTheAccountChanges) {
  local = {{"a", good}};
  QStringList sent;
  ASSERT_TRUE(load(file("a", "a.jpg"), &sent));
  const QString key = Thumbnails::cacheKey(file("a", "a.jpg"), {34, 34});
  ASSERT_TRUE(thumbs->cached(key));
  EXPECT_EQ(thumbs->cached(key)->size(), QSize(91, 68));
  // Same bucket (40 points is 128 px too): no request at all.
  ASSERT_TRUE(load(file("a", "a.jpg"), &sent, {40, 30}));
  EXPECT_TRUE(sent.isEmpty());
  // A new hash is a new picture.
  ASSERT_TRUE(load(file("a", "a.jpg", "h2"), &sent));
  EXPECT_EQ(sent, QStringList{"file.cached:download"});

  // Every source failing caches nothing: the next request asks again.
  EXPECT_FALSE(load(file("z", "z.mp3"), &sent));
  EXPECT_FALSE(load(file("z", "z.mp3"), &sent));
  EXPECT_EQ(sent, QStringList{"file.cached:download"});

  CoreState s = core.env->core()->state();
  s.dataAccount = QStringLiteral("someone@example.org");
  core.env->core()->setState(s);
  ASSERT_TRUE(spinUntil([&] { return thumbs->cachedCount() == 0; }));
  ASSERT_TRUE(load(file("a", "a.jpg"), &sent));
  EXPECT_EQ(sent, QStringList{"file.cached:download"});
}

TEST_F(ThumbnailsTest, ACancelledRequestStopsBeforeTheNextRendition) {
  core.bridge->autoReply = [this, reply = core.bridge->autoReply](const QString& name, const Json& body)
      -> std::optional<Bridge::Reply> {
    if (name == u"file.rendition") return std::nullopt;
    return reply(name, body);
  };
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  bool done = false;
  std::optional<QImage> out;
  thumbs->image(file("b", "b.jpg"), {34, 34}, nullptr, [&](std::optional<QImage> img) {
    out = img;
    done = true;
  }, cancelled);
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("file.rendition") == 1; }));
  cancelled->store(true);
  core.bridge->reply(core.bridge->firstPending("file.rendition"), CoreError::refused("offline"));
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_FALSE(out);
  EXPECT_EQ(core.bridge->count("file.rendition"), 1);
}

}  // namespace
}  // namespace nimbrel::ui
