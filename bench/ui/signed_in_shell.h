// The benchmarks of the app's windows that need an account: the app's shell
// signed in at an in-process stand-in of the service.
#pragma once

#include <QString>

namespace nimbrel::testservice {
class Service;
}
namespace nimbrel::ui {
class AppShell;
}

namespace nimbrel::bench {

// The app's shell on home's folders, signed in at the stand-in (which is
// stopped after that: the core works offline), without a tray icon; dies
// when a step fails.
ui::AppShell* SignedInShell(const QString& home, testservice::Service& service);

}  // namespace nimbrel::bench
