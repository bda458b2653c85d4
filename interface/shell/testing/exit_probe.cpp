// The app as `nimbrel` runs it (application object, environment, main scene,
// the core's C entry points), which quits while the core's threads are
// blocked: the event thread in RuvelWaitForEvent, and request threads in
// RuvelCall. ui_exit_test runs it many times and checks that every run ends
// at once with exit code 0.
//
// Built twice: against the test build of the core (whose "slow" request
// blocks its caller for a minute, so the blocked calls are certain), and
// against the core itself, where it quits with a burst of task requests in
// flight. Prints what it reached, so that the driver knows the run was not
// vacuous.
#include <QCoreApplication>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

#include "shell/app_environment.h"
#include "shell/app_main.h"

Q_IMPORT_QML_PLUGIN(NimbrelPlugin)

namespace nimbrel::ui {
namespace {

constexpr int kBlocked = 8;
constexpr int kBurst = 32;

#ifdef NIMBREL_EXIT_PROBE_TEST_CORE
void quitSoon() { QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit); }

// Blocks kBlocked request threads in "slow", waits until the worker has them
// all, then quits.
void blockAndQuit(Core* core) {
  for (int i = 0; i < kBlocked; ++i) {
    core->callNoReply(QStringLiteral("slow"), [] { return Json::parse(R"({"ms":60000})"); }, nullptr, [](auto) {});
  }
  auto* poll = new QTimer(core);
  poll->callOnTimeout([core, poll] {
    core->call<qint64>(QStringLiteral("slowing"), Core::emptyBody, poll, [poll](Expected<qint64> n) {
      if (!n || n.value() < kBlocked || !poll->isActive()) return;
      poll->stop();
      std::printf("probe: %lld requests blocked in the core\n", static_cast<long long>(n.value()));
      quitSoon();
    });
  });
  poll->start(10);
}
#else
// Sends a burst of task requests and quits while they are under way.
void burstAndQuit(Core* core) {
  const Placement inbox{QStringLiteral("General"), QStringLiteral("Inbox"), QStringLiteral("Inbox"), std::nullopt};
  for (int i = 0; i < kBurst; ++i) {
    core->addTask(QStringLiteral("task %1").arg(i), inbox, TaskFields{}, nullptr, [](auto) {});
  }
  std::printf("probe: %d requests sent\n", kBurst);
  QTimer::singleShot(5, QCoreApplication::instance(), &QCoreApplication::quit);
}
#endif

}  // namespace
}  // namespace nimbrel::ui

int main(int argc, char** argv) {
  using namespace nimbrel::ui;
  runApp(argc, argv, nullptr, [](AppRun& run) {
    Core* core = run.env->core();
    auto* wait = new QTimer(core);
    wait->callOnTimeout([core, wait] {
      if (!core->isReady() && !core->hasStartFailed()) return;
      wait->stop();
      if (core->isReady()) {
        std::printf("probe: ready\n");
      } else {
        std::printf("probe: start failed: %s\n", qUtf8Printable(core->problemText()));
      }
      std::fflush(stdout);
#ifdef NIMBREL_EXIT_PROBE_TEST_CORE
      blockAndQuit(core);
#else
      burstAndQuit(core);
#endif
    });
    wait->start(5);
  });
}
