// The main window's and the sync-status button's presenters: their texts
// and rules for each state, over a scripted core.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "client/core.h"
#include "environment/app_environment.h"
#include "kit/testing/fake_bridge.h"
#include "kit/testing/long_texts.h"
#include "kit/testing/qt_test_main.h"
#include "main_window_presenter.h"
#include "sync_status.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::FakeBridge;
using testing::spinFor;
using testing::spinUntil;
using Label = SyncStatusPresenter::Label;

// Checks what the two presenters show and send. The sync button's label, help, symbol and title
// functions are called directly on hand-built states with a fixed clock, so those tests need no
// event loop. The fixture's tests start an environment over a fake bridge that answers requests by
// name. A test then publishes a state or changes the window model, waits for the presenter to
// follow, and reads its texts or counts the requests that reached the bridge. Replies arrive later
// through the event loop, so checks that depend on them spin first.
constexpr double kNow = 1'700'000'000;  // seconds since 1970

// Gives a ready state with only the three sync inputs set. The rest keeps its defaults, so a table
// row has to edit in a last sync time, an upload or a message itself.
CoreState syncState(const QString& state, qint64 pending = 0, qint64 problems = 0) {
  CoreState s;
  s.ready = true;
  s.sync.state = state;
  s.pending = pending;
  s.problems = problems;
  return s;
}

// Fixes which condition wins when several hold. Problems or a full storage outrank syncing and
// offline, and waiting changes alter the label only when idle. The help text goes from most to
// least urgent: the problem, the run's state, the waiting changes, then the click hint.
TEST(SyncStatus, LabelsAndHelpTexts) {
  struct Case {
    const char* what;
    CoreState state;
    Label label;
    QString help;
  };
  // Takes the state by value, so a row can edit a temporary and hand back the finished copy inside
  // the table's initialiser.
  auto with = [](CoreState s, const std::function<void(CoreState&)>& edit) {
    edit(s);
    return s;
  };
  // The click hint goes away only when problems are counted, because a click then opens them. A
  // full storage with no problems takes the Problems label yet keeps the hint. In the last row
  // 86400 + 3600 seconds is 25 hours ago, which reads as "yesterday".
  const Case cases[] = {
      {"the default state", syncState("idle"), Label::Synced, "Not synced yet\nClick to sync now (Ctrl+R)"},
      {"idle, pending, synced two minutes ago",
       with(syncState("idle", 3), [](CoreState& s) { s.sync.lastSyncedAt = kNow - 120; }), Label::Pending,
       "Synced 2 minutes ago\n3 changes waiting to upload\nClick to sync now (Ctrl+R)"},
      {"uploading a quarter",
       with(syncState("syncing"),
            [](CoreState& s) {
              // The percentage is a fraction, 0.25 for a quarter. It picks the Uploading label,
              // while the file name picks the help line: the next row has 0 and no name, so it is
              // Uploading but still reads "Syncing…".
              s.sync.uploadPercent = 0.25;
              s.sync.uploading = "photo.jpg";
            }),
       Label::Uploading, "Uploading photo.jpg…\nClick to sync now (Ctrl+R)"},
      {"uploading, nothing sent yet", with(syncState("syncing"), [](CoreState& s) { s.sync.uploadPercent = 0; }),
       Label::Uploading, "Syncing…\nClick to sync now (Ctrl+R)"},
      {"syncing", syncState("syncing"), Label::Syncing, "Syncing…\nClick to sync now (Ctrl+R)"},
      {"problems while syncing", syncState("syncing", 0, 2), Label::Problems,
       "2 changes couldn't sync. Click to see them.\nSyncing…"},
      {"one of each", syncState("offline", 1, 1), Label::Problems,
       "1 change couldn't sync. Click to see them.\nOffline. Changes are saved and will sync when you reconnect.\n"
       "1 change waiting to upload"},
      {"storage full, no problems",
       with(syncState("idle"), [](CoreState& s) { s.sync.storageFull = "Your storage is full."; }), Label::Problems,
       "Your storage is full.\nNot synced yet\nClick to sync now (Ctrl+R)"},
      {"failed without a message", syncState("failed"), Label::Failed,
       "Last sync had a problem: \nClick to sync now (Ctrl+R)"},
      {"failed with a message", with(syncState("failed"), [](CoreState& s) { s.sync.message = "timed out"; }),
       Label::Failed, "Last sync had a problem: timed out\nClick to sync now (Ctrl+R)"},
      {"offline with pending changes", syncState("offline", 5), Label::Offline,
       "Offline. Changes are saved and will sync when you reconnect.\n5 changes waiting to upload\n"
       "Click to sync now (Ctrl+R)"},
      {"an unknown state reads as idle",
       with(syncState("paused"), [](CoreState& s) { s.sync.lastSyncedAt = kNow - 86400 - 3600; }), Label::Synced,
       "Synced yesterday\nClick to sync now (Ctrl+R)"},
  };
  // A failed row does not stop the loop, so one run reports all wrong rows, each marked by its
  // description.
  for (const Case& c : cases) {
    EXPECT_EQ(SyncStatusPresenter::labelFor(c.state), c.label) << c.what;
    EXPECT_EQ(SyncStatusPresenter::helpTextFor(c.state, Date::fromSecs(kNow), "en").toStdString(), c.help.toStdString())
        << c.what;
  }
  // For labels without a title check here, the scene tests read the title from the button itself.
  EXPECT_EQ(SyncStatusPresenter::symbolFor(Label::Problems), "exclamationmark.icloud");
  EXPECT_EQ(SyncStatusPresenter::symbolFor(Label::Offline), "wifi.slash");
  EXPECT_EQ(SyncStatusPresenter::symbolFor(Label::Failed), "exclamationmark.arrow.triangle.2.circlepath");
  EXPECT_EQ(SyncStatusPresenter::symbolFor(Label::Pending), "arrow.triangle.2.circlepath.circle");
  EXPECT_EQ(SyncStatusPresenter::symbolFor(Label::Synced), "checkmark.icloud");
  EXPECT_EQ(SyncStatusPresenter::titleFor(Label::Problems), "Sync problems");
  EXPECT_EQ(SyncStatusPresenter::titleFor(Label::Failed), "Sync problem");
}

// The largest unit that fits is used: 3 * 3600 seconds gives hours, and 8 days gives one week. One
// week back has its own words, "last week", while one second keeps its number. The language is
// passed in, so the result does not hang on the machine's locale.
TEST(SyncStatus, RelativeTime) {
  const Date now = Date::fromSecs(kNow);
  EXPECT_EQ(relativeTime(Date::fromSecs(kNow - 300), now, "en"), "5 minutes ago");
  EXPECT_EQ(relativeTime(Date::fromSecs(kNow - 1), now, "en"), "1 second ago");
  EXPECT_EQ(relativeTime(now, now, "en"), "now");
  EXPECT_EQ(relativeTime(Date::fromSecs(kNow - 3 * 3600), now, "en"), "3 hours ago");
  EXPECT_EQ(relativeTime(Date::fromSecs(kNow - 8 * 86400), now, "en"), "last week");
  EXPECT_EQ(relativeTime(Date::fromSecs(kNow - 300), now, "de"), "vor 5 Minuten");
}

// Gives a test its own bridge and a started environment. Window models made in a test body hold a
// plain pointer to that environment, and being locals they are gone before the fixture's members
// are.
class MainWindowPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_shared<FakeBridge>();
    // Set before the environment starts, because the core becomes ready only through its start-up
    // requests. A settings update is echoed, so the answer confirms exactly what was sent. Names
    // not listed get an empty reply.
    bridge->autoReply = [](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
      if (name == u"configure") return Bridge::Reply(testing::stateJSON(true, true));
      if (name == u"settings.update") return Bridge::Reply(dumpJson(body));
      // Task "b" has files attached; the others have none.
      if (name == u"files.summaries") {
        // Only tasks with files get an entry: asking for a, b and c returns an object with just
        // "b", and asking for "a" returns an empty one.
        Json j = Json::object();
        for (const auto& id : body["ids"]) {
          if (id == "b") j["b"] = Json{{"count", 2}, {"firstName", "plan.pdf"}};
        }
        return Bridge::Reply(dumpJson(j));
      }
      return Bridge::Reply(QByteArray());
    };
    env = std::make_unique<AppEnvironment>(bridge, AppEnvironment::Options{"/d", "/c", std::nullopt, true});
    env->start();
    // Tests may use the core at once, since SetUp does not pass until it is ready.
    ASSERT_TRUE(spinUntil([&] { return env->core()->isReady(); }));
  }

  // Pushes a state as the core would, unasked. Only the fields written here travel, so a test that
  // sets another field of the state must add it here too. Callers raise the revision with each
  // push.
  void publish(const CoreState& s) {
    Json j = Json::object();
    j["ready"] = s.ready;
    j["revision"] = s.revision;
    j["auth"] = toJson(s.auth);
    j["sync"] = toJson(s.sync);
    j["settings"] = toJson(s.settings);
    j["pending"] = s.pending;
    j["problems"] = s.problems;
    bridge->publish(dumpJson(j));
  }

  std::shared_ptr<FakeBridge> bridge;
  // Declared after the bridge, so it is destroyed first, while the bridge still exists.
  std::unique_ptr<AppEnvironment> env;
};

// Follows one presenter through both meanings of a click: it asks for a sync, even when offline,
// until there are problems, and then it opens them.
TEST_F(MainWindowPresenterTest, SyncButtonClickSyncsOrOpensTheProblems) {
  SyncStatusPresenter p;
  p.setCore(env->core());
  CoreState s = syncState("offline", 5);
  s.auth.loggedIn = true;
  s.revision = 2;
  publish(s);
  ASSERT_TRUE(spinUntil([&] { return p.label() == Label::Offline; }));
  p.click();
  EXPECT_TRUE(spinUntil([&] { return bridge->count("sync.now") == 1; }));
  EXPECT_FALSE(p.showProblems());

  s.problems = 2;
  s.revision = 3;
  publish(s);
  ASSERT_TRUE(spinUntil([&] { return p.needsAttention(); }));
  EXPECT_TRUE(p.orange());
  p.click();
  // Leaves time for a wrongly sent request to arrive. Without it the count below could pass too
  // early.
  spinFor(20);
  EXPECT_TRUE(p.showProblems());
  EXPECT_EQ(bridge->count("sync.now"), 1);  // opened the popover, sent nothing
}

// Runs each kind of sidebar item through the window's texts. An empty context reads "All
// contexts", a project puts its category before the context, and with no item the title falls back
// to the application's name.
TEST_F(MainWindowPresenterTest, TitleSubtitleAndDetail) {
  WindowModel model(env.get());
  MainWindowPresenter p;
  p.setEnv(env.get());
  p.setModel(&model);
  struct Case {
    std::optional<SidebarItem> item;
    QString context, title, subtitle;
    MainWindowPresenter::Detail detail;
  };
  using D = MainWindowPresenter::Detail;
  const Case cases[] = {
      {std::nullopt, "", "nimbrel", "All contexts", D::None},
      {SidebarItem::inbox(InboxType::All), "", "Inbox", "All contexts", D::TaskList},
      {SidebarItem::inbox(InboxType::Links), "Home", "Links", "Home", D::TaskList},
      {SidebarItem::flagged(), "", "Flagged", "All contexts", D::TaskList},
      {SidebarItem::allTasks(), "", "All Tasks", "All contexts", D::TaskList},
      {SidebarItem::category("Errands"), "Home", "Errands", "Home", D::TaskList},
      {SidebarItem::project("Errands", "Groceries"), "", "Groceries", "Errands · All contexts", D::TaskList},
      {SidebarItem::project("Errands", "Groceries"), "Home", "Groceries", "Errands · Home", D::TaskList},
      {SidebarItem::calendar(), "", "Calendar", "All contexts", D::Calendar},
      {SidebarItem::map(), "", "Map", "All contexts", D::Map},
      {SidebarItem::files(), "", "Files", "All contexts", D::Files},
  };
  for (const Case& c : cases) {
    model.setSidebar(c.item);
    // Edits a copy of the current settings, so only the context changes. The core and the
    // presenter take it over at once, which is why nothing spins before the checks.
    CoreSettings s = env->core()->state().settings;
    s.context = c.context;
    env->core()->setSettings(s);
    EXPECT_EQ(p.windowTitle(), c.title);
    EXPECT_EQ(p.windowSubtitle(), c.subtitle) << c.title.toStdString();
    EXPECT_EQ(p.detail(), c.detail) << c.title.toStdString();
    EXPECT_EQ(p.showsListControls(), c.detail == D::TaskList) << c.title.toStdString();
  }
  // A list named at length elsewhere: the title and subtitle hold its start.
  CoreSettings home = env->core()->state().settings;
  home.context = "Home";
  env->core()->setSettings(home);
  for (const testing::LongText& c : testing::longTexts()) {
    SCOPED_TRACE(c.what);
    // The long text serves as both category and project name, so the title and the subtitle are
    // each tried with it.
    model.setSidebar(SidebarItem::project(c.text, c.text));
    EXPECT_TRUE(testing::isShownPartOf(p.windowTitle(), c.text));
    EXPECT_TRUE(testing::isShownPartOf(p.windowSubtitle(), c.text + QString::fromUtf8(" \u00B7 Home")));
  }
}

TEST_F(MainWindowPresenterTest, ViewTypeAndSortPickers) {
  WindowModel model(env.get());
  MainWindowPresenter p;
  p.setEnv(env.get());
  p.setModel(&model);
  CoreSettings s = env->core()->state().settings;
  // Neither value is one the pickers know, so both must fall back to their first entry instead of
  // showing no choice.
  s.viewType = "someday";
  s.sortOrder = "byColour";
  env->core()->setSettings(s);
  EXPECT_EQ(p.viewTypeIndex(), 0);  // "Open"
  EXPECT_EQ(p.sortIndex(), 0);      // "Default (flagged, then newest)"
  EXPECT_EQ(p.viewTypeTitles(), (QStringList{"Open", "Flagged", "Completed", "All"}));
  EXPECT_EQ(p.sortTitles().at(6), "Event date (soonest first)");

  s.viewType = "open";
  env->core()->setSettings(s);
  p.chooseViewType(0);  // already chosen: nothing sent
  // Also shows that setSettings sends nothing by itself; only a choice in a picker does.
  spinFor(20);
  EXPECT_EQ(bridge->count("settings.update"), 0);
  p.chooseViewType(2);
  EXPECT_EQ(env->core()->state().settings.viewType, "completed");  // shown before the core answers
  ASSERT_TRUE(spinUntil([&] { return bridge->count("settings.update") == 1; }));
  const Json& sent = bridge->requests().at(bridge->indexOf("settings.update")).body;
  // The whole settings object is sent, not just the changed value, so adding or dropping a
  // transmitted setting changes this number.
  EXPECT_EQ(sent.size(), 17u);
  EXPECT_EQ(sent["viewType"], "completed");
  p.chooseSortOrder(1);
  ASSERT_TRUE(spinUntil([&] { return bridge->count("settings.update") == 2; }));
  EXPECT_EQ(env->core()->state().settings.sortOrder, "nameAscending");

  // The flagged list has its own filter, so the view type is disabled while the other list
  // controls stay.
  model.setSidebar(SidebarItem::flagged());
  EXPECT_FALSE(p.viewTypeEnabled());
  EXPECT_TRUE(p.showsListControls());
}

// Where the columns do not fit, the inspector gives way to its minimum,
// then the sidebar; below what the three need, the sidebar folds away, and
// below what the detail and the inspector need, the inspector too: the
// detail never drops under the width a task list's rows need.
TEST_F(MainWindowPresenterTest, ColumnsShareTheWidthTheSidebarFoldsFirstThenTheInspector) {
  using C = MainWindowPresenter::Columns;
  // The widths below are worked out from this minimum, so a change to it must fail here first.
  ASSERT_EQ(MainWindowPresenter::kDetailMinimum, 316);
  // With both columns shown the detail needs 316 and the two handles 4. At 880 that leaves 560:
  // the sidebar keeps 240 and the inspector gets 320. At 820 it leaves 500, just the minimums of
  // 200 and 300, so at 819 the sidebar folds and the inspector is back at 360. With one handle,
  // 618 leaves 300 for the inspector and 617 too little.
  struct Case {
    qreal width;
    bool inspector;
    // In order: whether the sidebar is shown, its width, and the inspector's width, where 0 means
    // folded or off.
    C want;
  } cases[] = {
      {1180, true, {true, 240, 360}}, {920, true, {true, 240, 360}}, {880, true, {true, 240, 320}},
      {840, true, {true, 220, 300}},  {820, true, {true, 200, 300}}, {819, true, {false, 0, 360}},
      {660, true, {false, 0, 342}},   {618, true, {false, 0, 300}},  {617, true, {false, 0, 0}},
      {520, true, {false, 0, 0}},     {400, true, {false, 0, 0}},    {1180, false, {true, 240, 0}},
      {520, false, {true, 202, 0}},   {517, false, {false, 0, 0}},
  };
  for (const Case& c : cases) {
    const C got = MainWindowPresenter::layoutColumns(c.width, c.inspector, 240, 360);
    EXPECT_EQ(got, c.want) << c.width << (c.inspector ? " with" : " without") << " the inspector";
    // What the detail keeps: never less than its minimum where the window can be that wide.
    const qreal handles = (got.sidebarShown ? 2 : 0) + (got.inspector > 0 ? 2 : 0);
    if (c.width >= 520) {
      EXPECT_GE(c.width - got.sidebar - got.inspector - handles, 316) << c.width;
    }
  }
  // Widths the user dragged to stay within each column's limits.
  EXPECT_EQ(MainWindowPresenter::layoutColumns(1180, true, 500, 100), (C{true, 360, 300}));

  // The presenter follows the split view's width, the inspector toggle and drags.
  WindowModel model(env.get());
  MainWindowPresenter p;
  p.setModel(&model);
  ASSERT_TRUE(model.showInspector());
  p.setSplitWidth(700);
  EXPECT_FALSE(p.sidebarShown());
  EXPECT_TRUE(p.inspectorShown());
  EXPECT_EQ(p.inspectorWidth(), 360);
  p.setSplitWidth(520);
  EXPECT_FALSE(p.sidebarShown());
  EXPECT_FALSE(p.inspectorShown());
  // With the inspector wanted, the sidebar stays folded at 520 even though the inspector has
  // folded too. Once it is not wanted, 520 - 316 - 2 leaves 202 for the sidebar.
  model.setShowInspector(false);
  EXPECT_TRUE(p.sidebarShown());
  EXPECT_EQ(p.sidebarWidth(), 202);
  EXPECT_EQ(p.inspectorWidth(), 0);
  model.setShowInspector(true);
  p.setSplitWidth(1180);
  EXPECT_TRUE(p.inspectorShown());
  // 300 + 400 + 316 + 4 is 1020, which fits in 1180, so both dragged widths are kept as they are.
  p.columnsDragged(300, 400);
  EXPECT_EQ(p.sidebarWidth(), 300);
  EXPECT_EQ(p.inspectorWidth(), 400);
}

// The confirmation names attached files only when the tasks have some, in
// the singular for one task.
TEST_F(MainWindowPresenterTest, DeleteConfirmationTitleAndMessage) {
  WindowModel model(env.get());
  MainWindowPresenter p;
  p.setEnv(env.get());
  p.setModel(&model);
  EXPECT_EQ(p.deleteDialogTitle(), "Delete 0 tasks?");
  model.setSelectionList({"a"});
  EXPECT_EQ(p.deleteDialogTitle(), "Delete this task?");
  model.setConfirmDelete(true);
  ASSERT_TRUE(spinUntil([&] { return bridge->count("files.summaries") == 1; }));
  // The text is the same before and after the answer, so there is no change to wait for; this
  // gives the answer time to be taken in.
  spinFor(50);
  EXPECT_EQ(p.deleteMessage(), "You can undo this with Ctrl+Z.");

  // Raised again over another selection.
  auto ask = [&](const QStringList& ids) {
    // Lowering the flag first makes the next raise a real change. The selection is set in between,
    // because the dialog fixes its tasks when it is raised.
    model.setConfirmDelete(false);
    model.setSelectionList(ids);
    model.setConfirmDelete(true);
  };
  ask({"a", "b", "c"});
  EXPECT_EQ(p.deleteDialogTitle(), "Delete 3 tasks?");
  ASSERT_TRUE(spinUntil([&] { return p.deleteMessage() != "You can undo this with Ctrl+Z."; }));
  EXPECT_EQ(p.deleteMessage(), "Files attached to these tasks are deleted too. You can undo this with Ctrl+Z.");
  // While it is up, it speaks of the tasks it asked about, whatever is selected meanwhile.
  model.setSelectionList({"a"});
  EXPECT_EQ(p.deleteDialogTitle(), "Delete 3 tasks?");
  EXPECT_EQ(p.deleteMessage(), "Files attached to these tasks are deleted too. You can undo this with Ctrl+Z.");
  ask({"b"});
  // Three raises, three requests: the selection change while the dialog was up asked nothing.
  ASSERT_TRUE(spinUntil([&] { return bridge->count("files.summaries") == 3; }));
  // Waits for the singular wording, since the previous answer's plural text may still be showing.
  ASSERT_TRUE(spinUntil([&] { return p.deleteMessage().startsWith("Files attached to this task"); }));
  EXPECT_EQ(p.deleteMessage(), "Files attached to this task are deleted too. You can undo this with Ctrl+Z.");
  ask({"a", "c"});
  ASSERT_TRUE(spinUntil([&] { return p.deleteMessage() == "You can undo this with Ctrl+Z."; }));
}

}  // namespace
}  // namespace nimbrel::ui
