// The helper of bench-ui-start, run as a child process per sample; its
// folders come from XDG_DATA_HOME and XDG_CACHE_HOME, the service from
// NIMBREL_SERVICE_URL:
//
//   ui-start-probe                 the app as `nimbrel` runs it; prints
//                                  "shown <screen>" once the first frame
//                                  after the core is ready has been drawn
//   ui-start-probe --core          the core alone: RuvelStart and
//                                  "configure"; prints "ready <seconds>"
//                                  (RuvelStart to the ready reply)
//   ui-start-probe --sign-in EMAIL the core alone signs in: it asks for a
//                                  code, reads it from standard input, and
//                                  ends once the state says logged in (the
//                                  session is kept in the keychain)
//   ui-start-probe --tour ROUNDS   the app as `nimbrel` runs it, signed in:
//                                  once the main window is shown it shows
//                                  the task list, searches once, opens the
//                                  calendar, the map and the files gallery,
//                                  and prints "rss <bytes> <anonymous>
//                                  <file-backed> <shared>" (its resident
//                                  memory, in bytes) and "private ..." (its
//                                  private memory, printResident says
//                                  how), and "workers <count> <private
//                                  bytes> <resident bytes>" (its picture
//                                  workers, idle, and their memory
//                                  together, private counted the same way;
//                                  one is started first when none runs);
//                                  then it runs
//                                  ROUNDS idle sync
//                                  rounds, each started by "sync.now" after
//                                  printing "sync" and ended by a line on
//                                  standard input (the benchmark sees the
//                                  round at the stand-in), and prints
//                                  "grew <bytes>" (resident memory gained
//                                  since the first round ended)
//   ui-start-probe --bare          a bare Qt Quick window: prints "rss ..."
//                                  and "private ..." as --tour does once its
//                                  first frame is drawn
//   ui-start-probe --long-names N  the app as `nimbrel` runs it, signed in
//                                  to an account whose two tasks the first
//                                  sync brings: once both are in the task
//                                  list it saves an edit of the first one's
//                                  name in the inspector, copies both and
//                                  pastes them into the list, and syncs the
//                                  copies out; prints "peak <bytes> <rss>"
//                                  (the highest VmHWM of the run, and VmRSS),
//                                  the time each step took ("steps <edit>
//                                  <paste> <sync>", ms) and each part's own
//                                  peak ("peaks <load> <edit> <paste>
//                                  <sync>", bytes; the load is the start up
//                                  to both tasks listed); N is the names'
//                                  length in bytes, which it checks before
//                                  the first step
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/core.h"
#include "environment/app_environment.h"
#include "environment/pictures.h"
#include "list/task_list_presenter.h"
#include "nimbrel/core.h"
#include "records/json.h"
#include "shell/app_main.h"
#include "windowmodel/window_model.h"

namespace {

namespace ui = nimbrel::ui;

// The item of that name in the visual tree under root (a Loader's item is
// not a QObject child of the view around it).
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

std::string call(const char* name, const std::string& body) {
  char* r = RuvelCall(name, body.c_str());
  std::string out = r != nullptr ? r : "";
  RuvelFree(r);
  return out;
}

// RuvelStart and "configure" as the app sends it; false when it failed.
bool startCore() {
  ui::Json body = ui::Json::object();
  body["dataDir"] = ui::AppEnvironment::defaultDataDir().toStdString();
  body["cacheDir"] = ui::AppEnvironment::defaultCacheDir().toStdString();
  body["testing"] = false;
  if (auto url = ui::AppEnvironment::serviceURLFromEnvironment()) body["baseURL"] = url->toStdString();
  const std::string text = body.dump();
  RuvelFree(RuvelStart("", nullptr));
  for (;;) {
    const std::string r = call("configure", text);
    if (r.find("\"ready\":true") != std::string::npos) return true;
    if (r.find("\"not_running\"") == std::string::npos) {
      std::fprintf(stderr, "configure failed: %s\n", r.c_str());
      return false;
    }
  }
}

int coreAlone() {
  auto t0 = std::chrono::steady_clock::now();
  if (!startCore()) return 1;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("ready %.6f\n", s);
  std::fflush(stdout);
  std::quick_exit(0);
}

int signIn(const char* email) {
  if (!startCore()) return 1;
  ui::Json text = ui::Json::object();
  text["text"] = email;
  call("login.sendCode", text.dump());
  std::printf("code sent\n");
  std::fflush(stdout);
  char code[64] = {0};
  if (std::fgets(code, sizeof code, stdin) == nullptr) return 1;
  code[std::strcspn(code, "\r\n")] = '\0';
  text["text"] = code;
  call("login.verify", text.dump());
  for (;;) {
    char* state = RuvelWaitForEvent();
    const bool in = state != nullptr && std::strstr(state, "\"loggedIn\":true") != nullptr;
    RuvelFree(state);
    if (in) break;
  }
  std::printf("signed in\n");
  std::fflush(stdout);
  std::quick_exit(0);
}

// The process's resident memory in bytes: all of it (VmRSS), or one part
// ("RssAnon", "RssFile", "RssShmem").
long long residentBytes(const char* part = "VmRSS") {
  long long kb = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t n = std::strlen(part);
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, part, n) == 0 && line[n] == ':' && std::sscanf(line + n + 1, "%lld", &kb) == 1) break;
    }
    std::fclose(f);
  }
  return kb * 1024;
}

// The fields of /proc/<process>/smaps_rollup, in bytes, by name ("Rss",
// "Anonymous", "Private_Dirty" ...); empty when it cannot be read.
std::map<std::string, long long> smapsRollup(const std::string& process = "self") {
  std::map<std::string, long long> out;
  if (FILE* f = std::fopen(("/proc/" + process + "/smaps_rollup").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char name[64];
      long long kb = 0;
      if (std::sscanf(line, "%63[^:]: %lld kB", name, &kb) == 2) out[name] = kb * 1024;
    }
    std::fclose(f);
  }
  return out;
}

// "rss <all> <anonymous> <file-backed> <shared>", in bytes; then
// "private <private> <anonymous> <private dirty> <private clean> <swap>",
// from /proc/self/smaps_rollup (Anonymous, Private_Dirty, Private_Clean,
// Swap), in bytes. The private memory, the process's own, is
// Private_Dirty + max(0, Anonymous − Private_Dirty). That is
// the dirty pages only this process maps (the heap, stacks, the written
// copies of libraries' data, written pages of files only it maps), or its
// anonymous memory where the rollup counts more of that: the rollup cannot
// tell how far the two overlap, and anonymous pages are nearly all private
// and dirty, so the figure is the larger of the two. Clean file-backed pages
// (libraries' code, the database file mapped for reading, fonts) are left
// out, as the kernel drops them under pressure and reads them again; so are
// pages swapped out, which are not resident (printed beside).
void printResident() {
  std::printf("rss %lld %lld %lld %lld\n", residentBytes(), residentBytes("RssAnon"), residentBytes("RssFile"),
              residentBytes("RssShmem"));
  auto smaps = smapsRollup();
  const long long dirty = smaps["Private_Dirty"], anon = smaps["Anonymous"];
  std::printf("private %lld %lld %lld %lld %lld\n", dirty + std::max(0LL, anon - dirty), anon, dirty,
              smaps["Private_Clean"], smaps["Swap"]);
  std::fflush(stdout);
}

// "workers <count> <private bytes> <resident bytes>": the picture workers
// running, idle, and their memory together (private as printResident
// counts it). One is started first with a small picture when none runs.
void printWorkers() {
  const std::shared_ptr<ui::Pictures> pictures = ui::Pictures::shared();
  if (pictures->workers().Pids().empty()) {
    QTemporaryDir dir;
    QImage small(64, 48, QImage::Format_RGB32);
    small.fill(Qt::darkGreen);
    small.save(dir.filePath(QStringLiteral("small.png")));
    pictures->picture(dir.filePath(QStringLiteral("small.png")), QSizeF(64, 64));
  }
  long long total = 0, resident = 0;
  const std::vector<pid_t> pids = pictures->workers().Pids();
  for (const pid_t pid : pids) {
    auto smaps = smapsRollup(std::to_string(pid));
    const long long dirty = smaps["Private_Dirty"], anon = smaps["Anonymous"];
    total += dirty + std::max(0LL, anon - dirty);
    resident += smaps["Rss"];
  }
  std::printf("workers %zu %lld %lld\n", pids.size(), total, resident);
  std::fflush(stdout);
}

// Serves the event loop until done() holds; false after ms.
bool spin(const std::function<bool()>& done, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    // The probe runs inside one of the main loop's events, where
    // processEvents leaves what deleteLater posted for the loop to delete on
    // its return (the inspector's dropped editor, with the task it held).
    // The app's own loop deletes them as it goes; here they would pile up
    // and count as the app's memory.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ui-start-probe: %s\n", what);
  ui::leaveProcess(1);
}

// The object a screen item of the main window holds in property (its
// presenter or controller), once the screen is shown.
QObject* screenObject(QQuickWindow* window, const char* screen, const char* property) {
  QObject* found = nullptr;
  spin([&] {
    QQuickItem* item = findItem(window->contentItem(), QString::fromLatin1(screen));
    found = item != nullptr && item->isVisible() ? item->property(property).value<QObject*>() : nullptr;
    return found != nullptr;
  });
  return found;
}

// Lets what the last step started settle and draws a frame.
void settle(QQuickWindow* window) {
  spin([] { return false; }, 300);
  bool swapped = false;
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { swapped = true; }, Qt::SingleShotConnection);
  window->update();
  spin([&] { return swapped; }, 5000);
}

// The model of the main window the app shows, waited for: once, under load,
// it was not there yet in the event after the first frame that showed the
// main window.
ui::WindowModel* shownModel(QQuickWindow* window) {
  ui::WindowModel* model = nullptr;
  const bool shown = spin([&] {
    QQuickItem* main = findItem(window->contentItem(), QStringLiteral("mainWindow"));
    model = main != nullptr && main->isVisible() ? main->property("model").value<ui::WindowModel*>() : nullptr;
    return model != nullptr;
  });
  if (!shown) {
    QQuickItem* screen = findItem(window->contentItem(), QStringLiteral("rootScreen"));
    QObject* item = screen != nullptr ? screen->property("item").value<QObject*>() : nullptr;
    fail(qPrintable(QStringLiteral("no window model (the window shows %1)")
                        .arg(item != nullptr ? QString::fromLatin1(item->metaObject()->className()) : "nothing")));
  }
  return model;
}

// The tour of --tour: the main window is shown.
void tour(ui::Core* core, QQuickWindow* window, int rounds) {
  ui::WindowModel* model = shownModel(window);

  // The task list, then one search in it.
  model->selectSidebar(QStringLiteral("all"));
  auto* list = qobject_cast<ui::TaskListPresenter*>(screenObject(window, "taskListView", "presenter"));
  if (list == nullptr || !spin([&] { return list->loaded(); })) fail("the task list did not load");
  settle(window);
  const QString word = QStringLiteral("recipe");
  model->setSearchText(word);
  if (!spin([&] { return list->currentQuery().search == word && list->loaded(); })) fail("the search did not load");
  settle(window);
  model->setSearchText(QString());

  // The calendar, the map and the files gallery, each until it has loaded.
  model->selectSidebar(QStringLiteral("calendar"));
  QObject* calendar = screenObject(window, "calendarScreen", "presenter");
  if (calendar == nullptr || !spin([&] { return calendar->property("loaded").toBool(); })) fail("no calendar");
  settle(window);
  model->selectSidebar(QStringLiteral("map"));
  QObject* map = screenObject(window, "mapScreen", "controller");
  if (map == nullptr || !spin([&] { return map->property("loads").toInt() >= 1; })) fail("no map");
  settle(window);
  model->selectSidebar(QStringLiteral("files"));
  QObject* files = screenObject(window, "filesScreen", "controller");
  if (files == nullptr || !spin([&] { return files->property("loaded").toBool(); })) fail("no files gallery");
  settle(window);
  printResident();
  printWorkers();

  // Idle sync rounds, each ended when the benchmark says it has reached
  // the stand-in; the growth counts from the end of the first one.
  long long base = 0;
  for (int i = 0; i <= rounds; ++i) {
    std::printf("sync\n");
    std::fflush(stdout);
    core->syncNow();
    // The event loop goes on (the request leaves from it, the round's state
    // comes back through it) until the benchmark's line is there.
    spin([] {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      return ::poll(&in, 1, 0) > 0;
    });
    char ack[16];
    if (std::fgets(ack, sizeof ack, stdin) == nullptr) fail("the benchmark went away");
    if (i == 0) base = residentBytes();
  }
  settle(window);
  std::printf("grew %lld\n", residentBytes() - base);
  std::fflush(stdout);
  ui::leaveProcess(0);
}

// The peak resident memory (VmHWM) since the last call, which starts the
// next part's count at the resident memory of now (the kernel's "5" of
// clear_refs).
long long takePeak() {
  const long long peak = residentBytes("VmHWM");
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  return peak;
}

// What --long-names waits for, at most (a save or a sync of two 3.9 MB
// names takes seconds on a slow machine).
constexpr int kLongStepMs = 300000;

// --long-names: the main window is shown; the account's two tasks arrive
// with the first sync.
void longNames(ui::AppEnvironment* env, QQuickWindow* window, qsizetype length) {
  ui::Core* core = env->core();
  ui::WindowModel* model = shownModel(window);
  model->selectSidebar(QStringLiteral("all"));
  auto* list = qobject_cast<ui::TaskListPresenter*>(screenObject(window, "taskListView", "presenter"));
  if (list == nullptr || !spin([&] { return list->loaded() && list->total() == 2; }, kLongStepMs)) {
    fail("the two tasks did not come into the list");
  }
  // Their IDs, and names of the length asked for.
  ui::TaskQuery q;
  q.list = ui::ListSpec{"all", std::nullopt, std::nullopt, std::nullopt};
  q.view = QStringLiteral("all");
  q.limit = 10;
  QStringList ids;
  bool listed = false;
  core->listTasks(q, nullptr, [&](auto r) {
    if (r && r.value()) {
      for (const ui::TaskItem& t : r.value()->tasks) {
        if (t.name.toUtf8().size() == length) ids << t.id;
      }
    }
    listed = true;
  });
  if (!spin([&] { return listed; }) || ids.size() != 2) fail("the tasks are not the two asked for");
  settle(window);
  const long long loadPeak = takePeak();
  QElapsedTimer step;

  // An edit: the first task's name in the inspector, its start changed and
  // saved (the whole name goes to the core).
  step.start();
  model->setSelectionList({ids[0]});
  QObject* inspector = screenObject(window, "inspectorView", "presenter");
  QObject* editor = nullptr;
  if (inspector == nullptr || !spin([&] {
        editor = inspector->property("editor").value<QObject*>();
        return editor != nullptr && editor->property("taskID").toString() == ids[0] &&
               editor->property("ready").toBool();
      })) {
    fail("the inspector did not open the task");
  }
  const QString shownName = editor->property("shownName").toString();
  QMetaObject::invokeMethod(editor, "editShownName", Q_ARG(QString, "Edited " + shownName));
  QMetaObject::invokeMethod(editor, "commit");
  if (!spin([&] { return core->state().pending >= 1; }, kLongStepMs)) fail("the edit was not saved");
  settle(window);
  const qint64 editMs = step.restart();
  const long long editPeak = takePeak();

  // Both copied and pasted into the list: their copies are selected.
  model->setSelectionList(ids);
  if (!spin([&] { return model->selectedTasksAreCurrent() && model->selectedTaskCount() == 2; }, kLongStepMs)) {
    fail("the two tasks were not selected");
  }
  model->copySelection(false);
  if (!spin([&] { return env->clipboard().has_value() && model->canPaste(); }, kLongStepMs)) fail("nothing copied");
  model->pasteClipboard();
  if (!spin([&] {
        const QStringList now = model->selectionList();
        return now.size() == 2 && !now.contains(ids[0]) && !now.contains(ids[1]) && list->total() == 4;
      },
            kLongStepMs)) {
    fail("the copies were not pasted");
  }
  settle(window);
  const qint64 pasteMs = step.restart();
  const long long pastePeak = takePeak();

  // A sync sends the edit and the copies.
  core->syncNow();
  if (!spin([&] { return core->state().pending == 0 && core->state().sync.state == QLatin1String("idle"); },
            kLongStepMs)) {
    fail("the sync did not send the changes");
  }
  settle(window);
  const qint64 syncMs = step.elapsed();
  const long long syncPeak = takePeak();

  std::printf("peak %lld %lld\n", std::max({loadPeak, editPeak, pastePeak, syncPeak}), residentBytes());
  std::printf("steps %lld %lld %lld\n", editMs, pasteMs, syncMs);
  std::printf("peaks %lld %lld %lld %lld\n", loadPeak, editPeak, pastePeak, syncPeak);
  std::fflush(stdout);
  ui::leaveProcess(0);
}

// --bare: a Qt Quick window with nothing of the app.
int bare(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
  engine.loadData("import QtQuick\nWindow { width: 1100; height: 720; visible: true\n"
                  "Rectangle { anchors.fill: parent; color: \"white\"; Text { text: \"nimbrel\" } } }");
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  if (window == nullptr) return 1;
  bool swapped = false;
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { swapped = true; });
  if (!spin([&] { return swapped; }, 20000)) return 1;
  settle(window);
  printResident();
  std::quick_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--core") == 0) return coreAlone();
  if (argc > 2 && std::strcmp(argv[1], "--sign-in") == 0) return signIn(argv[2]);
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return bare(argc, argv);
  const int rounds = argc > 2 && std::strcmp(argv[1], "--tour") == 0 ? std::atoi(argv[2]) : -1;
  const qsizetype length = argc > 2 && std::strcmp(argv[1], "--long-names") == 0 ? std::atoll(argv[2]) : -1;
  // The app reads its own command line: a tour's arguments are not for it.
  int appArgc = rounds >= 0 || length >= 0 ? 1 : argc;
  ui::AppSetup setup;
  setup.ready = [rounds, length](ui::AppRun& run) {
    auto* window = qobject_cast<QQuickWindow*>(run.engine->rootObjects().value(0));
    if (window == nullptr) ui::leaveProcess(1);
    ui::AppEnvironment* env = run.env;
    ui::Core* core = env->core();
    auto shown = std::make_shared<QMetaObject::Connection>();
    *shown = QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, env, core, rounds, length, shown] {
      for (const char* screen : {"mainWindow", "loginView"}) {
        QQuickItem* item = findItem(window->contentItem(), QString::fromLatin1(screen));
        if (item != nullptr && item->isVisible()) {
          if (rounds >= 0 || length >= 0) {
            if (std::strcmp(screen, "mainWindow") != 0) fail("not signed in");
            QObject::disconnect(*shown);
            QTimer::singleShot(0, window, [env, core, window, rounds, length] {
              if (length >= 0) {
                longNames(env, window, length);
              } else {
                tour(core, window, rounds);
              }
            });
            return;
          }
          std::printf("shown %s\n", screen);
          std::fflush(stdout);
          ui::leaveProcess(0);
        }
      }
    });
  };
  ui::runApp(appArgc, argv, setup);
}
