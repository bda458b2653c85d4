// The app's entry: the application object, the environment, the main scene.
#pragma once

#include <functional>
#include <memory>

class QApplication;
class QQmlApplicationEngine;

namespace nimbrel::ui {

class AppEnvironment;
class Bridge;

struct AppRun {
  QApplication* app = nullptr;
  AppEnvironment* env = nullptr;
  QQmlApplicationEngine* engine = nullptr;
};

// Builds the application object, the AppEnvironment over bridge (the core's C
// entry points when null), loads the main scene, starts the environment,
// runs ready (when given) and then the event loop; leaves the process with
// the loop's exit code through leaveProcess. Never returns.
[[noreturn]] void runApp(int argc, char** argv, std::shared_ptr<Bridge> bridge = nullptr,
                         const std::function<void(AppRun&)>& ready = {});

// Ends the process at once with code, once standard output and error are
// flushed. No destructor runs: at this point the event thread may be blocked
// in RuvelWaitForEvent and request threads in RuvelCall, and tearing down
// what they use under them would crash the exit.
[[noreturn]] void leaveProcess(int code);

// Loads "qrc:/Nimbrel/Main.qml" with env into engine; false when it failed.
bool loadMainScene(QQmlApplicationEngine& engine, AppEnvironment* env);

}  // namespace nimbrel::ui
