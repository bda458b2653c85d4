// The files gallery and the PDF preview on the 100,000-task fixture's 50,000
// files, in the real main window (offscreen, software rendering), against
// the real core on a copy of the fixture:
//   ui.files.open    switching the sidebar to Files until every cell of the
//                    first screen shows its thumbnail (the frame after the
//                    last picture arrived), the thumbnails' memory cache
//                    emptied before each switch  | "files.list" of the same
//                                                  query through RuvelCall alone
//   ui.files.scroll  frame time (p95) while scrolling the gallery, pages
//                    loading and thumbnails decoding as cells come into view
//                                                | the same scroll's p50
//   ui.preview.pdf   a 100-page PDF's preview window until its first page is
//                    drawn (the frame after the page's picture is ready)
//                                                | QPdfDocument loading it and
//                                                  rendering that page alone
// The thumbnails and the PDF come from files placed in the core's file
// cache, as a sync would have left them.
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QQmlProperty>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "benchkit.h"
#include "client/core.h"
#include "client/core_link.h"
#include "environment/app_environment.h"
#include "environment/thumbnails.h"
#include "files/file_actions.h"
#include "files/files_screen_controller.h"
#include "fixture.h"
#include "frames.h"
#include "kit/testing/scene.h"
#include "kit/testing/window_harness.h"
#include "layout.h"
#include "nimbrel/core.h"
#include "windowmodel/window_model.h"

namespace fs = std::filesystem;
namespace fx = nimbrel::bench::fixture;
namespace ui = nimbrel::ui;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::spin;
using nimbrel::bench::untilNextFrame;

namespace {

// Can be called from inside a wait's predicate, since it ends the process without unwinding. Being
// noreturn, it lets callers use a checked value right after the call.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-ui-files: %s\n", what.c_str());
  std::fflush(nullptr);
  std::quick_exit(1);
}

// The seed shifts the hues, so neighbouring thumbnails differ. The blocks are scattered by
// multiplying with large primes: for 512 x 384, block 1 lands at x = 7919 % 512 = 239 and y =
// 104729 % 384 = 281, and measures 42 x 38.
QByteArray jpegBytes(int w, int h, int seed) {
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, w, h);
  g.setColorAt(0, QColor::fromHsv(seed * 47 % 360, 120, 120));
  g.setColorAt(1, QColor("#e9c46a"));
  p.fillRect(img.rect(), g);
  for (int i = 0; i < 30; ++i) {
    p.fillRect((i * 7919) % w, (i * 104729) % h, w / 12, h / 10, QColor::fromHsv((i * 37 + seed) % 360, 160, 200));
  }
  // The painter has to let go of the image before the writer reads it.
  p.end();
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  QImageWriter writer(&buf, "jpeg");
  writer.setQuality(85);
  writer.write(img);
  return bytes;
}

// Deletes what an earlier run left, so the file cache starts empty, and gives the core its own
// database so that its writes don't reach the shared fixture.
std::string copyFixture(const std::string& fixture, const std::string& name) {
  const std::string dir = fs::path(nimbrel::bench::Dir()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir + "/data");
  fs::copy_file(fixture, dir + "/data/nimbrel.sqlite");
  return dir;
}

// Where the core keeps a rendition of a file.
std::string renditionPath(const std::string& dir, const ui::FileItem& item, const char* rendition) {
  // The path depends on the ID, hash and name alone, so the other fields stay unset. Folder and
  // file names come from the layout helpers rather than being spelled out here, which keeps the
  // placed files where those helpers point.
  nimbrel::model::File f;
  f.ID = item.id.toStdString();
  f.Hash = item.hash.toStdString();
  f.Name = item.name.toStdString();
  return dir + "/cache/files/" + nimbrel::files::internal::IDFolder(f.ID) + "/" +
         nimbrel::files::internal::RenditionFolder(f.Hash, rendition) + "/" +
         nimbrel::files::internal::RenditionFile(rendition, f);
}

void writeFile(const std::string& path, const QByteArray& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  QFile out(QString::fromStdString(path));
  // Comparing the count also catches a short write, which would otherwise leave a truncated
  // picture in the cache.
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) die("cannot write " + path);
}

// Turns the asynchronous request into a blocking one. A failed or empty reply gives an empty list;
// die is reached when no reply comes in time. The callback writes to a local by reference, which
// holds because the function either waits for the reply or ends the process.
QList<ui::FileItem> listFiles(ui::Core* core, const ui::FileQuery& q) {
  // Unset means no answer yet, which an empty list could not express.
  std::optional<QList<ui::FileItem>> files;
  core->listFiles(q, nullptr, [&](ui::Expected<std::optional<ui::FileListReply>> r) {
    files = r && *r ? (**r).files : QList<ui::FileItem>{};
  });
  if (!spin([&] { return files.has_value(); })) die("files.list did not answer");
  return *files;
}

// The cells of the gallery whose top is on screen. Looked for inside the
// gallery only: walking the whole window on every turn of the wait would
// take the main thread's time from what is measured.
QList<QQuickItem*> firstScreen(QQuickItem* grid) {
  QList<QQuickItem*> out;
  for (QQuickItem* cell : ui::testing::findItems(grid, QStringLiteral("files.cell"))) {
    if (!cell->isVisible()) continue;
    const double y = cell->mapToItem(grid, QPointF(0, 0)).y();
    // A cell cut off by the bottom edge counts, one cut off by the top does not: with a grid 600
    // high, a top at 590 is in and one at -10 is out.
    if (y >= 0 && y < grid->height()) out << cell;
  }
  return out;
}

// A cell's picture has arrived: a real one, or the loader's single pixel
// for a file that has none.
bool pictureDone(QQuickItem* cell) {
  QQuickItem* picture = ui::testing::WindowHarness::itemIn(cell, QStringLiteral("files.picture"));
  // A cell without its picture item yet counts as not done. A picture that stays in another status
  // keeps the caller waiting until its time runs out.
  return picture != nullptr && picture->property("status").toInt() == 1;
}

}  // namespace

// The three measurements share one core and window and depend on their order: the scroll runs in
// the gallery that the last open round leaves on screen, and the PDF part uses that gallery's
// controller and the first query's context.
int main(int argc, char** argv) {
  // Qt reads these variables while the application and its first window are set up, so they are
  // set before QGuiApplication. A backend already chosen in the environment is kept; the other
  // three are overwritten.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  qputenv("QSG_RENDER_LOOP", "basic");
  qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");
  QGuiApplication app(argc, argv);

  const std::string fixture = fx::Ready();
  const std::string dir = copyFixture(fixture, "ui-files");
  ui::AppEnvironment env(std::make_shared<ui::CoreLink>(),
                         ui::AppEnvironment::Options{QString::fromStdString(dir + "/data"),
                                                     QString::fromStdString(dir + "/cache"),
                                                     QStringLiteral("http://127.0.0.1:9/api/v1"), true});
  env.start();
  ui::Core* core = env.core();
  // Waiting for failure as well as readiness reports a failed start at once instead of after two
  // minutes; the second test tells the two apart.
  if (!spin([&] { return core->isReady() || core->hasStartFailed(); }, 120000) || !core->isReady()) {
    die("the core did not start: " + core->problemText().toStdString());
  }

  ui::testing::WindowHarness harness(&env);
  if (!harness.ok()) die("the main window did not load");
  ui::WindowModel* model = harness.model();
  QQuickWindow* window = harness.window();

  // Renditions for the gallery's first two pages, as a sync leaves them.
  ui::FileQuery q;
  q.context = core->state().settings.context;
  q.limit = 2 * ui::FilesScreenController::kPage;
  int written = 0;
  for (const ui::FileItem& f : listFiles(core, q)) {
    // The hash is part of the rendition's folder, so a file without one has no place in the cache.
    if (f.hash.isEmpty()) continue;
    const ui::FileKind kind = ui::fileKind::forName(f.name);
    if (kind != ui::FileKind::Image && kind != ui::FileKind::Video) continue;
    // Images and videos look for differently named renditions. The running count is the seed, so
    // each file gets its own picture.
    writeFile(renditionPath(dir, f, kind == ui::FileKind::Image ? "jpeglowres" : "videoimage"),
              jpegBytes(512, 384, written++));
  }
  std::printf("thumbnails: %d renditions in the cache\n", written);

  // ---- ui.files.open -----------------------------------------------------------
  ui::Thumbnails* thumbs = ui::Thumbnails::of(&env);
  using nimbrel::bench::Pick;
  std::vector<double> opens;
  double cold = 0;
  int cells = 0;
  // With the first values of Pick, 13 rounds run and the first 3 are left out of the samples; with
  // the second, the single round is kept. The RuvelCall loop below uses the same numbers.
  const int warm = Pick(3, 0), rounds = warm + Pick(10, 1);
  for (int i = 0; i < rounds; ++i) {
    // Leaving Files first makes each round build the gallery anew instead of showing one that
    // exists.
    model->setSidebar(ui::SidebarItem::inbox(ui::InboxType::All));
    // The screen goes with the loader's item, deleted later.
    if (!spin([&] {
          // main never enters exec(), so deferred deletions are delivered by hand here; without
          // this the old screen could still be found and the wait would run out.
          QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
          return harness.item(QStringLiteral("filesScreen")) == nullptr;
        })) {
      die("the gallery stays");
    }
    // The inbox has loaded: its 100,000-task list is not still being read
    // while the gallery's requests are timed.
    if (!spin([&] {
          QQuickItem* view = harness.item(QStringLiteral("taskListView"));
          QObject* list = view ? view->property("presenter").value<QObject*>() : nullptr;
          return list != nullptr && list->property("loaded").toBool();
        })) {
      die("the inbox did not load");
    }
    // The condition is never true, so this just handles events for 30 ms; its false result is
    // expected and ignored.
    spin([] { return false; }, 30);
    untilNextFrame(window);
    // Cleared last, after the inbox has settled and right before the timer starts, so that each
    // round loads its thumbnails again. The renditions on disk stay.
    thumbs->clear();

    QElapsedTimer t;
    t.start();
    model->setSidebar(ui::SidebarItem::files());
    QQuickItem* grid = nullptr;
    if (!spin([&] {
          grid = harness.item(QStringLiteral("files.gallery"));
          if (grid == nullptr) return false;
          const QList<QQuickItem*> shown = firstScreen(grid);
          // While the gallery is still creating cells, few or none are found, and the loop below
          // would pass on an empty list.
          if (shown.size() < 4) return false;
          for (QQuickItem* c : shown) {
            if (!pictureDone(c)) return false;
          }
          cells = static_cast<int>(shown.size());
          return true;
        })) {
      die("the gallery's first screen");
    }
    // A picture that is ready has not been drawn yet; the time runs on to the frame after it.
    untilNextFrame(window);
    const double ms = t.nsecsElapsed() / 1e6;
    // Kept apart because the first switch also pays for one-time setup; it is printed, and enters
    // the samples only when there are no warm-up rounds.
    if (i == 0) cold = ms;
    if (i >= warm) opens.push_back(ms);
  }
  auto* screen = harness.object(QStringLiteral("filesScreen"));
  auto* controller =
      screen ? qobject_cast<ui::FilesScreenController*>(screen->property("controller").value<QObject*>()) : nullptr;
  if (controller == nullptr) die("no gallery controller");
  // Taken from the live controller, so the direct call asks exactly what the gallery asked. It is
  // serialized once, outside the timed part.
  const std::string body = ui::dumpJson(ui::toJson(controller->query())).toStdString();
  std::vector<double> direct;
  for (int i = 0; i < rounds; ++i) {
    QElapsedTimer t;
    t.start();
    char* r = RuvelCall("files.list", body.c_str());
    // The clock is read before the reply is checked and freed, so neither is counted. The reply
    // belongs to the caller and goes back through RuvelFree.
    const double ms = t.nsecsElapsed() / 1e6;
    if (r == nullptr || std::strncmp(r, "{\"p\":", 5) != 0) die("files.list failed");
    RuvelFree(r);
    if (i >= warm) direct.push_back(ms);
  }
  std::printf("gallery: %lld files, %d cells on the first screen; the first switch took %.1f ms\n",
              static_cast<long long>(controller->total()), cells, cold);
  Record({"ui.files.open", "ms", Percentile(opens, 50), "\"files.list\" alone, same query (p50)",
          Percentile(direct, 50)});

  // ---- ui.files.scroll ---------------------------------------------------------
  QQuickItem* grid = harness.item(QStringLiteral("files.gallery"));
  QMetaObject::invokeMethod(grid, "positionViewAtBeginning");
  untilNextFrame(window);
  std::vector<double> frames;
  const double step = 48;
  // Read back after the jump to the beginning rather than assumed to be 0, since a view's content
  // may start elsewhere.
  double y = grid->property("contentY").toDouble();
  for (int i = 0; i < Pick(1200, 5); ++i) {
    // Worked out anew for each frame, because the content grows as pages load. With a content
    // height of 3000 and a grid of 600 the end is 2400: a step from 2352 to 2400 is taken, the
    // next one stops the loop.
    const double end = grid->property("contentHeight").toDouble() - grid->height();
    if (y + step > end) break;
    y += step;
    grid->setProperty("contentY", y);
    frames.push_back(untilNextFrame(window));
    // Handles what arrived between frames, such as loaded pages, outside the value just stored.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  std::printf("scrolled %zu frames through %d loaded files; %d thumbnails cached\n", frames.size(),
              controller->count(), thumbs->cachedCount());
  // At 100 frames, about five lie above the 95th percentile; with far fewer it would rest on one
  // or two outliers.
  if (frames.size() < Pick<size_t>(100, 5)) die("too short a scroll");
  Record({"ui.files.scroll", "ms", Percentile(frames, 95), "the same scroll's frame time (p50)",
          Percentile(frames, 50)});

  // ---- ui.preview.pdf ----------------------------------------------------------
  ui::FileQuery pdfQuery;
  pdfQuery.context = q.context;
  pdfQuery.kind = QStringLiteral("pdf");
  pdfQuery.limit = 20;
  std::optional<ui::FileItem> pdfFile;
  for (const ui::FileItem& f : listFiles(core, pdfQuery)) {
    // Needs a hash for the cache path and no local update time; the first match among at most 20
    // is taken.
    if (!f.hash.isEmpty() && !f.localUpdatedAt.isSet()) {
      pdfFile = f;
      break;
    }
  }
  if (!pdfFile) die("no uploaded PDF in the fixture");
  const QString pdfPath = QString::fromStdString(renditionPath(dir, *pdfFile, "download"));
  // QPdfWriter does not create missing folders.
  fs::create_directories(fs::path(pdfPath.toStdString()).parent_path());
  {
    // The block's end destroys the painter and then the writer, which completes the PDF before the
    // preview opens it.
    QPdfWriter pdf(pdfPath);
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setResolution(72);
    QPainter p(&pdf);
    QFont font("DejaVu Sans", 11);
    p.setFont(font);
    for (int page = 0; page < 100; ++page) {
      if (page > 0) pdf.newPage();
      p.drawText(QRectF(40, 40, 500, 30), QStringLiteral("Page %1").arg(page + 1));
      for (int line = 0; line < 50; ++line) {
        // The last line sits at 90 + 49 * 14 = 776, above the bar at 800.
        p.drawText(QPointF(40, 90 + line * 14),
                   QStringLiteral("Line %1 of page %2: the quick brown fox jumps over the lazy dog.")
                       .arg(line + 1)
                       .arg(page + 1));
      }
      // Width and hue vary by page, so no two pages look alike; the last hue is 99 * 3 = 297,
      // within the 0 to 359 that fromHsv accepts.
      p.fillRect(QRectF(40, 800, 200 + page, 10), QColor::fromHsv(page * 3, 150, 200));
    }
  }
  ui::FileActions* actions = controller->actions();
  std::vector<double> previews;
  QSize pageSize;
  for (int i = 0; i < Pick(8, 1); ++i) {
    QElapsedTimer t;
    t.start();
    actions->quickLook(*pdfFile);
    QQuickWindow* previewWindow = nullptr;
    QQuickItem* page = nullptr;
    if (!spin([&] {
          // Ends the run with the preview's own message instead of waiting for a page that will
          // not come.
          if (actions->hasError()) die("preview: " + actions->errorText().toStdString());
          for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (w->objectName() == u"files.preview" && w->isVisible()) previewWindow = qobject_cast<QQuickWindow*>(w);
          }
          if (previewWindow == nullptr) return false;
          page = ui::testing::WindowHarness::itemIn(previewWindow->contentItem(), QStringLiteral("files.previewPdfPage"));
          return page != nullptr && page->property("status").toInt() == 1;
        })) {
      die("the PDF's first page");
    }
    untilNextFrame(previewWindow);
    const double ms = t.nsecsElapsed() / 1e6;
    // Read while the preview is open, since the page item belongs to its window. The direct render
    // below uses this size, so both draw the same number of pixels.
    pageSize = QSize(static_cast<int>(page->width()), static_cast<int>(page->height()));
    if (i >= Pick(2, 0)) previews.push_back(ms);
    actions->closePreview();
    // Without this wait, the next round could find the closing window with its page already drawn
    // and stop its clock too early.
    if (!spin([&] {
          QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
          for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (w->objectName() == u"files.preview" && w->isVisible()) return false;
          }
          return true;
        })) {
      die("the preview stays open");
    }
  }
  std::vector<double> renders;
  for (int i = 0; i < Pick(8, 1); ++i) {
    QElapsedTimer t;
    t.start();
    // A new document for each sample, so loading is part of every measurement, as it is when a
    // preview opens.
    QPdfDocument doc;
    if (doc.load(pdfPath) != QPdfDocument::Error::None || doc.pageCount() != 100) die("the PDF does not load");
    const QImage img = doc.render(0, pageSize);
    if (img.isNull()) die("the page does not render");
    if (i >= Pick(2, 0)) renders.push_back(t.nsecsElapsed() / 1e6);
  }
  std::printf("PDF preview: 100 pages, the first drawn at %d x %d\n", pageSize.width(), pageSize.height());
  Record({"ui.preview.pdf", "ms", Percentile(previews, 50), "QPdfDocument load and render of page 1 (p50)",
          Percentile(renders, 50)});

  // quick_exit does not flush the standard streams, so the printed results are written out first.
  // The harness, environment and application are left without running their destructors.
  std::fflush(nullptr);
  std::quick_exit(0);
}
