// ui.quickadd.show: the quick-add command until the first frame on screen
// that shows the window with the keyboard focus in its field;
// ui.settings.open: opening the settings until the first frame on screen
// that shows the settings' values;
// ui.quickadd.paste: Ctrl+V of a text of 300 KB (a long task name copied
// elsewhere) into the quick-add field until the frame that shows it, beside
// the same paste into the main window's search field (a line that does not
// wrap, which keeps the paste's first 32,767 characters); goal 50 ms.
//
// What a user waits for: the app runs with its main window shown, asks for
// the window, and the window is mapped, exposed, laid out and drawn. So the
// figures are taken on X (the xcb platform on a private Xvfb, started here
// when there is no display), where showing a window is a map request that
// the server answers with an expose event before anything is drawn, and a
// frame is only counted once it was put on the server; each frame counted
// is read back from the server to check it holds the window's content. (The
// headless platform draws during show() from what it kept of the last time,
// which times nothing a user sees.)
//
// Each row is the first opening in the app's life, with the window loaded
// ahead, hidden, as the app does once its main window is up (a fresh window
// per sample); beside it, the same window opened again after closing.
// Signed in at an in-process stand-in of the service; the core works
// offline after that.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QClipboard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "benchkit.h"
#include "client/core.h"
#include "shell/app_shell.h"
#include "shell/app_windows.h"
#include "signed_in_shell.h"
#include "shell/commands.h"
#include "sheets/quick_add_presenter.h"
#include "testservice/testservice.h"
#include "windowmodel/window_model.h"

namespace {

namespace ui = nimbrel::ui;
using nimbrel::bench::Percentile;
using nimbrel::bench::Record;

const int kSamples = nimbrel::bench::Pick(11, 1);
constexpr const char* kUnderXvfb = "NIMBREL_BENCH_UNDER_XVFB";

bool spin(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Whether the window on the X server shows drawn content, not an empty
// surface: a sampled grid of its pixels holds several colours.
bool drawnOnServer(QQuickWindow* w) {
  const QImage shot = w->screen()->grabWindow(w->winId()).toImage();
  if (shot.isNull()) return false;
  QSet<QRgb> colours;
  for (int y = 0; y < shot.height(); y += 4) {
    for (int x = 0; x < shot.width(); x += 4) colours.insert(shot.pixel(x, y));
  }
  return colours.size() >= 8;
}

// Milliseconds from open() until the first frame put on the server while
// ready() held; -1 when none came or it did not hold the window's content.
// The window is closed again afterwards.
double measure(const std::function<void()>& open, const std::function<QQuickWindow*()>& window,
               const std::function<bool(QQuickWindow*)>& ready) {
  double ms = -1;
  QElapsedTimer t;
  QMetaObject::Connection watching;
  auto watch = [&](QQuickWindow* on) {
    watching = QObject::connect(
        on, &QQuickWindow::frameSwapped, on,
        [&, on] {
          if (ms < 0 && on->isExposed() && ready(on)) ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        },
        Qt::DirectConnection);
  };
  QQuickWindow* w = window();
  if (w != nullptr) watch(w);
  t.start();
  open();
  if (w == nullptr) {
    w = window();
    if (w == nullptr) return -1;
    watch(w);  // the window was made and shown in open(); its first frame comes later
  }
  // A state that became ready after the last frame (the focus arriving) is
  // on screen with the next one.
  const bool framed = spin(
      [&] {
        if (ms < 0 && w->isExposed() && ready(w)) w->update();
        return ms >= 0;
      },
      10000);
  QObject::disconnect(watching);
  const bool drawn = framed && drawnOnServer(w);
  w->close();
  spin([&] { return !w->isVisible(); }, 5000);
  return drawn ? ms : -1;
}

QQuickItem* find(QQuickWindow* w, const char* name) {
  return w->findChild<QQuickItem*>(QString::fromLatin1(name));
}

// The item of that name in the visual tree under root (a Loader's item is
// not a QObject child of the view around it).
QQuickItem* findInTree(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findInTree(child, name)) return found;
  }
  return nullptr;
}

// Milliseconds from Ctrl+V in w (its focused field) until the next frame on
// screen after it; -1 when none came or pasted() does not hold then.
double pasteMs(QQuickWindow* w, const std::function<bool()>& pasted) {
  QElapsedTimer t;
  double ms = -1;
  t.start();
  QTest::keyClick(w, Qt::Key_V, Qt::ControlModifier);
  const QMetaObject::Connection c = QObject::connect(
      w, &QQuickWindow::frameSwapped, w, [&] { ms = static_cast<double>(t.nsecsElapsed()) / 1e6; },
      Qt::DirectConnection);
  w->update();
  spin([&] { return ms >= 0; }, 60000);
  QObject::disconnect(c);
  return pasted() ? ms : -1;
}

// Runs this program again under a private X server.
int underXvfb(char** argv) {
  setenv(kUnderXvfb, "1", 1);
  char xvfb[] = NIMBREL_WITH_XVFB, screen[] = "-screen", number[] = "0", size[] = "1280x800x24", end[] = "--";
  char* args[] = {xvfb, screen, number, size, end, argv[0], nullptr};
  execv(xvfb, args);
  std::fprintf(stderr, "%s could not be started (%s); the figures are taken on X\n", xvfb, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    if (qEnvironmentVariableIsSet(kUnderXvfb)) {
      std::fprintf(stderr, "no X display under with-xvfb\n");
      return 1;
    }
    return underXvfb(argv);
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE")) qputenv("QT_QUICK_CONTROLS_STYLE", "Fusion");
  QGuiApplication app(argc, argv);
  QTemporaryDir home(QString::fromStdString(nimbrel::bench::Dir()) + "/ui-sheets-XXXXXX");
  nimbrel::testservice::Service service;
  ui::AppShell* shell = nimbrel::bench::SignedInShell(home.path(), service);
  ui::Core* core = shell->env()->core();
  ui::AppWindows* windows = shell->windows();

  // The app as a user has it: the main window up and drawn.
  QQuickWindow* main = windows->openMainWindow();
  bool mainDrawn = false;
  if (main != nullptr) {
    QObject::connect(main, &QQuickWindow::frameSwapped, main, [&] { mainDrawn = true; });
  }
  if (main == nullptr || !spin([&] { return mainDrawn; }, 20000)) {
    std::fprintf(stderr, "the main window did not show\n");
    return 1;
  }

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
    return w->isVisible() && text != nullptr && text->hasActiveFocus();
  };
  const QString wanted = core->state().settings.defaultContext;
  auto filled = [&](QQuickWindow* w) {
    QQuickItem* field = find(w, "settings.defaultContext.field");
    return w->isVisible() && field != nullptr && field->property("text").toString() == wanted;
  };
  auto quickAddWindow = [&] { return windows->quickAddWindow(); };
  auto settingsWindow = [&] { return windows->settingsWindow(); };

  // Without the window loaded ahead: the command loads its scene too.
  const double quickCold = measure(openQuickAdd, quickAddWindow, focused);
  const double settingsCold = measure([&] { windows->openSettings(); }, settingsWindow, filled);
  if (quickCold < 0 || settingsCold < 0) {
    std::fprintf(stderr, "a window did not show its content (quick add %.0f, settings %.0f)\n", quickCold,
                 settingsCold);
    return 1;
  }

  std::vector<double> quickFirst, quickAgain, settingsFirst, settingsAgain;
  for (int i = 0; i < kSamples; ++i) {
    // Fresh windows, loaded hidden as the app loads them at its start.
    delete windows->quickAddWindow();
    delete windows->settingsWindow();
    windows->prepareWindows();
    if (windows->quickAddWindow() == nullptr || windows->settingsWindow() == nullptr) {
      std::fprintf(stderr, "the windows were not loaded ahead\n");
      return 1;
    }
    spin([] { return false; }, 50);  // what loading left queued is done
    const double qf = measure(openQuickAdd, quickAddWindow, focused);
    const double qa = measure(openQuickAdd, quickAddWindow, focused);
    const double sf = measure([&] { windows->openSettings(); }, settingsWindow, filled);
    const double sa = measure([&] { windows->openSettings(); }, settingsWindow, filled);
    if (qf < 0 || qa < 0 || sf < 0 || sa < 0) {
      std::fprintf(stderr, "a window did not show its content (%.1f %.1f %.1f %.1f)\n", qf, qa, sf, sa);
      return 1;
    }
    quickFirst.push_back(qf);
    quickAgain.push_back(qa);
    settingsFirst.push_back(sf);
    settingsAgain.push_back(sa);
  }
  // The paste: into the quick-add field, and into the search field.
  const QString text = QStringLiteral("Lorem ipsum dolor sit amet ").repeated(300 * 1024 / 27);
  QGuiApplication::clipboard()->setText(text);
  std::vector<double> quickPaste, searchPaste;
  openQuickAdd();
  QQuickWindow* quick = windows->quickAddWindow();
  if (quick == nullptr || !spin([&] { return focused(quick); }, 10000)) {
    std::fprintf(stderr, "the quick-add field did not take the focus\n");
    return 1;
  }
  auto* view = find(quick, "quickAddView");
  auto* presenter = view != nullptr ? view->property("presenter").value<ui::QuickAddPresenter*>() : nullptr;
  if (presenter == nullptr) {
    std::fprintf(stderr, "no quick-add presenter\n");
    return 1;
  }
  for (int i = 0; i < kSamples; ++i) {
    presenter->setText(QString());
    spin([] { return false; }, 50);
    const double ms = pasteMs(quick, [&] { return presenter->text() == text; });
    if (ms < 0) {
      std::fprintf(stderr, "the quick-add field did not take the paste\n");
      return 1;
    }
    quickPaste.push_back(ms);
  }
  presenter->setText(QString());
  quick->close();
  QQuickItem* search = findInTree(main->contentItem(), QStringLiteral("searchField"));
  QQuickItem* mainItem = findInTree(main->contentItem(), QStringLiteral("mainWindow"));
  auto* model = mainItem != nullptr ? mainItem->property("model").value<ui::WindowModel*>() : nullptr;
  main->requestActivate();
  if (search == nullptr || model == nullptr || !spin([&] { return main->isActive(); }, 10000)) {
    std::fprintf(stderr, "the main window's search field is not there\n");
    return 1;
  }
  for (int i = 0; i < kSamples; ++i) {
    model->setSearchText(QString());
    search->forceActiveFocus();
    spin([] { return false; }, 50);
    // (A text field keeps the first 32,767 characters of a paste.)
    const double ms = pasteMs(main, [&] {
      const QString kept = search->property("text").toString();
      return !kept.isEmpty() && text.startsWith(kept);
    });
    if (ms < 0) {
      std::fprintf(stderr, "the search field did not take the paste\n");
      return 1;
    }
    searchPaste.push_back(ms);
  }
  model->setSearchText(QString());

  std::printf("without loading ahead: quick add %.1f ms, settings %.1f ms (one sample each)\n", quickCold,
              settingsCold);
  std::printf("ui.quickadd.paste: the goal of 50 ms is %s\n", Percentile(quickPaste, 50) <= 50 ? "met" : "not met");
  Record({"ui.quickadd.show", "ms", Percentile(quickFirst, 50), "opened again after closing (p50)",
          Percentile(quickAgain, 50)});
  Record({"ui.settings.open", "ms", Percentile(settingsFirst, 50), "opened again after closing (p50)",
          Percentile(settingsAgain, 50)});
  Record({"ui.quickadd.paste", "ms", Percentile(quickPaste, 50), "the same paste into the search field (p50)",
          Percentile(searchPaste, 50)});
  std::fflush(nullptr);
  std::quick_exit(0);
}
