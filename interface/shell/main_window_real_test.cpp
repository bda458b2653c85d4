// The app's main windows against the real core (in this process, "testing"
// on), signed in at a local stand-in of the service that is then stopped,
// so the core works offline: task actions from the keyboard and the menus,
// the delete confirmation and undo, copy, cut and paste, reveal, two main
// windows and the focused one, later launches of `nimbrel` handing their
// requests to this one, and pictures of the main window.
//
// The core can start once per process, so the tests share one app and run
// in the order written: the first one needs nobody logged in.
#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QWindow>
#include <QKeySequence>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <xcb/xcb.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "app_shell.h"
#include "app_windows.h"
#include "client/core.h"
#include "client/core_link.h"
#include "commands.h"
#include "front_door.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/stand_in_login.h"
#include "single_instance.h"
#include "testservice/testservice.h"
#include "windowmodel/window_model.h"

#if !defined(NIMBREL_APP) || !defined(NIMBREL_SOURCE_DIR)
#error "the app's path and the source folder come from the build"
#endif

namespace nimbrel::ui {
namespace {

using testing::spinFor;
using testing::spinUntil;

constexpr const char* kEmail = "someone@example.org";

// The core's door, with a record of every request name sent through it.
class RecordingBridge final : public Bridge {
 public:
  explicit RecordingBridge(std::shared_ptr<Bridge> inner) : inner_(std::move(inner)) {}
  Expected<void> start() override { return inner_->start(); }
  void call(const QByteArray& name, const QByteArray& body, Completion done) override {
    sent.append({QString::fromUtf8(name), body});
    inner_->call(name, body, std::move(done));
  }
  Stop startEvents(StateSink sink) override { return inner_->startEvents(std::move(sink)); }
  int count(const QString& name) const {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.first == name; }));
  }
  QList<QPair<QString, QByteArray>> sent;

 private:
  std::shared_ptr<Bridge> inner_;
};

// The app of this process.
struct App {
  QTemporaryDir home;
  testservice::Service service;
  std::shared_ptr<RecordingBridge> bridge;
  AppShell* shell = nullptr;
  InstanceServer instance;

  QString dataHome() const { return home.filePath("data"); }
  AppEnvironment* env() const { return shell->env(); }
  Core* core() const { return shell->env()->core(); }
};

App* app = nullptr;

void startApp() {
  app = new App;
  ASSERT_TRUE(app->home.isValid());
  ASSERT_FALSE(app->service.Start());
  app->bridge = std::make_shared<RecordingBridge>(std::make_shared<CoreLink>());
  AppShell::Options options;
  options.env = AppEnvironment::Options{app->dataHome() + "/nimbrel", app->home.filePath("cache/nimbrel"),
                                        QString::fromStdString(app->service.BaseURL()), true};
  options.tray = false;
  app->shell = new AppShell(app->bridge, options);
  ASSERT_EQ(app->instance.claim(options.env.dataDir), InstanceServer::Claim::First) << app->instance.error().toStdString();
  ASSERT_TRUE(app->instance.listen());
  app->instance.setHandler([](const LaunchRequest& r, InstanceServer::Reply reply) {
    app->shell->frontDoor()->handle(r, false, std::move(reply));
  });
  app->env()->start();
  ASSERT_TRUE(spinUntil([] { return app->core()->isReady(); }, 20000)) << app->core()->problemText().toStdString();
}

// Signs in at the stand-in, then stops it: from then on the core is offline.
void ensureLoggedIn() {
  if (app->core()->isLoggedIn()) return;
  ASSERT_TRUE(testing::signInAtStandIn(app->core(), app->service, kEmail));
  app->service.Stop();
}

// --- finding things in a window ----------------------------------------------------

// Both trees, the objects' (dialogs, menus) and the items' (delegates,
// popups' contents), each object once: most items are in both, and a deep
// window would otherwise be walked twice at every level.
QObject* find(QObject* root, const QString& name) {
  QSet<QObject*> seen;
  std::function<QObject*(QObject*)> walk = [&](QObject* o) -> QObject* {
    if (o == nullptr || seen.contains(o)) return nullptr;
    seen.insert(o);
    if (o->objectName() == name) return o;
    for (QObject* c : o->children()) {
      if (QObject* f = walk(c)) return f;
    }
    if (auto* item = qobject_cast<QQuickItem*>(o)) {
      for (QQuickItem* c : item->childItems()) {
        if (QObject* f = walk(c)) return f;
      }
    }
    return nullptr;
  };
  return walk(root);
}

QObject* find(QQuickWindow* w, const QString& name) {
  if (QObject* f = find(w->contentItem(), name)) return f;
  return find(static_cast<QObject*>(w), name);
}

WindowModel* modelOf(QQuickWindow* w) {
  QObject* main = find(w, "mainWindow");
  return main != nullptr ? main->property("model").value<WindowModel*>() : nullptr;
}

// A main window showing its main content, with its model.
QQuickWindow* openMainWindow() {
  QQuickWindow* w = app->shell->windows()->openMainWindow();
  EXPECT_NE(w, nullptr);
  if (w == nullptr) return nullptr;
  EXPECT_TRUE(spinUntil([&] { return modelOf(w) != nullptr; }, 10000));
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
  return w;
}

QQuickWindow* mainWindow() {
  const QList<QQuickWindow*> ws = app->shell->windows()->mainWindows();
  return ws.isEmpty() ? openMainWindow() : ws.first();
}

void activate(QQuickWindow* w) {
  w->requestActivate();
  ASSERT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == w; }, 5000));
  spinFor(20);
}

void key(QQuickWindow* w, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QTest::keyClick(w, k, mods);
  spinFor(10);
}

void click(QQuickWindow* w, QObject* target) {
  auto* item = qobject_cast<QQuickItem*>(target);
  ASSERT_NE(item, nullptr);
  const QPointF p = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, p.toPoint());
  spinFor(20);
}

bool isOpen(QObject* popup) { return popup != nullptr && popup->property("opened").toBool(); }
// Closed and gone from the screen (a closing popup still blocks shortcuts).
bool isClosed(QObject* popup) { return popup != nullptr && !popup->property("visible").toBool(); }

// --- the core's view of the tasks ------------------------------------------------------

std::optional<TaskItem> fetch(const QString& id) {
  std::optional<std::optional<TaskItem>> got;
  app->core()->fetchTask(id, nullptr, [&](std::optional<TaskItem> t) { got = t; });
  EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
  return got.value_or(std::nullopt);
}

QList<TaskItem> tasksNamed(const QString& name) {
  TaskQuery q;
  q.list = ListSpec{"all", std::nullopt, std::nullopt, std::nullopt};
  q.limit = 1000;
  std::optional<Expected<std::optional<ListReply>>> r;
  app->core()->listTasks(q, nullptr, [&](auto reply) { r = reply; });
  EXPECT_TRUE(spinUntil([&] { return r.has_value(); }));
  QList<TaskItem> out;
  if (r && r->ok() && r->value()) {
    for (const TaskItem& t : r->value()->tasks) {
      if (t.name == name) out << t;
    }
  }
  return out;
}

TaskItem add(WindowModel* m, const QString& name) {
  std::optional<std::optional<TaskItem>> got;
  m->addTask(name, [&](std::optional<TaskItem> t) { got = t; });
  EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
  return got && *got ? **got : TaskItem();
}

// Selects the tasks and waits for their records, as the main window loads them.
void select(WindowModel* m, const QStringList& ids) {
  m->setSelectionList(ids);
  const QSet<QString> want(ids.begin(), ids.end());
  ASSERT_TRUE(spinUntil([&] {
    QSet<QString> loaded;
    for (const TaskItem& t : m->selectedTasks()) loaded << t.id;
    return loaded == want;
  }));
}

// --- a later launch of the app ---------------------------------------------------------

struct Launch {
  int code = -1;
  QString err;
  QString out;
};

// display false: as typed in a terminal with no display at all. dataHome:
// another data folder than this app's (none running there), with its
// environment.
void startLaunch(QProcess& p, const QStringList& args, bool display = true, const QString& dataHome = QString(),
                 const QProcessEnvironment& extra = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", dataHome.isEmpty() ? app->dataHome() : dataHome);
  env.insert("XDG_CACHE_HOME", dataHome.isEmpty() ? app->home.filePath("cache") : dataHome + "/cache");
  for (const QString& k : extra.keys()) env.insert(k, extra.value(k));
  if (!display) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  } else if (!env.contains("QT_QPA_PLATFORM") || env.value("QT_QPA_PLATFORM") == "xcb") {
    env.insert("QT_QPA_PLATFORM", "offscreen");
  }
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(NIMBREL_APP), args);
}

// What a started launch printed, once it has ended.
Launch finishLaunch(QProcess& p) {
  Launch r;
  // This process answers the launch: its event loop runs meanwhile.
  if (!spinUntil([&] { return p.state() == QProcess::NotRunning; }, 30000)) {
    p.kill();
    p.waitForFinished();
    r.err = "did not end";
    return r;
  }
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.err = QString::fromUtf8(p.readAllStandardError());
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  return r;
}

Launch launch(const QStringList& args, bool display = true, const QString& dataHome = QString(),
              const QProcessEnvironment& extra = {}) {
  QProcess p;
  startLaunch(p, args, display, dataHome, extra);
  return finishLaunch(p);
}

// Every key sequence bound in the window, once per binding: its Shortcut
// items and the shortcuts of its actions (the menu bar's commands).
QStringList boundKeys(QQuickWindow* w) {
  QStringList keys;
  auto add = [&](const QVariant& v) {
    if (!v.isValid() || v.isNull()) return;
    if (v.typeId() == QMetaType::Int) {
      for (const QKeySequence& k : QKeySequence::keyBindings(static_cast<QKeySequence::StandardKey>(v.toInt()))) {
        keys << k.toString();
      }
      return;
    }
    const QKeySequence k =
        v.canConvert<QKeySequence>() ? v.value<QKeySequence>() : QKeySequence::fromString(v.toString());
    if (!k.isEmpty()) keys << k.toString();
  };
  QSet<QObject*> seen;
  std::function<void(QObject*)> walk = [&](QObject* o) {
    if (o == nullptr || seen.contains(o)) return;
    seen.insert(o);
    if (o->inherits("QQuickShortcut")) {
      add(o->property("sequence"));
      for (const QVariant& v : o->property("sequences").toList()) add(v);
    } else if (o->inherits("QQuickAction")) {
      add(o->property("shortcut"));
    }
    for (QObject* c : o->children()) walk(c);
    if (auto* item = qobject_cast<QQuickItem*>(o)) {
      for (QQuickItem* c : item->childItems()) walk(c);
    }
  };
  walk(w);
  walk(w->contentItem());
  return keys;
}

// The key sequences bound more than once in the window.
QStringList boundTwice(QQuickWindow* w) {
  const QStringList keys = boundKeys(w);
  QStringList twice;
  for (const QString& k : keys) {
    if (keys.count(k) > 1 && !twice.contains(k)) twice << k;
  }
  return twice;
}

// Saves a picture of the window when NIMBREL_SCREENSHOTS names a folder.
void screenshot(QQuickWindow* w, const QString& name) {
  const QString dir = qEnvironmentVariable("NIMBREL_SCREENSHOTS");
  if (dir.isEmpty()) return;
  spinFor(150);  // let dialogs finish opening
  QDir().mkpath(dir);
  EXPECT_TRUE(w->grabWindow().save(dir + "/" + name + ".png"));
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { startApp(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// --- the tests ---------------------------------------------------------------------------

TEST(App, AddingWhileLoggedOutIsRefused) {
  ASSERT_FALSE(app->core()->isLoggedIn()) << "this test runs first";
  const Launch r = launch({"--add", "https://example.org"});
  EXPECT_EQ(r.code, 1) << r.err.toStdString();
  EXPECT_EQ(r.err.trimmed(), "Log in to nimbrel first.");
  EXPECT_EQ(app->bridge->count("intake.text"), 0);
}

TEST(App, EmptyWithAProblemAndWithTheDeleteConfirmation) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  ASSERT_NE(w, nullptr);
  WindowModel* m = modelOf(w);
  EXPECT_EQ(w->title(), "Inbox");
  EXPECT_EQ(find(w, "windowSubtitle")->property("text").toString(), "All contexts");
  EXPECT_TRUE(find(w, "viewTypePicker")->property("visible").toBool());
  screenshot(w, "main-1-empty");

  // A refusal of the core, shown in the alert; "OK" clears it.
  m->addTask("   ");
  QObject* alert = find(w, "problemAlert");
  ASSERT_TRUE(spinUntil([&] { return isOpen(alert); }));
  EXPECT_EQ(find(w, "problemMessage")->property("text").toString(), "the task needs a name");
  screenshot(w, "main-2-problem");
  click(w, find(w, "problemOKButton"));
  EXPECT_TRUE(spinUntil([&] { return !app->core()->hasProblem() && isClosed(alert); }));

  const TaskItem t = add(m, "Water the plants");
  select(m, {t.id});
  m->setConfirmDelete(true);
  QObject* confirm = find(w, "deleteConfirmation");
  ASSERT_TRUE(spinUntil([&] { return isOpen(confirm); }));
  EXPECT_EQ(confirm->property("title").toString(), "Delete this task?");
  screenshot(w, "main-3-delete-confirmation");
  click(w, find(w, "deleteCancelButton"));
  EXPECT_TRUE(spinUntil([&] { return isClosed(confirm) && !m->confirmDelete(); }));
  EXPECT_TRUE(fetch(t.id));  // cancelled: still there
}

TEST(App, TaskActionsFromTheKeyboardAndTheMenus) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  ASSERT_NE(w, nullptr);
  WindowModel* m = modelOf(w);
  activate(w);

  const TaskItem alpha = add(m, "Alpha"), beta = add(m, "Beta"), gamma = add(m, "Gamma");
  ASSERT_FALSE(alpha.id.isEmpty());
  EXPECT_EQ(m->selection(), QSet<QString>{gamma.id});  // the new task is selected

  // Complete and flag from the Task menu's shortcuts.
  select(m, {alpha.id});
  key(w, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return fetch(alpha.id)->isCompleted(); }, 5000));
  key(w, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(spinUntil([&] { return fetch(alpha.id)->flagged; }, 5000));

  // Delete: the Delete key asks first; the confirmation deletes, with undo.
  select(m, {beta.id});
  key(w, Qt::Key_Delete);
  QObject* confirm = find(w, "deleteConfirmation");
  ASSERT_TRUE(spinUntil([&] { return isOpen(confirm); }));
  EXPECT_TRUE(fetch(beta.id));  // nothing deleted before the answer
  click(w, find(w, "deleteConfirmButton"));
  EXPECT_TRUE(m->selection().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return isClosed(confirm); }));
  ASSERT_TRUE(spinUntil([&] { return !fetch(beta.id).has_value(); }, 5000));
  Command* undo = app->shell->commands()->command("undo");
  ASSERT_TRUE(spinUntil([&] { return undo->title() == "Undo Delete Task"; }));
  EXPECT_TRUE(undo->enabled());
  key(w, Qt::Key_Z, Qt::ControlModifier);  // the Edit menu's Undo
  ASSERT_TRUE(spinUntil([&] { return fetch(beta.id).has_value(); }, 5000));
  EXPECT_EQ(app->shell->commands()->command("redo")->title(), "Redo Delete Task");

  // Copy and paste twice: two sets of copies.
  select(m, {alpha.id, gamma.id});
  key(w, Qt::Key_C, Qt::ControlModifier);
  const QStringList names = QGuiApplication::clipboard()->text().split('\n');
  EXPECT_EQ(QSet<QString>(names.begin(), names.end()), (QSet<QString>{"Alpha", "Gamma"}));
  key(w, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return tasksNamed("Gamma").size() == 2; }, 5000));
  key(w, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return tasksNamed("Gamma").size() == 3; }, 5000));
  EXPECT_EQ(tasksNamed("Alpha").size(), 3);
  EXPECT_TRUE(app->env()->clipboard());

  // Cut and paste into a project: moved, and the clipboard is cleared.
  select(m, {gamma.id});
  key(w, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Gamma");
  EXPECT_TRUE(fetch(gamma.id));  // a cut removes nothing
  m->setSidebar(SidebarItem::project("Garden", "Spring"));
  key(w, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return fetch(gamma.id)->project == "Spring"; }, 5000));
  EXPECT_EQ(fetch(gamma.id)->category, "Garden");
  EXPECT_EQ(tasksNamed("Gamma").size(), 3);  // moved, not copied
  EXPECT_FALSE(app->env()->clipboard());
  EXPECT_FALSE(app->shell->commands()->command("paste")->enabled());

  // A text field keeps its own keys: Ctrl+V pastes text, not tasks.
  QObject* search = find(w, "searchField");
  qobject_cast<QQuickItem*>(search)->forceActiveFocus();
  QGuiApplication::clipboard()->setText("milk");
  key(w, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(search->property("text").toString(), "milk");
  key(w, Qt::Key_Delete);  // deletes nothing but text
  EXPECT_FALSE(isOpen(confirm));
  m->setSearchText("");

  // Reveal a task held in another context.
  std::optional<Expected<TaskAndAction>> elsewhere;
  app->core()->addTask("Quarterly report", Placement{"Work", "Office", "Reports", std::nullopt}, TaskFields{},
                       nullptr, [&](Expected<TaskAndAction> r) { elsewhere = r; });
  ASSERT_TRUE(spinUntil([&] { return elsewhere.has_value(); }));
  ASSERT_TRUE(elsewhere->ok());
  CoreSettings s = app->core()->state().settings;
  s.context = "Home";
  const auto before = app->core()->state().revision;
  app->core()->setSettings(s);
  app->core()->updateSettings(s);
  // A state published before the save (the new task's, with the settings
  // before it) may still be on its way; applied after the reveal has read
  // the settings, it would hide the context the reveal has to leave. The
  // save's own state, of a later revision, comes after every earlier one.
  ASSERT_TRUE(spinUntil([&] {
    return app->core()->state().revision > before && app->core()->state().settings.context == "Home";
  }, 10000));
  m->setSidebar(SidebarItem::inbox(InboxType::All));
  app->env()->setTaskToReveal(elsewhere->value().task.id);
  ASSERT_TRUE(spinUntil([&] { return m->selection() == QSet<QString>{elsewhere->value().task.id}; }, 5000));
  EXPECT_EQ(m->sidebar(), SidebarItem::project("Office", "Reports"));
  // All contexts; the state published for the earlier "Home" may still be
  // on its way, the core's last word is the reveal's.
  EXPECT_TRUE(spinUntil([&] { return app->core()->state().settings.context == ""; }, 5000))
      << app->core()->state().settings.context.toStdString();
  EXPECT_EQ(app->env()->taskToReveal(), "");
  EXPECT_EQ(w->title(), "Reports");
}

// The View menu's inspector command shows the editor of the selected task
// beside the list; hiding the inspector again saves what the editor holds.
TEST(App, TheInspectorCommandShowsTheEditorThatSavesAsItGoes) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  ASSERT_NE(w, nullptr);
  WindowModel* m = modelOf(w);
  activate(w);
  const TaskItem t = add(m, "Repot the fern");
  select(m, {t.id});
  Command* inspector = app->shell->commands()->command("inspector");
  if (m->showInspector()) inspector->trigger();
  ASSERT_FALSE(m->showInspector());
  EXPECT_EQ(inspector->title(), "Show Inspector");
  // The hidden column's views go as the event loop would let them.
  auto gone = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return find(w, "taskEditor") == nullptr;
  };
  EXPECT_TRUE(spinUntil(gone));

  key(w, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
  QObject* editorView = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    editorView = find(w, "taskEditor");
    QObject* name = editorView != nullptr ? find(editorView, "nameField") : nullptr;
    return name != nullptr && name->property("text").toString() == "Repot the fern";
  }));
  EXPECT_EQ(inspector->title(), "Hide Inspector");
  screenshot(w, "main-4-inspector");

  // A change the editor has not saved yet: no field lost focus, no Return.
  auto* editor = editorView->property("editor").value<QObject*>();
  ASSERT_NE(editor, nullptr);
  editor->setProperty("name", "Repot the fern in spring");
  spinFor(50);
  EXPECT_EQ(fetch(t.id)->name, "Repot the fern");
  key(w, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_FALSE(m->showInspector());
  ASSERT_TRUE(spinUntil(gone));
  EXPECT_TRUE(spinUntil([&] { return fetch(t.id)->name == "Repot the fern in spring"; }, 5000));
  EXPECT_FALSE(app->core()->hasProblem()) << app->core()->problemText().toStdString();
}

TEST(App, TheMenusActOnTheFocusedWindowOnly) {
  ensureLoggedIn();
  QQuickWindow* a = mainWindow();
  QQuickWindow* b = openMainWindow();
  ASSERT_NE(b, nullptr);
  WindowModel* ma = modelOf(a);
  WindowModel* mb = modelOf(b);
  ASSERT_NE(ma, mb);
  const TaskItem ta = add(ma, "In window A"), tb = add(mb, "In window B");
  select(ma, {ta.id});
  select(mb, {tb.id});

  activate(b);
  EXPECT_EQ(app->shell->windows()->focusedModel(), mb);
  key(b, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return fetch(tb.id)->isCompleted(); }, 5000));
  spinFor(100);
  EXPECT_FALSE(fetch(ta.id)->isCompleted());

  activate(a);
  EXPECT_EQ(app->shell->windows()->focusedModel(), ma);
  key(a, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return fetch(ta.id)->isCompleted(); }, 5000));

  // Only the settings window has the focus: no window commands.
  app->shell->windows()->openSettings();
  QQuickWindow* settings = app->shell->windows()->settingsWindow();
  ASSERT_NE(settings, nullptr);
  activate(settings);
  EXPECT_EQ(app->shell->windows()->focusedModel(), nullptr);
  AppCommands* commands = app->shell->commands();
  for (const char* id : {"newTask", "import", "export", "markDone", "flag", "moveTo", "openLink", "delete", "undo"}) {
    EXPECT_FALSE(commands->command(id)->enabled()) << id;
  }
  for (const char* id : {"quickAdd", "syncNow", "view.flagged", "calendar", "help"}) {
    EXPECT_TRUE(commands->command(id)->enabled()) << id;
  }
  EXPECT_EQ(commands->command("inspector")->title(), "Show Inspector");
  // A command that needs no main window answers its keys there too.
  const QString before = app->env()->core()->state().settings.viewType;
  const QString wanted = before == "flagged" ? "completed" : "flagged";
  key(settings, wanted == "flagged" ? Qt::Key_2 : Qt::Key_3, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return app->env()->core()->state().settings.viewType == wanted; }, 5000));
  settings->close();
  b->close();
  ASSERT_TRUE(spinUntil([&] { return app->shell->windows()->mainWindows().size() == 1; }));
}

TEST(App, UndoInTheNewTaskFieldUndoesTheTaskOnceTheFieldHasNoTypingToUndo) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  WindowModel* m = modelOf(w);
  activate(w);
  m->setSidebar(SidebarItem::inbox(InboxType::All));
  auto* field = qobject_cast<QQuickItem*>(find(w, "list.newTask"));
  ASSERT_NE(field, nullptr);
  click(w, field);
  ASSERT_TRUE(field->hasActiveFocus());
  for (const char c : QByteArray("Buy bread")) QTest::keyClick(w, c);
  key(w, Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return tasksNamed("Buy bread").size() == 1; }, 5000));
  EXPECT_TRUE(field->hasActiveFocus());

  // The field has nothing to undo: Undo is the window's, and undoes the task.
  Command* undo = app->shell->commands()->command("undo");
  Command* redo = app->shell->commands()->command("redo");
  ASSERT_TRUE(spinUntil([&] { return undo->title() == "Undo New Task"; }));
  EXPECT_TRUE(undo->enabled());
  key(w, Qt::Key_Z, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return tasksNamed("Buy bread").isEmpty(); }, 5000));
  EXPECT_TRUE(field->hasActiveFocus());

  // Typed text is the field's to undo first.
  for (const char c : QByteArray("Jam")) QTest::keyClick(w, c);
  EXPECT_EQ(undo->title(), "Undo Typing");
  EXPECT_EQ(redo->title(), "Redo New Task");
  key(w, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(field->property("text").toString(), "");
  EXPECT_EQ(redo->title(), "Redo Typing");
  spinFor(100);
  EXPECT_TRUE(tasksNamed("Buy bread").isEmpty());  // the task's undo is not redone
  key(w, Qt::Key_Escape);
}

// The requests of the core that change data, sent so far.
int writesSent() {
  static const QSet<QString> writes{"task.add",    "task.update", "tasks.delete", "tasks.move", "tasks.copy",
                                    "files.add",   "files.delete", "file.rename", "sync.now",   "settings.update",
                                    "intake.text", "intake.files"};
  int n = 0;
  for (const auto& s : app->bridge->sent) n += writes.contains(s.first) ? 1 : 0;
  return n;
}

// While a modal dialog or sheet is up, the window's commands wait behind it:
// their keys change nothing, its own keys stay its own, and Escape closes it
// at once, wherever the focus was when it opened; then the commands act
// again.
TEST(App, TheWindowsCommandsWaitBehindAModalDialog) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  ASSERT_NE(w, nullptr);
  WindowModel* m = modelOf(w);
  activate(w);
  m->setSidebar(SidebarItem::inbox(InboxType::All));
  const TaskItem done = add(m, "Sweep the porch"), kept = add(m, "Oil the hinges");
  ASSERT_FALSE(kept.id.isEmpty());
  // An undo step for Ctrl+Z to take back.
  select(m, {done.id});
  key(w, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return fetch(done.id)->isCompleted(); }, 5000));
  AppCommands* commands = app->shell->commands();
  ASSERT_TRUE(spinUntil([&] { return commands->command("undo")->title() == "Undo Mark as Done"; }));
  select(m, {kept.id});
  QGuiApplication::clipboard()->setText("pasted");
  QObject* search = find(w, "searchField");
  ASSERT_NE(search, nullptr);

  struct Modal {
    const char* name;
    std::function<void()> open;
  } modals[] = {
      {"deleteConfirmation", [&] { commands->command("delete")->trigger(); }},
      {"moveSheet", [&] { key(w, Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier); }},
      {"exportSheet", [&] { key(w, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier); }},
      {"importSheet", [&] { key(w, Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier); }},
      {"renameSheet", [&] { m->renameContext("Home"); }},
      {"problemAlert", [&] { m->addTask("   "); }},
  };
  for (const Modal& modal : modals) {
    SCOPED_TRACE(modal.name);
    // The keyboard in the search field, as a person may have left it.
    qobject_cast<QQuickItem*>(search)->forceActiveFocus();
    ASSERT_TRUE(spinUntil([&] { return qobject_cast<QQuickItem*>(search)->hasActiveFocus(); }));
    modal.open();
    QObject* dialog = find(w, modal.name);
    ASSERT_TRUE(spinUntil([&] { return isOpen(dialog); }));
    for (const char* id : {"newTask", "undo", "redo", "delete", "markDone", "flag", "moveTo", "syncNow", "import",
                           "export", "calendar", "view.all", "inspector"}) {
      EXPECT_FALSE(commands->command(id)->enabled()) << id;
    }
    // The Edit menu acts on a field of the dialog (the rename sheet's), never
    // on the search field behind it.
    EXPECT_EQ(commands->command("paste")->enabled(), std::string(modal.name) == "renameSheet");
    const int writes = writesSent();
    const qint64 focusRequests = m->newTaskFocusRequest();
    struct Key {
      Qt::Key key;
      Qt::KeyboardModifiers mods;
    } keys[] = {{Qt::Key_Z, Qt::ControlModifier},
                {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier},
                {Qt::Key_Delete, Qt::NoModifier},
                {Qt::Key_N, Qt::ControlModifier},
                {Qt::Key_Return, Qt::ControlModifier},
                {Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier},
                {Qt::Key_V, Qt::ControlModifier},
                {Qt::Key_R, Qt::ControlModifier},
                {Qt::Key_5, Qt::ControlModifier},
                {Qt::Key_X, Qt::NoModifier}};
    for (const Key& k : keys) key(w, k.key, k.mods);
    spinFor(200);
    EXPECT_EQ(writesSent(), writes) << "nothing sent to the core";
    EXPECT_EQ(m->newTaskFocusRequest(), focusRequests);
    EXPECT_TRUE(m->showsTaskList());
    EXPECT_EQ(m->searchText(), "") << "no typing into the search field behind";
    EXPECT_TRUE(isOpen(dialog));
    EXPECT_TRUE(fetch(done.id)->isCompleted());
    EXPECT_TRUE(fetch(kept.id).has_value());
    EXPECT_FALSE(fetch(kept.id)->isCompleted());
    EXPECT_FALSE(fetch(kept.id)->flagged);
    EXPECT_EQ(tasksNamed("pasted").size(), 0);

    key(w, Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return isClosed(dialog); })) << "Escape closes it";
    EXPECT_TRUE(spinUntil([&] { return qobject_cast<QQuickItem*>(search)->hasActiveFocus(); })) << "the focus is back";
    EXPECT_FALSE(m->confirmDelete() || m->showMoveSheet() || m->showImport() || m->showExport() || m->isRenaming());
    EXPECT_FALSE(app->core()->hasProblem());
    EXPECT_EQ(writesSent(), writes);
  }

  // The settings window's dialogs hold the commands that answer there, and
  // Escape closes the dialog, not the window.
  app->shell->windows()->openSettings();
  QQuickWindow* settings = app->shell->windows()->settingsWindow();
  ASSERT_NE(settings, nullptr);
  activate(settings);
  QObject* logout = find(settings, "logoutConfirmation");
  ASSERT_NE(logout, nullptr);
  QMetaObject::invokeMethod(logout, "open");
  ASSERT_TRUE(spinUntil([&] { return isOpen(logout); }));
  EXPECT_FALSE(commands->command("syncNow")->enabled());
  const int writes = writesSent();
  key(settings, Qt::Key_R, Qt::ControlModifier);
  key(settings, Qt::Key_2, Qt::ControlModifier);
  spinFor(200);
  EXPECT_EQ(writesSent(), writes);
  key(settings, Qt::Key_Escape);
  EXPECT_TRUE(spinUntil([&] { return isClosed(logout); }));
  EXPECT_TRUE(settings->isVisible());
  EXPECT_TRUE(app->core()->isLoggedIn());
  settings->close();

  // Closed, the commands act again.
  activate(w);
  select(m, {kept.id});
  EXPECT_TRUE(spinUntil([&] { return commands->command("undo")->enabled(); }));
  key(w, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_TRUE(spinUntil([&] { return !fetch(done.id)->isCompleted(); }, 5000));
}

// The window's menus close with Escape as soon as they show, wherever the
// focus was: a menu takes the keyboard as it opens.
TEST(App, EscapeClosesEveryMenuAsSoonAsItShows) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  WindowModel* m = modelOf(w);
  activate(w);
  m->setSidebar(SidebarItem::inbox(InboxType::All));
  const TaskItem t = add(m, "Wind the clock");
  QObject* search = find(w, "searchField");
  struct Menu {
    const char* name;
    std::function<void()> open;
  } menus[] = {
      {"sortMenu", [&] { click(w, find(w, "sortMenuButton")); }},
      {"contextMenu", [&] { click(w, find(w, "contextTitle")); }},
      {"taskContextMenu",
       [&] { QMetaObject::invokeMethod(find(w, "taskContextMenu"), "openFor", Q_ARG(QVariant, QStringList{t.id})); }},
  };
  for (const Menu& menu : menus) {
    SCOPED_TRACE(menu.name);
    qobject_cast<QQuickItem*>(search)->forceActiveFocus();
    menu.open();
    QObject* popup = find(w, menu.name);
    ASSERT_TRUE(spinUntil([&] { return isOpen(popup); }));
    key(w, Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return isClosed(popup); }));
  }
}

// The menu bar's first title (File) and its menu; nulls where either is
// missing.
std::pair<QQuickItem*, QObject*> fileMenu(QQuickWindow* w) {
  QObject* bar = find(w, "menuBar");
  QQuickItem* title = nullptr;
  if (bar != nullptr) QMetaObject::invokeMethod(bar, "itemAt", Q_RETURN_ARG(QQuickItem*, title), Q_ARG(int, 0));
  return {title, title != nullptr ? title->property("menu").value<QObject*>() : nullptr};
}

TEST(App, EscapeClosesAMenuOfTheBarAndTheNextClickOnATitleOpensOne) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  activate(w);
  auto [file, menu] = fileMenu(w);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(menu, nullptr);
  // The pointer rests on the title, as a person's does after clicking it
  // (titles follow the pointer on a desktop; the headless platform of the
  // tests says not to, so the test asks for it).
  file->setProperty("hoverEnabled", true);
  const QPoint title = file->mapToScene(QPointF(file->width() / 2, file->height() / 2)).toPoint();
  QTest::mouseMove(w, title);
  ASSERT_TRUE(spinUntil([&] { return file->property("hovered").toBool(); }));
  for (int round = 0; round < 2; ++round) {
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, title);
    ASSERT_TRUE(spinUntil([&] { return isOpen(menu); })) << "round " << round;
    key(w, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return isClosed(menu); })) << "round " << round;
  }
}

// --- the window from the keyboard ------------------------------------------------------

// The name of where the keyboard is: the focused item's objectName, or its
// nearest named ancestor's (a text field's editor, a spin box's text).
QString focusName(QQuickWindow* w) {
  for (QQuickItem* i = w->activeFocusItem(); i != nullptr; i = i->parentItem()) {
    if (!i->objectName().isEmpty()) return i->objectName();
  }
  return "nothing";
}

bool focusInside(QQuickWindow* w, const QString& name) {
  for (QQuickItem* i = w->activeFocusItem(); i != nullptr; i = i->parentItem()) {
    if (i->objectName() == name) return true;
  }
  return false;
}

// Presses Tab (or Shift+Tab) until the keyboard is back where it started
// (in the item that had it, or around it: a list and its row): the names of
// the stops on the way.
QStringList tabRound(QQuickWindow* w, bool backwards = false) {
  QQuickItem* start = w->activeFocusItem();
  auto back = [&] {
    QQuickItem* now = w->activeFocusItem();
    return now != nullptr && start != nullptr && (now == start || start->isAncestorOf(now) || now->isAncestorOf(start));
  };
  QStringList stops;
  for (int i = 0; i < 80; ++i) {
    key(w, backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
    if (back()) return stops;
    stops << focusName(w);
  }
  stops << "(never back where it started)";
  return stops;
}

// The views the window let go of (moving from screen to screen) go now, as
// the event loop would let them: the later tests find items by name.
void leaveNoViewBehind() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// The shown item of that name (a view the window let go of may wait for
// its deletion under the same name).
QQuickItem* shownItem(QQuickWindow* w, const QString& name) {
  std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* i) -> QQuickItem* {
    if (i->objectName() == name && i->isVisible()) return i;
    for (QQuickItem* c : i->childItems()) {
      if (QQuickItem* f = walk(c)) return f;
    }
    return nullptr;
  };
  return walk(w->contentItem());
}

// Whether `wanted` come in `stops` in this order (others may come between).
bool inOrder(const QStringList& stops, const QStringList& wanted) {
  qsizetype at = 0;
  for (const QString& name : wanted) {
    at = stops.indexOf(name, at);
    if (at < 0) return false;
  }
  return true;
}

// Tabs until the keyboard is on the stop of that name.
bool tabTo(QQuickWindow* w, const QString& name) {
  for (int i = 0; i < 80 && focusName(w) != name; ++i) key(w, Qt::Key_Tab);
  return focusName(w) == name;
}

// The tool tip attached to an item, with no delay: it shows as soon as it
// is asked to, so a test sees at once whether it would.
QObject* toolTipOf(QObject* item) {
  for (QObject* c : item->children()) {
    if (c->inherits("QQuickToolTipAttached")) {
      c->setProperty("delay", 0);
      return c;
    }
  }
  return nullptr;
}

bool toolTipShown(QObject* item) {
  QObject* tip = toolTipOf(item);
  QCoreApplication::processEvents();
  return tip != nullptr && tip->property("visible").toBool();
}

// The pointer over an item, as a person's rests there (items follow the
// pointer on a desktop; the headless platform says not to, so it is asked).
void hover(QQuickWindow* w, QObject* target) {
  auto* item = qobject_cast<QQuickItem*>(target);
  ASSERT_NE(item, nullptr);
  item->setProperty("hoverEnabled", true);
  QTest::mouseMove(w, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  ASSERT_TRUE(spinUntil([&] { return item->property("hovered").toBool(); }));
}

// Every control of the window is a stop of Tab and Shift+Tab: the toolbar
// left to right, the sidebar (its context picker, then its list, on every
// screen), the list's new-task field; each shows its focus ring and works
// with Space and Return; the sidebar moves with the arrows.
TEST(App, TabReachesEveryPartOfTheWindowAndTheSidebarMovesWithTheArrows) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  WindowModel* m = modelOf(w);
  activate(w);
  const bool inspector = m->showInspector();
  m->setShowInspector(false);  // the inspector's own stops: ui_editors_view_test
  m->setSidebar(SidebarItem::inbox(InboxType::All));
  CoreSettings open = app->core()->state().settings;
  open.viewType = "open";
  app->core()->setSettings(open);
  app->core()->updateSettings(open);
  add(m, "Tab around the window");
  QQuickItem* list = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (list = shownItem(w, "taskList")) != nullptr; }));
  list->forceActiveFocus();

  const QStringList forward = tabRound(w);
  EXPECT_FALSE(forward.contains("(never back where it started)")) << forward.join(" ").toStdString();
  const QStringList toolbar{"syncStatusButton", "viewType.0", "viewType.3", "sortMenuButton", "toolbar.newTask",
                            "searchField",      "scope.list", "scope.everything", "inspectorToggle"};
  EXPECT_TRUE(inOrder(forward, toolbar + QStringList{"contextPicker", "sidebar.inbox", "list.newTask"}))
      << forward.join(" ").toStdString();
  const QStringList backward = tabRound(w, true);
  EXPECT_TRUE(inOrder(backward, {"list.newTask", "sidebar.inbox", "contextPicker", "inspectorToggle", "searchField",
                                 "toolbar.newTask", "sortMenuButton", "viewType.0", "syncStatusButton"}))
      << backward.join(" ").toStdString();

  // The focus rings, as a person sees them.
  list->forceActiveFocus();
  ASSERT_TRUE(tabTo(w, "sortMenuButton"));
  EXPECT_TRUE(find(w, "sortMenuButton")->property("visualFocus").toBool());
  screenshot(w, "focus-ring-toolbar");
  ASSERT_TRUE(tabTo(w, "sidebar.inbox"));
  EXPECT_TRUE(find(find(w, "sidebar.inbox"), "focusRing")->property("visible").toBool());
  screenshot(w, "focus-ring-sidebar");

  // The sidebar: the arrows move the ring, choosing nothing; Return shows
  // the list.
  key(w, Qt::Key_Down);
  EXPECT_EQ(focusName(w), "sidebar.inbox.text");
  key(w, Qt::Key_Down);
  EXPECT_EQ(focusName(w), "sidebar.flagged");
  EXPECT_EQ(m->sidebar(), SidebarItem::inbox(InboxType::All));
  key(w, Qt::Key_Return);
  EXPECT_EQ(m->sidebar(), SidebarItem::flagged());
  EXPECT_EQ(w->title(), "Flagged");
  EXPECT_EQ(focusName(w), "sidebar.flagged");
  key(w, Qt::Key_Down);
  key(w, Qt::Key_Space);
  EXPECT_EQ(m->sidebar(), SidebarItem::allTasks());
  // The Menu key opens a category's menu; its Escape gives the keyboard
  // back to the row, where the arrows go on.
  for (int i = 0; i < 10 && !focusName(w).startsWith("sidebar.category."); ++i) key(w, Qt::Key_Down);
  const QString category = focusName(w);
  ASSERT_TRUE(category.startsWith("sidebar.category.")) << category.toStdString();
  key(w, Qt::Key_Menu);
  QObject* rowMenu = find(w, "sidebarRowMenu");
  ASSERT_TRUE(spinUntil([&] { return isOpen(rowMenu); }));
  key(w, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return isClosed(rowMenu); }));
  EXPECT_TRUE(spinUntil([&] { return focusName(w) == category; })) << focusName(w).toStdString();
  key(w, Qt::Key_Up);
  EXPECT_NE(focusName(w), category);
  EXPECT_TRUE(focusName(w).startsWith("sidebar.")) << focusName(w).toStdString();

  // Space on a view type chooses it; on the Sort button opens its menu,
  // whose Escape gives the keyboard back to the button.
  ASSERT_TRUE(tabTo(w, "viewType.2"));
  key(w, Qt::Key_Space);
  EXPECT_EQ(app->core()->state().settings.viewType, "completed");
  ASSERT_TRUE(tabTo(w, "sortMenuButton"));
  key(w, Qt::Key_Space);
  QObject* sort = find(w, "sortMenu");
  ASSERT_TRUE(spinUntil([&] { return isOpen(sort); }));
  key(w, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return isClosed(sort); }));
  EXPECT_TRUE(spinUntil([&] { return focusName(w) == "sortMenuButton"; })) << focusName(w).toStdString();
  app->core()->setSettings(open);
  app->core()->updateSettings(open);
  // The context picker likewise: Space opens its menu, Escape gives the
  // keyboard back to the picker.
  ASSERT_TRUE(tabTo(w, "contextPicker"));
  key(w, Qt::Key_Space);
  QObject* contexts = find(w, "contextMenu");
  ASSERT_TRUE(spinUntil([&] { return isOpen(contexts); }));
  key(w, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return isClosed(contexts); }));
  EXPECT_TRUE(spinUntil([&] { return focusName(w) == "contextPicker"; })) << focusName(w).toStdString();

  // On the other screens the sidebar is a stop too, its ring on the
  // screen's own row.
  const std::pair<SidebarItem, QString> screens[] = {
      {SidebarItem::files(), "Files"}, {SidebarItem::map(), "Map"}, {SidebarItem::calendar(), "Calendar"}};
  for (const auto& [screen, title] : screens) {
    m->setSidebar(screen);
    QQuickItem* search = nullptr;
    ASSERT_TRUE(spinUntil([&] { return w->title() == title && (search = shownItem(w, "searchField")) != nullptr; }));
    search->forceActiveFocus();
    const QStringList stops = tabRound(w);
    EXPECT_TRUE(inOrder(stops, {"contextPicker", "sidebar." + title.toLower()}))
        << w->title().toStdString() << ": " << stops.join(" ").toStdString();
  }
  m->setShowInspector(inspector);
  m->setSidebar(SidebarItem::inbox(InboxType::All));
  leaveNoViewBehind();
}

// A tool tip shows while the pointer rests on its control, but never over an
// open menu: not the context picker's over its own menu, nor a toolbar
// button's over the Sort menu.
TEST(App, NoToolTipCoversAnOpenMenu) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  WindowModel* m = modelOf(w);
  activate(w);
  m->setSidebar(SidebarItem::inbox(InboxType::All));
  QObject* picker = find(w, "contextPicker");
  QObject* menu = find(w, "contextMenu");
  for (const char* name : {"contextPicker", "toolbar.newTask", "sortMenuButton", "inspectorToggle"}) {
    ASSERT_NE(toolTipOf(find(w, name)), nullptr) << name;
  }
  hover(w, picker);
  EXPECT_TRUE(spinUntil([&] { return toolTipShown(picker); })) << "the help shows while the pointer rests there";
  click(w, picker);
  ASSERT_TRUE(spinUntil([&] { return isOpen(menu); }));
  EXPECT_FALSE(toolTipShown(picker));
  screenshot(w, "context-menu-open");
  key(w, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return isClosed(menu); }));

  QObject* sort = find(w, "sortMenu");
  click(w, find(w, "sortMenuButton"));
  ASSERT_TRUE(spinUntil([&] { return isOpen(sort); }));
  for (const char* neighbour : {"toolbar.newTask", "sortMenuButton", "inspectorToggle"}) {
    hover(w, find(w, neighbour));
    EXPECT_FALSE(toolTipShown(find(w, neighbour))) << neighbour;
  }
  key(w, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return isClosed(sort); }));
  EXPECT_TRUE(spinUntil([&] { return toolTipShown(find(w, "inspectorToggle")); })) << "the menu gone, the tip is back";
}

// The menu bar from the keyboard: F10 opens the first menu, Alt and a
// title's underlined letter its menu; Escape from any of the bar's menus,
// opened by the keyboard or the pointer, gives the keyboard back to the list,
// whose Down moves the selection again. The View menu reaches every list.
TEST(App, F10AndAltOpenTheMenusAndEscapeGivesTheListTheKeyboardBack) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  WindowModel* m = modelOf(w);
  activate(w);
  m->setSidebar(SidebarItem::inbox(InboxType::All));
  const TaskItem first = add(m, "Oil the bike"), second = add(m, "Pump the tyres");
  ASSERT_FALSE(second.id.isEmpty());
  select(m, {first.id});
  QQuickItem* list = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (list = shownItem(w, "taskList")) != nullptr; }));
  // Both new rows listed: with one, neither Down nor Up has a row to go to.
  ASSERT_TRUE(spinUntil([&] { return list->property("count").toInt() >= 2; }, 10000));
  list->forceActiveFocus();
  key(w, Qt::Key_Down);  // a row of the list is the current one from now on
  // Down (or Up, at the list's end) moves the selection: the list has the keyboard.
  auto listHasTheKeyboard = [&] {
    const QSet<QString> before = m->selection();
    key(w, Qt::Key_Down);
    if (!spinUntil([&] { return m->selection() != before; }, 500)) key(w, Qt::Key_Up);
    return spinUntil([&] { return m->selection() != before && m->selection().size() == 1; }, 2000);
  };
  ASSERT_TRUE(listHasTheKeyboard()) << focusName(w).toStdString();

  QObject* bar = find(w, "menuBar");
  ASSERT_NE(bar, nullptr);
  auto title = [&](int i) {
    QQuickItem* t = nullptr;
    QMetaObject::invokeMethod(bar, "itemAt", Q_RETURN_ARG(QQuickItem*, t), Q_ARG(int, i));
    return t;
  };
  auto menuOf = [&](int i) { return title(i) != nullptr ? title(i)->property("menu").value<QObject*>() : nullptr; };
  QStringList titles;
  for (int i = 0; i < bar->property("count").toInt(); ++i) titles << title(i)->property("text").toString();
  EXPECT_EQ(titles, (QStringList{"&File", "&Edit", "&Task", "&View", "&Help"}));
  // A screen reader hears the titles without the marks of their letters.
  QStringList heard;
  for (int i = 0; i < bar->property("count").toInt(); ++i) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(title(i));
    heard << (a != nullptr ? a->text(QAccessible::Name) : QString());
  }
  EXPECT_EQ(heard, (QStringList{"File", "Edit", "Task", "View", "Help"}));

  struct Way {
    const char* name;
    int menu;
    std::function<void()> open;
  } ways[] = {
      {"F10", 0, [&] { key(w, Qt::Key_F10); }},
      {"Alt+V", 3, [&] { key(w, Qt::Key_V, Qt::AltModifier); }},
      {"Alt+T", 2, [&] { key(w, Qt::Key_T, Qt::AltModifier); }},
      {"a click on File", 0, [&] { click(w, title(0)); }},
      {"a click on View", 3, [&] { click(w, title(3)); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.open();
    QObject* menu = menuOf(way.menu);
    ASSERT_TRUE(spinUntil([&] { return isOpen(menu); }));
    key(w, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return isClosed(menu); }));
    EXPECT_TRUE(spinUntil([&] { return focusInside(w, "taskList"); })) << focusName(w).toStdString();
    EXPECT_TRUE(listHasTheKeyboard());
  }

  // F10: the first item highlighted; Right goes on to the next menu.
  key(w, Qt::Key_F10);
  ASSERT_TRUE(spinUntil([&] { return isOpen(menuOf(0)); }));
  EXPECT_EQ(menuOf(0)->property("currentIndex").toInt(), 0);
  key(w, Qt::Key_Right);
  ASSERT_TRUE(spinUntil([&] { return isOpen(menuOf(1)) && isClosed(menuOf(0)); }));
  key(w, Qt::Key_F10);  // F10 again closes
  ASSERT_TRUE(spinUntil([&] { return isClosed(menuOf(1)); }));
  EXPECT_TRUE(spinUntil([&] { return focusInside(w, "taskList"); })) << focusName(w).toStdString();

  // The View menu names the sidebar's lists with their keys, which bring
  // every screen back to a task list.
  key(w, Qt::Key_V, Qt::AltModifier);
  QObject* view = menuOf(3);
  ASSERT_TRUE(spinUntil([&] { return isOpen(view); }));
  QMap<QString, QString> shown;
  for (int i = 0; i < view->property("count").toInt(); ++i) {
    QQuickItem* entry = nullptr;
    QMetaObject::invokeMethod(view, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
    QObject* keys = entry ? find(entry, "menuItemShortcut") : nullptr;
    if (keys != nullptr) shown.insert(entry->property("text").toString(), keys->property("text").toString());
  }
  key(w, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return isClosed(view); }));
  EXPECT_EQ(shown.value("Files").toStdString(), "Ctrl+7");
  EXPECT_EQ(shown.value("Inbox").toStdString(), "Ctrl+8");
  EXPECT_EQ(shown.value("Flagged Tasks").toStdString(), "Ctrl+9");
  EXPECT_EQ(shown.value("All Tasks").toStdString(), "Ctrl+0");
  struct Jump {
    Qt::Key key;
    const char* title;
  } jumps[] = {{Qt::Key_7, "Files"}, {Qt::Key_9, "Flagged"}, {Qt::Key_6, "Map"},
               {Qt::Key_0, "All Tasks"}, {Qt::Key_5, "Calendar"}, {Qt::Key_8, "Inbox"}};
  for (const Jump& j : jumps) {
    key(w, j.key, Qt::ControlModifier);
    EXPECT_TRUE(spinUntil([&] { return w->title() == j.title; })) << j.title << ": " << w->title().toStdString();
  }
  leaveNoViewBehind();
}

TEST(App, TheSettingsAndQuickAddWindowsLoadHiddenOnceTheAppIsUp) {
  ensureLoggedIn();
  mainWindow();
  AppWindows* windows = app->shell->windows();
  delete windows->settingsWindow();
  delete windows->quickAddWindow();
  ASSERT_EQ(windows->settingsWindow(), nullptr);
  windows->prepareWhenUp();
  ASSERT_TRUE(spinUntil([&] { return windows->settingsWindow() != nullptr && windows->quickAddWindow() != nullptr; }));
  QQuickWindow* settings = windows->settingsWindow();
  QQuickWindow* quickAdd = windows->quickAddWindow();
  EXPECT_FALSE(settings->isVisible());
  EXPECT_FALSE(quickAdd->isVisible());
  // Opening shows the window loaded ahead, with what it shows each time.
  windows->openQuickAdd();
  EXPECT_EQ(windows->quickAddWindow(), quickAdd);
  EXPECT_TRUE(quickAdd->isVisible());
  QObject* text = find(quickAdd, "quickAddText");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(spinUntil([&] { return qobject_cast<QQuickItem*>(text)->hasActiveFocus(); }));
  quickAdd->close();
  windows->openSettings();
  EXPECT_EQ(windows->settingsWindow(), settings);
  EXPECT_TRUE(settings->isVisible());
  QObject* context = find(settings, "settings.defaultContext.field");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->property("text").toString(), app->core()->state().settings.defaultContext);
  settings->close();
}

TEST(App, NoWindowBindsAKeyTwice) {
  ensureLoggedIn();
  QQuickWindow* main = mainWindow();
  app->shell->windows()->openSettings();
  app->shell->windows()->openQuickAdd();
  QQuickWindow* settings = app->shell->windows()->settingsWindow();
  QQuickWindow* quickAdd = app->shell->windows()->quickAddWindow();
  ASSERT_NE(settings, nullptr);
  ASSERT_NE(quickAdd, nullptr);
  for (QQuickWindow* w : {main, settings, quickAdd}) {
    EXPECT_TRUE(boundKeys(w).contains("Ctrl+Q")) << w->objectName().toStdString();  // the walk finds the commands
    EXPECT_EQ(boundTwice(w), QStringList()) << w->objectName().toStdString();
  }
  // The settings window's Ctrl+W is Close Window's, and it fires.
  activate(settings);
  key(settings, Qt::Key_W, Qt::ControlModifier);
  EXPECT_TRUE(spinUntil([&] { return !settings->isVisible(); }));
  quickAdd->close();
}

// A setting typed into a field and left without Return is saved however
// the window goes: Close Window (Ctrl+W), Escape, the window's close button.
// Opened again, the field shows what is stored.
TEST(App, ASettingTypedWithoutReturnIsSavedWhenItsWindowCloses) {
  ensureLoggedIn();
  mainWindow();
  AppWindows* windows = app->shell->windows();
  struct Way {
    const char* name;
    const char* typed;
    std::function<void(QQuickWindow*)> close;
  } ways[] = {
      {"Ctrl+W", "Cabin", [](QQuickWindow* w) { key(w, Qt::Key_W, Qt::ControlModifier); }},
      {"Escape", "Lodge", [](QQuickWindow* w) { key(w, Qt::Key_Escape); }},
      {"the close button", "Barn", [](QQuickWindow* w) { w->close(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    windows->openSettings();
    QQuickWindow* settings = windows->settingsWindow();
    ASSERT_NE(settings, nullptr);
    activate(settings);
    auto* field = qobject_cast<QQuickItem*>(find(settings, "settings.defaultContext.field"));
    ASSERT_NE(field, nullptr);
    field->forceActiveFocus();
    key(settings, Qt::Key_A, Qt::ControlModifier);
    const int sent = app->bridge->count("settings.update");
    for (const char* c = way.typed; *c != 0; ++c) QTest::keyClick(settings, *c);
    spinFor(20);
    EXPECT_EQ(app->bridge->count("settings.update"), sent) << "typing alone saves nothing";
    way.close(settings);
    ASSERT_TRUE(spinUntil([&] { return !settings->isVisible(); }));
    // The view shows a choice at once and the core's queue sends it after
    // the one before has its answer: wait for the request, not the view.
    ASSERT_TRUE(spinUntil([&] { return app->bridge->count("settings.update") >= sent + 1; }, 10000));
    spinFor(20);
    EXPECT_EQ(app->bridge->count("settings.update"), sent + 1);
    QByteArray body;
    for (const auto& s : app->bridge->sent) {
      if (s.first == "settings.update") body = s.second;
    }
    EXPECT_TRUE(body.contains(way.typed)) << body.toStdString();
    EXPECT_EQ(app->core()->state().settings.defaultContext, way.typed);
    windows->openSettings();
    EXPECT_EQ(field->property("text").toString(), way.typed);
    settings->close();
  }
}

// The menu bar's items show their commands' shortcuts; Help › About nimbrel
// shows the version; no tool tip stays up for good over the controls (the
// calendar's: ui_calendar_view_test).
TEST(App, MenusShowShortcutsHelpHasAboutAndToolTipsGo) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  activate(w);
  auto [file, menu] = fileMenu(w);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(menu, nullptr);
  click(w, file);
  ASSERT_TRUE(spinUntil([&] { return isOpen(menu); }));
  // Each item as shown: its title and, beside it, its shortcut.
  QMap<QString, QString> shown;
  const int count = menu->property("count").toInt();
  for (int i = 0; i < count; ++i) {
    QQuickItem* entry = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
    QObject* keys = entry ? find(entry, "menuItemShortcut") : nullptr;
    if (keys != nullptr) shown.insert(entry->property("text").toString(), keys->property("text").toString());
  }
  EXPECT_EQ(shown.value("New Task").toStdString(), "Ctrl+N");
  EXPECT_EQ(shown.value("Quick Add…").toStdString(), "Ctrl+Shift+T");
  EXPECT_EQ(shown.value("Export…").toStdString(), "Ctrl+Shift+E");
  EXPECT_EQ(shown.value("Quit").toStdString(), "Ctrl+Q");
  key(w, Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return isClosed(menu); }));

  // Help › About nimbrel, then Check for Updates…
  AppCommands* commands = app->shell->commands();
  CommandMenu* help = commands->commandMenus().last();
  QStringList helpTitles;
  for (Command* c : help->commands()) helpTitles << c->title();
  EXPECT_EQ(helpTitles, (QStringList{"nimbrel Help", "Privacy Policy", "About nimbrel", "Check for Updates…"}));
  commands->command("about")->trigger();
  QQuickWindow* about = app->shell->windows()->aboutWindow();
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(spinUntil([&] { return about->isVisible(); }));
  EXPECT_EQ(about->title(), "About nimbrel");
  EXPECT_FALSE(AppCommands::version().isEmpty());
  EXPECT_EQ(find(about, "aboutVersion")->property("text").toString(), "Version " + AppCommands::version());
  screenshot(about, "about");
  activate(about);
  key(about, Qt::Key_Escape);
  EXPECT_TRUE(spinUntil([&] { return !about->isVisible(); }));

  // Every tool tip of the window (each control's, the shared one's) goes
  // after a while.
  int tips = 0;
  QSet<QObject*> seen;
  std::function<void(QObject*)> walk = [&](QObject* o) {
    if (o == nullptr || seen.contains(o)) return;
    seen.insert(o);
    if (o->inherits("QQuickToolTip") || o->inherits("QQuickToolTipAttached")) {
      ++tips;
      EXPECT_GT(o->property("timeout").toInt(), 0) << o->metaObject()->className() << " of "
                                                   << (o->parent() ? o->parent()->objectName().toStdString() : "");
    }
    for (QObject* c : o->children()) walk(c);
    if (auto* item = qobject_cast<QQuickItem*>(o)) {
      for (QQuickItem* c : item->childItems()) walk(c);
    }
  };
  walk(w->contentItem());
  EXPECT_GE(tips, 6);
}

// Whether the item shows whole inside the window, left to right.
bool inside(QQuickWindow* w, QObject* o) {
  auto* item = qobject_cast<QQuickItem*>(o);
  if (item == nullptr || !item->isVisible() || item->width() <= 0) return false;
  const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return r.left() >= 0 && r.right() <= w->width();
}

TEST(App, AtTheMinimumSizeNothingIsCutOffAndMenusShowWholeTitles) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  WindowModel* m = modelOf(w);
  activate(w);
  m->setSidebar(SidebarItem::inbox(InboxType::All));
  CoreSettings open = app->core()->state().settings;
  open.viewType = "open";
  app->core()->setSettings(open);
  app->core()->updateSettings(open);
  const QString party = QString::fromUtf8("Plant the tulips \xF0\x9F\x8C\xB7 and plan the party \xF0\x9F\x8E\x89");
  add(m, party);
  m->setSelectionList({});
  m->setShowInspector(true);
  const QSize before = w->size();
  w->resize(w->minimumWidth(), w->minimumHeight());
  ASSERT_TRUE(spinUntil([&] { return w->width() == 520 && w->height() == 480; }));

  // The toolbar's items all show, whole; the view types went into a menu.
  // (Laid out again at the window's next frames.)
  for (const char* name : {"searchField", "toolbar.newTask", "inspectorToggle", "sortMenuButton", "viewTypeMenuButton"}) {
    EXPECT_TRUE(spinUntil([&] { return inside(w, find(w, name)); })) << name;
  }
  EXPECT_FALSE(find(w, "viewTypePicker")->property("visible").toBool());
  // The three columns do not fit, nor the list and the inspector: the
  // sidebar has folded away, then the inspector; the list has the window.
  EXPECT_TRUE(spinUntil([&] {
    return !find(w, "sidebarColumn")->property("visible").toBool() &&
           !find(w, "inspectorColumn")->property("visible").toBool();
  }));
  EXPECT_TRUE(spinUntil([&] { return inside(w, find(w, "taskList")); }));
  EXPECT_EQ(find(w, "detailColumn")->property("width").toDouble(), 520);
  // The task with emoji has its row (the picture shows how it draws).
  bool shown = false;
  std::function<void(QQuickItem*)> look = [&](QQuickItem* i) {
    if (i->objectName() == "task.row" && i->property("name").toString() == party) shown = i->isVisible();
    for (QQuickItem* c : i->childItems()) look(c);
  };
  ASSERT_TRUE(spinUntil([&] {
    look(qobject_cast<QQuickItem*>(find(w, "taskList")));
    return shown;
  }));
  screenshot(w, "main-4-minimum-size-with-emoji");

  // A task selected: the list keeps the window; the editor waits for room.
  TaskItem party1 = tasksNamed(party).value(0);
  select(m, {party1.id});
  spinFor(50);
  EXPECT_TRUE(inside(w, find(w, "taskList")));
  EXPECT_FALSE(find(w, "sidebarColumn")->property("visible").toBool());
  EXPECT_FALSE(find(w, "inspectorColumn")->property("visible").toBool());
  screenshot(w, "main-4b-minimum-size-with-a-selection");
  // Without the inspector the sidebar comes back.
  m->setShowInspector(false);
  EXPECT_TRUE(spinUntil([&] { return inside(w, find(w, "sidebarColumn")); }));
  EXPECT_TRUE(inside(w, find(w, "taskList")));
  m->setShowInspector(true);
  m->setSelectionList({});

  // The sort menu is as wide as its longest title.
  click(w, find(w, "sortMenuButton"));
  QObject* sort = find(w, "sortMenu");
  ASSERT_TRUE(spinUntil([&] { return isOpen(sort); }));
  auto* longest = qobject_cast<QQuickItem*>(find(w, "sortOrder.0"));
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(longest->property("text").toString(), "Default (flagged, then newest)");
  EXPECT_GE(longest->width(), longest->implicitWidth());
  screenshot(w, "main-5-sort-menu");
  key(w, Qt::Key_Escape);
  EXPECT_TRUE(spinUntil([&] { return isClosed(sort); }));

  // In the window's usual size, the view types are one segmented control,
  // and the three columns show, the inspector with its placeholder.
  w->resize(before);
  ASSERT_TRUE(spinUntil([&] { return w->size() == before; }));
  EXPECT_TRUE(spinUntil([&] { return find(w, "viewTypePicker")->property("visible").toBool(); }));
  EXPECT_FALSE(find(w, "viewTypeMenuButton")->property("visible").toBool());
  for (const char* name : {"sidebarColumn", "taskList", "inspectorColumn"}) {
    EXPECT_TRUE(spinUntil([&] { return inside(w, find(w, name)); })) << name;
  }
  // (The inspector shown anew: its placeholder, not the one hidden before.)
  EXPECT_TRUE(spinUntil([&] {
    return inside(w, find(find(w, "inspectorColumn")->property("item").value<QObject*>(), "noTaskSelected"));
  }));
}

// Adds a task through the core and gives its ID (empty when the core refused
// or did not answer).
QString addedTaskId(const QString& name, const Placement& placement) {
  std::optional<Expected<TaskAndAction>> t;
  app->core()->addTask(name, placement, TaskFields{}, nullptr, [&](Expected<TaskAndAction> r) { t = r; });
  if (!spinUntil([&] { return t.has_value(); }) || !t->ok()) return QString();
  return t->value().task.id;
}

TEST(App, LaterLaunchesRevealTasksAndTakeFilesIn) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  WindowModel* m = modelOf(w);
  const QString id = addedTaskId("Renew passport", Placement{"Home", "Admin", "Papers", std::nullopt});
  ASSERT_FALSE(id.isEmpty());
  m->setSidebar(SidebarItem::inbox(InboxType::All));

  Launch r = launch({"nimbrel://task/" + id});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  ASSERT_TRUE(spinUntil([&] { return m->selection() == QSet<QString>{id}; }, 5000));
  EXPECT_EQ(m->sidebar(), SidebarItem::project("Admin", "Papers"));

  QTemporaryDir files;
  for (const char* name : {"a.txt", "b.jpg"}) {
    QFile f(files.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("some bytes");
  }
  const int before = app->bridge->count("intake.files");
  QProcess p;
  r = [&] {
    // Relative paths, read against the launch's own folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", app->dataHome());
    if (env.value("QT_QPA_PLATFORM") != "offscreen") env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(files.path());
    p.start(QStringLiteral(NIMBREL_APP), {"a.txt", "b.jpg"});
    Launch out;
    if (!spinUntil([&] { return p.state() == QProcess::NotRunning; }, 30000)) return out;
    out.code = p.exitCode();
    out.err = QString::fromUtf8(p.readAllStandardError());
    return out;
  }();
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  ASSERT_TRUE(spinUntil([&] { return app->bridge->count("intake.files") == before + 1; }, 5000));
  spinFor(200);
  EXPECT_EQ(app->bridge->count("intake.files"), before + 1);  // one request for both
  QByteArray sent;
  for (const auto& s : app->bridge->sent) {
    if (s.first == "intake.files") sent = s.second;
  }
  EXPECT_EQ(Json::parse(sent.toStdString())["paths"],
            Json::array({files.filePath("a.txt").toStdString(), files.filePath("b.jpg").toStdString()}));
  EXPECT_TRUE(spinUntil([&] { return tasksNamed("a.txt").size() == 1 && tasksNamed("b.jpg").size() == 1; }, 5000));

  // Logged in, the same --add is taken: a link task in the inbox.
  r = launch({"--add", "https://example.org"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, "Added to the inbox: https://example.org\n");
  EXPECT_TRUE(spinUntil([&] { return app->bridge->count("intake.text") == 1; }, 5000));

  // From a terminal with no display: it only hands its text over, and says
  // in one line what it added.
  r = launch({"--add", "Buy", "milk"}, false);
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, "Added to the inbox: Buy milk\n");
  EXPECT_TRUE(spinUntil([&] { return tasksNamed("Buy milk").size() == 1; }, 5000));
}

// A nimbrel:// link opened with xdg-open on a desktop that is a window
// manager alone (no desktop named or detected: xdg-open's generic mode, which
// splits the entry's Exec line on blanks) reaches this app through the entry
// `make install` writes: the installed program hands it to this app.
TEST(App, ALinkOpenedByXdgOpenInItsGenericModeRevealsTheTask) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  WindowModel* m = modelOf(w);
  const QString id = addedTaskId("File the taxes", Placement{"Home", "Admin", "Taxes", std::nullopt});
  ASSERT_FALSE(id.isEmpty());
  m->setSidebar(SidebarItem::inbox(InboxType::All));

  // Only what a plain X session has: no desktop's variables, no bus with a
  // session manager on it.
  QProcessEnvironment env;
  env.insert("PATH", qEnvironmentVariable("PATH", "/usr/bin:/bin"));
  env.insert("HOME", app->home.path());
  env.insert("XDG_DATA_HOME", app->dataHome());
  env.insert("XDG_CACHE_HOME", app->home.filePath("cache"));
  env.insert("XDG_CONFIG_HOME", app->home.filePath("config"));
  if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
  env.insert("DISPLAY", qEnvironmentVariable("DISPLAY", ":99"));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + app->home.filePath("no-bus"));
  auto run = [&](const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // This process answers the launch xdg-open makes: its event loop runs.
    if (!spinUntil([&] { return p.state() == QProcess::NotRunning; }, 30000)) {
      p.kill();
      p.waitForFinished();
      return std::string("did not end");
    }
    const std::string out = p.readAll().toStdString();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? std::string() : "failed: " + out;
  };
  // Installed as make install installs it, into a prefix of its own that
  // the desktop reads applications from (XDG_DATA_DIRS).
  const QString build = QDir::cleanPath(QFileInfo(QStringLiteral(NIMBREL_APP)).absolutePath() + "/..");
  const QString prefix = app->home.filePath("prefix");
  env.insert("NIMBREL_INSTALL_PREFIX", prefix);
  EXPECT_EQ(run("bash", {QStringLiteral(NIMBREL_SOURCE_DIR "/scripts/install-desktop"), build}), "");
  env.remove("NIMBREL_INSTALL_PREFIX");
  env.insert("XDG_DATA_DIRS", prefix + "/share");
  QFile entry(prefix + "/share/applications/nimbrel.desktop");
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(entry.readAll()).contains("\nExec=" + prefix + "/bin/nimbrel %U\n"));

  EXPECT_EQ(run("xdg-open", {"nimbrel://task/" + id}), "");
  EXPECT_TRUE(spinUntil([&] { return m->selection() == QSet<QString>{id}; }, 5000));
  EXPECT_EQ(m->sidebar(), SidebarItem::project("Admin", "Taxes"));
}

// How many tasks of the data folder's database are named name (read with
// SQLite itself: the core of this process serves another folder).
int storedTasksNamed(const QString& dataDir, const QString& name) {
  sqlite3* db = nullptr;
  const QByteArray path = QFile::encodeName(dataDir + "/nimbrel.sqlite");
  if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int n = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM tasks WHERE json_extract(CAST(json AS TEXT), '$.name') = ?", -1,
                         &st, nullptr) == SQLITE_OK) {
    const QByteArray n8 = name.toUtf8();
    sqlite3_bind_text(st, 1, n8.constData(), static_cast<int>(n8.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// `nimbrel --add` says what the core did, in its own words, and exits 0 only
// when a task was made: with this app running (signed in), and with none
// running over another data folder, where it adds without a window (there is
// no display) and ends.
TEST(App, AddSaysWhatTheCoreDidAndSucceedsOnlyWhenATaskWasMade) {
  ensureLoggedIn();
  QTemporaryDir files;
  ASSERT_TRUE(QDir(files.path()).mkdir("somedir"));
  const QString folder = files.filePath("somedir");
  QFile note(files.filePath("note.txt"));
  ASSERT_TRUE(note.open(QIODevice::WriteOnly));
  note.write("a note");
  note.close();

  // Not running: another data folder, its session kept in its file (as make
  // run keeps it), its service nowhere (the task waits to sync).
  QTemporaryDir alone;
  const QString aloneData = alone.filePath("data");
  ASSERT_TRUE(QDir().mkpath(aloneData + "/nimbrel"));
  QProcessEnvironment aloneEnv;
  aloneEnv.insert("NIMBREL_SESSION_FILE", "1");
  aloneEnv.insert("NIMBREL_SERVICE_URL", "http://127.0.0.1:9/api/v1");
  QTemporaryDir signedOut;

  const QString refusedFolder = "Couldn't add somedir: " + folder + " is not a regular file\n";
  struct Case {
    const char* what;
    QStringList args;
    QString dataHome;  // empty: this app's
    int code;
    QString out, err;
  } cases[] = {
      {"running, blank", {"--add", "   "}, {}, 1, "", "nothing to add\n"},
      {"running, nothing", {"--add"}, {}, 1, "", "nothing to add\n"},
      {"running, a folder", {"--add", folder}, {}, 1, "", refusedFolder},
      {"running, a file", {"--add", note.fileName()}, {}, 0, "Added to the inbox: note.txt\n", ""},
      {"running, text", {"--add", "Feed", "the cat"}, {}, 0, "Added to the inbox: Feed the cat\n", ""},
      {"not running, blank", {"--add", "   "}, aloneData, 1, "", "nothing to add\n"},
      {"not running, a folder", {"--add", folder}, aloneData, 1, "", refusedFolder},
      {"not running, text", {"--add", "Call", "mum"}, aloneData, 0, "Added to the inbox: Call mum\n", ""},
      {"not running, signed out", {"--add", "Call", "dad"}, signedOut.path(), 1, "", "Log in to nimbrel first.\n"},
  };
  {
    QFile session(aloneData + "/nimbrel/session.json");
    ASSERT_TRUE(session.open(QIODevice::WriteOnly));
    session.write(R"({"email":"someone@example.org","token":"a-token","refreshedAt":"2026-01-01T00:00:00Z"})");
  }
  const int intakesBefore = app->bridge->count("intake.files") + app->bridge->count("intake.text");
  int intakesHere = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Launch r = launch(c.args, false, c.dataHome, aloneEnv);
    EXPECT_EQ(r.code, c.code) << r.err.toStdString();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.dataHome.isEmpty()) ++intakesHere;
  }
  EXPECT_EQ(app->bridge->count("intake.files") + app->bridge->count("intake.text"), intakesBefore + intakesHere)
      << "the running app took each of its own, and none of the others";
  EXPECT_TRUE(tasksNamed("somedir").isEmpty()) << "a folder makes no task";
  EXPECT_EQ(tasksNamed("note.txt").size(), 1);
  EXPECT_EQ(tasksNamed("Feed the cat").size(), 1);
  EXPECT_EQ(storedTasksNamed(aloneData + "/nimbrel", "Call mum"), 1);
  EXPECT_EQ(storedTasksNamed(aloneData + "/nimbrel", "somedir"), 0);
}

// Several `nimbrel --add` started together with no app running: one is the
// instance and adds alone, the others wait for it to end and then add in
// turn; every one of them adds its task and exits 0.
TEST(App, AddsStartedTogetherWithNoneRunningEachAdd) {
  QTemporaryDir alone;
  const QString aloneData = alone.filePath("data");
  ASSERT_TRUE(QDir().mkpath(aloneData + "/nimbrel"));
  {
    QFile session(aloneData + "/nimbrel/session.json");
    ASSERT_TRUE(session.open(QIODevice::WriteOnly));
    session.write(R"({"email":"someone@example.org","token":"a-token","refreshedAt":"2026-01-01T00:00:00Z"})");
  }
  QProcessEnvironment aloneEnv;
  aloneEnv.insert("NIMBREL_SESSION_FILE", "1");
  aloneEnv.insert("NIMBREL_SERVICE_URL", "http://127.0.0.1:9/api/v1");
  const QStringList names = {"Together one", "Together two", "Together three"};
  std::vector<std::unique_ptr<QProcess>> running;
  for (const QString& name : names) {
    running.push_back(std::make_unique<QProcess>());
    startLaunch(*running.back(), {"--add", name}, false, aloneData, aloneEnv);
  }
  for (size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(names[static_cast<qsizetype>(i)].toStdString());
    const Launch r = finishLaunch(*running[i]);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "Added to the inbox: " + names[static_cast<qsizetype>(i)] + "\n");
    EXPECT_EQ(r.err, "");
  }
  for (const QString& name : names) EXPECT_EQ(storedTasksNamed(aloneData + "/nimbrel", name), 1) << name.toStdString();
}

// `nimbrel --autostart` handed to the running app (a session that restored
// it and also runs the autostart entry) leaves it as it is: no window
// restored, raised or made.
TEST(App, ALaterAutostartLeavesTheAppAsItIs) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  ASSERT_NE(w, nullptr);
  const int windows = app->shell->windows()->mainWindows().size();
  w->showMinimized();
  ASSERT_TRUE(spinUntil([&] { return (w->windowStates() & Qt::WindowMinimized) != 0; }));
  for (int i = 0; i < 2; ++i) {
    const Launch r = launch({"--autostart"});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out + r.err, "");
    // The launch ends once the app has handled it.
    EXPECT_TRUE(w->windowStates() & Qt::WindowMinimized) << "still minimised";
    EXPECT_EQ(app->shell->windows()->mainWindows().size(), windows) << "no new window";
  }
  w->showNormal();
}

// The X server's stacking order of the top-level windows, bottom first
// (no window manager runs under Xvfb: they are the root's children).
QList<WId> stackingOrder() {
  QList<WId> out;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr) return out;
  xcb_connection_t* c = x11->connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (tree == nullptr) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) out << children[i];
  std::free(tree);
  return out;
}

// A later plain launch brings the main window forward: restored when
// minimised, raised over the window that covered it and activated (the
// stacking order is checked under X, ui_main_window_screenshots).
TEST(App, ALaterPlainLaunchRaisesTheMainWindow) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  ASSERT_NE(w, nullptr);
  const int windows = app->shell->windows()->mainWindows().size();

  w->showMinimized();
  ASSERT_TRUE(spinUntil([&] { return (w->windowStates() & Qt::WindowMinimized) != 0; }));
  Launch r = launch({});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(spinUntil([&] { return (w->windowStates() & Qt::WindowMinimized) == 0; }, 5000)) << "restored";
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(app->shell->windows()->mainWindows().size(), windows) << "the same window, no new one";
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;

  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QWindow cover;
  cover.setTitle("another program's window");
  cover.setGeometry(w->geometry());
  cover.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
  cover.raise();
  cover.requestActivate();
  auto above = [](WId top, WId under) {
    const QList<WId> order = stackingOrder();
    return order.indexOf(top) > order.indexOf(under) && order.indexOf(under) >= 0;
  };
  ASSERT_TRUE(spinUntil([&] { return above(cover.winId(), w->winId()) && QGuiApplication::focusWindow() == &cover; }))
      << "the main window is covered";

  r = launch({});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(spinUntil([&] { return above(w->winId(), cover.winId()); }, 5000)) << "raised over the cover";
  EXPECT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == w; }, 5000)) << "and activated";
  EXPECT_EQ(app->shell->windows()->mainWindows().size(), windows);
}

// --- under a window manager (ui_main_window_wm) -----------------------------------------

xcb_connection_t* xConnection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_window_t xRoot() { return xcb_setup_roots_iterator(xcb_get_setup(xConnection())).data->root; }

xcb_atom_t xAtom(const char* name) {
  xcb_connection_t* c = xConnection();
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r != nullptr ? r->atom : XCB_ATOM_NONE;
  std::free(r);
  return a;
}

// A property of 32-bit items (atoms, windows), as the X server has it now.
QList<quint32> xProperty(xcb_window_t w, const char* name) {
  QList<quint32> out;
  xcb_connection_t* c = xConnection();
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, xAtom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  if (r == nullptr) return out;
  if (r->format == 32) {
    const auto* items = static_cast<const quint32*>(xcb_get_property_value(r));
    for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) out << items[i];
  }
  std::free(r);
  return out;
}

// A request to the window manager about a window, as a pager or the
// window's own title bar makes it.
void xAskWindowManager(xcb_window_t w, const char* type, std::array<quint32, 5> data) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = w;
  e.type = xAtom(type);
  for (int i = 0; i < 5; ++i) e.data.data32[i] = data[static_cast<size_t>(i)];
  xcb_send_event(xConnection(), 0, xRoot(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&e));
  xcb_flush(xConnection());
}

bool xWindowManagerRuns() { return !xProperty(xRoot(), "_NET_SUPPORTING_WM_CHECK").isEmpty(); }

bool xMaximised(xcb_window_t w) {
  const QList<quint32> state = xProperty(w, "_NET_WM_STATE");
  return state.contains(xAtom("_NET_WM_STATE_MAXIMIZED_VERT")) && state.contains(xAtom("_NET_WM_STATE_MAXIMIZED_HORZ"));
}

bool xHidden(xcb_window_t w) { return xProperty(w, "_NET_WM_STATE").contains(xAtom("_NET_WM_STATE_HIDDEN")); }

xcb_window_t xActive() {
  const QList<quint32> active = xProperty(xRoot(), "_NET_ACTIVE_WINDOW");
  return active.isEmpty() ? XCB_WINDOW_NONE : active.first();
}

// Whether the window manager stacks top over under.
bool xStackedOver(xcb_window_t top, xcb_window_t under) {
  const QList<quint32> order = xProperty(xRoot(), "_NET_CLIENT_LIST_STACKING");
  return order.indexOf(top) > order.indexOf(under) && order.indexOf(under) >= 0;
}

// A later launch, or a link, leaves the main window as the user had it:
// maximised stays maximised and keeps its size, raised over the window that
// covered it and active; a minimised one is restored, to maximised. Under a
// real window manager on Xvfb (ui_main_window_wm): the window's state is
// the manager's _NET_WM_STATE, asked for as a pager asks.
TEST(App, ALaterLaunchLeavesTheMainWindowMaximised) {
  ensureLoggedIn();
  QQuickWindow* w = mainWindow();
  ASSERT_NE(w, nullptr);
  if (qEnvironmentVariableIsSet("NIMBREL_TEST_WINDOW_MANAGER")) {
    ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"));
    ASSERT_TRUE(spinUntil(xWindowManagerRuns, 20000)) << "the window manager started with the test runs";
  }
  if (QGuiApplication::platformName() != QLatin1String("xcb") || !xWindowManagerRuns()) {
    GTEST_SKIP() << "needs a window manager on X (ui_main_window_wm)";
  }
  const xcb_window_t win = static_cast<xcb_window_t>(w->winId());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  const xcb_atom_t vert = xAtom("_NET_WM_STATE_MAXIMIZED_VERT"), horz = xAtom("_NET_WM_STATE_MAXIMIZED_HORZ");
  constexpr quint32 kAdd = 1, kFromPager = 2;
  xAskWindowManager(win, "_NET_WM_STATE", {kAdd, vert, horz, kFromPager, 0});
  ASSERT_TRUE(spinUntil([&] { return xMaximised(win) && (w->windowStates() & Qt::WindowMaximized); }, 10000))
      << "the window manager maximised the window";
  ASSERT_TRUE(spinUntil([&] { return w->width() > 1180 && w->height() > 760; }, 10000));
  const QSize maximised = w->size();

  QWindow cover;
  cover.setTitle("another program's window");
  cover.setGeometry(QRect(100, 100, 400, 300));
  cover.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
  const xcb_window_t coverWin = static_cast<xcb_window_t>(cover.winId());

  struct Case {
    const char* what;
    QStringList args;
    bool minimised;
  } cases[] = {
      {"a plain launch over another window", {}, false},
      {"a link over another window", {"nimbrel://show"}, false},
      {"a plain launch, minimised", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.minimised) {
      constexpr quint32 kIconic = 3;
      xAskWindowManager(win, "WM_CHANGE_STATE", {kIconic, 0, 0, 0, 0});
      ASSERT_TRUE(spinUntil([&] { return xHidden(win); }, 10000)) << "minimised";
    } else {
      constexpr quint32 kFromPagerActivation = 2;
      xAskWindowManager(coverWin, "_NET_ACTIVE_WINDOW", {kFromPagerActivation, XCB_CURRENT_TIME, 0, 0, 0});
      ASSERT_TRUE(spinUntil([&] { return xActive() == coverWin && xStackedOver(coverWin, win); }, 10000))
          << "the other window is active, over the main window";
    }
    ASSERT_TRUE(xMaximised(win));

    const Launch r = launch(c.args);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(spinUntil([&] { return xActive() == win; }, 10000)) << "active";
    EXPECT_TRUE(xStackedOver(win, coverWin)) << "raised";
    EXPECT_FALSE(xHidden(win)) << "not minimised";
    EXPECT_TRUE(xMaximised(win)) << "still maximised";
    // Anything late from the launch would show here.
    spinFor(300);
    EXPECT_TRUE(xMaximised(win)) << "still maximised";
    EXPECT_TRUE(w->windowStates() & Qt::WindowMaximized);
    EXPECT_EQ(w->size(), maximised);
  }
}

}  // namespace
}  // namespace nimbrel::ui
