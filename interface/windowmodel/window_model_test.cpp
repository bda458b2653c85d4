// WindowModel against a scripted core: the task list's query, the task
// operations with their exact requests, the task clipboard, reveal, and the
// replies that arrive after the window moved on.
#include "windowmodel/window_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QUndoStack>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "client/core.h"
#include "environment/app_environment.h"
#include "kit/testing/fake_bridge.h"
#include "kit/testing/fake_location.h"
#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui {
namespace {

using testing::FakeBridge;
using testing::FakeLocation;
using testing::spinFor;
using testing::spinUntil;

// The default context, category and project also mark the tasks that answer() makes for task.add.
// A new task thus comes back under Errands and Groceries although the placement says Inbox, so
// placement is checked in the request and not on the returned record.
TaskItem task(const QString& id, const QString& name, const QString& context = "Home",
              const QString& category = "Errands", const QString& project = "Groceries") {
  TaskItem t;
  t.id = id;
  t.name = name;
  t.context = context;
  t.category = category;
  t.project = project;
  return t;
}

// A scripted core: tasks by ID, and answers for the requests the model sends.
class WindowModelTest : public ::testing::Test {
 protected:
  // The reply function must be in place before start(), since the wait for isReady() depends on
  // the configure request being answered. The model comes last because it is built on the
  // environment and tests use it at once.
  void SetUp() override {
    bridge = std::make_shared<FakeBridge>();
    env = std::make_unique<AppEnvironment>(bridge, AppEnvironment::Options{"/d", "/c", std::nullopt, true});
    auto loc = std::make_unique<FakeLocation>();
    // The raw pointer is taken before ownership moves to the environment, so a test can still set
    // the fix later. It stays usable while the environment keeps this provider.
    location = loc.get();
    env->setLocationProvider(std::move(loc));
    bridge->autoReply = [this](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
      // Without an answer the request stays pending but is still recorded, so count(), indexOf()
      // and body() find it. The test finishes it with bridge->reply().
      if (held.count(name) > 0) return std::nullopt;  // the test answers it
      return answer(name, body);
    };
    env->start();
    EXPECT_TRUE(spinUntil([&] { return env->core()->isReady(); }));
    model = std::make_unique<WindowModel>(env.get());
    model->setUndoManager(&undo);
  }

  // Works out a reply from the fixture's present state. Tests also call it themselves for held
  // requests, which lets them change tasks first and choose the order in which replies arrive. The
  // toggle, delete and move branches return an action without touching tasks, so a changed record
  // in the window after such a request comes from the model's own patch.
  std::optional<Bridge::Reply> answer(const QString& name, const Json& body) {
    // Builds the action the model registers for undo, with a fresh id each time: the first delete
    // in a test gives {"id":1,"name":"Delete"}. The name is what undoText() later shows.
    auto action = [this](const char* n) {
      return Bridge::Reply(QByteArray(R"({"id":)") + QByteArray::number(++actions) + R"(,"name":")" + n + R"("})");
    };
    if (name == u"configure") return Bridge::Reply(testing::stateJSON(true, true));
    // The same placement whatever list was asked for, so a test that cares about the list has to
    // look at the request body.
    if (name == u"placement") return Bridge::Reply(QByteArray(R"({"context":"Home","category":"Inbox","project":"Inbox"})"));
    if (name == u"tasks.get") {
      // Records come back in the order of the request, and an id missing from the map is left out
      // without an error. That is how a test plays a task deleted meanwhile.
      Json list = Json::array();
      for (const auto& id : body["ids"]) {
        auto it = tasks.find(json::qstr(id.get<std::string>()));
        if (it != tasks.end()) list.push_back(toJson(it->second));
      }
      return Bridge::Reply(dumpJson(list));
    }
    if (name == u"task.add") {
      // The number is the size of the map before the insert, so the first task added to an empty
      // map is new-0 and the next new-1. This stays unique as long as a test erases nothing from
      // tasks.
      TaskItem t = task(QStringLiteral("new-%1").arg(tasks.size()), json::qstr(body["name"].get<std::string>()));
      tasks[t.id] = t;
      Json j = Json::object();
      j["task"] = toJson(t);
      j["action"] = Json::parse(action("New Task").value().toStdString());
      return Bridge::Reply(dumpJson(j));
    }
    if (name == u"tasks.copy") {
      Json j = Json::object();
      Json copies = Json::array();
      for (const auto& id : body["ids"]) {
        // at() throws for an unknown id, so a test must put the tasks in the map before pasting
        // them. The copy keeps all fields but the id, and the counter runs on across pastes: two
        // pastes of two tasks end with copy-3 and copy-4.
        TaskItem c = tasks.at(json::qstr(id.get<std::string>()));
        c.id = QStringLiteral("copy-%1").arg(++copyCount);
        tasks[c.id] = c;
        copies.push_back(toJson(c));
      }
      j["tasks"] = copies;
      j["action"] = Json::parse(action("Paste").value().toStdString());
      return Bridge::Reply(dumpJson(j));
    }
    if (name == u"tasks.contains") return Bridge::Reply(QByteArray(listContains ? "true" : "false"));
    // Echoes the settings sent, as a core that accepts them unchanged would. A reveal relies on it
    // when it reads the settings again before its second change.
    if (name == u"settings.update") return Bridge::Reply(dumpJson(body));
    if (name == u"tasks.setCompleted") return action("Mark as Done");
    if (name == u"tasks.setFlagged") return action("Flag");
    if (name == u"tasks.delete") return action("Delete");
    if (name == u"tasks.move") return action("Move");
    return Bridge::Reply(QByteArray());
  }

  // nth counts from 0 among the requests of that name, in the order they were sent and including
  // held ones: body("task.add", 1) is the second add.
  const Json& body(const QString& name, int nth = 0) { return bridge->requests().at(bridge->indexOf(name, nth)).body; }

  // Loads the records of the selection, as the main window does.
  void select(const QStringList& ids) {
    // This changes the chosen ids alone; the records in selectedTasks() stay as they were until
    // the reload below has answered. Tests that need the gap between the two call
    // setSelectionList() directly.
    model->setSelectionList(ids);
    bool done = false;
    model->refreshSelectedTasks([&] { done = true; });
    // A failed ASSERT leaves this helper but not the test that called it, so the checks after a
    // failed select() still run.
    ASSERT_TRUE(spinUntil([&] { return done; }));
  }

  // Edits a copy of the core's current settings and sets it directly. This adds no settings.update
  // request: the reveal test calls it and then counts two updates, both made by the reveal.
  void setSettings(const std::function<void(CoreSettings&)>& edit) {
    CoreSettings s = env->core()->state().settings;
    edit(s);
    env->core()->setSettings(s);
  }

  // Members are destroyed from the last to the first, so the model goes before the environment
  // whose pointer it was given. Keep that order when adding fields.
  std::shared_ptr<FakeBridge> bridge;
  std::unique_ptr<AppEnvironment> env;
  std::unique_ptr<WindowModel> model;
  FakeLocation* location = nullptr;
  QUndoStack undo;
  std::map<QString, TaskItem> tasks;
  // Request names left unanswered. A test that wants automatic replies again must erase the name,
  // as the cut and dropped-reply tests do before their last steps.
  std::set<QString> held;
  bool listContains = true;
  int actions = 0;
  int copyCount = 0;
};

// Builds a second model on the same environment, so the defaults are read from an object that
// SetUp has not touched.
TEST_F(WindowModelTest, ANewModel) {
  WindowModel m(env.get());
  EXPECT_EQ(m.sidebar(), SidebarItem::inbox(InboxType::All));
  EXPECT_TRUE(m.showInspector());
  EXPECT_EQ(m.searchText(), "");
  EXPECT_EQ(m.searchScope(), WindowModel::SearchScope::List);
  EXPECT_EQ(m.calendarMode(), WindowModel::CalendarMode::Month);
  // The model took its date a moment before this line reads the clock, hence a tolerance of five
  // seconds instead of equality.
  EXPECT_LE(qAbs(m.calendarDate().secsTo(QDateTime::currentDateTime())), 5);
  EXPECT_EQ(m.listLimit(), 200);
  EXPECT_TRUE(m.selection().isEmpty());

  // An equal value is stored silently.
  QSignalSpy sidebar(&m, &WindowModel::sidebarChanged), selection(&m, &WindowModel::selectionChanged),
      flag(&m, &WindowModel::confirmDeleteChanged);
  m.setSidebar(SidebarItem::inbox(InboxType::All));
  m.setSelection({});
  m.setConfirmDelete(false);
  // Counts cannot be negative, so a sum of zero shows that none of the three signals fired.
  EXPECT_EQ(sidebar.count() + selection.count() + flag.count(), 0);
  m.setSidebar(SidebarItem::flagged());
  m.setConfirmDelete(true);
  EXPECT_EQ(sidebar.count() + flag.count(), 2);
}

// Runs one model through a table of window states and compares the query built from each. Every
// case sets the sidebar, search, scope and settings anew, so no case depends on the one before it.
TEST_F(WindowModelTest, TaskQuery) {
  // The fields up to context are what the case sets; those from list on are what the query must
  // hold. The text in what names the failing case.
  struct Case {
    const char* what;
    std::optional<SidebarItem> sidebar;
    QString search;
    WindowModel::SearchScope scope;
    QString viewType, sortOrder, context;
    std::optional<ListSpec> list;
    std::optional<QString> view, querySearch;
    QString sort;
  };
  // The expected lists come from the same conversion the model can use, so the table checks which
  // list is chosen and not how a ListSpec is built.
  const ListSpec inbox = ListSpec::from(SidebarItem::inbox(InboxType::All));
  const ListSpec all = ListSpec::from(SidebarItem::allTasks());
  const ListSpec flagged = ListSpec::from(SidebarItem::flagged());
  const ListSpec project = ListSpec::from(SidebarItem::project("Errands", "Groceries"));
  using S = WindowModel::SearchScope;
  // A search that is not blank drops the view and is trimmed: " milk " gives the search "milk" and
  // no view, while " \n\t " counts as no search and keeps the view. With scope Everything the list
  // becomes all tasks even when the sidebar shows the calendar or nothing. The flagged list asks
  // for open tasks although the setting says completed, and unknown names fall back to open and
  // manual.
  const Case cases[] = {
      {"no search", SidebarItem::inbox(InboxType::All), "", S::List, "completed", "nameAscending", "Work", inbox,
       QString("completed"), std::nullopt, "nameAscending"},
      {"blank search is no search", SidebarItem::inbox(InboxType::All), " \n\t ", S::List, "all", "manual", "", inbox,
       QString("all"), std::nullopt, "manual"},
      {"search in this list: no view", SidebarItem::project("Errands", "Groceries"), " milk ", S::List, "open",
       "manual", "", project, std::nullopt, QString("milk"), "manual"},
      {"search everywhere, calendar shown", SidebarItem::calendar(), "milk", S::Everything, "open", "manual", "Home",
       all, std::nullopt, QString("milk"), "manual"},
      {"search everywhere, nothing shown", std::nullopt, "milk", S::Everything, "open", "manual", "", all,
       std::nullopt, QString("milk"), "manual"},
      {"flagged list shows open tasks", SidebarItem::flagged(), "", S::List, "completed", "manual", "", flagged,
       QString("open"), std::nullopt, "manual"},
      {"unknown view and sort", SidebarItem::inbox(InboxType::All), "", S::List, "someday", "byColour", "", inbox,
       QString("open"), std::nullopt, "manual"},
      {"no list", std::nullopt, "", S::List, "open", "manual", "", std::nullopt, QString("open"), std::nullopt,
       "manual"},
  };
  for (const Case& c : cases) {
    model->setSidebar(c.sidebar);
    model->setSearchText(c.search);
    model->setSearchScope(c.scope);
    setSettings([&](CoreSettings& s) {
      s.viewType = c.viewType;
      s.sortOrder = c.sortOrder;
      s.context = c.context;
    });
    const TaskQuery q = model->taskQuery();
    EXPECT_EQ(q.context, c.context) << c.what;
    EXPECT_EQ(q.list, c.list) << c.what;
    EXPECT_EQ(q.view, c.view) << c.what;
    EXPECT_EQ(q.search, c.querySearch) << c.what;
    EXPECT_EQ(q.sort, c.sort) << c.what;
    // No case touches the list limit, so this is the model's starting value.
    EXPECT_EQ(q.limit, 200) << c.what;
  }
}

TEST_F(WindowModelTest, NewTaskSwitchesToTheInboxOnlyFromScreensWithoutAList) {
  // Each pair is the sidebar before and after. The first three show no task list and lead to the
  // inbox; the project list has one and must stay.
  for (auto [from, to] : std::vector<std::pair<std::optional<SidebarItem>, SidebarItem>>{
           {SidebarItem::calendar(), SidebarItem::inbox(InboxType::All)},
           {SidebarItem::files(), SidebarItem::inbox(InboxType::All)},
           {std::nullopt, SidebarItem::inbox(InboxType::All)},
           {SidebarItem::project("Errands", "Groceries"), SidebarItem::project("Errands", "Groceries")}}) {
    model->setSidebar(from);
    model->setSearchText("milk");
    // The counter keeps rising over the loop since the model is reused, so each round compares
    // with its own starting value.
    const qint64 before = model->newTaskFocusRequest();
    model->newTask();
    EXPECT_EQ(model->sidebar(), to);
    EXPECT_EQ(model->searchText(), "");
    EXPECT_EQ(model->newTaskFocusRequest(), before + 1);
  }
}

// addTask first asks for the placement of the shown list, then reads the position, then sends the
// task. The fix set here must reach the fields of the first request and, once the setting is off,
// be absent from the second.
TEST_F(WindowModelTest, AddTaskUsesThePlacementAndAFreshPositionOnly) {
  location->fix = LocationFix{52.5, 13.4, 34};
  std::optional<TaskItem> added;
  bool done = false;
  model->addTask("  Buy milk ", [&](std::optional<TaskItem> t) {
    added = t;
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  ASSERT_TRUE(added);
  // Cutting the names at the placement request removes the start-up traffic. Comparing the whole
  // remainder also shows that an add sends these two requests and nothing else.
  EXPECT_EQ(bridge->names().mid(bridge->indexOf("placement")), (QStringList{"placement", "task.add"}));
  EXPECT_EQ(body("placement").dump(), R"({"list":{"kind":"inbox","inbox":"all"}})");
  const Json& add = body("task.add");
  EXPECT_EQ(add["name"], "  Buy milk ");  // the core trims
  EXPECT_EQ(add["placement"].dump(), R"({"context":"Home","category":"Inbox","project":"Inbox"})");
  EXPECT_EQ(add["fields"].dump(), R"({"latitude":52.5,"longitude":13.4,"altitude":34})");
  // No further wait is needed: addTask registers the undo step and sets the selection before it
  // calls the callback that set done.
  EXPECT_EQ(model->selection(), QSet<QString>{added->id});
  EXPECT_EQ(undo.undoText(), "New Task");

  // attachLocation off: no position, however fresh.
  setSettings([](CoreSettings& s) { s.attachLocation = false; });
  done = false;
  model->addTask("Call Anna", [&](std::optional<TaskItem>) { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(body("task.add", 1)["fields"].dump(), "{}");
}

// The toggles pick one value for the whole set: true unless all tasks already have it. Task a is
// open while b and c are done, and of those two only c is flagged, so the three selections below
// cover a mixed set, a uniform one and a mixed one again.
TEST_F(WindowModelTest, TogglesCompleteOrReopenAllAndShowTheEditAtOnce) {
  TaskItem open = task("a", "A"), doneTask = task("b", "B"), done2 = task("c", "C");
  doneTask.completionDate = Date::fromSecs(1.7e9);
  done2.completionDate = Date::fromSecs(1.7e9);
  done2.flagged = true;
  for (const TaskItem& t : {open, doneTask, done2}) tasks[t.id] = t;

  select({"a", "b", "c"});
  bool finished = false;
  model->toggleCompleted(model->selectedTasks(), [&] { finished = true; });
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  EXPECT_EQ(body("tasks.setCompleted")["value"], true);  // one open task: all done
  EXPECT_EQ(undo.undoText(), "Mark as Done");
  // The scripted core leaves its own records alone, so a is still open there. It shows as done
  // here because the model patches the loaded records before it runs the callback.
  for (const TaskItem& t : model->selectedTasks()) EXPECT_TRUE(t.isCompleted()) << t.id.toStdString();

  // The reload brings b and c back as the map holds them, both completed, so the next toggle must
  // reopen them.
  select({"b", "c"});
  finished = false;
  model->toggleCompleted(model->selectedTasks(), [&] { finished = true; });
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  EXPECT_EQ(body("tasks.setCompleted", 1)["value"], false);  // all done: reopened
  EXPECT_EQ(body("tasks.setCompleted", 1)["ids"].dump(), R"(["b","c"])");

  finished = false;
  model->toggleFlagged(model->selectedTasks(), [&] { finished = true; });
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  EXPECT_EQ(body("tasks.setFlagged")["value"], true);  // one unflagged
  for (const TaskItem& t : model->selectedTasks()) EXPECT_TRUE(t.flagged);

  // No task at all: every one of them is done and flagged, so the value is
  // false.
  finished = false;
  // std::all_of is true for an empty range, which makes the value false. The request is still sent
  // with no ids; the early return for an empty selection lies in toggleCompletedSelection() and
  // toggleFlaggedSelection(), which this call bypasses.
  model->toggleCompleted({}, [&] { finished = true; });
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  EXPECT_EQ(body("tasks.setCompleted", 2)["value"], false);
  finished = false;
  model->toggleFlagged({}, [&] { finished = true; });
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  EXPECT_EQ(body("tasks.setFlagged", 1)["value"], false);
}

TEST_F(WindowModelTest, ARefusedToggleLeavesTheRecordsAndReports) {
  tasks["a"] = task("a", "A");
  select({"a"});
  // Held so that the test can answer with an error in place of the scripted success.
  held.insert("tasks.setFlagged");
  bool finished = false;
  model->toggleFlagged(model->selectedTasks(), [&] { finished = true; });
  ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("tasks.setFlagged") >= 0; }));
  bridge->reply(bridge->firstPending("tasks.setFlagged"), CoreError::refused("that task no longer exists"));
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  // A failed toggle skips the patch but still runs the callback, which is why the wait above ends
  // while the record keeps its old flag.
  EXPECT_FALSE(model->selectedTasks().first().flagged);
  EXPECT_EQ(env->core()->problemText(), "that task no longer exists");
  EXPECT_EQ(undo.count(), 0);
}

TEST_F(WindowModelTest, DeleteEmptiesTheSelectionBeforeTheRequest) {
  model->deleteSelection();
  // A request that must not happen cannot be waited for, so the event loop runs briefly to give a
  // stray one time to appear.
  spinFor(20);
  EXPECT_EQ(bridge->count("tasks.delete"), 0);

  tasks["a"] = task("a", "A");
  tasks["b"] = task("b", "B");
  // With the delete left unanswered, the empty selection checked below cannot be the result of a
  // reply.
  held.insert("tasks.delete");
  model->setSelectionList({"a", "b"});
  model->deleteSelection();
  // Checked before the event loop runs again: deleteTasks() clears the ids from the selection in
  // the call itself, and the delete follows only after the live tasks have been fetched.
  EXPECT_TRUE(model->selection().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return bridge->count("tasks.delete") == 1; }));
  QStringList ids;
  for (const auto& id : body("tasks.delete")["ids"]) ids << json::qstr(id.get<std::string>());
  // The selection is a QSet, so the comparison does not depend on the order of its ids.
  ids.sort();
  EXPECT_EQ(ids, (QStringList{"a", "b"}));
}

// Another task picked a moment ago, its record not loaded yet: the menus'
// copy, toggles and link act on it, never on the one loaded before; and
// chosen tasks gone meanwhile are left alone, the user told.
TEST_F(WindowModelTest, ActionsOnTheSelectionNeverTakeTheRecordsOfTheSelectionBefore) {
  tasks["a"] = task("a", "A");
  tasks["b"] = task("b", "B");
  tasks["a"].url = "https://example.org/a";
  select({"a"});
  ASSERT_TRUE(model->singleSelectedTask());
  model->setSelectionList({"b"});  // its reload has not answered
  ASSERT_EQ(model->selectedTasks().first().id, "a");
  // The loaded record belongs to a, so there is no single selected task and openLink(), which
  // starts from it, does not open a's link for b.
  EXPECT_FALSE(model->singleSelectedTask());
  EXPECT_FALSE(model->selectedTasksAreCurrent());

  // As the loaded records are not current, the copy fetches b first and writes the clipboard when
  // the reply arrives, hence the wait. With current records it would write at once.
  model->copySelection(false);
  ASSERT_TRUE(spinUntil([&] { return env->clipboard().has_value(); }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "B");
  EXPECT_EQ(env->clipboard()->taskIDs, QStringList{"b"});
  model->toggleFlaggedSelection();
  ASSERT_TRUE(spinUntil([&] { return bridge->count("tasks.setFlagged") == 1; }));
  // The value is worked out from the fetched b, which is unflagged, so the toggle turns the flag
  // on.
  EXPECT_EQ(body("tasks.setFlagged").dump(), R"({"ids":["b"],"value":true})");

  // Gone: nothing is sent for it, and the user is told.
  bool done = false;
  // The lookup finds none of the one chosen task, so withLiveTasks() sets the message and runs the
  // callback without sending the edit.
  model->setCompleted({"gone"}, true, [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(bridge->count("tasks.setCompleted"), 0);
  EXPECT_EQ(env->core()->problemText(), "That task no longer exists.");
  env->core()->dismissProblem();
  // Some of them gone: the others are done.
  done = false;
  // Three are chosen and two found, so one is gone: fewer than were chosen, which gives the "Some
  // of those" message. The two found go on in the order given.
  model->deleteTasks({"a", "gone", "b"}, [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(body("tasks.delete").dump(), R"({"ids":["a","b"]})");
  EXPECT_EQ(env->core()->problemText(), "Some of those tasks no longer exist.");
  EXPECT_EQ(WindowModel::goneText(3, 3), "Those tasks no longer exist.");
}

TEST_F(WindowModelTest, CopyAndPasteThroughTheTaskClipboard) {
  tasks["a"] = task("a", "A");
  tasks["b"] = task("b", "B");
  QClipboard* cb = QGuiApplication::clipboard();

  // Nothing loaded yet: neither the clipboard nor the record changes.
  cb->setText("before");
  // The id is chosen but no record has been loaded, and copySelection() returns while
  // selectedTasks() is empty.
  model->setSelectionList({"a"});
  model->copySelection(false);
  EXPECT_EQ(cb->text(), "before");
  EXPECT_FALSE(env->clipboard());

  select({"a", "b"});
  model->copySelection(false);
  // The records are loaded and current, so the copy completes within the call and can be checked
  // without spinning.
  EXPECT_EQ(cb->text(), "A\nB");
  ASSERT_TRUE(env->clipboard());
  EXPECT_EQ(env->clipboard()->taskIDs, (QStringList{"a", "b"}));
  EXPECT_FALSE(env->clipboard()->isCut);
  EXPECT_TRUE(model->canPaste());

  // Pasted twice: two sets of copies, the record stays.
  for (int i = 0; i < 2; ++i) {
    bool done = false;
    model->pasteClipboard([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
  }
  EXPECT_EQ(bridge->count("tasks.copy"), 2);
  EXPECT_EQ(body("tasks.copy")["keepContext"], false);
  // The first paste made copy-1 and copy-2. The second made these two and selected them in place
  // of the first pair.
  EXPECT_EQ(model->selection(), (QSet<QString>{"copy-3", "copy-4"}));
  EXPECT_TRUE(env->clipboard());

  // Not on a screen without a task list.
  model->setSidebar(SidebarItem::calendar());
  EXPECT_FALSE(model->canPaste());
  model->setSidebar(SidebarItem::inbox(InboxType::All));

  // Another account's data: the copied tasks are forgotten.
  TaskClipboard kept = *env->clipboard();
  Json other = parseJson(testing::stateJSON(true, true, 5), nullptr).value();
  // The rest of the published state is the usual one, so the differing account is what this step
  // is about.
  other["dataAccount"] = "other@example.org";
  bridge->publish(dumpJson(other));
  ASSERT_TRUE(spinUntil([&] { return !env->clipboard(); }));
  // The record returns with the change count it was copied under, so the next step tests a stale
  // count and not a missing record.
  env->setClipboard(kept);

  // Somebody else writes to the clipboard: the record goes stale, and stays.
  cb->setText("from another app");
  // The record's stored count no longer equals the clipboard's. Pasting then returns before it
  // sends anything, and the record is left where it is.
  EXPECT_FALSE(model->canPaste());
  model->pasteClipboard();
  spinFor(20);
  EXPECT_EQ(bridge->count("tasks.copy"), 2);
  EXPECT_TRUE(env->clipboard());
}

TEST_F(WindowModelTest, ACutIsPastedOnceIntoThePlacementsContext) {
  tasks["a"] = task("a", "A");
  select({"a"});
  // With no context chosen, moveTasks() would keep each task's own context. Clearing it makes
  // visible that a pasted cut passes false regardless.
  setSettings([](CoreSettings& s) { s.context.clear(); });  // all contexts shown
  model->copySelection(true);
  bool done = false;
  model->pasteClipboard([&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(body("tasks.move")["keepContext"], false);
  EXPECT_EQ(body("tasks.move")["placement"]["context"], "Home");
  // After the move has been answered, the record is cleared because it is still the same cut: same
  // ids and isCut set.
  EXPECT_FALSE(env->clipboard());
  EXPECT_EQ(undo.undoText(), "Move");
  EXPECT_FALSE(model->canPaste());

  // A copy made while a pasted cut is on its way stays on the clipboard.
  tasks["b"] = task("b", "B");
  model->copySelection(true);
  held.insert("tasks.move");
  model->pasteClipboard();
  ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("tasks.move") >= 0; }));
  // Selecting and copying b replaces the clipboard record while the move of a is still unanswered.
  // The late reply compares ids and isCut with its own cut, finds a different record and leaves
  // it.
  select({"b"});
  model->copySelection(false);
  const int move = bridge->firstPending("tasks.move");
  bridge->reply(move, answer("tasks.move", bridge->requests().at(move).body).value());
  spinFor(20);
  ASSERT_TRUE(env->clipboard());
  EXPECT_EQ(env->clipboard()->taskIDs, QStringList{"b"});
  // Lets the sidebar move below be answered automatically again.
  held.erase("tasks.move");

  // A move from the sidebar keeps each task's context while all are shown.
  done = false;
  model->moveTasks({"a"}, Placement{"Home", "Work", "Reports", true}, [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  // Index 2 is the third move: the first paste, the held one, then this. No context is chosen
  // since the settings change above, so keepContext is true here.
  EXPECT_EQ(body("tasks.move", 2)["keepContext"], true);
  EXPECT_EQ(body("tasks.move", 2)["placement"]["flagged"], true);
}

TEST_F(WindowModelTest, ACopyFromRowsCopiesThoseRowsNotTheSelection) {
  tasks["a"] = task("a", "A");
  tasks["x"] = task("x", "X");
  tasks["y"] = task("y", "Y");
  select({"a"});
  bool done = false;
  // The ids are given against the map's sorted order, so the checks below show that the clipboard
  // follows the order of the rows.
  model->copyTasks({"y", "x"}, true, [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Y\nX");
  EXPECT_EQ(env->clipboard()->taskIDs, (QStringList{"y", "x"}));
  EXPECT_TRUE(env->clipboard()->isCut);
}

// A reveal fetches the task, clears a context that excludes it, drops the search, makes sure the
// shown list holds it, and then fixes the view, limit, selection and inspector. The steps below
// start from states in which each of these has to change, then from ones where the sidebar may
// stay or the list question is not asked.
TEST_F(WindowModelTest, Reveal) {
  TaskItem t = task("t", "Tax return", "Work", "Admin", "Taxes");
  // A completed task is hidden by the open view, which forces the reveal to change the view as
  // well.
  t.completionDate = Date::fromSecs(1.7e9);
  tasks["t"] = t;

  // A task that does not exist changes nothing, not even the search.
  model->setSearchText("milk");
  bool done = false;
  model->revealTask("missing", [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(model->searchText(), "milk");

  // From another context, in a list that does not hold it, with a view that hides it.
  setSettings([](CoreSettings& s) {
    s.context = "Home";
    s.viewType = "open";
  });
  listContains = false;
  // The limit and the inspector are moved off the values a reveal leaves, 200 and shown, so the
  // later checks cannot pass by default.
  model->setListLimit(600);
  model->setShowInspector(false);
  done = false;
  model->revealTask("t", [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  const CoreSettings s = env->core()->state().settings;
  EXPECT_EQ(s.context, "");      // all contexts
  EXPECT_EQ(s.viewType, "all");  // a completed task under "open"
  // One update clears the context and a second one sets the view. The second starts from the
  // settings as they stand by then, so it keeps the cleared context.
  EXPECT_EQ(bridge->count("settings.update"), 2);
  // The question is asked after the context was cleared, so the context is empty, and about the
  // inbox that is still shown. It carries no view, as the view is dealt with afterwards.
  EXPECT_EQ(body("tasks.contains")["query"].dump(),
            R"({"context":"","list":{"kind":"inbox","inbox":"all"},"sort":"manual","limit":300})");
  EXPECT_EQ(model->sidebar(), SidebarItem::project("Admin", "Taxes"));
  EXPECT_EQ(model->searchText(), "");
  EXPECT_EQ(model->listLimit(), 200);
  EXPECT_EQ(model->selection(), QSet<QString>{"t"});
  EXPECT_TRUE(model->showInspector());

  // A list that holds it stays.
  listContains = true;
  model->setSidebar(SidebarItem::allTasks());
  done = false;
  model->revealTask("t", [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(model->sidebar(), SidebarItem::allTasks());

  // From the calendar: its project, without asking.
  model->setSidebar(SidebarItem::calendar());
  // Counted beforehand because earlier reveals already asked. The calendar shows no task list, so
  // the reveal goes to the project directly and the count must not grow.
  const int asked = bridge->count("tasks.contains");
  done = false;
  model->revealTask("t", [&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_EQ(model->sidebar(), SidebarItem::project("Admin", "Taxes"));
  EXPECT_EQ(bridge->count("tasks.contains"), asked);
}

// Replies are held and released by hand so that each arrives after the window has moved on. Three
// guards are exercised: the set of ids a reload was asked for, its ticket, and the selection
// generation that reveals and adds remember.
TEST_F(WindowModelTest, RepliesForASelectionThatChangedAreDropped) {
  tasks["a"] = task("a", "A");
  tasks["b"] = task("b", "B");
  tasks["t"] = task("t", "T", "Work", "Admin", "Taxes");
  held.insert("tasks.get");

  // A reload whose reply comes after the selection changed.
  model->setSelectionList({"a"});
  model->refreshSelectedTasks();
  ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("tasks.get") >= 0; }));
  const int first = bridge->firstPending("tasks.get");
  model->setSelectionList({"b"});
  // The answer holds task a, but the selection is now b, so the reload drops it and no record is
  // loaded.
  bridge->reply(first, answer("tasks.get", bridge->requests().at(first).body).value());
  spinFor(20);
  EXPECT_TRUE(model->selectedTasks().isEmpty());

  // Two reloads of one selection: the older reply, arriving last, is dropped.
  model->refreshSelectedTasks();
  model->refreshSelectedTasks();
  // Request 0 was the reload of a; 1 and 2 are the two reloads of b.
  ASSERT_TRUE(spinUntil([&] { return bridge->count("tasks.get") == 3; }));
  // The name differs between the two answers so that the final record shows which one was kept.
  // Request 2 is answered first with the new name, then request 1 with the old one, whose ticket
  // is no longer current.
  tasks["b"].name = "B, renamed";
  bridge->reply(bridge->indexOf("tasks.get", 2), answer("tasks.get", body("tasks.get", 2)).value());
  tasks["b"].name = "B";
  bridge->reply(bridge->indexOf("tasks.get", 1), answer("tasks.get", body("tasks.get", 1)).value());
  spinFor(20);
  ASSERT_EQ(model->selectedTasks().size(), 1);
  EXPECT_EQ(model->selectedTasks().first().name, "B, renamed");

  // A reveal whose task arrives after the user picked another row.
  model->revealTask("t");
  ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("tasks.get") >= 0; }));
  const int reveal = bridge->firstPending("tasks.get");
  // Choosing another row changes the selection generation, so the reveal stops before it touches
  // the search, the settings or the sidebar.
  model->setSelectionList({"a"});
  bridge->reply(reveal, answer("tasks.get", bridge->requests().at(reveal).body).value());
  spinFor(20);
  EXPECT_EQ(model->selection(), QSet<QString>{"a"});
  // Had the reveal gone on, the task's Work context and its Admin project could have changed what
  // is shown; the sidebar is still the inbox.
  EXPECT_EQ(model->sidebar(), SidebarItem::inbox(InboxType::All));

  // A new task whose reply comes after the user picked another row: added,
  // undoable, not selected.
  held.erase("tasks.get");
  held.insert("task.add");
  model->addTask("Later");
  // The placement is answered automatically, so the add gets as far as task.add and waits there.
  // The generation it compares with was taken when addTask() was called, before the row change
  // below.
  ASSERT_TRUE(spinUntil([&] { return bridge->firstPending("task.add") >= 0; }));
  model->setSelectionList({"b"});
  const int add = bridge->firstPending("task.add");
  bridge->reply(add, answer("task.add", bridge->requests().at(add).body).value());
  // The undo step is registered in the same callback that decides about the selection, so its
  // arrival shows that the reply was handled. The earlier steps made no edit, hence a count of
  // one.
  ASSERT_TRUE(spinUntil([&] { return undo.count() == 1; }));
  EXPECT_EQ(model->selection(), QSet<QString>{"b"});
}

}  // namespace
}  // namespace nimbrel::ui
