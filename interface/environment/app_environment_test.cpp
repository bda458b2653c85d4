// AppEnvironment against a fake bridge: start-up, background sends, the
// reaction to the published state, the seams it drives; the clipboard's
// change count and the updater.
#include "environment/app_environment.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUndoStack>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "environment/desktop_opener.h"
#include "environment/positioning_location.h"
#include "environment/service_settings.h"
#include "environment/task_clipboard.h"
#include "environment/updater.h"
#include "kit/testing/fake_bridge.h"
#include "kit/testing/fake_location.h"
#include "kit/testing/qt_test_main.h"
#include "testing/stand_in_position_source.h"

namespace nimbrel::ui {
namespace {

using testing::FakeBridge;
using testing::FakeLocation;
using testing::spinFor;
using testing::spinUntil;

class FakeNetwork : public NetworkMonitor {
 public:
  int starts = 0;
  void start() override { ++starts; }
  void report(bool usable) { emit pathUpdated(usable); }
};

struct FakeIndex : SearchIndex {
  int restarts = 0, resets = 0, deletes = 0;
  void restartIndexing() override { ++restarts; }
  void resetCursor() override { ++resets; }
  void deleteAll() override { ++deletes; }
};

TEST(LocationProviderTest, ALocationGivesAFixForLessThanAnHour) {
  FakeLocation location;
  EXPECT_FALSE(location.currentFix());  // before the first location
  location.fix = LocationFix{52.5, 13.4, 34};
  const struct {
    qint64 ageSeconds;
    bool current;
  } cases[] = {{0, true}, {3599, true}, {3600, false}, {86400, false}, {-60, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ageSeconds);
    location.ageSeconds = c.ageSeconds;
    const std::optional<LocationFix> fix = location.currentFix();
    ASSERT_EQ(fix.has_value(), c.current);
    if (fix) {
      EXPECT_EQ(fix->altitude, 34);
    }
  }
}

QByteArray stateWith(const char* extra) {
  Json j = parseJson(testing::stateJSON(true, true, 1), nullptr).value();
  Json more = Json::parse(extra);
  for (auto it = more.begin(); it != more.end(); ++it) j[it.key()] = it.value();
  return dumpJson(j);
}

class AppEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_shared<FakeBridge>();
    env = std::make_unique<AppEnvironment>(bridge, AppEnvironment::Options{"/data", "/cache", std::nullopt, false});
    auto n = std::make_unique<FakeNetwork>();
    network = n.get();
    env->setNetworkMonitor(std::move(n));
    auto i = std::make_unique<FakeIndex>();
    index = i.get();
    env->setSearchIndex(std::move(i));
    auto l = std::make_unique<FakeLocation>();
    location = l.get();
    env->setLocationProvider(std::move(l));
  }

  // Starts and answers "configure" with state.
  void startWith(const QByteArray& state) {
    env->start();
    ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("configure") >= 0; }));
    bridge->replyPayload(bridge->firstPending("configure"), state);
    ASSERT_TRUE(spinUntil([&] { return env->core()->isReady(); }));
    spinFor(10);
  }

  std::shared_ptr<FakeBridge> bridge;
  std::unique_ptr<AppEnvironment> env;
  FakeNetwork* network = nullptr;
  FakeIndex* index = nullptr;
  FakeLocation* location = nullptr;
};

TEST_F(AppEnvironmentTest, StartsOnceWithTheAppsFolders) {
  env->start();
  env->start();
  ASSERT_TRUE(spinUntil([&] { return bridge->count("configure") == 1; }));
  spinFor(20);
  EXPECT_EQ(bridge->startCalls, 1);
  EXPECT_EQ(network->starts, 1);
  EXPECT_EQ(bridge->requests().front().bodyBytes, R"({"dataDir":"/data","cacheDir":"/cache","testing":false})");
}

TEST_F(AppEnvironmentTest, FoldersAndServiceFromTheEnvironment) {
  qputenv("XDG_DATA_HOME", "/tmp/xdg-data");
  qputenv("XDG_CACHE_HOME", "/tmp/xdg-cache");
  EXPECT_EQ(AppEnvironment::defaultDataDir(), "/tmp/xdg-data/nimbrel");
  EXPECT_EQ(AppEnvironment::defaultCacheDir(), "/tmp/xdg-cache/nimbrel");
  qunsetenv("NIMBREL_SERVICE_URL");
  EXPECT_FALSE(AppEnvironment::serviceURLFromEnvironment().has_value());
  qputenv("NIMBREL_SERVICE_URL", "http://127.0.0.1:9/api/v1");
  auto b = std::make_shared<FakeBridge>();
  AppEnvironment e(b);
  e.start();
  ASSERT_TRUE(spinUntil([&] { return b->count("configure") == 1; }));
  EXPECT_EQ(b->requests().front().bodyBytes,
            R"({"dataDir":"/tmp/xdg-data/nimbrel","cacheDir":"/tmp/xdg-cache/nimbrel","testing":false,)"
            R"("baseURL":"http://127.0.0.1:9/api/v1"})");
  qunsetenv("NIMBREL_SERVICE_URL");

  // make run's stand-in: the session in the data folder's file.
  qputenv("NIMBREL_SESSION_FILE", "1");
  auto f = std::make_shared<FakeBridge>();
  AppEnvironment withFile(f);
  withFile.start();
  ASSERT_TRUE(spinUntil([&] { return f->count("configure") == 1; }));
  EXPECT_EQ(f->requests().front().bodyBytes,
            R"({"dataDir":"/tmp/xdg-data/nimbrel","cacheDir":"/tmp/xdg-cache/nimbrel","testing":false,)"
            R"("sessionFile":true})");
  qunsetenv("NIMBREL_SESSION_FILE");
}

// The service settings make install writes beside the installed core: its
// NAME=value lines, read past what is no setting; a FIFO there is not waited
// on. The environment's NIMBREL_<NAME> comes first.
TEST(ServiceSettings, TheInstalledFileIsReadAsMakeInstallWritesItAndTheEnvironmentComesFirst) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("service.conf");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("# Written by make install: ...\n"
          "SERVICE_URL=https://tasks.example.org/api/v1\n"
          " CALDAV_HOST = dav.example.org:8443 \n"
          "INBOX_EMAIL=\n"
          "=nameless\n"
          "no setting here\n");
  f.close();
  EXPECT_EQ(readServiceFile(path), (QHash<QString, QString>{{"SERVICE_URL", "https://tasks.example.org/api/v1"},
                                                            {"CALDAV_HOST", "dav.example.org:8443"}}));
  EXPECT_TRUE(readServiceFile(dir.filePath("missing")).isEmpty());
  const QString fifo = dir.filePath("fifo.conf");
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  EXPECT_TRUE(readServiceFile(fifo).isEmpty());

  // This test program has no installed file beside it.
  qunsetenv("NIMBREL_SERVICE_URL");
  EXPECT_EQ(serviceSetting("SERVICE_URL"), std::nullopt);
  EXPECT_EQ(AppEnvironment::serviceURL(), std::nullopt);
  qputenv("NIMBREL_INBOX_EMAIL", " inbox@dev.example.org ");
  EXPECT_EQ(serviceSetting("INBOX_EMAIL"), "inbox@dev.example.org");
  qunsetenv("NIMBREL_INBOX_EMAIL");
}

// A link or folder nothing opens is the app's problem, which every main
// window shows in its alert.
TEST(AppEnvironmentOpening, WhatTheDesktopCouldNotOpenIsShownInTheWindows) {
  AppEnvironment env(std::make_shared<FakeBridge>(), AppEnvironment::Options{"/d", "/c", std::nullopt, true});
  setDesktopOpenProgram("/nonexistent/xdg-open");
  openOnDesktop(QUrl("https://example.org/"));
  setDesktopOpenProgram("xdg-open");
  EXPECT_EQ(env.core()->problemText(),
            "Couldn’t open https://example.org/: xdg-open, which hands it to an application, is not installed.");
}

TEST_F(AppEnvironmentTest, BackgroundSendsWaitForAReadyCore) {
  env->start();
  network->report(true);
  env->applicationBecameActive();
  spinFor(30);
  EXPECT_EQ(bridge->count("sync.reconnected") + bridge->count("sync.now"), 0);

  bridge->replyPayload(bridge->firstPending("configure"), testing::stateJSON(true, true));
  ASSERT_TRUE(spinUntil([&] { return env->core()->isReady(); }));
  network->report(true);
  network->report(false);
  network->report(true);  // another usable network: reported again
  env->applicationBecameActive();
  EXPECT_TRUE(spinUntil([&] { return bridge->count("sync.reconnected") == 2 && bridge->count("sync.now") == 1; }));
}

TEST_F(AppEnvironmentTest, AFailedStartKeepsItsCause) {
  env->start();
  ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("configure") >= 0; }));
  bridge->reply(bridge->firstPending("configure"), CoreError::refused("the database was written by a newer nimbrel"));
  ASSERT_TRUE(spinUntil([&] { return env->core()->hasStartFailed(); }));
  network->report(true);
  env->applicationBecameActive();
  spinFor(50);
  EXPECT_EQ(bridge->count("sync.reconnected") + bridge->count("sync.now"), 0);
  EXPECT_EQ(env->core()->problem(), QString("the database was written by a newer nimbrel"));
  EXPECT_EQ(location->rules, 0);  // nobody is logged in after a failed start
}

TEST_F(AppEnvironmentTest, LoggedInIsJudgedOnlyOnceTheStateIsPublished) {
  std::optional<bool> before;
  env->checkLoggedIn(nullptr, [&](bool in) { before = in; });
  EXPECT_EQ(before, false);  // never started: nobody is logged in

  env->start();
  ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("configure") >= 0; }));
  std::optional<bool> judged;
  env->checkLoggedIn(nullptr, [&](bool in) { judged = in; });
  spinFor(30);
  EXPECT_FALSE(judged.has_value());  // the defaults say logged out; they are not asked
  bridge->replyPayload(bridge->firstPending("configure"), testing::stateJSON(true, true));
  ASSERT_TRUE(spinUntil([&] { return judged.has_value(); }));
  EXPECT_TRUE(*judged);
}

TEST_F(AppEnvironmentTest, ReactionsToThePublishedState) {
  startWith(stateWith(R"({"dataAccount":"a@example.org"})"));
  EXPECT_EQ(location->rules, 1);  // logged in, attachLocation on, not a demo
  EXPECT_EQ(index->restarts, 1);

  QUndoStack s1, s2;
  env->addUndoStack(&s1);
  env->addUndoStack(&s2);
  s1.push(new QUndoCommand("Flag"));
  s2.push(new QUndoCommand("Move"));
  QSignalSpy accounts(env.get(), &AppEnvironment::accountChanged);

  // Only the revision: nothing cleared, the index's wait restarted.
  bridge->publish(stateWith(R"({"dataAccount":"a@example.org","revision":2})"));
  ASSERT_TRUE(spinUntil([&] { return index->restarts == 2; }));
  EXPECT_EQ(s1.count(), 1);
  EXPECT_EQ(accounts.count(), 0);

  // Another account: undo stacks emptied, the index kept.
  bridge->publish(stateWith(R"({"dataAccount":"b@example.org","revision":3})"));
  ASSERT_TRUE(spinUntil([&] { return accounts.count() == 1; }));
  EXPECT_EQ(s1.count() + s2.count(), 0);
  EXPECT_EQ(index->deletes, 0);

  // Wiped (no account): the index emptied and its cursor forgotten.
  bridge->publish(stateWith(R"({"revision":4,"auth":{"loggedIn":false,"email":"","step":"email","working":false}})"));
  ASSERT_TRUE(spinUntil([&] { return accounts.count() == 2; }));
  EXPECT_EQ(index->deletes, 1);
  EXPECT_EQ(index->resets, 1);
}

// The core's first state leaves before "configure" ends (not ready, the
// defaults: no account) and, on a busy machine, can arrive after the reply.
TEST_F(AppEnvironmentTest, TheCoresFirstStateArrivingAfterItsConfigureWipesNothing) {
  const QByteArray configured = stateWith(R"({"dataAccount":"a@example.org","revision":0})");
  startWith(configured);
  QUndoStack s;
  env->addUndoStack(&s);
  s.push(new QUndoCommand("Flag"));
  QSignalSpy accounts(env.get(), &AppEnvironment::accountChanged);

  bridge->publish(testing::stateJSON(false, false, 0));
  ASSERT_TRUE(spinUntil([&] { return !env->core()->isReady(); }));
  bridge->publish(configured);
  ASSERT_TRUE(spinUntil([&] { return env->core()->isReady(); }));
  spinFor(20);
  EXPECT_EQ(accounts.count(), 0);
  EXPECT_EQ(s.count(), 1);
  EXPECT_EQ(index->deletes, 0);
  EXPECT_EQ(index->resets, 0);

  // A wipe that a configured core reports still empties them.
  bridge->publish(stateWith(R"({"revision":1,"auth":{"loggedIn":false,"email":"","step":"email","working":false}})"));
  ASSERT_TRUE(spinUntil([&] { return accounts.count() == 1; }));
  EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(index->deletes, 1);
}

TEST_F(AppEnvironmentTest, TaskToRevealShowsTheMainWindowEachTime) {
  int shown = 0;
  env->setOpenMainWindow([&] { ++shown; });
  QSignalSpy changed(env.get(), &AppEnvironment::taskToRevealChanged);
  env->setTaskToReveal("t1");
  env->setTaskToReveal("t1");
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(shown, 2);
  env->setTaskToReveal("");
  EXPECT_EQ(shown, 2);
}

TEST_F(AppEnvironmentTest, SettingsToggles) {
  startWith(stateWith(R"({"dataAccount":"a@example.org"})"));
  env->setIndexInSpotlight(true);  // already on: nothing sent, everything indexed again
  spinFor(20);
  EXPECT_EQ(bridge->count("settings.update"), 0);
  EXPECT_EQ(index->resets, 1);
  env->setIndexInSpotlight(false);
  EXPECT_FALSE(env->core()->state().settings.indexInSpotlight);  // shown before the core answers
  ASSERT_TRUE(spinUntil([&] { return bridge->count("settings.update") == 1; }));
  EXPECT_EQ(index->deletes, 1);
  env->setAttachLocation(false);
  EXPECT_EQ(location->stops, 1);
}

TEST_F(AppEnvironmentTest, TheLocationHearsOfNothingAtLaunchAndOfEachChangeOfTheAccess) {
  // At launch, before any state says whether "attachLocation" is on, nothing
  // about the location happens (asking for it is what the rule does).
  env->start();
  spinFor(20);
  EXPECT_EQ(location->accessReports, 0);
  EXPECT_EQ(location->rules, 0);
  emit location->authorizationChanged();
  EXPECT_EQ(location->accessReports, 1);
}

// The desktop's provider over a stand-in position source: updates start
// (which is what asks the desktop for access) only while the rule holds:
// signed in, not the demo, "attachLocation" on, or when the user switches
// "attachLocation" on; switching it off stops them.
TEST(AppEnvironmentLocation, UpdatesStartOnlyWhileSignedInOutsideTheDemoWithAttachLocationOn) {
  struct Case {
    const char* what;
    bool loggedIn, demo, attach;
  } cases[] = {
      {"signed out", false, false, true},
      {"the demo", true, true, true},
      {"attachLocation off", true, false, false},
      {"the rule holds", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json j = parseJson(testing::stateJSON(true, c.loggedIn, 1), nullptr).value();
    j["demo"] = c.demo;
    j["settings"]["attachLocation"] = c.attach;
    const QByteArray state = dumpJson(j);

    auto bridge = std::make_shared<FakeBridge>();
    AppEnvironment env(bridge, AppEnvironment::Options{"/data", "/cache", std::nullopt, false});
    testing::StandInSource* source = nullptr;
    auto provider = std::make_unique<PositioningLocation>([&] { return source = new testing::StandInSource; });
    PositioningLocation* location = provider.get();
    env.setLocationProvider(std::move(provider));
    env.start();
    ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("configure") >= 0; }));
    spinFor(20);
    EXPECT_EQ(source, nullptr) << "nothing before the state says the rule holds";
    bridge->replyPayload(bridge->firstPending("configure"), state);
    ASSERT_TRUE(spinUntil([&] { return env.core()->isReady(); }));
    j["revision"] = 2;
    bridge->publish(dumpJson(j));  // a later state: the rule runs again
    spinFor(30);
    const bool holds = c.loggedIn && !c.demo && c.attach;
    const int starts = source != nullptr ? source->starts : 0;
    EXPECT_EQ(starts, holds ? 1 : 0);
    if (!holds) {
      EXPECT_EQ(location->authorization(), 0) << "nothing asked";
      // Switched on by the user: that is the request for access, so it is
      // asked whatever the account.
      env.setAttachLocation(true);
      EXPECT_EQ(source != nullptr ? source->starts : 0, 1);
    }
    if (source != nullptr && source->starts > 0) {
      source->report(52.52, 13.405, 34, QDateTime::currentDateTimeUtc());
      EXPECT_EQ(location->authorization(), 3);
      env.setAttachLocation(false);
      EXPECT_EQ(source->stops, 1);
      EXPECT_FALSE(location->isUpdating());
      // A later state with it off starts nothing again.
      j["revision"] = 3;
      j["settings"]["attachLocation"] = false;
      bridge->publish(dumpJson(j));
      spinFor(30);
      EXPECT_EQ(source->starts, 1);
    }
  }
}

// Also run under X11 (ui_environment_xcb), where the app owns the clipboard
// after its own writes and may hear of them again later.
TEST(Pasteboard, CountsEveryWriteButItsOwnOnce) {
  Pasteboard pb;
  const qint64 start = pb.changeCount();
  const qint64 mine = pb.writeText("A\nB");
  EXPECT_EQ(mine, start + 1);
  spinFor(200);  // whatever the platform reports of our write, now or later
  EXPECT_EQ(pb.changeCount(), mine);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "A\nB");
  // A copy from elsewhere in this app (a text field's) counts as another
  // program's does.
  QGuiApplication::clipboard()->setText("copied in a text field");
  spinFor(200);
  EXPECT_GT(pb.changeCount(), mine);
  const qint64 afterCopy = pb.changeCount();
  EXPECT_EQ(pb.writeText("C"), afterCopy + 1);
  spinFor(200);
  EXPECT_EQ(pb.changeCount(), afterCopy + 1);
}

TEST(Updater, NeverChecks) {
  AppUpdater updater;
  int activated = 0;
  updater.setActivate([&] { ++activated; });
  EXPECT_FALSE(updater.canCheckForUpdates());
  EXPECT_TRUE(updater.automaticallyChecksForUpdates());
  updater.setAutomaticallyChecksForUpdates(false);
  EXPECT_TRUE(updater.automaticallyChecksForUpdates());
  updater.checkForUpdates();
  EXPECT_EQ(activated, 1);
}

}  // namespace
}  // namespace nimbrel::ui
