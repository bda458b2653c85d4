// ui.quickadd.show: the quick-add command until its window has drawn a frame
// with the keyboard focus in its field; ui.settings.open: the settings
// window until it has drawn a frame showing the settings' values. Each is
// measured on a window that was closed again (the app keeps one of each);
// the first opening, which also loads the scene, is the anchor. Signed in at
// an in-process stand-in of the service; the core works offline after that.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "benchkit.h"
#include "client/core.h"
#include "client/core_link.h"
#include "shell/app_shell.h"
#include "shell/app_windows.h"
#include "shell/commands.h"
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
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Milliseconds from open() until the first frame drawn while ready() held;
// the window is closed again afterwards.
double measure(const std::function<void()>& open, const std::function<QQuickWindow*()>& window,
               const std::function<bool(QQuickWindow*)>& ready) {
  double ms = -1;
  QElapsedTimer t;
  QQuickWindow* w = window();
  auto watch = [&](QQuickWindow* on) {
    QObject::connect(
        on, &QQuickWindow::frameSwapped, on,
        [&, on] {
          if (ms < 0 && ready(on)) ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        },
        Qt::DirectConnection);
  };
  if (w != nullptr) watch(w);  // a window drawn during open() counts
  t.start();
  open();
  if (w == nullptr) {
    w = window();
    if (w == nullptr) return -1;
    watch(w);
  }
  if (!spin(
          [&] {
            if (ms < 0 && ready(w)) w->update();
            return ms >= 0;
          },
          10000)) {
    return -1;
  }
  QObject::disconnect(w, &QQuickWindow::frameSwapped, w, nullptr);
  w->close();
  spin([&] { return !w->isVisible(); }, 5000);
  return ms;
}

QQuickItem* find(QQuickWindow* w, const char* name) {
  return w->findChild<QQuickItem*>(QString::fromLatin1(name));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE")) qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");
  QGuiApplication app(argc, argv);
  QTemporaryDir home(QString::fromStdString(nimbrel::bench::Dir()) + "/ui-sheets-XXXXXX");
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
  ui::AppWindows* windows = shell->windows();

  // The command the menu, the tray and the global shortcut run.
  QObject* quickAdd = shell->commands()->command(QStringLiteral("quickAdd"));
  auto openQuickAdd = [&] {
    if (quickAdd != nullptr) {
      QMetaObject::invokeMethod(quickAdd, "trigger");
    } else {
      windows->openQuickAdd();
    }
  };
  auto focused = [](QQuickWindow* w) {
    QQuickItem* text = find(w, "quickAddText");
    return w->isVisible() && text != nullptr && (text->hasActiveFocus() || text->hasFocus());
  };
  const QString wanted = core->state().settings.defaultContext;
  auto filled = [&](QQuickWindow* w) {
    QQuickItem* field = find(w, "settings.defaultContext.field");
    return w->isVisible() && field != nullptr && field->property("text").toString() == wanted;
  };

  const double quickFirst = measure(openQuickAdd, [&] { return windows->quickAddWindow(); }, focused);
  const double settingsFirst =
      measure([&] { windows->openSettings(); }, [&] { return windows->settingsWindow(); }, filled);
  if (quickFirst < 0 || settingsFirst < 0) {
    std::fprintf(stderr, "a window did not show its content (quick add %.0f, settings %.0f)\n", quickFirst,
                 settingsFirst);
    return 1;
  }
  std::vector<double> quick, settings;
  for (int i = 0; i < kSamples; ++i) {
    const double q = measure(openQuickAdd, [&] { return windows->quickAddWindow(); }, focused);
    const double s = measure([&] { windows->openSettings(); }, [&] { return windows->settingsWindow(); }, filled);
    if (q < 0 || s < 0) {
      std::fprintf(stderr, "a window did not show its content again\n");
      return 1;
    }
    quick.push_back(q);
    settings.push_back(s);
  }
  Record({"ui.quickadd.show", "ms", Percentile(quick, 50), "the first opening, loading its scene", quickFirst});
  Record({"ui.settings.open", "ms", Percentile(settings, 50), "the first opening, loading its scene", settingsFirst});
  std::fflush(nullptr);
  std::quick_exit(0);
}
