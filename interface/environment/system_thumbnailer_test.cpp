// SystemThumbnailer: the shared cache's names and sizes, the entries and
// their command lines, and whole runs of a registered thumbnailer: the
// arguments it gets, the cache it fills and obeys, its failure records.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "environment/system_thumbnailer.h"
#include "kit/testing/qt_test_main.h"
#include "testing/fake_thumbnailer.h"

namespace nimbrel::ui {
namespace {

TEST(SystemThumbnailerTest, NamesSizesAndCommandLines) {
  // The shared cache's own example: the MD5 of the URI.
  EXPECT_EQ(SystemThumbnailer::cacheFileName("file:///home/jens/photos/me.png"),
            "c6ee772d9e49320e97ec29a7eb5b1697.png");
  EXPECT_EQ(SystemThumbnailer::fileURI("/tmp/a b/ü#?.mp4"), "file:///tmp/a%20b/%C3%BC%23%3F.mp4");
  EXPECT_EQ(SystemThumbnailer::sizeFolder(64), "normal");
  EXPECT_EQ(SystemThumbnailer::sizeFolder(128), "normal");
  EXPECT_EQ(SystemThumbnailer::sizeFolder(176), "large");
  EXPECT_EQ(SystemThumbnailer::sizeFolder(300), "large");
  EXPECT_EQ(SystemThumbnailer::folderPixels("normal"), 128);
  EXPECT_EQ(SystemThumbnailer::folderPixels("large"), 256);

  struct Split {
    const char* exec;
    std::optional<QStringList> args;
  };
  const Split splits[] = {
      {"/usr/bin/thumb -s %s %u %o", QStringList{"/usr/bin/thumb", "-s", "%s", "%u", "%o"}},
      {"  thumb   \"%i\"  %o ", QStringList{"thumb", "%i", "%o"}},
      {"\"/opt/my thumb\" -x \"a \\\"b\\\" \\\\ \\$c\"", QStringList{"/opt/my thumb", "-x", "a \"b\" \\ $c"}},
      {"thumb \"\" %o", QStringList{"thumb", "", "%o"}},
      {"thumb \"open", std::nullopt},
  };
  for (const Split& s : splits) EXPECT_EQ(SystemThumbnailer::splitExec(s.exec), s.args) << s.exec;

  // A value stays inside its argument, however it looks.
  const QString evil = "/tmp/x; rm -rf ~ $(touch p) %o.mp4";
  EXPECT_EQ(SystemThumbnailer::expandExec({"t", "-s", "%s", "--in=%i", "%u", "%o", "100%%", "%x%s"}, 256,
                                          "file:///tmp/x", evil, "/out.png"),
            (QStringList{"t", "-s", "256", "--in=" + evil, "file:///tmp/x", "/out.png", "100%", "256"}));

  const std::optional<ThumbnailerEntry> e = SystemThumbnailer::parseEntry(
      "# a comment\n[Other]\nExec=no\n[Thumbnailer Entry]\nTryExec=/usr/bin/t\nExec=/usr/bin/t -s %s %u %o\n"
      "MimeType=video/mp4;video/webm;\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tryExec, "/usr/bin/t");
  EXPECT_EQ(e->exec, (QStringList{"/usr/bin/t", "-s", "%s", "%u", "%o"}));
  EXPECT_EQ(e->mimeTypes, (QStringList{"video/mp4", "video/webm"}));
  EXPECT_FALSE(SystemThumbnailer::parseEntry("[Thumbnailer Entry]\nMimeType=video/mp4;\n"));
  EXPECT_FALSE(SystemThumbnailer::parseEntry("[Other]\nExec=t %o\n"));
}

QString writeFile(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not really a video");
  return path;
}

TEST(SystemThumbnailerTest, RunsTheThumbnailerOnceAndSharesItsPicture) {
  testing::FakeThumbnailer fake;
  const SystemThumbnailer system(fake.options());
  // A name a shell would act on: it must reach the thumbnailer as it is.
  const QString input = writeFile(fake.dir.filePath("clip $(touch pwned); `id` 'x'.mp4"));

  const std::optional<QImage> first = system.thumbnail(input, {176, 176});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), QSize(40, 30));
  ASSERT_EQ(fake.calls().size(), 1);
  const QStringList args = fake.calls().first();
  ASSERT_EQ(args.size(), 4) << args.join('|').toStdString();
  EXPECT_EQ(args.mid(0, 3), (QStringList{"-s", "256", input}));
  EXPECT_FALSE(QFileInfo::exists(fake.dir.filePath("pwned")));

  // Stored in the large folder under the URI's MD5, with its URI and time,
  // readable by the user only.
  const QByteArray uri = SystemThumbnailer::fileURI(input);
  const QString stored = fake.options().cacheRoot + "/large/" + SystemThumbnailer::cacheFileName(uri);
  const QImage written(stored);
  EXPECT_EQ(written.text("Thumb::URI").toUtf8(), uri);
  EXPECT_EQ(written.text("Thumb::MTime"), QString::number(QFileInfo(input).lastModified().toSecsSinceEpoch()));
  EXPECT_EQ(QFileInfo(stored).permissions() & 0x0077, 0) << "group or others may read it";
  EXPECT_EQ(QFileInfo(QFileInfo(stored).path()).permissions() & 0x0077, 0);

  // Again: from the cache, no run.
  ASSERT_TRUE(system.thumbnail(input, {176, 176}));
  EXPECT_EQ(fake.calls().size(), 1);

  // A picture made by another program counts too; a changed file does not
  // use a picture of its older version.
  const QString other = writeFile(fake.dir.filePath("other.mp4"));
  QImage theirs(10, 10, QImage::Format_RGB32);
  theirs.fill(Qt::red);
  theirs.setText("Thumb::URI", QString::fromLatin1(SystemThumbnailer::fileURI(other)));
  theirs.setText("Thumb::MTime", QString::number(QFileInfo(other).lastModified().toSecsSinceEpoch()));
  const QString theirsPath =
      fake.options().cacheRoot + "/normal/" + SystemThumbnailer::cacheFileName(SystemThumbnailer::fileURI(other));
  QDir().mkpath(QFileInfo(theirsPath).path());
  ASSERT_TRUE(theirs.save(theirsPath));
  const std::optional<QImage> shared = system.thumbnail(other, {64, 64});
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->size(), QSize(10, 10));
  EXPECT_EQ(fake.calls().size(), 1);
  {
    QFile f(other);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
  }
  const std::optional<QImage> remade = system.thumbnail(other, {64, 64});
  ASSERT_TRUE(remade);
  EXPECT_EQ(remade->size(), QSize(40, 30));
  ASSERT_EQ(fake.calls().size(), 2);
  EXPECT_EQ(fake.calls()[1].mid(0, 2), (QStringList{"-s", "128"}));
}

TEST(SystemThumbnailerTest, FailuresAreRecordedAndTypesWithoutAThumbnailerLeftAlone) {
  testing::FakeThumbnailer fake;
  const SystemThumbnailer system(fake.options());
  const QString broken = writeFile(fake.dir.filePath("broken.mp4"));
  EXPECT_FALSE(system.thumbnail(broken, {88, 88}));
  EXPECT_EQ(fake.calls().size(), 1);
  const QString record = fake.options().cacheRoot + "/fail/nimbrel/" +
                         SystemThumbnailer::cacheFileName(SystemThumbnailer::fileURI(broken));
  EXPECT_TRUE(QFileInfo::exists(record));
  EXPECT_FALSE(QFileInfo::exists(fake.options().cacheRoot + "/large/" + QFileInfo(record).fileName()));
  // Not tried again for the same version of the file.
  EXPECT_FALSE(system.thumbnail(broken, {88, 88}));
  EXPECT_EQ(fake.calls().size(), 1);

  // No thumbnailer for plain text, none for a missing file: nothing run,
  // nothing recorded.
  const QString text = fake.dir.filePath("notes.txt");
  writeFile(text);
  EXPECT_FALSE(system.thumbnail(text, {88, 88}));
  EXPECT_FALSE(system.thumbnail(fake.dir.filePath("gone.mp4"), {88, 88}));
  EXPECT_EQ(fake.calls().size(), 1);
  EXPECT_FALSE(QFileInfo::exists(fake.options().cacheRoot + "/fail/nimbrel/" +
                                 SystemThumbnailer::cacheFileName(SystemThumbnailer::fileURI(text))));

  // An entry whose program is missing is passed over.
  SystemThumbnailer::Options o = fake.options();
  const QString missing = fake.dir.filePath("entries2");
  QDir().mkpath(missing);
  QFile entry(missing + "/missing.thumbnailer");
  ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
  entry.write("[Thumbnailer Entry]\nExec=/nonexistent/thumb %i %o\nMimeType=video/mp4;\n");
  entry.close();
  o.entryDirs.prepend(missing);
  const QString fresh = writeFile(fake.dir.filePath("fresh.mp4"));
  EXPECT_TRUE(SystemThumbnailer(o).thumbnail(fresh, {88, 88}));
  EXPECT_EQ(fake.calls().size(), 2);
}

}  // namespace
}  // namespace nimbrel::ui
