// ui.window.open: a second main window, from asking for it to its first
// frame with the main window's content (signed in: toolbar, columns), beside
// the first main window of the process, measured the same way. Signed in at
// an in-process stand-in of the service; the core works offline after that.
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "benchkit.h"
#include "client/core.h"
#include "client/core_link.h"
#include "shell/app_shell.h"
#include "shell/app_windows.h"
#include "testservice/testservice.h"

namespace {

namespace ui = nimbrel::ui;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;

constexpr int kSamples = 15;

bool spin(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

// Milliseconds from asking for a main window to its first frame.
double openOne(ui::AppWindows* windows, QQuickWindow** opened) {
  QElapsedTimer t;
  t.start();
  QQuickWindow* w = windows->openMainWindow();
  if (w == nullptr) return -1;
  bool swapped = false;
  QObject::connect(w, &QQuickWindow::frameSwapped, w, [&] { swapped = true; }, Qt::DirectConnection);
  if (!spin([&] { return swapped; }, 10000)) return -1;
  const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
  QObject::disconnect(w, &QQuickWindow::frameSwapped, w, nullptr);
  *opened = w;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE")) qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");
  QGuiApplication app(argc, argv);
  QTemporaryDir home(QString::fromStdString(nimbrel::bench::Dir()) + "/ui-window-XXXXXX");
  nimbrel::testservice::Service service;
  if (service.Start()) {
    std::fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }
  ui::AppShell::Options options;
  options.env = ui::AppEnvironment::Options{home.filePath("data"), home.filePath("cache"),
                                            QString::fromStdString(service.BaseURL()), true};
  options.tray = false;
  auto* shell = new ui::AppShell(std::make_shared<ui::CoreLink>(), options);
  ui::Core* core = shell->env()->core();
  shell->env()->start();
  if (!spin([&] { return core->isReady(); }, 20000)) return 1;
  core->sendLoginCode("bench@example.org");
  if (!spin([&] { return core->state().auth.step == "code"; }, 10000)) return 1;
  core->verifyLoginCode(QString::fromStdString(*service.LastCode("bench@example.org")));
  if (!spin([&] { return core->isLoggedIn(); }, 10000)) return 1;
  service.Stop();

  QQuickWindow* first = nullptr;
  const double firstMs = openOne(shell->windows(), &first);
  if (firstMs < 0 || first->findChild<QObject*>("mainWindow") == nullptr) {
    std::fprintf(stderr, "the first main window did not show its content\n");
    return 1;
  }
  std::vector<double> second;
  for (int i = 0; i < kSamples; ++i) {
    QQuickWindow* w = nullptr;
    const double ms = openOne(shell->windows(), &w);
    if (ms < 0 || w->findChild<QObject*>("mainWindow") == nullptr) {
      std::fprintf(stderr, "a second main window did not show its content\n");
      return 1;
    }
    second.push_back(ms);
    w->close();
    spin([&] { return shell->windows()->mainWindows().size() == 1; }, 5000);
  }
  Record({"ui.window.open", "ms", Percentile(second, 50), "the first main window (one sample)", firstMs});
  std::fflush(nullptr);
  std::quick_exit(0);
}
