// The map screen on the 100,000-task fixture (a tenth of its tasks and
// some of its photos carry a position over Europe), in the real main window
// (offscreen, software rendering), against the real core on a copy of the
// fixture, with no tile server (the offline base layer alone):
//   ui.map.open  switching from the task list to the map until its pins and
//                its base layer are painted (p50)
//                                      | "map.tasks" alone, same window (p50)
//   ui.map.pan   frame time while dragging the map with 250 task pins and 60
//                photo pins (p95)      | the same drag's frame time (p50)
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "benchkit.h"
#include "client/core.h"
#include "client/core_link.h"
#include "environment/app_environment.h"
#include "fixture.h"
#include "frames.h"
#include "kit/testing/window_harness.h"
#include "map/map_screen_controller.h"
#include "map/map_view.h"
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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-ui-map: %s\n", what.c_str());
  std::fflush(nullptr);
  std::quick_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  qputenv("QSG_RENDER_LOOP", "basic");
  qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");

  const std::string fixture = fx::Ready();
  const std::string dir = fs::path(nimbrel::bench::Dir()) / "ui-map";
  fs::remove_all(dir);
  fs::create_directories(dir + "/data");
  fs::copy_file(fixture, dir + "/data/nimbrel.sqlite");
  // No tile server: the benchmark measures the app, not the network.
  fs::create_directories(dir + "/config/nimbrel");
  {
    QFile conf(QString::fromStdString(dir + "/config/nimbrel/map.conf"));
    if (!conf.open(QIODevice::WriteOnly) || conf.write("[tiles]\nurl=\n") < 0) die("the map settings");
  }
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir + "/config"));
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(dir + "/cache-home"));
  QGuiApplication app(argc, argv);

  ui::AppEnvironment env(std::make_shared<ui::CoreLink>(),
                         ui::AppEnvironment::Options{QString::fromStdString(dir + "/data"),
                                                     QString::fromStdString(dir + "/cache"),
                                                     QStringLiteral("http://127.0.0.1:9/api/v1"), true});
  env.start();
  ui::Core* core = env.core();
  if (!spin([&] { return core->isReady() || core->hasStartFailed(); }, 120000) || !core->isReady()) {
    die("the core did not start: " + core->problemText().toStdString());
  }

  nimbrel::ui::testing::WindowHarness harness(&env);
  if (!harness.ok()) die("the main window did not load");
  ui::WindowModel* model = harness.model();
  QQuickWindow* window = harness.window();
  model->setShowInspector(false);
  // The detail column's screen (a screen switched away from may linger
  // until its deferred deletion).
  QQuickItem* const detail = harness.item(QStringLiteral("detailColumn"));
  if (!detail) die("no detail column");
  auto shown = [&]() -> QQuickItem* { return detail->property("item").value<QQuickItem*>(); };
  auto controller = [&]() -> ui::MapScreenController* {
    QQuickItem* screen = shown();
    return screen && screen->objectName() == QLatin1String("mapScreen")
               ? screen->property("controller").value<ui::MapScreenController*>()
               : nullptr;
  };

  // ---- ui.map.open ----------------------------------------------------------------
  using nimbrel::bench::Pick;
  std::vector<double> opens;
  int pins = 0;
  const int warm = Pick(4, 0), rounds = warm + Pick(10, 1);
  for (int i = 0; i < rounds; ++i) {
    model->selectSidebar(QStringLiteral("all"));
    if (!spin([&] { return controller() == nullptr; })) {
      die("the task list: " + (shown() ? shown()->objectName().toStdString() : std::string("none")) + " " +
          std::to_string(model->sidebar() ? int(model->sidebar()->kind()) : -1));
    }
    untilNextFrame(window);

    QElapsedTimer t;
    t.start();
    model->selectSidebar(QStringLiteral("map"));
    if (!spin([&] { return controller() != nullptr; })) die("no map screen");
    ui::MapScreenController* c = controller();
    auto* map = shown()->property("map").value<ui::MapView*>();
    if (!map) die("no map");
    if (!spin([&] { return c->loads() >= 1 && c->count() > 0; })) die("no pins");
    do {
      untilNextFrame(window);
    } while (!map->tilesComplete() && t.elapsed() < 30000);
    if (i >= warm) opens.push_back(t.nsecsElapsed() / 1e6);  // the first few warm the caches
    pins = c->count();
  }
  const std::string body = R"({"context":"","search":"","limit":250})";
  std::vector<double> direct;
  for (int i = 0; i < rounds; ++i) {
    QElapsedTimer t;
    t.start();
    char* r = RuvelCall("map.tasks", body.c_str());
    const double ms = t.nsecsElapsed() / 1e6;
    if (r == nullptr || std::strncmp(r, "{\"p\":", 5) != 0) die("map.tasks failed");
    RuvelFree(r);
    if (i >= warm) direct.push_back(ms);
  }
  std::printf("the map opened with %d pins\n", pins);
  Record({"ui.map.open", "ms", Percentile(opens, 50), "\"map.tasks\" alone, same window (p50)",
          Percentile(direct, 50)});

  // ---- ui.map.pan -----------------------------------------------------------------
  ui::MapScreenController* c = controller();
  auto* map = shown()->property("map").value<ui::MapView*>();
  // The whole of the fixture's places in view: both queries at their limits
  // (the quick form's small fixture has fewer places).
  map->showRegion(47.5, 10, 30, 48);
  const int full = Pick(250, 1);
  if (!spin([&] { return c->loadKey() && c->loadKey()->region && c->loads() >= 2 && c->count() >= full; }, 30000)) {
    die("the pins of the region");
  }
  int photos = 0;
  for (const ui::MapPin& p : c->pins()) photos += p.file ? 1 : 0;
  untilNextFrame(window);
  std::vector<double> frames;
  for (int pass = 0; pass < Pick(4, 1); ++pass) {
    for (int step = 0; step < Pick(40, 4); ++step) {
      map->panBy(pass % 2 == 0 ? -12 : 12, step % 2 == 0 ? 3 : -3);
      frames.push_back(untilNextFrame(window));
    }
  }
  std::printf("dragging over %d task pins and %d photo pins: %zu frames\n", c->count() - photos, photos,
              frames.size());
  Record({"ui.map.pan", "ms", Percentile(frames, 95), "the same drag's frame time (p50)", Percentile(frames, 50)});

  std::fflush(nullptr);
  std::quick_exit(0);
}
