// The app as `nimbrel` runs it, which adds tasks and quits in the same turn
// of its event loop, while the core has not saved them yet. ui_quit_test
// runs it, then counts the tasks that reached the database.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "app_main.h"
#include "client/core.h"
#include "environment/app_environment.h"

int main(int argc, char** argv) {
  using namespace nimbrel::ui;
  constexpr int kTasks = 200;
  AppSetup setup;
  setup.ready = [](AppRun& run) {
    Core* core = run.env->core();
    auto* wait = new QTimer(core);
    wait->callOnTimeout([core, wait] {
      if (!core->isReady() && !core->hasStartFailed()) return;
      wait->stop();
      const Placement inbox{QStringLiteral("General"), QStringLiteral("Inbox"), QStringLiteral("Inbox"), std::nullopt};
      for (int i = 0; i < kTasks; ++i) {
        core->addTask(QStringLiteral("saved before quitting %1").arg(i), inbox, TaskFields{}, nullptr, [](auto) {});
      }
      std::printf("probe: %d tasks sent\n", kTasks);
      std::fflush(stdout);
      QCoreApplication::quit();
    });
    wait->start(5);
  };
  runApp(argc, argv, setup);
}
