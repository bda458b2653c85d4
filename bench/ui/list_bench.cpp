// The task list on the 100,000-task fixture, in the real main window
// (offscreen, software rendering), against the real core on a copy of the
// fixture:
//   ui.list.open     switching the sidebar to the Flagged list (about 7,000
//                    open tasks) until its first 200 rows are on screen
//                    (the frame after they arrived)      | the same "tasks.list" through RuvelCall alone
//   ui.list.scroll   frame time (p95) while scrolling that list at 5,000
//                    rows, thumbnails loading as rows come into view
//                                                        | frame time (p50) of the same scroll
//   ui.thumb.decode  a 24-megapixel JPEG to a thumbnail 128 pixels high,
//                    through a picture worker           | QImageReader decoding it in full
//   ui.thumb.worker100  100 photos' thumbnails (4 megapixels each, 300
//                    pixels) through a picture worker, one after another
//                                                        | the same decodes in this process
//   ui.thumb.first.extra  what the first thumbnail after the workers start
//                    (the worker's start included) takes more than the
//                    same one from a running worker (medians) | limit 100 ms
// The thumbnails come from renditions placed in the core's file cache, so
// they are decoded as they would be after a sync.
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app_start.h"
#include "benchkit.h"
#include "client/core.h"
#include "environment/app_environment.h"
#include "environment/pictures.h"
#include "environment/thumbnails.h"
#include "pictures/decoders.h"
#include "frames.h"
#include "layout.h"
#include "list/task_list_presenter.h"
#include "list/testing/view_harness.h"
#include "nimbrel/core.h"
#include "windowmodel/window_model.h"

namespace fs = std::filesystem;
namespace ui = nimbrel::ui;
using nimbrel::bench::Die;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;
using nimbrel::bench::spin;
using nimbrel::bench::untilNextFrame;

namespace {

// A photo-like JPEG; seed varies its colours.
QByteArray jpegBytes(int w, int h, int quality, int seed = 0) {
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, w, h);
  g.setColorAt(0, QColor("#3a7d44"));
  g.setColorAt(1, QColor("#e9c46a"));
  p.fillRect(img.rect(), g);
  for (int i = 0; i < 40; ++i) {
    p.fillRect((i * 7919) % w, (i * 104729) % h, w / 12, h / 10,
               QColor::fromHsv((i * 37 + seed * 11) % 360, 160, 200));
  }
  p.end();
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  QImageWriter writer(&buf, "jpeg");
  writer.setQuality(quality);
  writer.write(img);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::bench::UseOffscreenQuick();
  QGuiApplication app(argc, argv);

  const std::string dir = nimbrel::bench::FixtureHome("ui-list");
  const std::unique_ptr<ui::AppEnvironment> env = nimbrel::bench::StartOnFixture(dir);
  ui::Core* core = env->core();

  nimbrel::ui::testing::MainWindowHarness harness(env.get());
  if (!harness.ok()) Die("the main window did not load");
  ui::WindowModel* model = harness.model();
  QQuickWindow* window = harness.window();
  auto list = [&] { return harness.list(); };
  if (!spin([&] { return list() != nullptr && list()->loaded(); })) Die("the inbox did not load");

  using nimbrel::bench::Pick;
  // ---- ui.list.open ------------------------------------------------------------
  // The Flagged list's rows have arrived: 200 rows (all there are, on the
  // quick form's small fixture), every one flagged.
  auto flaggedRows = [&] {
    ui::TaskRows* rows = list() != nullptr ? list()->rows() : nullptr;
    if (rows == nullptr || rows->count() == 0 || rows->count() != std::min<qint64>(200, list()->total())) return false;
    for (const ui::TaskItem& t : rows->tasks()) {
      if (!t.flagged) return false;
    }
    return true;
  };
  std::vector<double> opens, arrivals;
  qint64 total = 0;
  const int warm = Pick(3, 0), rounds = warm + Pick(10, 1);
  for (int i = 0; i < rounds; ++i) {
    model->setSidebar(ui::SidebarItem::inbox(ui::InboxType::All));
    if (!spin([&] { return list()->loaded() && list()->currentQuery().list->kind == "inbox"; })) Die("inbox");
    spin([] { return false; }, 30);  // the inbox's own frames and summaries settle
    untilNextFrame(window);

    QElapsedTimer t;
    t.start();
    model->setSidebar(ui::SidebarItem::flagged());
    if (!spin(flaggedRows)) Die("flagged");
    const double arrived = t.nsecsElapsed() / 1e6;
    untilNextFrame(window);
    const double ms = t.nsecsElapsed() / 1e6;
    if (i >= warm) arrivals.push_back(arrived);
    total = list()->total();
    if (i >= warm) opens.push_back(ms);  // the first few warm the caches
  }

  // The anchor: the same query alone.
  ui::TaskQuery q = model->taskQuery();
  const std::string body = ui::dumpJson(ui::toJson(q)).toStdString();
  std::vector<double> direct;
  for (int i = 0; i < rounds; ++i) {
    QElapsedTimer t;
    t.start();
    char* r = RuvelCall("tasks.list", body.c_str());
    const double ms = t.nsecsElapsed() / 1e6;
    if (r == nullptr || std::strncmp(r, "{\"p\":", 5) != 0) Die("tasks.list failed");
    RuvelFree(r);
    if (i >= warm) direct.push_back(ms);
  }
  std::printf("Flagged list: %lld open tasks match; its rows arrive after %.1f ms (p50)\n",
              static_cast<long long>(total), Percentile(arrivals, 50));
  Record({"ui.list.open", "ms", Percentile(opens, 50), "\"tasks.list\" alone, same query (p50)",
          Percentile(direct, 50)});

  // ---- ui.list.scroll ------------------------------------------------------------
  model->setListLimit(ui::TaskListPresenter::kCeiling);
  // 5,000 rows (fewer on the quick form's small fixture).
  if (!spin([&] { return list()->loaded() && list()->rows()->count() == std::min<qint64>(5000, list()->total()); },
            120000)) {
    Die("5,000 rows");
  }
  // Renditions in the core's cache for every row's preview file, as a sync
  // would have left them.
  {
    QStringList ids;
    for (const ui::TaskItem& t : list()->rows()->tasks()) ids << t.id;
    std::optional<QMap<QString, ui::FileSummary>> summaries;
    core->fileSummaries(ids, nullptr, [&](QMap<QString, ui::FileSummary> s) { summaries = s; });
    if (!spin([&] { return summaries.has_value(); })) Die("summaries");
    const QByteArray picture = jpegBytes(512, 384, 85);
    int written = 0;
    for (const ui::FileSummary& s : *summaries) {
      if (!s.preview) continue;
      nimbrel::model::File f;
      f.ID = s.preview->id.toStdString();
      f.Hash = s.preview->hash.toStdString();
      f.Name = s.preview->name.toStdString();
      for (const char* rendition : {"jpeglowres", "videoimage"}) {
        const std::string path = dir + "/cache/files/" + nimbrel::files::internal::IDFolder(f.ID) + "/" +
                                 nimbrel::files::internal::RenditionFolder(f.Hash, rendition) + "/" +
                                 nimbrel::files::internal::RenditionFile(rendition, f);
        fs::create_directories(fs::path(path).parent_path());
        QFile out(QString::fromStdString(path));
        if (out.open(QIODevice::WriteOnly)) out.write(picture);
      }
      ++written;
    }
    std::printf("thumbnails: %d preview files with renditions in the cache\n", written);
  }
  QQuickItem* view = harness.item(QStringLiteral("taskList"));
  if (view == nullptr) Die("no list view");
  QMetaObject::invokeMethod(view, "positionViewAtBeginning");
  untilNextFrame(window);
  std::vector<double> frames;
  const double step = 48;  // points per frame: about 3,000 points a second at 60 frames
  const double end = view->property("contentHeight").toDouble() - view->height();
  double y = 0;
  for (int i = 0; i < Pick(1500, 5) && y < end; ++i) {
    y += step;
    view->setProperty("contentY", y);
    frames.push_back(untilNextFrame(window));
    // Decoded thumbnails arrive between frames, as they would.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  ui::Thumbnails* thumbs = ui::Thumbnails::of(env.get());
  std::printf("scrolled %zu frames; %d thumbnails cached\n", frames.size(), thumbs->cachedCount());
  Record({"ui.list.scroll", "ms", Percentile(frames, 95), "the same scroll's frame time (p50)",
          Percentile(frames, 50)});

  // ---- ui.thumb.decode -----------------------------------------------------------
  const QString big = QString::fromStdString(dir + "/24mp.jpg");
  const QSize bigSize = Pick(QSize(6000, 4000), QSize(1200, 800));
  {
    QFile f(big);
    if (!f.open(QIODevice::WriteOnly)) Die("cannot write the 24-megapixel picture");
    f.write(jpegBytes(bigSize.width(), bigSize.height(), 90));
  }
  std::vector<double> thumbsMs, full;
  for (int i = 0; i < Pick(12, 1); ++i) {
    QElapsedTimer t;
    t.start();
    std::optional<QImage> img = ui::Pictures::shared()->picture(big, QSize(128, 128));
    const double ms = t.nsecsElapsed() / 1e6;
    if (!img || img->height() != 128) Die("the thumbnail is not 128 pixels high");
    if (i >= Pick(2, 0)) thumbsMs.push_back(ms);
  }
  for (int i = 0; i < Pick(6, 1); ++i) {
    QElapsedTimer t;
    t.start();
    QImageReader reader(big);
    const QImage img = reader.read();
    const double ms = t.nsecsElapsed() / 1e6;
    if (img.size() != bigSize) Die("the full decode failed");
    if (i >= Pick(1, 0)) full.push_back(ms);
  }
  Record({"ui.thumb.decode", "ms", Percentile(thumbsMs, 50), "QImageReader full decode (p50)", Percentile(full, 50)});

  // ---- ui.thumb.worker100 ----------------------------------------------------------
  // 100 photos of 2,400 × 1,800 pixels, each with a picture of its own.
  std::vector<QString> photos;
  for (int i = 0; i < Pick(100, 3); ++i) {
    const QString path = QString::fromStdString(dir + "/photo-" + std::to_string(i) + ".jpg");
    if (!QFileInfo::exists(path)) {
      QFile f(path);
      if (!f.open(QIODevice::WriteOnly)) Die("cannot write a photo");
      f.write(jpegBytes(2400, 1800, 85, i));
    }
    photos.push_back(path);
  }
  const QSizeF target(300, 300);
  auto throughWorkers = [&] {
    for (const QString& p : photos) {
      if (!ui::Pictures::shared()->picture(p, target)) Die("a photo's thumbnail failed in the worker");
    }
  };
  auto inProcess = [&] {
    for (const QString& p : photos) {
      auto file = std::make_unique<QFile>(p);
      if (!file->open(QIODevice::ReadOnly) || !ui::decodePicture(std::move(file), target)) {
        Die("a photo's thumbnail failed here");
      }
    }
  };
  std::vector<double> viaWorkers, here;
  for (int round = 0; round < Pick(5, 1); ++round) {
    // Taking turns, so that both meet the same load.
    viaWorkers.push_back(nimbrel::bench::TimeSeconds(throughWorkers) * 1000);
    here.push_back(nimbrel::bench::TimeSeconds(inProcess) * 1000);
  }
  Record({"ui.thumb.worker100", "ms", Percentile(viaWorkers, 50), "the same 100 decodes in this process (p50)",
          Percentile(here, 50)});

  // ---- ui.thumb.first.extra --------------------------------------------------------
  std::vector<double> firsts, warms;
  for (int round = 0; round < Pick(9, 1); ++round) {
    // New workers, none running yet: the first thumbnail starts one.
    ui::Pictures::setShared(std::make_shared<ui::Pictures>());
    QElapsedTimer t;
    t.start();
    if (!ui::Pictures::shared()->picture(photos.front(), target)) Die("the first thumbnail failed");
    firsts.push_back(t.nsecsElapsed() / 1e6);
    t.restart();
    if (!ui::Pictures::shared()->picture(photos.front(), target)) Die("the warm thumbnail failed");
    warms.push_back(t.nsecsElapsed() / 1e6);
  }
  const double first = Percentile(firsts, 50), running = Percentile(warms, 50);
  std::printf("first thumbnail after the workers start: %.1f ms (p50), from a running worker: %.1f ms (p50)\n",
              first, running);
  Record({"ui.thumb.first.extra", "ms", first - running, "limit", 100});

  // The core's threads stay where they are: leave without destructors.
  std::fflush(nullptr);
  std::quick_exit(0);
}
