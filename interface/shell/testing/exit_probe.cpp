// The app as `nimbrel` runs it (application object, environment, main scene,
// the core's C entry points), which quits while the core's threads are
// blocked: the event thread in RuvelWaitForEvent, and request threads in
// RuvelCall. ui_exit_test runs it many times and checks that every run ends
// at once with exit code 0.
//
// Built twice: against the test build of the core, whose "slow" request
// blocks its caller for a minute, so the blocked calls are certain; and
// against the core itself, which signs in against a service stand-in running
// in this process (with "testing" on: no keyring is touched) and quits with
// a burst of task requests in flight. Prints what it reached, so that the
// driver knows the run was not vacuous.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <map>
#include <mutex>

#include "app_main.h"
#include "environment/app_environment.h"

#ifndef NIMBREL_EXIT_PROBE_TEST_CORE
#include "testservice/testservice.h"
#endif

namespace nimbrel::ui {
namespace {

void say(const char* text) {
  std::printf("probe: %s\n", text);
  std::fflush(stdout);
}

// Calls then once pred holds, checking every few milliseconds.
void whenever(QObject* ctx, std::function<bool()> pred, std::function<void()> then) {
  auto* poll = new QTimer(ctx);
  poll->callOnTimeout([poll, pred = std::move(pred), then = std::move(then)] {
    if (!pred()) return;
    poll->stop();
    poll->deleteLater();
    then();
  });
  poll->start(5);
}

#ifdef NIMBREL_EXIT_PROBE_TEST_CORE
constexpr int kBlocked = 8;

// Blocks kBlocked request threads in "slow", waits until the worker has them
// all, then quits.
void run(Core* core) {
  for (int i = 0; i < kBlocked; ++i) {
    core->callNoReply(QStringLiteral("slow"), [] { return Json::parse(R"({"ms":60000})"); }, nullptr, [](auto) {});
  }
  auto* poll = new QTimer(core);
  poll->callOnTimeout([core, poll] {
    core->call<qint64>(QStringLiteral("slowing"), Core::emptyBody, poll, [poll](Expected<qint64> n) {
      if (!n || n.value() < kBlocked || !poll->isActive()) return;
      poll->stop();
      std::printf("probe: %lld requests blocked in the core\n", static_cast<long long>(n.value()));
      std::fflush(stdout);
      QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    });
  });
  poll->start(10);
}
#else
constexpr int kBurst = 32;
constexpr const char* kEmail = "probe@example.org";

std::mutex codesMu;
std::map<std::string, std::string> codes;  // guarded by codesMu: the stand-in's threads write it

std::string codeFor(const std::string& email) {
  std::lock_guard<std::mutex> l(codesMu);
  return codes.count(email) != 0 ? codes[email] : std::string();
}

// Signs in with the code the stand-in e-mailed, sends a burst of task
// requests and quits while they are under way.
void run(Core* core) {
  core->sendLoginCode(QString::fromLatin1(kEmail));
  // As a person would: the code is typed once the code step shows (the core
  // takes a code only for the address it sent one to).
  whenever(core, [core] { return core->state().auth.codeEmail.has_value() && !codeFor(kEmail).empty(); },
           [core] { core->verifyLoginCode(QString::fromStdString(codeFor(kEmail))); });
  whenever(core, [core] { return core->isLoggedIn(); }, [core] {
    say("signed in");
    const Placement inbox{QStringLiteral("General"), QStringLiteral("Inbox"), QStringLiteral("Inbox"), std::nullopt};
    for (int i = 0; i < kBurst; ++i) {
      core->addTask(QStringLiteral("task %1").arg(i), inbox, TaskFields{}, nullptr, [](auto) {});
    }
    std::printf("probe: %d requests sent\n", kBurst);
    std::fflush(stdout);
    QTimer::singleShot(5, QCoreApplication::instance(), &QCoreApplication::quit);
  });
}
#endif

}  // namespace
}  // namespace nimbrel::ui

int main(int argc, char** argv) {
  using namespace nimbrel::ui;
  AppSetup setup;
#ifndef NIMBREL_EXIT_PROBE_TEST_CORE
  nimbrel::testservice::Options opt;
  opt.onCode = [](const std::string& email, const std::string& code) {
    std::lock_guard<std::mutex> l(codesMu);
    codes[email] = code;
  };
  // Never stopped or destroyed: the process leaves without destructors.
  auto* service = new nimbrel::testservice::Service(opt);
  if (auto err = service->Start()) {
    std::fprintf(stderr, "probe: the stand-in did not start: %s\n", err.text().c_str());
    return 1;
  }
  setup.options = AppEnvironment::Options{{}, {}, QString::fromStdString(service->BaseURL()), true};
#endif
  setup.ready = [](AppRun& run) {
    Core* core = run.env->core();
    whenever(core, [core] { return core->isReady() || core->hasStartFailed(); }, [core] {
      if (core->isReady()) {
        say("ready");
      } else {
        std::printf("probe: start failed: %s\n", qUtf8Printable(core->problemText()));
        std::fflush(stdout);
      }
      nimbrel::ui::run(core);
    });
  };
  runApp(argc, argv, setup);
}
