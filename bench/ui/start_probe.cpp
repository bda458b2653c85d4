// The helper of bench-ui-start, run as a child process per sample; its
// folders come from XDG_DATA_HOME and XDG_CACHE_HOME, the service from
// NIMBREL_SERVICE_URL:
//
//   ui-start-probe                 the app as `nimbrel` runs it; prints
//                                  "shown <screen>" once the first frame
//                                  after the core is ready has been drawn
//   ui-start-probe --core          the core alone: RuvelStart and
//                                  "configure"; prints "ready <seconds>"
//                                  (RuvelStart to the ready reply)
//   ui-start-probe --sign-in EMAIL the core alone signs in: it asks for a
//                                  code, reads it from standard input, and
//                                  ends once the state says logged in (the
//                                  session is kept in the keychain)
#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "environment/app_environment.h"
#include "nimbrel/core.h"
#include "records/json.h"
#include "shell/app_main.h"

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

std::string call(const char* name, const std::string& body) {
  char* r = RuvelCall(name, body.c_str());
  std::string out = r != nullptr ? r : "";
  RuvelFree(r);
  return out;
}

// RuvelStart and "configure" as the app sends it; false when it failed.
bool startCore() {
  ui::Json body = ui::Json::object();
  body["dataDir"] = ui::AppEnvironment::defaultDataDir().toStdString();
  body["cacheDir"] = ui::AppEnvironment::defaultCacheDir().toStdString();
  body["testing"] = false;
  if (auto url = ui::AppEnvironment::serviceURLFromEnvironment()) body["baseURL"] = url->toStdString();
  const std::string text = body.dump();
  RuvelFree(RuvelStart("", nullptr));
  for (;;) {
    const std::string r = call("configure", text);
    if (r.find("\"ready\":true") != std::string::npos) return true;
    if (r.find("\"not_running\"") == std::string::npos) {
      std::fprintf(stderr, "configure failed: %s\n", r.c_str());
      return false;
    }
  }
}

int coreAlone() {
  auto t0 = std::chrono::steady_clock::now();
  if (!startCore()) return 1;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("ready %.6f\n", s);
  std::fflush(stdout);
  std::quick_exit(0);
}

int signIn(const char* email) {
  if (!startCore()) return 1;
  ui::Json text = ui::Json::object();
  text["text"] = email;
  call("login.sendCode", text.dump());
  std::printf("code sent\n");
  std::fflush(stdout);
  char code[64] = {0};
  if (std::fgets(code, sizeof code, stdin) == nullptr) return 1;
  code[std::strcspn(code, "\r\n")] = '\0';
  text["text"] = code;
  call("login.verify", text.dump());
  for (;;) {
    char* state = RuvelWaitForEvent();
    const bool in = state != nullptr && std::strstr(state, "\"loggedIn\":true") != nullptr;
    RuvelFree(state);
    if (in) break;
  }
  std::printf("signed in\n");
  std::fflush(stdout);
  std::quick_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--core") == 0) return coreAlone();
  if (argc > 2 && std::strcmp(argv[1], "--sign-in") == 0) return signIn(argv[2]);
  ui::AppSetup setup;
  setup.ready = [](ui::AppRun& run) {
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
  };
  ui::runApp(argc, argv, setup);
}
