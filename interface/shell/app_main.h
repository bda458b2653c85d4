// The app's entry: the application object, the launch's command line, the
// hand-over to a running instance, the shell, the event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "environment/app_environment.h"

class QApplication;
class QQmlApplicationEngine;

namespace nimbrel::ui {

class AppShell;

struct AppRun {
  QApplication* app = nullptr;
  AppEnvironment* env = nullptr;
  // Its root objects are the main windows, in the order they were opened.
  QQmlApplicationEngine* engine = nullptr;
  AppShell* shell = nullptr;
};

// What a program other than `nimbrel` itself (a test probe, a benchmark)
// changes about the app it runs.
struct AppSetup {
  std::shared_ptr<Bridge> bridge;                 // null: the core's C entry points
  std::optional<AppEnvironment::Options> options;  // none: the app's own folders and service
  std::function<void(AppRun&)> ready;             // runs just before the event loop
};

// Builds the application object and reads the command line (see launch.h).
// When another instance runs over the same data folder, hands it the
// request, prints its refusal if any and leaves (1 on a refusal or failure,
// else 0). Otherwise builds the AppShell (its environment over setup's
// bridge and options), starts the environment, serves later launches, takes
// in this launch's request, runs setup.ready and then the event loop. Once
// the loop has ended it waits (3 s at most) for the edits still under way,
// then leaves the process with the loop's exit code through leaveProcess.
// Never returns.
[[noreturn]] void runApp(int argc, char** argv, const AppSetup& setup = {});

// Ends the process at once with code, once standard output and error are
// flushed. No destructor runs: at this point the event thread may be blocked
// in RuvelWaitForEvent and request threads in RuvelCall, and tearing down
// what they use under them would crash the exit.
[[noreturn]] void leaveProcess(int code);

// Loads "qrc:/Nimbrel/Shell/Main.qml" with env into engine; false when it failed.
bool loadMainScene(QQmlApplicationEngine& engine, AppEnvironment* env);

}  // namespace nimbrel::ui
