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

#include "app_start.h"
#include "benchkit.h"
#include "client/core.h"
#include "shell/app_shell.h"
#include "shell/app_windows.h"
#include "signed_in_shell.h"
#include "testservice/testservice.h"

namespace {

namespace ui = nimbrel::ui;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;

const int kSamples = nimbrel::bench::Pick(15, 1);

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
  nimbrel::bench::UseOffscreenQuick();
  QGuiApplication app(argc, argv);
  QTemporaryDir home(QString::fromStdString(nimbrel::bench::Dir()) + "/ui-window-XXXXXX");
  nimbrel::testservice::Service service;
  ui::AppShell* shell = nimbrel::bench::SignedInShell(home.path(), service);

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
