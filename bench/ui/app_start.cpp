/*
 * Prepares a benchmark process: environment variables configure Qt, a home folder is rebuilt
 * around a copied database, and the app environment starts on that folder. StartOnFixture takes
 * the path FixtureHome returns. Both end the process through Die on failure, so callers need no
 * error checks.
 */
#include "app_start.h"

#include <QGuiApplication>

#include <cerrno>  // program_invocation_short_name
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "benchkit.h"
#include "client/core.h"
#include "client/core_link.h"
#include "environment/app_environment.h"
#include "fixture.h"
#include "frames.h"

namespace nimbrel::bench {

namespace fs = std::filesystem;
namespace fx = fixture;

void UseOffscreenQuick() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE")) qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");
  // Unlike the settings above, this replaces a value already in the environment.
  qputenv("QSG_RENDER_LOOP", "basic");
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  // quick_exit does not flush stdio, so buffered output would be lost without this.
  std::fflush(nullptr);
  std::quick_exit(1);
}

std::string FixtureHome(const std::string& name) {
  const std::string fixture = fx::Ready();
  const std::string home = fs::path(Dir()) / name;
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home + "/data", ec);
  // copy_file refuses to overwrite, so a database that remove_all failed to delete ends the run
  // instead of being reused.
  if (ec || !fs::copy_file(fixture, home + "/data/nimbrel.sqlite", ec)) Die("cannot copy the fixture to " + home);
  return home;
}

std::unique_ptr<ui::AppEnvironment> StartOnFixture(const std::string& home) {
  auto env = std::make_unique<ui::AppEnvironment>(
      std::make_shared<ui::CoreLink>(),
      ui::AppEnvironment::Options{QString::fromStdString(home + "/data"), QString::fromStdString(home + "/cache"),
                                  QStringLiteral("http://127.0.0.1:9/api/v1"), true});
  env->start();
  ui::Core* core = env->core();
  // The wait ends on readiness, failure or timeout; the second isReady tells success from the
  // other two.
  if (!spin([&] { return core->isReady() || core->hasStartFailed(); }, 120000) || !core->isReady()) {
    Die("the core did not start: " + core->problemText().toStdString());
  }
  return env;
}

}  // namespace nimbrel::bench
