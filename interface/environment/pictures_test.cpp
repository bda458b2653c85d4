// The picture workers on the app's real paths: the thumbnails of files on
// this computer (Thumbnails against a scripted core, with a system
// thumbnailer registered), the preview's pictures and PDF pages (Pictures,
// as the preview's image provider asks it), with the real nimbrel-pictures
// and its kernel limits (short ones, so that a hostile file costs a test
// seconds, not the production limits' tens of seconds).
//
// Each hostile file that cost the app gigabytes or minutes when it decoded
// them itself is refused or drawn, while the app's own peak memory grows by
// no more than 100 MB and its own CPU time by no more than a second (the
// worker's are the kernel's to bound); a normal picture asked for right
// after it is drawn within 2 s. The normal files a user has (a 24-megapixel
// photo, a 20 MB PNG, a 50-page PDF, an icon's .svgz with a picture inside)
// are drawn in the same table.
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "client/core.h"
#include "environment/app_environment.h"
#include "environment/pictures.h"
#include "environment/system_thumbnailer.h"
#include "environment/thumbnails.h"
#include "kit/testing/gzip.h"
#include "kit/testing/peak_memory.h"
#include "kit/testing/picture_files.h"
#include "kit/testing/png_chunks.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"

namespace nimbrel::ui {
namespace {

using testing::writeFile;

using namespace std::chrono_literals;
using testing::spinUntil;

// The app's own CPU time so far (every thread of this process), in seconds.
double ownCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// A worker's CPU time so far, in seconds.
double cpuSecondsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Pictures::Settings testSettings(int workers) {
  Pictures::Settings s = Pictures::defaultSettings();
  s.workers = workers;
  // A second of CPU a request (the kernel counts whole seconds), a few of
  // wall-clock time for a busy machine.
  s.limits.cpuPerRequest = 1s;
  s.limits.wallPerRequest = 6s;
  s.firstBackoff = 50ms;
  s.maxBackoff = 200ms;
  return s;
}

QByteArray encoded(const QImage& image, const char* format, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  EXPECT_TRUE(writer.write(image));
  return bytes;
}

const QByteArray kSvg = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
                        "width='40' height='20'>";

// A PNG of 4,096 × 4,096 pixels of one colour: a few KB.
QByteArray solidPng(int side) {
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(QColor("#2f6fde"));
  return testing::pngOf(image, 0);
}

class PicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pictures::setShared(std::make_shared<Pictures>(testSettings(2)));
    core.bridge->autoReply = [this](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
      if (name == u"file.cached") {
        const QString id = json::qstr(body.value("id", std::string()));
        auto it = local.find(id);
        return Bridge::Reply(it == local.end() ? QByteArray("{}") : dumpJson(Json{{"path", it->second.toStdString()}}));
      }
      if (name == u"file.rendition") return Bridge::Reply(CoreError::refused("offline"));
      return core.answer(name, body);
    };
    thumbs = Thumbnails::of(core.env.get());
  }
  void TearDown() override { Pictures::setShared(nullptr); }

  // A thumbnail of the file at path (named name) at 150 points, by the walk
  // the list and the gallery take.
  std::optional<QImage> thumbnail(const QString& path, const QString& name) {
    const QString id = QStringLiteral("f%1").arg(++made);
    local[id] = path;
    FileItem f;
    f.id = id;
    f.name = name;
    f.hash = "h";
    bool done = false;
    std::optional<QImage> out;
    thumbs->image(f, {150, 150}, nullptr, [&](std::optional<QImage> img) {
      out = std::move(img);
      done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done; }, 60000));
    return out;
  }

  testing::ScriptedCore core;
  Thumbnails* thumbs = nullptr;
  std::map<QString, QString> local;
  int made = 0;
  QTemporaryDir dir;
};

TEST_F(PicturesTest, HostileFilesAreRefusedOrDrawnWithinTheAppsBounds) {
  // A system thumbnailer for drawings that asks for 2 GiB of memory (dd's
  // buffer) before it answers: within the workers' memory limit it fails.
  QDir(dir.path()).mkpath("entries");
  QImage green(40, 30, QImage::Format_RGB32);
  green.fill(Qt::green);
  ASSERT_TRUE(green.save(dir.filePath("picture.png")));
  const QString script = writeFile(dir, "greedy-thumbnailer",
                                   "#!/bin/sh\n"
                                   "here=$(dirname \"$0\")\n"
                                   "echo run >> \"$here/runs.log\"\n"
                                   "dd if=/dev/zero of=/dev/null bs=2G count=1 2>> \"$here/runs.log\" || exit 1\n"
                                   "cp \"$here/picture.png\" \"$2\"\n");
  QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  writeFile(dir, "entries/greedy.thumbnailer",
            "[Thumbnailer Entry]\nExec=" + script.toUtf8() + " %i %o\nMimeType=image/svg+xml;image/png;\n");
  SystemThumbnailer::Options system;
  system.cacheRoot = dir.filePath("cache/thumbnails");
  system.entryDirs = {dir.filePath("entries")};
  thumbs->setSystemThumbnailer(std::make_shared<const SystemThumbnailer>(system));

  // The hostile files.
  QImage one(1, 1, QImage::Format_RGB32);
  one.fill(Qt::red);
  const QByteArray png = testing::pngOf(one);
  const QByteArray lastHead = png.left(33) + QByteArray::fromHex("7ffffff0") + "tEXt";
  const QByteArray groups = testing::gzip(kSvg, QByteArray("<g/>").repeated(4096), 1023, "</svg>");
  const QByteArray text =
      testing::gzip(kSvg + "<text x='0' y='10'>", QByteArray(65536, 'x'), 255, "</text></svg>");
  const QByteArray zTXt = testing::withChunks(png, testing::zTXtOfZeros("c", 70000).repeated(100000));
  // Its text fills the budget, then 100,000 chunks each left out or kept:
  // a walk of every span on each read is quadratic in them. Drawn, it takes
  // the worker about a third of a second of CPU, well inside the 1 s it has
  // here (at 300,000 chunks it needed a second, and on a busy machine a
  // request was refused now and then).
  QByteArray spliced = testing::pngChunk("tEXt", "fill" + QByteArray(1, '\0') + QByteArray(65530, 'x'));
  const QByteArray pair = testing::pngChunk("tEXt", QByteArray("k\0v", 3)) + testing::pngChunk("prVt", "s");
  spliced += pair.repeated(50000);
  spliced = testing::withChunks(png, spliced);
  const QByteArray uses = kSvg + "<defs><image id='p' width='40' height='20' xlink:href='data:image/png;base64," +
                          solidPng(2048).toBase64() + "'/></defs>" +
                          QByteArray("<use xlink:href='#p'/>").repeated(100000) + "</svg>";
  EXPECT_EQ(lastHead.size(), 41);
  EXPECT_LT(groups.size(), 40 * 1024);
  EXPECT_LT(text.size(), 40 * 1024);
  EXPECT_NEAR(zTXt.size(), 10.6e6, 0.5e6);
  EXPECT_NEAR(spliced.size(), 1.47e6, 0.1e6);
  EXPECT_NEAR(uses.size(), 2.2e6, 0.2e6);

  // The normal ones.
  QImage photo(6000, 4000, QImage::Format_RGB32);
  {
    QPainter p(&photo);
    QLinearGradient g(0, 0, 6000, 4000);
    g.setColorAt(0, QColor("#3a7d44"));
    g.setColorAt(1, QColor("#e9c46a"));
    p.fillRect(photo.rect(), g);
  }
  const QByteArray photoJpeg = encoded(photo, "jpeg", 90);
  photo = QImage();
  QImage noise(2600, 2600, QImage::Format_RGB32);
  QRandomGenerator random(7);
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
    for (int x = 0; x < noise.width(); ++x) line[x] = 0xff000000U | (random.generate() & 0xffffffU);
  }
  const QByteArray bigPng = testing::pngOf(noise, 100);
  noise = QImage();
  ASSERT_GT(bigPng.size(), 19 * 1000 * 1000);
  const QString pdf = dir.filePath("fifty.pdf");
  {
    QPdfWriter writer(pdf);
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter p(&writer);
    for (int page = 0; page < 50; ++page) {
      if (page > 0) writer.newPage();
      p.setFont(QFont("DejaVu Sans", 24));
      p.drawText(QPointF(400, 800), QStringLiteral("Page %1").arg(page + 1));
      p.fillRect(QRectF(400, 1000, 3000, 200), QColor("#2f6fde"));
    }
  }
  const QByteArray icon = testing::gzip(kSvg + "<image width='40' height='20' xlink:href='data:image/png;base64," +
                                        solidPng(64).toBase64() + "'/></svg>");

  enum Outcome { Drawn, Refused, Either };
  const struct {
    const char* name;
    QByteArray bytes;
    Outcome thumbnail;
    Outcome preview;
  } cases[] = {
      {"last-head.png", lastHead, Refused, Refused},
      {"groups.svg", groups, Either, Either},
      {"text.svg", text, Either, Either},
      {"ztxt.png", zTXt, Drawn, Drawn},
      {"spliced.png", spliced, Drawn, Drawn},
      {"uses.svg", uses, Either, Either},
      {"photo.jpg", photoJpeg, Drawn, Drawn},
      {"large.png", bigPng, Drawn, Drawn},
      {"icon.svgz", icon, Drawn, Drawn},
  };
  const QString normal = writeFile(dir, "normal.jpg", encoded(green.scaled(400, 300), "jpeg", 90));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = writeFile(dir, c.name, c.bytes);
    testing::resetPeak();
    const long peakBefore = testing::peakKiB();
    const double cpuBefore = ownCpuSeconds();
    const std::optional<QImage> small = thumbnail(path, c.name);
    const std::optional<QImage> shown = Pictures::shared()->preview(path, QSize(1280, 800));
    const double cpu = ownCpuSeconds() - cpuBefore;
    const long grown = testing::peakKiB() - peakBefore;
    EXPECT_LT(grown, 100 * 1024) << "KiB more at the app's peak";
    EXPECT_LT(cpu, 1.0) << "seconds of the app's own CPU";
    if (c.thumbnail != Either) {
      EXPECT_EQ(small.has_value(), c.thumbnail == Drawn);
    }
    if (c.preview != Either) {
      EXPECT_EQ(shown.has_value(), c.preview == Drawn);
    }
    if (small) {
      EXPECT_LE(qint64(small->width()) * small->height(), 4194304);
    }
    if (shown) {
      EXPECT_LE(shown->width(), 1280);
      EXPECT_LE(shown->height(), 800);
    }
    std::printf("%-14s thumbnail %-7s preview %-7s app +%ld KiB, %.2f s CPU\n", c.name, small ? "drawn" : "refused",
                shown ? "drawn" : "refused", grown, cpu);

    // Right after it, a normal picture.
    QElapsedTimer t;
    t.start();
    const std::optional<QImage> next = thumbnail(normal, "normal.jpg");
    EXPECT_LT(t.elapsed(), 2000) << "ms until the next picture was drawn";
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size(), QSize(400, 300));
  }

  // The 50-page PDF: its first page as the thumbnail, every page's size,
  // and its last page in the preview.
  const std::optional<QImage> first = thumbnail(pdf, "fifty.pdf");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), QSize(212, 300));
  const std::optional<QList<QSizeF>> pages = Pictures::shared()->pdfPages(pdf);
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->size(), 50);
  const std::optional<QImage> last = Pictures::shared()->pdfPage(pdf, 49, QSize(704, 996));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), QSize(704, 996));
  EXPECT_FALSE(Pictures::shared()->pdfPage(pdf, 50, QSize(704, 996)));

  // The drawings refused went to the system's thumbnailer, which ran out of
  // the memory it was given rather than taking 2 GiB.
  QFile runs(dir.filePath("runs.log"));
  ASSERT_TRUE(runs.open(QIODevice::ReadOnly));
  const QByteArray log = runs.readAll();
  EXPECT_TRUE(log.contains("run")) << "the thumbnailer never ran";
  EXPECT_TRUE(log.contains("memory exhausted")) << log.toStdString();
}

// Text is drawn in fonts a worker sets up only once a drawing or a PDF page
// needs them, after it has confined itself: one worker draws a photo, then
// the text of a drawing under a photo's name and of a PDF page, all three.
TEST_F(PicturesTest, TextIsDrawnByAWorkerThatStartedOnAPhoto) {
  Pictures::setShared(std::make_shared<Pictures>(testSettings(1)));
  const QString normal = writeFile(dir, "normal.png", solidPng(64));
  ASSERT_TRUE(Pictures::shared()->picture(normal, QSizeF(32, 32)));
  const pid_t pid = Pictures::shared()->workers().Pids().at(0);

  const QString label = writeFile(dir, "label.jpg",
                                  "<svg xmlns='http://www.w3.org/2000/svg' width='80' height='40'>"
                                  "<text x='2' y='32' font-size='30' fill='black'>Ab</text></svg>");
  const std::optional<QImage> drawing = Pictures::shared()->picture(label, QSizeF(80, 40));
  ASSERT_TRUE(drawing);
  int ink = 0;
  for (int y = 0; y < drawing->height(); ++y) {
    for (int x = 0; x < drawing->width(); ++x) ink += qAlpha(drawing->pixel(x, y)) > 128;
  }
  EXPECT_GT(ink, 20) << "the drawing's text left no ink";

  const QString pdf = dir.filePath("letter.pdf");
  {
    QPdfWriter writer(pdf);
    writer.setPageSize(QPageSize(QPageSize::A6));
    QPainter painter(&writer);
    QFont font = painter.font();
    font.setPointSize(60);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, writer.width(), writer.height()), Qt::AlignCenter, QStringLiteral("Ab"));
  }
  const std::optional<QImage> page = Pictures::shared()->pdfPage(pdf, 0, QSize(200, 200));
  ASSERT_TRUE(page);
  int dark = 0;
  for (int y = 0; y < page->height(); ++y) {
    for (int x = 0; x < page->width(); ++x) dark += qGray(page->pixel(x, y)) < 128;
  }
  EXPECT_GT(dark, 20) << "the page's text left no ink";
  EXPECT_EQ(Pictures::shared()->workers().Pids().at(0), pid) << "the worker ended on the way";
}

// A worker killed in the middle of a request: that request fails, the next
// one is drawn.
TEST_F(PicturesTest, AWorkerKilledMidRequest) {
  Pictures::setShared(std::make_shared<Pictures>(testSettings(1)));
  const QString normal = writeFile(dir, "normal.png", solidPng(64));
  ASSERT_TRUE(Pictures::shared()->preview(normal, QSize(100, 100)));
  const pid_t pid = Pictures::shared()->workers().Pids().at(0);
  // A drawing that keeps its worker busy for seconds.
  const QString slow = writeFile(dir, "uses.svg",
                                 kSvg + "<defs><image id='p' width='40' height='20' xlink:href='data:image/png;base64," +
                                     solidPng(2048).toBase64() + "'/></defs>" +
                                     QByteArray("<use xlink:href='#p'/>").repeated(100000) + "</svg>");
  auto pending = std::async(std::launch::async, [&] { return Pictures::shared()->preview(slow, QSize(100, 100)); });
  // Killed once it has spent a tenth of a second on it.
  const double before = cpuSecondsOf(pid);
  ASSERT_TRUE(spinUntil([&] { return cpuSecondsOf(pid) > before + 0.1; }, 10000));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_FALSE(pending.get());
  const std::optional<QImage> next = Pictures::shared()->preview(normal, QSize(100, 100));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), QSize(64, 64));
  EXPECT_NE(Pictures::shared()->workers().Pids().at(0), pid);
}

}  // namespace
}  // namespace nimbrel::ui
