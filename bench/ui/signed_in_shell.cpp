#include "signed_in_shell.h"

#include "app_start.h"
#include "client/core.h"
#include "client/core_link.h"
#include "frames.h"
#include "shell/app_shell.h"
#include "testservice/testservice.h"

namespace nimbrel::bench {

// Expects a service that is not yet started, and gives it back stopped.
ui::AppShell* SignedInShell(const QString& home, testservice::Service& service) {
  if (service.Start()) Die("the stand-in did not start");
  ui::AppShell::Options options;
  options.env = ui::AppEnvironment::Options{home + "/data", home + "/cache",
                                            QString::fromStdString(service.BaseURL()), true};
  options.tray = false;
  // Nothing here deletes the shell; the raw pointer goes to the caller.
  auto* shell = new ui::AppShell(std::make_shared<ui::CoreLink>(), options);
  ui::Core* core = shell->env()->core();
  shell->env()->start();
  if (!spin([&] { return core->isReady(); }, 20000)) Die("the core did not start");
  core->sendLoginCode("bench@example.org");
  if (!spin([&] { return core->state().auth.step == "code"; }, 10000)) Die("no sign-in code was asked for");
  core->verifyLoginCode(QString::fromStdString(*service.LastCode("bench@example.org")));
  if (!spin([&] { return core->isLoggedIn(); }, 10000)) Die("the sign-in did not complete");
  service.Stop();
  return shell;
}

}  // namespace nimbrel::bench
