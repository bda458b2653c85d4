// The helper of bench-ui-start, run as a child process per sample:
//
//   ui-start-probe           the app as `nimbrel` runs it; prints "shown
//                            <screen>" once the first frame after the core is
//                            ready has been drawn, then quits
//   ui-start-probe --core    the core alone: RuvelStart and "configure";
//                            prints "ready <seconds>" (RuvelStart to the
//                            ready reply)
//
// Both read their folders from XDG_DATA_HOME and XDG_CACHE_HOME.
#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "nimbrel/core.h"
#include "records/json.h"
#include "shell/app_environment.h"
#include "shell/app_main.h"

Q_IMPORT_QML_PLUGIN(NimbrelPlugin)

namespace {

namespace ui = nimbrel::ui;

// The item of that name in the visual tree under root (a Loader's item is
// not a QObject child of the view around it).
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

int coreAlone() {
  const std::string data = ui::AppEnvironment::defaultDataDir().toStdString();
  const std::string cache = ui::AppEnvironment::defaultCacheDir().toStdString();
  ui::Json body = ui::Json::object();
  body["dataDir"] = data;
  body["cacheDir"] = cache;
  body["testing"] = true;
  body["baseURL"] = "http://127.0.0.1:9/api/v1";
  const std::string text = body.dump();
  auto t0 = std::chrono::steady_clock::now();
  char* started = RuvelStart("", nullptr);
  RuvelFree(started);
  for (;;) {
    char* r = RuvelCall("configure", text.c_str());
    const bool notRunning = r != nullptr && std::strstr(r, "\"not_running\"") != nullptr;
    const bool ready = r != nullptr && std::strstr(r, "\"ready\":true") != nullptr;
    RuvelFree(r);
    if (ready) break;
    if (!notRunning) {
      std::fprintf(stderr, "configure failed\n");
      return 1;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("ready %.6f\n", s);
  std::fflush(stdout);
  std::quick_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--core") == 0) return coreAlone();
  ui::runApp(argc, argv, nullptr, [](ui::AppRun& run) {
    auto* window = qobject_cast<QQuickWindow*>(run.engine->rootObjects().value(0));
    if (window == nullptr) ui::leaveProcess(1);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [window] {
      for (const char* screen : {"mainWindow", "loginView"}) {
        QQuickItem* item = findItem(window->contentItem(), QString::fromLatin1(screen));
        if (item != nullptr && item->isVisible()) {
          std::printf("shown %s\n", screen);
          std::fflush(stdout);
          ui::leaveProcess(0);
        }
      }
    });
  });
}
