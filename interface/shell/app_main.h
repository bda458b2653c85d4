// The app's entry: the application object, the environment, the main scene.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "shell/app_environment.h"

class QApplication;
class QQmlApplicationEngine;

namespace nimbrel::ui {

struct AppRun {
  QApplication* app = nullptr;
  AppEnvironment* env = nullptr;
  QQmlApplicationEngine* engine = nullptr;
};

// What a program other than `nimbrel` itself (a test probe, a benchmark)
// changes about the app it runs.
struct AppSetup {
  std::shared_ptr<Bridge> bridge;                 // null: the core's C entry points
  std::optional<AppEnvironment::Options> options;  // none: the app's own folders and service
  std::function<void(AppRun&)> ready;             // runs just before the event loop
};

// Builds the application object, the AppEnvironment, starts it, loads the
// main scene, runs setup.ready and then the event loop; leaves the process
// with the loop's exit code through leaveProcess. Never returns.
[[noreturn]] void runApp(int argc, char** argv, const AppSetup& setup = {});

// Ends the process at once with code, once standard output and error are
// flushed. No destructor runs: at this point the event thread may be blocked
// in RuvelWaitForEvent and request threads in RuvelCall, and tearing down
// what they use under them would crash the exit.
[[noreturn]] void leaveProcess(int code);

// Loads "qrc:/Nimbrel/Main.qml" with env into engine; false when it failed.
bool loadMainScene(QQmlApplicationEngine& engine, AppEnvironment* env);

}  // namespace nimbrel::ui
