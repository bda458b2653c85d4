// The shell's pieces that need no window: the launch's command line, the
// app's URLs, the hand-over between two launches, the wait for edits when
// quitting, the front door, and the menu commands while no main window has
// the focus.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>

#include "client/core.h"
#include "commands.h"
#include "edit_tracker.h"
#include "environment/app_environment.h"
#include "environment/updater.h"
#include "front_door.h"
#include "kit/testing/fake_bridge.h"
#include "kit/testing/qt_test_main.h"
#include "launch.h"
#include "single_instance.h"
#include "window_place.h"

namespace nimbrel::ui {
namespace {

using testing::FakeBridge;
using testing::spinFor;
using testing::spinUntil;

TEST(Launch, URLsOfTheApp) {
  struct Case {
    const char* url;
    std::optional<QString> task;
  };
  const Case cases[] = {
      {"nimbrel://task/ABC", QString("ABC")},
      {"nimbrel:///task/ABC", QString("ABC")},
      {"nimbrel://task/ABC/DEF", QString("ABC")},
      {"nimbrel://task/a%20b", QString("a b")},
      {"nimbrel://task/ABC?x=1#y", QString("ABC")},
      {"nimbrel://task", std::nullopt},
      {"nimbrel://show", std::nullopt},
      {"nimbrel://", std::nullopt},
      {"NIMBREL://task/ABC", std::nullopt},  // the scheme as written
      {"https://task/ABC", std::nullopt},
      {"nimbrel:task/ABC", QString("ABC")},
  };
  for (const Case& c : cases) EXPECT_EQ(taskToRevealFromURL(c.url), c.task) << c.url;
  EXPECT_TRUE(isAppURL("nimbrel://show"));
  EXPECT_FALSE(isAppURL("nimbrelx://show"));
}

TEST(Launch, CommandLines) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const char* name : {"a.txt", "b.jpg"}) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  const QString cwd = dir.path();
  auto parse = [&](QStringList args) { return parseLaunch(args, cwd); };

  EXPECT_TRUE(parse({}).request->isPlain());
  EXPECT_TRUE(parse({"--autostart"}).request->autostart);
  EXPECT_TRUE(parse({"--autostart"}).request->isPlain());

  LaunchRequest r = *parse({"a.txt", "nimbrel://task/X", dir.filePath("b.jpg"), "file://" + dir.filePath("a.txt")}).request;
  EXPECT_EQ(r.files, (QStringList{dir.filePath("a.txt"), dir.filePath("b.jpg"), dir.filePath("a.txt")}));
  EXPECT_EQ(r.urls, QStringList{"nimbrel://task/X"});
  EXPECT_FALSE(r.add);

  // --add: files first, else the first address when it is a web one, else the text.
  r = *parse({"--add", "https://example.org", "b.jpg"}).request;
  EXPECT_EQ(r.addFiles, QStringList{dir.filePath("b.jpg")});
  EXPECT_FALSE(r.addWebURL);
  r = *parse({"--add", "see", "https://example.org"}).request;
  EXPECT_EQ(r.addWebURL, std::nullopt);  // words first: text
  EXPECT_EQ(r.addText, QString("see https://example.org"));
  r = *parse({"--add", "https://example.org/x?q=1"}).request;
  EXPECT_EQ(r.addWebURL, QString("https://example.org/x?q=1"));
  EXPECT_FALSE(r.addText);
  r = *parse({"--add", "mailto:anna@example.org", "https://example.org"}).request;
  EXPECT_FALSE(r.addWebURL);  // the first address is no web address
  EXPECT_EQ(r.addText, QString("mailto:anna@example.org https://example.org"));
  r = *parse({"--add", "Buy", "milk", "--autostart"}).request;
  EXPECT_EQ(r.addText, QString("Buy milk --autostart"));  // everything after --add is an item
  EXPECT_FALSE(r.autostart);

  // --help and --version before --add; after it they are words to add.
  const struct {
    QStringList args;
    LaunchInfo info;
  } infos[] = {
      {{}, LaunchInfo::kNone},
      {{"--help"}, LaunchInfo::kHelp},
      {{"a.txt", "-h"}, LaunchInfo::kHelp},
      {{"--version", "--help"}, LaunchInfo::kVersion},
      {{"--add", "--help"}, LaunchInfo::kNone},
      {{"--add", "milk", "--version"}, LaunchInfo::kNone},
      {{"--helpful"}, LaunchInfo::kNone},
  };
  for (const auto& c : infos) EXPECT_EQ(launchInfo(c.args), c.info) << c.args.join(' ').toStdString();

  const LaunchParse bad = parse({"--frobnicate"});
  EXPECT_FALSE(bad.request);
  EXPECT_EQ(bad.error, "nimbrel: unknown option --frobnicate");

  // The request travels as JSON; files only as absolute paths.
  r = *parse({"--add", "a.txt"}).request;
  EXPECT_EQ(LaunchRequest::fromJson(r.toJson()), r);
  QJsonObject relative = r.toJson();
  relative["addFiles"] = QJsonArray{"a.txt"};
  EXPECT_FALSE(LaunchRequest::fromJson(relative));
  QJsonObject wrongType = r.toJson();
  wrongType["urls"] = "nimbrel://show";
  EXPECT_FALSE(LaunchRequest::fromJson(wrongType));
}

TEST(SingleInstance, ALaterLaunchHandsItsRequestOver) {
  QTemporaryDir data;
  InstanceServer first;
  ASSERT_EQ(first.claim(data.path()), InstanceServer::Claim::First) << first.error().toStdString();
  ASSERT_TRUE(first.listen()) << first.error().toStdString();
  // The folder is private.
  EXPECT_EQ(QFile::permissions(InstanceServer::runtimeFolder()) & 0x0077, 0);

  InstanceServer second;
  EXPECT_EQ(second.claim(data.path()), InstanceServer::Claim::Running);
  EXPECT_EQ(second.socketPath(), first.socketPath());
  InstanceServer other;
  QTemporaryDir otherData;
  EXPECT_EQ(other.claim(otherData.path()), InstanceServer::Claim::First);  // another data folder

  std::vector<LaunchRequest> got;
  first.setHandler([&](const LaunchRequest& r, InstanceServer::Reply reply) {
    got.push_back(r);
    reply(r.add ? LaunchAnswer::refused("Log in to nimbrel first.") : LaunchAnswer{});
  });
  LaunchRequest add;
  add.add = true;
  add.addWebURL = "https://example.org";
  auto forward = [&](const LaunchRequest& r) {
    auto f = std::async(std::launch::async, [&] { return forwardToInstance(second.socketPath(), r, 5000); });
    // Only a guard against a hang: a 16 MiB request takes seconds on a busy machine.
    EXPECT_TRUE(spinUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    return f.get();
  };
  ForwardResult r = forward(add);
  EXPECT_TRUE(r.delivered) << r.error.toStdString();
  EXPECT_EQ(r.answer, LaunchAnswer::refused("Log in to nimbrel first."));
  LaunchRequest url;
  url.urls = {"nimbrel://task/X"};
  r = forward(url);
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(r.answer, LaunchAnswer{});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], add);
  EXPECT_EQ(got[1], url);

  // A long text goes through whole, up to what the core takes in one
  // request; past that the launch says so and sends nothing.
  LaunchRequest longText;
  longText.add = true;
  longText.addText = QString(1'100'000, u'x');
  r = forward(longText);
  EXPECT_TRUE(r.delivered) << r.error.toStdString();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], longText);
  LaunchRequest tooLong = longText;
  tooLong.addText = QString(kMaxRequestLine, u'x');
  r = forward(tooLong);
  EXPECT_FALSE(r.delivered);
  EXPECT_EQ(r.error, "too much to hand to the running nimbrel at once: the request passes 16 MiB");
  EXPECT_EQ(got.size(), 3u);

  // A line that is no request, or one longer than any request may be, is
  // answered with a refusal and handled by nobody.
  auto raw = [&](QByteArray bytes) {
    auto answer = std::async(std::launch::async, [&] {
      QLocalSocket s;
      s.connectToServer(first.socketPath());
      if (!s.waitForConnected(2000)) return QByteArray("no connection");
      s.write(bytes);
      while (s.bytesToWrite() > 0 && s.waitForBytesWritten(2000)) {
      }
      while (!s.canReadLine() && s.waitForReadyRead(2000)) {
      }
      return s.readLine();
    });
    EXPECT_TRUE(
        spinUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    return answer.get().trimmed();
  };
  EXPECT_EQ(raw("{\"urls\": 7}\n"), R"({"errors":["unreadable request"],"ok":false,"output":[]})");
  // (The refusal may be lost when the instance closes while the sender
  // still writes; what counts is that it reads no further.)
  const QByteArray tooLongAnswer = raw(QByteArray(kMaxRequestLine + 4096, 'x'));
  EXPECT_TRUE(tooLongAnswer.isEmpty() ||
              tooLongAnswer == R"({"errors":["the request is too long"],"ok":false,"output":[]})")
      << tooLongAnswer.toStdString();
  EXPECT_EQ(got.size(), 3u);
  r = forward(url);
  EXPECT_TRUE(r.delivered) << "and serves the next launch";
}

TEST(EditTracker, QuittingWaitsForEditsOnlySoLong) {
  auto fake = std::make_shared<FakeBridge>();
  EditTracker tracker(fake);
  std::vector<Bridge::Reply> replies;
  tracker.call("tasks.list", "{}", [&](Bridge::Reply r) { replies.push_back(r); });
  EXPECT_EQ(tracker.inFlight(), 0);  // a read is not waited for
  tracker.call("task.add", "{}", [&](Bridge::Reply r) { replies.push_back(r); });
  tracker.call("undo", "{}", [&](Bridge::Reply r) { replies.push_back(r); });
  EXPECT_EQ(tracker.inFlight(), 2);

  // One edit never answers: the wait ends at its bound.
  fake->replyPayload(fake->indexOf("task.add"), "{}");
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(tracker.waitForEdits(std::chrono::milliseconds(200)));
  EXPECT_GE(t.elapsed(), 200);
  EXPECT_LT(t.elapsed(), 2000);

  // Answered while the loop waits: the wait ends with it.
  QTimer::singleShot(50, [&] { fake->replyPayload(fake->indexOf("undo"), "{}"); });
  EXPECT_TRUE(tracker.waitForEdits(std::chrono::seconds(5)));
  EXPECT_EQ(tracker.inFlight(), 0);
  EXPECT_EQ(replies.size(), 2u);

  // Work that leads to an edit (an editor's save still fetching its task)
  // keeps the wait going though nothing is in flight yet.
  bool saving = true;
  QTimer::singleShot(30, [&] { saving = false; });
  EXPECT_TRUE(tracker.waitForEdits(std::chrono::seconds(5), [&] { return saving; }));
  EXPECT_FALSE(saving);

  // A queue of edits answered one by one, each well within the bound and
  // all of them together past it: every answer starts the wait again, and
  // the wait ends with the last (quitting in the middle loses the rest).
  constexpr int kQueued = 8;
  for (int i = 0; i < kQueued; ++i) tracker.call("task.add", "{}", [&](Bridge::Reply r) { replies.push_back(r); });
  const std::chrono::milliseconds bound(1000);
  int answered = 0;
  QTimer core;
  core.callOnTimeout([&] {
    fake->replyPayload(fake->firstPending("task.add"), "{}");
    if (++answered == kQueued) core.stop();
  });
  core.start(bound / 4);
  t.restart();
  const bool allSaved = tracker.waitForEdits(bound);
  EXPECT_TRUE(allSaved);
  EXPECT_EQ(answered, kQueued);
  EXPECT_GT(t.elapsed(), bound.count());
  EXPECT_EQ(tracker.inFlight(), 0);
}

// What a first launch shows: a main window, unless a tray shows that the
// app runs (an autostart then shows only the tray); later launches reopen.
TEST(FrontDoor, AFirstLaunchShowsAWindowUnlessATrayShowsTheApp) {
  auto fake = std::make_shared<FakeBridge>();
  fake->autoReply = [](const QString& name, const Json&) -> std::optional<Bridge::Reply> {
    if (name == u"configure") return Bridge::Reply(testing::stateJSON(true, true));
    return Bridge::Reply(QByteArray("{}"));
  };
  AppEnvironment env(fake, AppEnvironment::Options{"/d", "/c", std::nullopt, true});
  env.start();
  ASSERT_TRUE(spinUntil([&] { return env.core()->isReady(); }));
  int shown = 0;
  QObject::connect(&env, &AppEnvironment::mainWindowWanted, [&] { ++shown; });
  FrontDoor door(&env, nullptr);

  LaunchRequest plain, autostart, files, add;
  autostart.autostart = true;
  files.files = {"/tmp/a.txt"};
  add.add = true;
  add.addText = "Buy milk";
  struct Case {
    const LaunchRequest& request;
    bool tray;
    bool shows;
  };
  const Case cases[] = {
      {plain, false, true},  {plain, true, true},  {autostart, false, true}, {autostart, true, false},
      {files, false, true},  {files, true, false}, {add, false, true},       {add, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("files ") + std::to_string(c.request.files.size()) + " add " +
                 std::to_string(c.request.add) + " autostart " + std::to_string(c.request.autostart) + " tray " +
                 std::to_string(c.tray));
    door.setTrayAvailable(c.tray);
    shown = 0;
    bool replied = false;
    door.handle(c.request, true, [&](const LaunchAnswer&) { replied = true; });
    ASSERT_TRUE(spinUntil([&] { return replied; }));
    EXPECT_EQ(shown > 0, c.shows);
  }
}

TEST(Commands, WithoutAMainWindow) {
  auto fake = std::make_shared<FakeBridge>();
  fake->autoReply = [](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
    if (name == u"configure") return Bridge::Reply(testing::stateJSON(true, true));
    if (name == u"settings.update") return Bridge::Reply(dumpJson(body));
    return Bridge::Reply(QByteArray());
  };
  AppEnvironment env(fake, AppEnvironment::Options{"/d", "/c", std::nullopt, true});
  env.start();
  ASSERT_TRUE(spinUntil([&] { return env.core()->isReady(); }));
  AppUpdater updater;
  AppCommands commands(&env, nullptr, &updater);
  QList<QUrl> opened;
  commands.setURLOpener([&](const QUrl& u) { opened << u; });

  for (const char* id : {"newTask", "import", "export", "markDone", "flag", "moveTo", "openLink", "delete",
                         "cut", "copy", "paste", "undo", "redo", "checkForUpdates"}) {
    EXPECT_FALSE(commands.command(id)->enabled()) << id;
  }
  for (const char* id : {"quickAdd", "settings", "syncNow", "inspector", "view.open", "view.flagged", "calendar",
                         "help", "privacy"}) {
    EXPECT_TRUE(commands.command(id)->enabled()) << id;
  }
  EXPECT_EQ(commands.command("inspector")->title(), "Show Inspector");
  EXPECT_EQ(commands.command("markDone")->shortcut(), "Ctrl+Return");
  EXPECT_EQ(commands.command("delete")->shortcut(), "Del");
  EXPECT_EQ(commands.command("inspector")->shortcut(), "Ctrl+Alt+I");
  EXPECT_EQ(commands.command("view.all")->shortcut(), "Ctrl+4");

  // The view types work without a window; choosing the current one sends nothing.
  commands.command("view.open")->trigger();
  spinFor(20);
  EXPECT_EQ(fake->count("settings.update"), 0);
  commands.command("view.flagged")->trigger();
  EXPECT_EQ(env.core()->state().settings.viewType, "flagged");
  EXPECT_TRUE(spinUntil([&] { return fake->count("settings.update") == 1; }));

  commands.command("syncNow")->trigger();
  EXPECT_TRUE(spinUntil([&] { return fake->count("sync.now") == 1; }));
  commands.command("privacy")->trigger();
  commands.command("help")->trigger();
  EXPECT_EQ(opened, (QList<QUrl>{QUrl("https://www.nimbrel.com/privacy"), QUrl("https://www.nimbrel.com")}));

  // Logged out: "Sync Now" too.
  fake->publish(testing::stateJSON(true, false, 2));
  ASSERT_TRUE(spinUntil([&] { return !env.core()->isLoggedIn(); }));
  EXPECT_FALSE(commands.command("syncNow")->enabled());
  commands.command("syncNow")->trigger();
  spinFor(20);
  EXPECT_EQ(fake->count("sync.now"), 1);
}

// The main window's place at the next start: on the screen it covers most,
// moved and shrunk as little as needed to lie within it; kept and read back
// through the settings file.
TEST(WindowPlace, ComesBackWithinTheScreens) {
  const QRect left(0, 0, 1280, 800), right(1280, 0, 1920, 1080);
  const struct {
    const char* what;
    QRect kept;
    QList<QRect> screens;
    QRect want;
  } cases[] = {
      {"inside", {100, 80, 900, 600}, {left}, {100, 80, 900, 600}},
      {"half off the bottom right", {800, 500, 900, 600}, {left}, {380, 200, 900, 600}},
      {"larger than the screen", {-50, -20, 2000, 1000}, {left}, {0, 0, 1280, 800}},
      {"mostly on the second screen", {1100, 100, 900, 600}, {left, right}, {1280, 100, 900, 600}},
      {"on a screen unplugged since", {4000, 200, 900, 600}, {left}, {380, 200, 900, 600}},
      {"no screens known", {4000, 200, 900, 600}, {}, {4000, 200, 900, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowPlace place = WindowPlace{c.kept, true}.within(c.screens);
    EXPECT_EQ(place.normal, c.want);
    EXPECT_TRUE(place.maximised);
  }

  QTemporaryDir dir;
  const QString file = dir.filePath("nimbrel/nimbrel.conf");
  EXPECT_EQ(WindowPlace::read(file), std::nullopt);
  const WindowPlace kept{{120, 90, 800, 500}, true};
  kept.write(file);
  EXPECT_EQ(WindowPlace::read(file), kept);
  WindowPlace{{10, 20, 700, 480}, false}.write(file);
  EXPECT_EQ(WindowPlace::read(file), (WindowPlace{{10, 20, 700, 480}, false}));
}

}  // namespace
}  // namespace nimbrel::ui
