// nimbrel on the desktop's session bus, end to end: the real core signed in
// at the stand-in of the service, the search index kept by the catch-up, the
// search provider started by the bus from the files `make install` writes,
// and other programs (here `gdbus call`) searching, opening and adding
// tasks. Runs inside a session bus of its own (scripts/with-session-bus).
//
// The core can start once per process, so the tests share one app and run
// in the order written. The catch-up's quiet period is the test's to end.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "app_shell.h"
#include "app_windows.h"
#include "application_adaptor.h"
#include "base/clock.h"
#include "client/core.h"
#include "client/core_link.h"
#include "environment/app_bus.h"
#include "environment/automation.h"
#include "environment/search_catch_up.h"
#include "kit/testing/bus_introspection.h"
#include "kit/testing/longest_gap.h"
#include "kit/testing/peak_memory.h"
#include "kit/testing/qt_test_main.h"
#include "searchindex/index_file.h"
#include "testservice/testservice.h"
#include "windowmodel/window_model.h"

#ifndef NIMBREL_SOURCE_DIR
#error "the source and build folders come from the build"
#endif

namespace nimbrel::ui {
namespace {

using testing::spinFor;
using testing::spinUntil;

constexpr const char* kEmail = "someone@example.org";

// The real indexer, with the size of every page it was handed.
struct RecordingIndexer : TaskIndexer {
  explicit RecordingIndexer(const QString& path) : real(path) {}
  void indexTasks(const QList<TaskItem>& tasks, QObject* ctx, Done done) override {
    pages.append(static_cast<int>(tasks.size()));
    real.indexTasks(tasks, ctx, std::move(done));
  }
  void deleteAll() override {
    ++deletes;
    real.deleteAll();
  }
  bool takeMadeAnew() override { return real.takeMadeAnew(); }
  LocalTaskIndexer real;
  QList<int> pages;
  int deletes = 0;
};

struct TestTimer : QuietTimer {
  std::function<void()> pending;
  void start(std::chrono::milliseconds, std::function<void()> fn) override { pending = std::move(fn); }
  void stop() override { pending = nullptr; }
};

// What the second device's and the desktop's programs see of the service:
// its clock stands years before this one, so every time it stamps lies
// before any cursor of this device.
struct App {
  base::FakeClock serviceClock{base::Time::FromUnix(1'577'836'800)};  // 2020-01-01
  testservice::Service service{[this] {
    testservice::Options o;
    o.clock = &serviceClock;
    return o;
  }()};
  AppShell* shell = nullptr;
  SearchCatchUp* catchUp = nullptr;
  RecordingIndexer* indexer = nullptr;
  TestTimer* timer = nullptr;
  QString indexPath;
  QStringList milk;  // the tasks whose names hold "milk"

  Core* core() const { return shell->env()->core(); }
};

App* app = nullptr;

// Runs `gdbus call` on the session bus, keeping this process's event loop
// going (the app answers from it); its output, or its error text.
struct Gdbus {
  bool ok = false;
  QString out;
};
Gdbus gdbus(const QString& dest, const QString& path, const QString& method, const QStringList& args) {
  QProcess p;
  p.start("gdbus", QStringList{"call", "--session", "--dest", dest, "--object-path", path, "--method", method} + args);
  EXPECT_TRUE(p.waitForStarted());
  EXPECT_TRUE(spinUntil([&] { return p.state() == QProcess::NotRunning; }, 30000));
  Gdbus r;
  r.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  r.out = QString::fromUtf8(r.ok ? p.readAllStandardOutput() : p.readAllStandardError()).trimmed();
  return r;
}
Gdbus provider(const QString& method, const QStringList& args) {
  return gdbus("com.nimbrel.nimbrel.SearchProvider", "/com/nimbrel/nimbrel/SearchProvider",
               "org.gnome.Shell.SearchProvider2." + method, args);
}
Gdbus automation(const QString& method, const QStringList& args) {
  return gdbus("com.nimbrel.nimbrel", "/com/nimbrel/nimbrel", "com.nimbrel.nimbrel.Automation." + method, args);
}
// The texts in single quotes of gdbus's output, in order.
QStringList quoted(const QString& out) {
  QStringList all;
  QRegularExpression re("'([^']*)'");
  for (auto it = re.globalMatch(out); it.hasNext();) all.append(it.next().captured(1));
  return all;
}
QStringList found(const QString& term) {
  const Gdbus r = provider("GetInitialResultSet", {"['" + term + "']"});
  EXPECT_TRUE(r.ok) << r.out.toStdString();
  QStringList ids = quoted(r.out);
  ids.sort();
  return ids;
}

// Waits until the core's state has not changed for half a second (a sync
// and the counts after it have settled), so that a run of the catch-up is
// not restarted half-way.
void waitForQuiet() {
  QElapsedTimer quiet;
  quiet.start();
  QMetaObject::Connection c = QObject::connect(app->core(), &Core::stateChanged, [&] { quiet.restart(); });
  EXPECT_TRUE(spinUntil([&] { return quiet.elapsed() > 500; }, 30000));
  QObject::disconnect(c);
}

// Ends the quiet period and waits for the run to finish; the pages it wrote.
// A change of the core's state during the run cancels it and arms the quiet
// period again (a state that comes late on a busy machine): the pages are
// then those of the run after it, which starts again from the watermark.
QList<int> catchUp() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The change has reached the catch-up (a run is waiting) before the
    // quiet is measured: on a busy machine the core's state may come later
    // than half a second after the change.
    EXPECT_TRUE(spinUntil([&] { return static_cast<bool>(app->timer->pending); }, 30000));
    waitForQuiet();
    app->indexer->pages.clear();
    if (!app->timer->pending) {
      ADD_FAILURE() << "no run of the catch-up is waiting";
      return {};
    }
    bool ended = false;
    QMetaObject::Connection c = QObject::connect(app->catchUp, &SearchCatchUp::runEnded, [&] { ended = true; });
    std::exchange(app->timer->pending, nullptr)();
    EXPECT_TRUE(spinUntil([&] { return ended || static_cast<bool>(app->timer->pending); }, 30000));
    QObject::disconnect(c);
    app->indexer->real.waitForJobs();
    if (ended) return app->indexer->pages;
  }
  ADD_FAILURE() << "every run of the catch-up was cancelled by a later state";
  return {};
}

void syncAndWait() {
  const double before = app->core()->state().sync.lastSyncedAt;
  app->core()->syncNow();
  ASSERT_TRUE(spinUntil(
      [&] { return app->core()->state().sync.lastSyncedAt > before && app->core()->state().sync.state == "idle"; },
      30000));
}

QObject* findNamed(QObject* root, const QString& name) {
  if (root == nullptr) return nullptr;
  if (root->objectName() == name) return root;
  for (QObject* c : root->children()) {
    if (QObject* f = findNamed(c, name)) return f;
  }
  if (auto* item = qobject_cast<QQuickItem*>(root)) {
    for (QQuickItem* c : item->childItems()) {
      if (QObject* f = findNamed(c, name)) return f;
    }
  }
  return nullptr;
}

WindowModel* mainModel() {
  for (QQuickWindow* w : app->shell->windows()->mainWindows()) {
    if (QObject* main = findNamed(w->contentItem(), "mainWindow")) return main->property("model").value<WindowModel*>();
  }
  return nullptr;
}

bool revealed(const QString& id) {
  return spinUntil([&] {
    WindowModel* m = mainModel();
    return m != nullptr && m->selectionList() == QStringList{id};
  }, 15000);
}

void startApp() {
  app = new App;
  ASSERT_FALSE(app->service.Start());
  // 1,197 generated tasks and three that hold "milk", on the service.
  app->service.SeedTasks(kEmail, 1197);
  for (const char* name : {"Buy milk", "Milk the cow", "Oat milk latte"}) {
    const std::string id = std::string("milk-") + std::to_string(app->milk.size());
    auto stored = app->service.PutTask(kEmail, {{"id", id}, {"name", name}, {"context", "Home"},
                                                {"category", "Groceries"}, {"project", "Weekly"}});
    ASSERT_TRUE(stored.ok());
    app->milk.append(QString::fromStdString(id));
  }

  // The files `make install` writes, into this session's data folder: the
  // bus starts the provider from them.
  QProcess install;
  install.start("bash", {NIMBREL_SOURCE_DIR "/scripts/install-desktop", NIMBREL_BUILD_DIR});
  ASSERT_TRUE(install.waitForFinished(60000));
  ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

  AppShell::Options options;
  options.env = AppEnvironment::Options{AppEnvironment::defaultDataDir(), AppEnvironment::defaultCacheDir(),
                                        QString::fromStdString(app->service.BaseURL()), true};
  options.tray = false;
  app->shell = new AppShell(std::make_shared<CoreLink>(), options);
  app->indexPath = options.env.cacheDir + "/" + searchindex::kFileName;
  auto indexer = std::make_unique<RecordingIndexer>(app->indexPath);
  auto timer = std::make_unique<TestTimer>();
  app->indexer = indexer.get();
  app->timer = timer.get();
  auto catchUp = std::make_unique<SearchCatchUp>(
      app->core(), std::move(indexer),
      std::make_unique<SettingsWatermark>(SettingsWatermark::defaultSettingsFile(), app->indexPath), std::move(timer));
  app->catchUp = catchUp.get();
  app->shell->env()->setSearchIndex(std::move(catchUp));
  publishOnSessionBus(app->shell);
  app->shell->env()->start();
  ASSERT_TRUE(spinUntil([] { return app->core()->isReady(); }, 20000)) << app->core()->problemText().toStdString();
}

TEST(DesktopSearch, AddingATaskWhileLoggedOutIsRefused) {
  startApp();
  ASSERT_FALSE(app->core()->isLoggedIn());
  const Gdbus r = automation("AddTask", {"Buy milk", "", "", "", "false"});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.out.contains("com.nimbrel.nimbrel.Error.NotLoggedIn")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("Open nimbrel and log in first.")) << r.out.toStdString();
  EXPECT_FALSE(app->timer->pending);  // nothing to index while logged out
}

// What a program reading the app's object finds: every argument of every
// method named, the actions and their arguments titled as an automation
// tool shows them, and each description the one the app really serves.
TEST(DesktopSearch, TheAppsObjectDescribesEveryArgument) {
  QString error;
  const QList<testing::BusInterface> found = testing::introspectOnSessionBus(kAppBusName, kAppBusPath, &error);
  ASSERT_FALSE(found.isEmpty()) << error.toStdString();
  const QStringList unnamed = testing::unnamedArguments(found);
  EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join("\n").toStdString();
  const struct {
    const char* name;
    const QMetaObject* adaptor;
  } served[] = {{"com.nimbrel.nimbrel.Automation", &AutomationAdaptor::staticMetaObject},
                {"org.freedesktop.Application", &ApplicationAdaptor::staticMetaObject}};
  for (const auto& s : served) {
    const testing::BusInterface* described = testing::findInterface(found, s.name);
    ASSERT_NE(described, nullptr) << s.name;
    const QStringList differ = testing::mismatches(*described, s.adaptor);
    EXPECT_TRUE(differ.isEmpty()) << s.name << ": " << differ.join("\n").toStdString();
  }

  const testing::BusInterface* automation = testing::findInterface(found, "com.nimbrel.nimbrel.Automation");
  const QString title = "com.nimbrel.nimbrel.Title";
  const QString description = "com.nimbrel.nimbrel.Description";
  // Each argument's name, title and description ("" for none).
  auto args = [&](const char* method) {
    QList<QStringList> out;
    const testing::BusMethod* m = automation->method(method);
    EXPECT_NE(m, nullptr) << method;
    if (m == nullptr) return out;
    for (const testing::BusArg& a : m->args) out.append({a.name, a.annotations.value(title), a.annotations.value(description)});
    return out;
  };
  const QString inbox = "Leave empty for the Inbox.";
  EXPECT_EQ(args("AddTask"), (QList<QStringList>{{"name", "Name", ""},
                                                 {"notes", "Notes", ""},
                                                 {"category", "Category", inbox},
                                                 {"project", "Project", inbox},
                                                 {"flagged", "Flagged", ""},
                                                 {"id", "ID", ""},
                                                 {"taskName", "Name", ""},
                                                 {"path", "Path", ""},
                                                 {"text", "Dialog", ""}}));
  EXPECT_EQ(args("OpenTask"), (QList<QStringList>{{"task", "Task", ""}}));
  EXPECT_EQ(automation->method("AddTask")->annotations.value(title), "Add Task");
  EXPECT_EQ(automation->method("OpenTask")->annotations.value(title), "Open Task");
  // Every argument of the automation interface has a title.
  for (const testing::BusMethod& m : automation->methods) {
    for (const testing::BusArg& a : m.args) {
      EXPECT_FALSE(a.annotations.value(title).isEmpty()) << m.name.toStdString() << " " << a.name.toStdString();
    }
  }
}

TEST(DesktopSearch, EveryTaskIsIndexedInPagesAndFoundFromTheDesktop) {
  app->core()->sendLoginCode(kEmail);
  ASSERT_TRUE(spinUntil([] { return app->core()->state().auth.step == "code"; }, 10000));
  const std::optional<std::string> code = app->service.LastCode(kEmail);
  ASSERT_TRUE(code);
  app->core()->verifyLoginCode(QString::fromStdString(*code));
  ASSERT_TRUE(spinUntil([] { return app->core()->isLoggedIn(); }, 10000));
  syncAndWait();

  EXPECT_EQ(catchUp(), (QList<int>{500, 500, 200}));
  QStringList milk = app->milk;
  milk.sort();
  EXPECT_EQ(found("milk"), milk);
  const Gdbus metas = provider("GetResultMetas", {"['" + app->milk[0] + "']"});
  ASSERT_TRUE(metas.ok) << metas.out.toStdString();
  EXPECT_TRUE(metas.out.contains("'name': <'Buy milk'>")) << metas.out.toStdString();
  EXPECT_TRUE(metas.out.contains("'description': <'Groceries › Weekly'>")) << metas.out.toStdString();

  // The desktop opens a result: the app shows the task.
  const Gdbus open = provider("ActivateResult", {app->milk[1], "['milk']", "0"});
  ASSERT_TRUE(open.ok) << open.out.toStdString();
  EXPECT_TRUE(revealed(app->milk[1]));
}

TEST(DesktopSearch, TasksChangedElsewhereOrDeletedAreFoundAsTheyAreNow) {
  // A local edit, indexed: the cursor now stands at this device's time,
  // years after anything the service stamps.
  const double before = app->core()->state().sync.lastSyncedAt;
  app->core()->setFlagged({app->milk[0]}, true, nullptr);
  // The edit is sent by the sync it schedules two seconds later, whose
  // states would cancel a run under way: the run comes after it.
  ASSERT_TRUE(spinUntil([&] {
    const CoreState& s = app->core()->state();
    return s.sync.lastSyncedAt > before && s.sync.state == "idle" && s.pending == 0;
  }, 30000));
  EXPECT_EQ(catchUp(), (QList<int>{1}));

  // Another device renames a task; this one deletes another; a sync brings
  // the rename in and sends the deletion.
  auto renamed = app->service.Task(kEmail, app->milk[1].toStdString());
  ASSERT_TRUE(renamed);
  (*renamed)["name"] = "Feed the goats";
  ASSERT_TRUE(app->service.PutTask(kEmail, *renamed).ok());
  app->core()->deleteTasks({app->milk[2]}, nullptr);
  syncAndWait();
  catchUp();

  EXPECT_EQ(found("goats"), QStringList{app->milk[1]});
  EXPECT_EQ(found("milk"), QStringList{app->milk[0]});
}

TEST(DesktopSearch, ProgramsAddAndOpenTasks) {
  const Gdbus added = automation("AddTask", {"Buy oat milk", "at the corner shop", "Groceries", "Weekly", "true"});
  ASSERT_TRUE(added.ok) << added.out.toStdString();
  const QStringList reply = quoted(added.out);
  ASSERT_EQ(reply.size(), 4) << added.out.toStdString();
  EXPECT_EQ(reply.mid(1), (QStringList{"Buy oat milk", "Groceries › Weekly", "Added Buy oat milk to Weekly."}));
  std::optional<TaskItem> task;
  bool fetched = false;
  app->core()->fetchTask(reply[0], app->shell, [&](std::optional<TaskItem> t) {
    task = t;
    fetched = true;
  });
  ASSERT_TRUE(spinUntil([&] { return fetched; }));
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->flagged);
  EXPECT_EQ(task->project, "Weekly");
  EXPECT_EQ(task->notes, "at the corner shop");

  const Gdbus byID = automation("TasksForIDs", {"['" + reply[0] + "', 'no-such-task']"});
  ASSERT_TRUE(byID.ok) << byID.out.toStdString();
  EXPECT_EQ(quoted(byID.out), (QStringList{reply[0], "Buy oat milk", "Groceries › Weekly"}));

  ASSERT_TRUE(automation("OpenTask", {app->milk[0]}).ok);
  EXPECT_TRUE(revealed(app->milk[0]));
  ASSERT_TRUE(automation("OpenTask", {reply[0]}).ok);
  EXPECT_TRUE(revealed(reply[0]));
}

TEST(DesktopSearch, SwitchingIndexingOffDuringTheWaitIndexesNothingAndEmptiesTheIndex) {
  app->core()->setFlagged({app->milk[0]}, false, nullptr);
  waitForQuiet();
  ASSERT_TRUE(app->timer->pending);  // the quiet period runs
  const int deletes = app->indexer->deletes;
  app->indexer->pages.clear();
  app->shell->env()->setIndexInSpotlight(false);
  EXPECT_FALSE(app->timer->pending);
  EXPECT_EQ(app->indexer->deletes, deletes + 1);
  waitForQuiet();  // the setting reaches the core and comes back
  EXPECT_FALSE(app->timer->pending);
  EXPECT_TRUE(app->indexer->pages.isEmpty());
  app->indexer->real.waitForJobs();
  auto index = searchindex::IndexFile::Open(app->indexPath, searchindex::IndexFile::Mode::Read, nullptr);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Count(), 0);
  EXPECT_EQ(found("milk"), QStringList{});
}

// Calls of any size from another program cost the app no more than a
// person's: a search of 4 MB shows as its first 1,024 characters (the empty
// list's title quoting its start), and Open with 100,000 links is refused
// whole while 500 are taken, as is Open with a link of 50 MB; the main
// thread is never held for long, and the memory taken stays near the size
// of the calls themselves.
TEST(DesktopSearch, CallsOfAnySizeAreBounded) {
  QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "another-program");
  ASSERT_TRUE(other.isConnected());
  auto call = [&](const QString& method, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(kAppBusName, kAppBusPath, "org.freedesktop.Application", method);
    m.setArguments(args);
    QDBusPendingCall pending = other.asyncCall(m, 60000);
    EXPECT_TRUE(spinUntil([&] { return pending.isFinished(); }, 60000));
    return pending.reply();
  };
  QStringList links;
  for (int i = 0; i < 100000; ++i) links << QStringLiteral("https://example.org/%1").arg(i);
  const QString search = QStringLiteral("milk") + QString(4 * 1024 * 1024, QLatin1Char('k'));

  testing::resetPeak();
  const long peakBefore = testing::peakKiB();
  testing::LongestGap gap;
  const QDBusMessage searched =
      call("ActivateAction", {QStringLiteral("search"), QVariantList{QVariant::fromValue(QDBusVariant(search))},
                              QVariantMap()});
  EXPECT_EQ(searched.type(), QDBusMessage::ReplyMessage) << searched.errorMessage().toStdString();
  ASSERT_TRUE(spinUntil([] { return mainModel() != nullptr && !mainModel()->searchText().isEmpty(); }, 15000));
  EXPECT_EQ(mainModel()->searchText(), search.left(Automation::kMaxSearchChars));
  QQuickItem* title = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (QQuickWindow* w : app->shell->windows()->mainWindows()) {
      title = qobject_cast<QQuickItem*>(findNamed(w->contentItem(), "emptyTitle"));
    }
    return title != nullptr && title->isVisible() && title->property("text").toString().startsWith("No Results");
  }, 15000));
  EXPECT_EQ(title->property("text").toString(), QString("No Results for \u201Cmilk%1\u2026\u201D").arg(QString(35, 'k')));

  const QDBusMessage tooMany = call("Open", {links, QVariantMap()});
  EXPECT_EQ(tooMany.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(tooMany.errorName(), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(tooMany.errorMessage(), "at most 500 links and files at once");
  const QDBusMessage enough = call("Open", {links.mid(0, Automation::kMaxIDs), QVariantMap()});
  EXPECT_EQ(enough.type(), QDBusMessage::ReplyMessage) << enough.errorMessage().toStdString();

  // A hang is what this bounds (the loaded machine's slow seconds aside).
  EXPECT_LT(gap.ms(), 10000) << "ms the main thread was held";
  EXPECT_LT(testing::peakKiB() - peakBefore, 128 * 1024) << "KiB more at the peak";
  mainModel()->setSearchText(QString());

  // A link of 50 MB is refused, before it is parsed, with the list it came
  // in; one as long as a link may be is taken beside a plain one.
  const QString longest = QStringLiteral("https://example.org/") + QString(Automation::kMaxLinkChars - 20, u'a');
  const QDBusMessage tooLong =
      call("Open", {QStringList{links.first(), longest + QString(50 * 1024 * 1024, u'a')}, QVariantMap()});
  EXPECT_EQ(tooLong.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(tooLong.errorName(), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(tooLong.errorMessage(), "a link or file of at most 16384 characters");
  const QDBusMessage longEnough = call("Open", {QStringList{links.first(), longest}, QVariantMap()});
  EXPECT_EQ(longEnough.type(), QDBusMessage::ReplyMessage) << longEnough.errorMessage().toStdString();
}

}  // namespace
}  // namespace nimbrel::ui
