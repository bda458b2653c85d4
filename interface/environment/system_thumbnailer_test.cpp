// SystemThumbnailer: the shared cache's names and sizes, the entries and
// their command lines, and whole runs of a registered thumbnailer: the
// arguments it gets, the cache it fills and obeys, its failure records.
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QImageReader>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "environment/system_thumbnailer.h"
#include "kit/testing/fifos.h"
#include "kit/testing/peak_memory.h"
#include "kit/testing/qt_test_main.h"
#include "reaped_run.h"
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
  EXPECT_EQ(SystemThumbnailer::sizeFolder(256), "large");
  EXPECT_EQ(SystemThumbnailer::sizeFolder(300), "x-large");
  EXPECT_EQ(SystemThumbnailer::sizeFolder(2000), "x-large");
  EXPECT_EQ(SystemThumbnailer::folderPixels("normal"), 128);
  EXPECT_EQ(SystemThumbnailer::folderPixels("large"), 256);
  EXPECT_EQ(SystemThumbnailer::folderPixels("x-large"), 512);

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

  // A gallery cell's 300 pixels: 512 asked for, kept in the x-large folder.
  ASSERT_TRUE(system.thumbnail(other, {300, 300}));
  ASSERT_EQ(fake.calls().size(), 3);
  EXPECT_EQ(fake.calls()[2].mid(0, 2), (QStringList{"-s", "512"}));
  EXPECT_TRUE(QFileInfo::exists(fake.options().cacheRoot + "/x-large/" +
                                SystemThumbnailer::cacheFileName(SystemThumbnailer::fileURI(other))));
}

// A small video of its own for the real thumbnailer: Motion-JPEG frames of
// one colour in an AVI file (the container and the codec every video
// library reads).
QByteArray mjpegAVI(QSize size, QColor colour, int frames) {
  QImage picture(size, QImage::Format_RGB32);
  picture.fill(colour);
  QByteArray jpeg;
  {
    QBuffer buf(&jpeg);
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, "jpeg");
    writer.setQuality(90);
    EXPECT_TRUE(writer.write(picture));
  }
  if (jpeg.size() % 2) jpeg.append('\0');
  auto u32 = [](QByteArray& b, quint32 v) {
    char le[4];
    qToLittleEndian(v, le);
    b.append(le, 4);
  };
  auto u16 = [](QByteArray& b, quint16 v) {
    char le[2];
    qToLittleEndian(v, le);
    b.append(le, 2);
  };
  auto chunk = [&](const char* id, const QByteArray& body) {
    QByteArray c(id, 4);
    u32(c, static_cast<quint32>(body.size()));
    return c + body;
  };
  auto list = [&](const char* type, const QByteArray& body) { return chunk("LIST", QByteArray(type, 4) + body); };
  const quint32 w = static_cast<quint32>(size.width()), h = static_cast<quint32>(size.height());

  QByteArray avih;
  for (quint32 v : {40000u, 0u, 0u, 0x10u, static_cast<quint32>(frames), 0u, 1u, static_cast<quint32>(jpeg.size()), w, h,
                    0u, 0u, 0u, 0u}) {
    u32(avih, v);
  }
  QByteArray strh("vidsMJPG", 8);
  for (quint32 v : {0u, 0u, 0u, 1u, 25u, 0u, static_cast<quint32>(frames), static_cast<quint32>(jpeg.size()),
                    0xFFFFFFFFu, 0u}) {
    u32(strh, v);
  }
  for (quint16 v : {quint16(0), quint16(0), quint16(w), quint16(h)}) u16(strh, v);
  QByteArray strf;
  u32(strf, 40);
  u32(strf, w);
  u32(strf, h);
  u16(strf, 1);
  u16(strf, 24);
  strf.append("MJPG", 4);
  for (quint32 v : {w * h * 3, 0u, 0u, 0u, 0u}) u32(strf, v);

  QByteArray movi("movi", 4), idx1;
  for (int i = 0; i < frames; ++i) {
    idx1.append("00dc", 4);
    u32(idx1, 0x10);  // a key frame
    u32(idx1, static_cast<quint32>(movi.size()));
    u32(idx1, static_cast<quint32>(jpeg.size()));
    movi += chunk("00dc", jpeg);
  }
  const QByteArray hdrl =
      list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));
  return chunk("RIFF", "AVI " + hdrl + chunk("LIST", movi) + chunk("idx1", idx1));
}

// The video thumbnailer the system registers (installed with the app's
// dependencies), run for real on a video made here: a frame of it shows.
TEST(SystemThumbnailerTest, TheSystemsVideoThumbnailerShowsAFrame) {
  QTemporaryDir dir;
  const QString video = dir.filePath("clip 1.avi");
  {
    QFile f(video);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(mjpegAVI({160, 120}, QColor(220, 30, 30), 25));
  }
  SystemThumbnailer::Options options = SystemThumbnailer::systemOptions();
  options.cacheRoot = dir.filePath("cache/thumbnails");
  const SystemThumbnailer system(options);
  const std::optional<QImage> picture = system.thumbnail(video, {176, 176});
  ASSERT_TRUE(picture) << "no registered thumbnailer made a picture of the video";
  EXPECT_GE(std::max(picture->width(), picture->height()), 160);
  const QColor middle = picture->pixelColor(picture->width() / 2, picture->height() / 2);
  EXPECT_GT(middle.red(), 180) << middle.name().toStdString();
  EXPECT_LT(middle.green(), 80) << middle.name().toStdString();
  EXPECT_LT(middle.blue(), 80) << middle.name().toStdString();
  EXPECT_TRUE(QFileInfo::exists(options.cacheRoot + "/large/" +
                                SystemThumbnailer::cacheFileName(SystemThumbnailer::fileURI(video))));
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

// A folder of one thumbnailer entry for video/mp4 running script (a shell
// script: $1 is the input, $2 the output, $3 the size).
SystemThumbnailer::Options scriptedThumbnailer(const QTemporaryDir& dir, const QByteArray& script) {
  QDir(dir.path()).mkpath("entries");
  const QString program = dir.filePath("thumbnailer.sh");
  QFile s(program);
  EXPECT_TRUE(s.open(QIODevice::WriteOnly));
  s.write("#!/bin/sh\n" + script);
  s.close();
  s.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile entry(dir.filePath("entries/scripted.thumbnailer"));
  EXPECT_TRUE(entry.open(QIODevice::WriteOnly));
  entry.write("[Thumbnailer Entry]\nExec=\"" + program.toUtf8() + "\" %i %o %s\nMimeType=video/mp4;\n");
  SystemThumbnailer::Options o;
  o.cacheRoot = dir.filePath("cache/thumbnails");
  o.entryDirs = {dir.filePath("entries")};
  return o;
}

// A thumbnailer that ignores the size it is asked for and writes a
// 5600 × 5600 picture: it is decoded straight to the folder's size, never in
// full (125 MB), and the shared cache's normal/ folder gets at most 128
// pixels. A picture already cached larger than its folder holds (another
// program's, or this one's before) is not used but made again.
TEST(SystemThumbnailerTest, AnOversizedPictureIsScaledBeforeItIsUsedOrShared) {
  QTemporaryDir dir;
  {
    QImage huge(5600, 5600, QImage::Format_RGB32);
    huge.fill(QColor(30, 160, 60));
    ASSERT_TRUE(huge.save(dir.filePath("huge.png")));
  }
  const SystemThumbnailer system(scriptedThumbnailer(dir, "cp \"$(dirname \"$0\")/huge.png\" \"$2\"\n"));
  const QString input = writeFile(dir.filePath("clip.mp4"));
  const QString name = SystemThumbnailer::cacheFileName(SystemThumbnailer::fileURI(input));
  const QString root = dir.filePath("cache/thumbnails");

  struct Case {
    QSizeF target;
    const char* folder;
    int side;
  };
  for (const Case& c : {Case{{88, 88}, "normal", 128}, Case{{176, 176}, "large", 256}}) {
    SCOPED_TRACE(c.folder);
    testing::resetPeak();
    const long before = testing::peakKiB();
    const std::optional<QImage> picture = system.thumbnail(input, c.target);
    const long grown = testing::peakKiB() - before;
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->size(), QSize(c.side, c.side));
    EXPECT_LT(grown, 32 * 1024) << "KiB more at the peak while making it";
    const QString stored = root + "/" + c.folder + "/" + name;
    EXPECT_EQ(QImageReader(stored).size(), QSize(c.side, c.side));
  }

  // An oversized entry in normal/: made again, and replaced.
  const QString normal = root + "/normal/" + name;
  {
    QImage big(600, 400, QImage::Format_RGB32);
    big.fill(Qt::red);
    big.setText("Thumb::URI", QString::fromLatin1(SystemThumbnailer::fileURI(input)));
    big.setText("Thumb::MTime", QString::number(QFileInfo(input).lastModified().toSecsSinceEpoch()));
    ASSERT_TRUE(big.save(normal));
  }
  const std::optional<QImage> again = system.thumbnail(input, {88, 88});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), QSize(128, 128));
  EXPECT_EQ(again->pixelColor(64, 64), QColor(30, 160, 60));
  EXPECT_EQ(QImageReader(normal).size(), QSize(128, 128));
}

// Whether the process pid has ended (gone, or a zombie no one reaped).
bool ended(qint64 pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A thumbnailer that starts a child of its own and then hangs: at the time
// limit it ends, the child with it, and nothing is shown. One that leaves a
// child running when it is done: the child ends too. Likewise when the
// child leaves the thumbnailer's process group and session (setsid), and
// when it is a daemon's, left by a parent that has already ended.
TEST(SystemThumbnailerTest, AThumbnailersChildrenEndWithIt) {
  struct Case {
    const char* what;
    const char* start;   // starts the child, whose ID goes to child.pid
    const char* ending;  // after the child started
    bool picture;
  };
  const char* plain = "sleep 600 &\necho $! > \"$here/child.pid\"\n";
  const char* session = "setsid sleep 600 &\necho $! > \"$here/child.pid\"\n";
  // The daemon's parent ends at once; the daemon is in a session of its own.
  const char* daemon =
      "setsid sh -c 'sleep 600 & echo $! > \"$0/child.pid\"' \"$here\" &\n"
      "while [ ! -s \"$here/child.pid\" ]; do sleep 0.01; done\n";
  const char* hang = "wait\n";
  const char* done = "cp \"$here/picture.png\" \"$2\"\n";
  const Case cases[] = {
      {"out of time", plain, hang, false},
      {"done, its child left running", plain, done, true},
      {"out of time, its child in a session of its own", session, hang, false},
      {"done, its child left running in a session of its own", session, done, true},
      {"out of time, a daemon left behind", daemon, "sleep 600\n", false},
      {"done, a daemon left behind", daemon, done, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(dir.filePath("picture.png")));
    SystemThumbnailer::Options o = scriptedThumbnailer(
        dir, QByteArray("here=$(dirname \"$0\")\n") + c.start + "echo $$ > \"$here/thumbnailer.pid\"\n" + c.ending);
    o.timeoutMs = 2000;
    const SystemThumbnailer system(o);
    const QString input = writeFile(dir.filePath("clip.mp4"));
    EXPECT_EQ(system.thumbnail(input, {88, 88}).has_value(), c.picture);

    auto pidIn = [&](const char* file) {
      QFile f(dir.filePath(file));
      return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    };
    const qint64 child = pidIn("child.pid"), thumbnailer = pidIn("thumbnailer.pid");
    ASSERT_GT(child, 0);
    ASSERT_GT(thumbnailer, 0);
    // Gone by the time the answer came: nothing was left to end later.
    const bool childEnded = ended(child);
    if (!childEnded) ::kill(static_cast<pid_t>(child), SIGKILL);
    EXPECT_TRUE(childEnded) << "the thumbnailer's child lives on";
    EXPECT_TRUE(ended(thumbnailer));
  }
}

// The app's standard output is a pipe to another program (a terminal's, a
// launcher's log): the reaper keeps none of the app's streams, so when the
// app's own end closes, the reader sees the end at once, not when the
// thumbnailer running then reaches its time limit.
TEST(SystemThumbnailerTest, TheReaperKeepsNoneOfTheAppsStreams) {
  QTemporaryDir dir;
  const QString started = dir.filePath("started"), stop = dir.filePath("stop");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(out[1], 1), 1);
  ::close(out[1]);
  bool ran = false;
  std::thread run([&] {
    ran = runReaped("/bin/sh",
                    {"-c", "touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.05; done", started, stop}, 120000);
  });
  for (int i = 0; i < 2000 && !QFileInfo::exists(started); ++i) QThread::msleep(10);
  // The app's end closes: only the reaper, if anyone, holds the pipe now.
  ::dup2(saved, 1);
  ::close(saved);
  pollfd end{out[0], POLLIN, 0};
  const bool ready = ::poll(&end, 1, 20000) == 1;
  char c;
  const bool sawEnd = ready && ::read(out[0], &c, 1) == 0;
  writeFile(stop);
  run.join();
  ::close(out[0]);
  EXPECT_TRUE(QFileInfo::exists(started));
  EXPECT_TRUE(sawEnd) << "the pipe stayed open while the thumbnailer ran";
  EXPECT_TRUE(ran);
}

// FIFOs where pictures are read from: a thumbnailer's output, the shared
// cache's picture and failure record, and an entry (a link to a FIFO passes
// a listing of files). A FIFO blocks its reader's open, for good when no one
// writes: none is opened, each is passed over as no picture.
TEST(SystemThumbnailerTest, FifosAreNeverOpened) {
  testing::Fifos fifos;
  testing::FakeThumbnailer fake;
  // Listed before the real entry.
  ASSERT_TRUE(fifos.make(fake.dir.filePath("entry.fifo")));
  ASSERT_TRUE(QFile::link(fake.dir.filePath("entry.fifo"), fake.dir.filePath("entries/a.thumbnailer")));
  const SystemThumbnailer system(fake.options());
  const QString input = writeFile(fake.dir.filePath("clip.mp4"));
  const QString name = SystemThumbnailer::cacheFileName(SystemThumbnailer::fileURI(input));
  const QString root = fake.options().cacheRoot;
  ASSERT_TRUE(QDir().mkpath(root + "/normal") && QDir().mkpath(root + "/fail/nimbrel"));
  ASSERT_TRUE(fifos.make(root + "/normal/" + name));
  ASSERT_TRUE(fifos.make(root + "/fail/nimbrel/" + name));
  // Made afresh, and stored in place of the FIFO.
  const std::optional<QImage> picture = system.thumbnail(input, {64, 64});
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->size(), QSize(40, 30));
  EXPECT_EQ(fake.calls().size(), 1);
  EXPECT_TRUE(QFileInfo(root + "/normal/" + name).isFile());

  // A thumbnailer whose output is a FIFO.
  QTemporaryDir dir;
  ASSERT_TRUE(fifos.make(dir.filePath("out.fifo")));
  const SystemThumbnailer fifoOut(scriptedThumbnailer(dir, "ln -s \"$(dirname \"$0\")/out.fifo\" \"$2\"\n"));
  EXPECT_FALSE(fifoOut.thumbnail(writeFile(dir.filePath("clip.mp4")), {64, 64}));

  EXPECT_FALSE(fifos.opened()) << "a FIFO was opened (and held its reader until the test let it go)";
}

}  // namespace
}  // namespace nimbrel::ui
