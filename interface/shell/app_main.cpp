#include "app_main.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <unistd.h>

#include "app_shell.h"
#include "app_windows.h"
#include "application_adaptor.h"
#include "client/core_link.h"
#include "edit_tracker.h"
#include "editors/task_saves.h"
#include "environment/app_environment.h"
#include "environment/autostart_entry.h"
#include "environment/pictures.h"
#include "environment/positioning_location.h"
#include "environment/search_catch_up.h"
#include "front_door.h"
#include "i18n/translations.h"
#include "launch.h"
#include "map/place_names.h"
#include "single_instance.h"

namespace nimbrel::ui {

namespace {

// How long quitting waits for the next answer of a core that is saving
// edits: one that answers none for that long has stopped (an edit takes
// milliseconds, one of a text of megabytes a second), while a queue of them
// on a busy machine may take longer than that in all and is waited for.
constexpr std::chrono::milliseconds kEditsGrace{3000};
// How long a later launch waits for the running instance's answer; an --add
// waits for the core to be ready (two minutes at most) to judge the login.
constexpr int kAnswerMs = 10'000;
constexpr int kAddAnswerMs = 130'000;
// How long a later launch waits for the instance that holds the lock to take
// launches (an app still starting) or to end (a headless --add, which may
// wait two minutes for the keyring's prompt before it adds): two and a half
// minutes.
constexpr int kInstanceWaitMs = 150'000;

int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  const char b = 1;
  // Nothing else is safe in a signal handler.
  [[maybe_unused]] ssize_t n = ::write(quitPipe[1], &b, 1);
}

// SIGTERM (a logout, a shutdown) and SIGINT quit through the event loop, so
// that edits under way are waited for as on every other quit.
void quitOnSignals() {
  if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char b;
    while (::read(quitPipe[0], &b, 1) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Blocks of a megabyte and more (a reply or a record holding a long name or
// notes: a task may hold 4 MiB of text, and each copy of such a name in
// UTF-16 is twice that) are mapped on their own and given back to the
// system as soon as they are freed. By default the allocator raises that
// threshold after the first such block is freed, up to 32 MiB; from then on
// those blocks came from the arenas of the threads that made them (the
// core's worker, the request pool, Qt's), which keep freed memory: two names
// of 3.9 MB through an edit, a paste and a sync left the app at three times
// the memory it held at most at once. A fixed threshold also stops that
// raising. Set once, before any thread starts.
void keepLargeBlocksOutOfTheHeap() { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

void print(const QString& text) { std::fprintf(stderr, "%s\n", qUtf8Printable(text)); }

// Whether Qt has somewhere to show windows: a display server named by the
// environment, or a platform that needs none (offscreen, for tests).
bool hasDisplay() {
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith(QLatin1String("xcb")) &&
      !platform.startsWith(QLatin1String("wayland"))) {
    return true;
  }
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Prints the answer, its output on standard output and the rest on standard
// error, and leaves: 0 when it says it was done, 1 otherwise.
[[noreturn]] void answerAndLeave(const LaunchAnswer& answer) {
  for (const QString& line : answer.output) std::printf("%s\n", qUtf8Printable(line));
  for (const QString& line : answer.errors) print(line);
  leaveProcess(answer.ok ? 0 : 1);
}

// Hands the request to the app running over the same data folder, prints
// its answer (what an --add added, or the refusal) and leaves with its
// status; 1 when it cannot be reached. Needs no display and makes no GUI
// application.
[[noreturn]] void handOver(const InstanceServer& instance, const LaunchRequest& request) {
  const ForwardResult r = forwardToInstance(instance.socketPath(), request, request.add ? kAddAnswerMs : kAnswerMs);
  if (!r.delivered) {
    print(QStringLiteral("nimbrel: ") + r.error);
    leaveProcess(1);
  }
  answerAndLeave(r.answer);
}

// An --add with no app running: the core alone, started as the app would
// start it (its folders, its service, where the session is kept), takes the
// request, and the process leaves with its answer. No window, no display;
// the instance lock stays held meanwhile, so no app opens the same data.
[[noreturn]] void addAlone(const LaunchRequest& request, const AppEnvironment::Options& options,
                           std::shared_ptr<Bridge> bridge) {
  auto* core = new Core(bridge ? std::move(bridge) : std::make_shared<CoreLink>());
  core->start(AppEnvironment::startOptions(options));
  FrontDoor::addToInbox(core, request, core, [](const LaunchAnswer& answer) { answerAndLeave(answer); });
  QCoreApplication::exec();
  leaveProcess(1);
}

// The command line as the app reads it; a malformed one ends the process.
LaunchRequest requestOrLeave(const QStringList& args) {
  const LaunchParse parsed = parseLaunch(args, QDir::currentPath());
  if (!parsed.request) {
    print(parsed.error);
    print(QCoreApplication::translate("Launch", "Run 'nimbrel --help' to see the options."));
    leaveProcess(2);
  }
  return *parsed.request;
}

}  // namespace

void leaveProcess(int code) {
  std::fflush(nullptr);
  std::quick_exit(code);
}

bool loadMainScene(QQmlApplicationEngine& engine, AppEnvironment* env) {
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.setInitialProperties({{QStringLiteral("env"), QVariant::fromValue(env)}});
  engine.load(QUrl(QStringLiteral("qrc:/Nimbrel/Shell/Main.qml")));
  return !engine.rootObjects().isEmpty();
}

void runApp(int argc, char** argv, const AppSetup& setup) {
  keepLargeBlocksOutOfTheHeap();
  // --help and --version need no display: answered before the application
  // object, which cannot be made without one.
  QStringList rawArgs;
  for (int i = 1; i < argc; ++i) rawArgs << QString::fromLocal8Bit(argv[i]);
  switch (launchInfo(rawArgs)) {
    case LaunchInfo::kHelp:
      std::fputs(qUtf8Printable(usageText()), stdout);
      leaveProcess(0);
    case LaunchInfo::kVersion:
      std::printf("%s\n", qUtf8Printable(versionText()));
      leaveProcess(0);
    case LaunchInfo::kNone:
      break;
  }

  // Without XDG_RUNTIME_DIR, Qt warns at every look-up of the runtime folder
  // and takes one of its own: looked up once here and kept in the
  // environment, it warns once per launch.
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty()) qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
  }

  AppShell::Options options;
  options.env = setup.options ? *setup.options
                              : AppEnvironment::Options{AppEnvironment::defaultDataDir(),
                                                        AppEnvironment::defaultCacheDir(),
                                                        AppEnvironment::serviceURL(), false,
                                                        AppEnvironment::sessionFileFromEnvironment()};
  if (options.env.dataDir.isEmpty()) options.env.dataDir = AppEnvironment::defaultDataDir();
  if (options.env.cacheDir.isEmpty()) options.env.cacheDir = AppEnvironment::defaultCacheDir();

  // One instance per data folder. A later launch only hands its request
  // over, which needs no display: it is served by a core application object
  // (a GUI one cannot even be made without a display).
  // Made on the heap and never deleted, as everything below: see leaveProcess.
  auto* instance = new InstanceServer;
  InstanceServer::Claim claim = instance->claim(options.env.dataDir);
  const LaunchRequest request = requestOrLeave(rawArgs);
  // Another launch holds the lock: it is handed this one's request once it
  // takes launches; if it ends first (a headless --add), this one carries on
  // as the first.
  bool listening = false;
  if (claim == InstanceServer::Claim::Running) {
    claim = waitForInstance(*instance, options.env.dataDir, kInstanceWaitMs, &listening);
  }
  if (claim == InstanceServer::Claim::Running) {
    if (!listening) {
      print(QStringLiteral("nimbrel: the running nimbrel cannot be reached: it took no launch and did not end "
                           "within %1 s")
                .arg(kInstanceWaitMs / 1000));
      leaveProcess(1);
    }
    new QCoreApplication(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nimbrel"));
    handOver(*instance, request);
  }
  if (request.add) {
    new QCoreApplication(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nimbrel"));
    addAlone(request, options.env, setup.bridge);
  }
  if (!hasDisplay()) {
    print(QCoreApplication::translate(
        "Launch",
        "nimbrel: there is no display to show its window on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
        "Start it in a desktop session, or on a virtual X server: Xvfb :1 & DISPLAY=:1 nimbrel"));
    leaveProcess(1);
  }

  auto* app = new QApplication(argc, argv);
  QApplication::setApplicationName(QStringLiteral("nimbrel"));
  QApplication::setApplicationDisplayName(QStringLiteral("nimbrel"));
  QApplication::setDesktopFileName(QStringLiteral("nimbrel"));
  // Counted texts read "1 file", "2 files": the English plural forms.
  installTranslations();
  if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE")) QQuickStyle::setStyle(QStringLiteral("Fusion"));

  // An "Open at login" entry that an earlier version wrote (another program,
  // no service address), or the app started another way, starts the app as
  // it runs now from the next login on. Not under make run, whose app runs
  // beside the installed one, over folders of its own.
  if (qEnvironmentVariableIsEmpty("NIMBREL_LAUNCHER")) {
    AutostartEntry login;
    QString why;
    switch (login.refresh(&why)) {
      case AutostartEntry::Refresh::Rewritten:
        print(QStringLiteral("nimbrel: %1 (Open at login) now starts nimbrel as it runs now").arg(login.path()));
        break;
      case AutostartEntry::Refresh::Refused:
        print(QStringLiteral("nimbrel: %1 (Open at login) was left as it was: %2").arg(login.path(), why));
        break;
      case AutostartEntry::Refresh::Kept:
        break;
    }
  }

  switch (claim) {
    case InstanceServer::Claim::Running:  // handed over above
    case InstanceServer::Claim::Failed:
      print(QStringLiteral("nimbrel: %1; later launches will start apart from this one").arg(instance->error()));
      break;
    case InstanceServer::Claim::First:
      if (!instance->listen()) print(QStringLiteral("nimbrel: cannot serve later launches: ") + instance->error());
      break;
  }

  std::shared_ptr<Bridge> bridge = setup.bridge ? setup.bridge : std::make_shared<CoreLink>();
  auto* shell = new AppShell(std::move(bridge), options);
  // The main window comes back where it was at the last quit.
  shell->windows()->keepPlaceIn(SettingsWatermark::defaultSettingsFile());
  AppEnvironment* env = shell->env();
  env->setNetworkMonitor(std::make_unique<SystemNetworkMonitor>());
  env->setSearchIndex(SearchCatchUp::forCacheFolder(env->core(), options.env.cacheDir));
  auto location = std::make_unique<PositioningLocation>();
  attachPlaceNames(location.get());
  env->setLocationProvider(std::move(location));
  // The core starts first: it opens its database and configures itself on
  // its own threads while the first window loads.
  env->start();
  QCoreApplication::processEvents();
  quitOnSignals();

  publishOnSessionBus(shell);
  instance->setHandler([shell](const LaunchRequest& later, InstanceServer::Reply reply) {
    shell->frontDoor()->handle(later, false, std::move(reply));
  });
  shell->frontDoor()->handle(request, true, [](const LaunchAnswer& answer) {
    if (answer.ok) return;
    for (const QString& line : answer.errors) print(line);
    QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
  });
  if (request.isPlain() && !request.autostart && shell->windows()->mainWindows().isEmpty()) {
    print(QStringLiteral("nimbrel: the main window could not be loaded"));
    leaveProcess(1);
  }

  // Opening the settings or quick add (from the tray or the global shortcut
  // too) should only show a window, not load its scene first.
  shell->windows()->prepareWhenUp();
  // A picture worker starts meanwhile, in the background: the first
  // thumbnail does not wait for one to start (environment/pictures.h).
  Pictures::prestart();

  AppRun run{app, env, shell->engine(), shell};
  if (setup.ready) setup.ready(run);
  const int code = QApplication::exec();
  shell->windows()->savePlace();
  // A setting typed and not yet saved is saved now.
  shell->windows()->commitPendingEdits();
  // Open editors save what they hold; a save fetches the task before it
  // sends the update, so its whole way counts as an edit under way.
  TaskSaves* saves = TaskSaves::of(env->core());
  saves->commitAll();
  Core* core = env->core();
  shell->edits()->waitForEdits(kEditsGrace, [saves, core] { return saves->busy() || core->editsWaiting(); });
  leaveProcess(code);
}

}  // namespace nimbrel::ui
