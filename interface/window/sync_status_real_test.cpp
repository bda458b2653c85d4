// The sync-status button fed by the real core (in this process, "testing"
// on) syncing with a local stand-in of the service whose fault knobs make
// each state of the label table: synced, changes waiting, syncing, a file
// uploading, a failed sync, offline, and a full storage.
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "client/core.h"
#include "client/core_link.h"
#include "environment/app_environment.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/stand_in_login.h"
#include "sync_status.h"
#include "testservice/testservice.h"

namespace nimbrel::ui {
namespace {

using Label = SyncStatusPresenter::Label;
using testing::spinFor;
using testing::spinUntil;
using testservice::Endpoint;
using testservice::Fault;

constexpr const char* kEmail = "sync@example.org";

TEST(SyncStatusButton, EachStateFromTheRealCore) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  testservice::Service service;
  ASSERT_FALSE(service.Start());
  AppEnvironment env(std::make_shared<CoreLink>(),
                     AppEnvironment::Options{home.filePath("data"), home.filePath("cache"),
                                             QString::fromStdString(service.BaseURL()), true});
  env.start();
  Core* core = env.core();
  ASSERT_TRUE(spinUntil([&] { return core->isReady(); }, 20000)) << core->problemText().toStdString();

  // The button as the toolbar shows it.
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Nimbrel/Window/SyncStatusButton.qml")));
  std::unique_ptr<QObject> button(component.createWithInitialProperties({{"env", QVariant::fromValue(&env)}}));
  ASSERT_TRUE(button) << component.errorString().toStdString();
  auto* p = button->property("presenter").value<SyncStatusPresenter*>();
  ASSERT_NE(p, nullptr);
  auto shows = [&](Label l, int ms = 10000) { return spinUntil([&] { return p->label() == l; }, ms); };
  auto help = [&] { return p->helpText().toStdString(); };

  ASSERT_TRUE(testing::signInAtStandIn(core, service, kEmail));

  // Synced: a run has ended well.
  core->syncNow();
  ASSERT_TRUE(spinUntil([&] { return core->state().sync.lastSyncedAt > 0 && core->state().sync.state == "idle"; }));
  ASSERT_TRUE(shows(Label::Synced)) << help();
  EXPECT_EQ(button->property("text").toString(), "Sync");
  EXPECT_EQ(p->symbol(), "checkmark.icloud");
  EXPECT_NE(p->helpText().indexOf("Synced "), -1) << help();

  // Changes waiting: a new task, before its sync starts two seconds later.
  std::optional<Expected<TaskAndAction>> added;
  core->addTask("Water the plants", Placement{"Home", "Inbox", "Inbox", std::nullopt}, TaskFields{}, nullptr,
                [&](Expected<TaskAndAction> r) { added = r; });
  ASSERT_TRUE(spinUntil([&] { return added.has_value(); }));
  ASSERT_TRUE(added->ok());
  ASSERT_TRUE(shows(Label::Pending, 1800)) << help();
  EXPECT_EQ(p->symbol(), "arrow.triangle.2.circlepath.circle");
  EXPECT_NE(p->helpText().indexOf("1 change waiting to upload"), -1) << help();
  ASSERT_TRUE(shows(Label::Synced)) << help();  // pushed

  // Syncing: the service takes its time to answer a pull.
  Fault slow;
  slow.delay = std::chrono::milliseconds(1500);
  slow.times = 1;
  service.SetFault(Endpoint::kTasksAfter, slow);
  service.SetFault(Endpoint::kTasksAll, slow);
  core->syncNow();
  ASSERT_TRUE(shows(Label::Syncing)) << help();
  EXPECT_TRUE(p->showsProgress());
  EXPECT_FALSE(p->determinate());
  EXPECT_NE(p->helpText().indexOf("Syncing…"), -1) << help();
  ASSERT_TRUE(shows(Label::Synced)) << help();
  service.ClearFaults();

  // A file uploading during a run: its bytes are sent, the answer waits.
  // (Uploads run beside the run; the indicator shows while the run lasts.)
  QFile photo(home.filePath("photo.jpg"));
  ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
  photo.write(QByteArray(256 * 1024, 'x'));
  photo.close();
  Fault slower = slow;
  slower.delay = std::chrono::milliseconds(2500);
  service.SetFault(Endpoint::kFileAdd, slower);
  service.SetFault(Endpoint::kTasksAfter, slower);
  service.SetFault(Endpoint::kTasksAll, slower);
  bool attached = false;
  core->addFiles({photo.fileName()}, added->value().task.id, nullptr, [&] { attached = true; });
  ASSERT_TRUE(spinUntil([&] { return attached; }));
  core->syncNow();
  ASSERT_TRUE(shows(Label::Uploading)) << help();
  EXPECT_TRUE(p->determinate());
  EXPECT_GE(p->progress(), 0.0);
  EXPECT_NE(p->helpText().indexOf("Uploading photo.jpg…"), -1) << help();
  ASSERT_TRUE(spinUntil([&] { return !core->state().sync.uploading && core->state().pending == 0; }, 10000)) << help();
  ASSERT_TRUE(shows(Label::Synced)) << help();
  service.ClearFaults();

  // Failed: the service answers a pull with an error.
  Fault broken;
  broken.status = 500;
  broken.body = "the database is down";
  service.SetFault(Endpoint::kTasksAfter, broken);
  service.SetFault(Endpoint::kTasksAll, broken);
  core->syncNow();
  ASSERT_TRUE(shows(Label::Failed)) << help();
  EXPECT_TRUE(p->orange());
  EXPECT_EQ(button->property("text").toString(), "Sync problem");
  EXPECT_NE(p->helpText().indexOf("Last sync had a problem: "), -1) << help();
  service.ClearFaults();

  // Offline: nothing answers; a change made meanwhile waits.
  service.Stop();
  core->syncNow();
  ASSERT_TRUE(shows(Label::Offline)) << help();
  EXPECT_EQ(p->symbol(), "wifi.slash");
  added.reset();
  core->addTask("Call the plumber", Placement{"Home", "Inbox", "Inbox", std::nullopt}, TaskFields{}, nullptr,
                [&](Expected<TaskAndAction> r) { added = r; });
  ASSERT_TRUE(spinUntil([&] {
    return p->helpText().indexOf("1 change waiting to upload") != -1 && p->label() == Label::Offline;
  }, 10000)) << help();
  EXPECT_NE(p->helpText().indexOf("Offline. Changes are saved and will sync when you reconnect."), -1) << help();

  // Back online with a full storage: an upload is refused.
  ASSERT_FALSE(service.Start());
  service.SetQuota(kEmail, 1024);
  QFile big(home.filePath("big.mov"));
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  big.write(QByteArray(64 * 1024, 'y'));
  big.close();
  attached = false;
  core->addFiles({big.fileName()}, added->value().task.id, nullptr, [&] { attached = true; });
  ASSERT_TRUE(spinUntil([&] { return attached; }));
  core->syncNow();
  ASSERT_TRUE(shows(Label::Problems)) << help();
  EXPECT_EQ(button->property("text").toString(), "Sync problems");
  EXPECT_EQ(p->symbol(), "exclamationmark.icloud");
  EXPECT_TRUE(p->helpText().startsWith(*core->state().sync.storageFull)) << help();
  EXPECT_TRUE(p->helpText().endsWith("Click to sync now (Ctrl+R)")) << help();  // no problems listed

  // A click opens the problems, and syncs nothing.
  ASSERT_TRUE(spinUntil([&] { return core->state().sync.state != "syncing"; }));
  spinFor(200);
  service.ClearRequests();
  QMetaObject::invokeMethod(button.get(), "clicked");
  spinFor(300);
  EXPECT_TRUE(p->showProblems());
  EXPECT_TRUE(service.Requests().empty());
}

}  // namespace
}  // namespace nimbrel::ui
