// The sidebar's and the task list's presenters against a scripted core:
// rows and their texts, loading with replies out of order, paging and where
// it stops, the new-task field, the empty state, selection, the context
// menu, drags and drops.
#include <QSignalSpy>
#include <QTimeZone>
#include <QUndoStack>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/core.h"
#include "environment/app_environment.h"
#include "file_drop.h"
#include "kit/testing/long_texts.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "sidebar_presenter.h"
#include "task_list_presenter.h"
#include "kit/task_menu_presenter.h"
#include "task_rows.h"
#include "kit/task_transfer.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::ScriptedCore;
using testing::spinFor;
using testing::spinUntil;

Date at(const char* text) { return *parseDate(QString::fromLatin1(text)); }

QStringList texts(const QList<RowDetail>& details) {
  QStringList out;
  for (const RowDetail& d : details) out << d.text;
  return out;
}

QStringList icons(const QList<RowDetail>& details) {
  QStringList out;
  for (const RowDetail& d : details) out << d.icon;
  return out;
}

// ---- the drag payload ---------------------------------------------------------

TEST(TaskTransferTest, CarriesIDsAndRefusesOtherShapes) {
  EXPECT_EQ(taskTransfer::encode({{"a", "b", "a"}}), R"({"ids":["a","b","a"]})");
  EXPECT_EQ(taskTransfer::encode({}), R"({"ids":[]})");
  EXPECT_EQ(taskTransfer::decode(R"({"ids":["a","b","a"]})"), (TaskTransfer{{"a", "b", "a"}}));
  EXPECT_EQ(taskTransfer::decode(R"({"ids":[]})"), TaskTransfer{});
  EXPECT_EQ(taskTransfer::decode(R"({"ids":["x"],"other":1})"), (TaskTransfer{{"x"}}));
  for (const char* bad : {"{}", R"({"ids":"a"})", R"({"ids":[1]})", R"({"ids":null})", "[]", "not json"}) {
    EXPECT_FALSE(taskTransfer::decode(bad).has_value()) << bad;
  }
  // Payloads join in order; one that does not decode adds nothing.
  EXPECT_EQ(taskTransfer::joinIDs({R"({"ids":["a"]})", "{}", R"({"ids":["b","a"]})"}), (QStringList{"a", "b", "a"}));
}

// ---- one row -----------------------------------------------------------------

TEST(TaskRowTextsTest, DetailsInOrderAndOnlyWhenTheyApply) {
  const RowDateFormatter dates(QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone("America/New_York"));
  TaskItem t;
  t.id = "t";
  t.name = "Buy milk";
  t.context = "Home";
  t.category = "Errands";
  t.project = "Groceries";

  TaskRowTexts plain = taskRowTexts(t, std::nullopt, false, false, dates);
  EXPECT_EQ(plain.completionSymbol, "circle");
  EXPECT_EQ(plain.completionLabel, "Mark as done");
  EXPECT_EQ(plain.flagSymbol, "flag");
  EXPECT_EQ(plain.flagLabel, "Flag");
  EXPECT_TRUE(plain.details.isEmpty());
  EXPECT_FALSE(plain.hasDetailLine);

  TaskItem rich = t;
  rich.completionDate = at("2026-03-01T10:00:00Z");
  rich.flagged = true;
  rich.startDate = at("2026-03-05T00:00:00Z");  // all-day, stored for 5 March
  rich.dueDate = at("2026-03-06T00:00:00Z");
  rich.recurrenceRule = "DTSTART:20260305T000000Z\nRRULE:FREQ=WEEKLY";
  rich.location = "Market";
  rich.latitude = 52.5;
  rich.localUpdatedAt = at("2026-03-01T10:00:00Z");
  rich.notes = "not shown once there are details";
  FileSummary three{3, "a.jpg", std::nullopt};
  TaskRowTexts r = taskRowTexts(rich, three, true, true, dates);
  EXPECT_EQ(r.completionSymbol, "checkmark.circle.fill");
  EXPECT_EQ(r.completionLabel, "Mark as not done");
  EXPECT_EQ(r.flagSymbol, "flag.fill");
  EXPECT_EQ(r.flagLabel, "Unflag");
  // West of GMT, the all-day event still shows the day it was stored for.
  EXPECT_EQ(texts(r.details), (QStringList{"Errands \u203A Groceries", "Home", "Mar 5, 2026", "3 files", "Market",
                                           "Not synced"}));
  EXPECT_EQ(icons(r.details), (QStringList{"list.bullet", "square.stack.3d.up", "repeat", "paperclip", "mappin",
                                           "icloud.slash"}));
  EXPECT_EQ(r.notesLine, "");
  EXPECT_FALSE(r.preview.has_value());

  // A timed event: its start in the user's zone, with the time.
  TaskItem timed = t;
  timed.startDate = at("2026-03-05T15:30:00Z");
  timed.dueDate = at("2026-03-05T16:30:00Z");
  const QStringList timedText = texts(taskRowTexts(timed, std::nullopt, false, false, dates).details);
  ASSERT_EQ(timedText.size(), 1);
  EXPECT_TRUE(timedText[0].startsWith("Mar 5, 2026")) << timedText[0].toStdString();
  EXPECT_TRUE(timedText[0].contains("10:30")) << timedText[0].toStdString();

  struct Case {
    const char* what;
    std::function<void(TaskItem&)> edit;
    std::optional<FileSummary> files;
    bool allContexts;
    QStringList details;
    QString notesLine;
    bool hasDetailLine;
  };
  FileItem photo;
  photo.id = "f";
  photo.name = "p.jpg";
  const Case cases[] = {
      {"a due date at the epoch: no date item", [](TaskItem& x) { x.startDate = at("2026-03-05T10:00:00Z"); },
       std::nullopt, false, {}, "", false},
      {"one file shows its name", [](TaskItem&) {}, FileSummary{1, "p.jpg", photo}, false, {"p.jpg"}, "", true},
      {"no files: no item", [](TaskItem&) {}, FileSummary{0, "", std::nullopt}, false, {}, "", false},
      {"a place without coordinates", [](TaskItem& x) { x.location = "Market"; }, std::nullopt, false, {}, "", false},
      {"coordinates without a place", [](TaskItem& x) { x.latitude = 1; }, std::nullopt, false, {}, "", false},
      {"a coordinate that is not a number counts",
       [](TaskItem& x) {
         x.location = "Sea";
         x.longitude = std::numeric_limits<double>::quiet_NaN();
       },
       std::nullopt, false, {"Sea"}, "", true},
      {"all contexts: an empty context still shows", [](TaskItem& x) { x.context.clear(); }, std::nullopt, true, {""},
       "", true},
      {"notes: the first line", [](TaskItem& x) { x.notes = "one\ntwo"; }, std::nullopt, false, {}, "one", true},
      {"notes: leading empty lines skipped", [](TaskItem& x) { x.notes = "\n\nthree\nfour"; }, std::nullopt, false, {},
       "three", true},
      {"notes of line feeds only: an empty line", [](TaskItem& x) { x.notes = "\n\n"; }, std::nullopt, false, {}, "",
       true},
  };
  for (const Case& c : cases) {
    TaskItem x = t;
    c.edit(x);
    const TaskRowTexts got = taskRowTexts(x, c.files, false, c.allContexts, dates);
    EXPECT_EQ(texts(got.details), c.details) << c.what;
    EXPECT_EQ(got.notesLine, c.notesLine) << c.what;
    EXPECT_EQ(got.hasDetailLine, c.hasDetailLine) << c.what;
  }
  EXPECT_TRUE(taskRowTexts(t, FileSummary{1, "p.jpg", photo}, false, false, dates).preview.has_value());

  // A link found in the notes, with no address set; a scheme we do not open is no link.
  TaskItem linked = t;
  linked.notes = "see https://example.org/x for more";
  EXPECT_EQ(taskRowTexts(linked, std::nullopt, false, false, dates).link, "https://example.org/x");
  linked.notes.clear();
  linked.url = "file:///etc/passwd";
  EXPECT_EQ(taskRowTexts(linked, std::nullopt, false, false, dates).link, "");
}

// Task data reaches the styled detail line as text, never as markup.
TEST(TaskRowTextsTest, DetailsMarkupEscapesTheTexts) {
  const QString got = detailsMarkup({{"Home <b>&amp;</b> Garden", "list.bullet"}, {"3 files", ""}},
                                    QColor("#7a7a7a"), 11);
  EXPECT_EQ(got,
            "<img src=\"image://symbol/list.bullet/7a7a7a\" width=\"11\" height=\"11\" align=\"middle\">&nbsp;"
            "Home &lt;b&gt;&amp;amp;&lt;/b&gt; Garden&nbsp;&nbsp;&nbsp;3 files");
  EXPECT_EQ(detailsMarkup({}, QColor("#7a7a7a"), 11), "");
}

// ---- the rows model -----------------------------------------------------------

TEST(TaskRowsTest, ReloadsKeepRowsAndOnlyABigReorderResets) {
  TaskRows rows;
  QList<TaskItem> tasks = ScriptedCore::makeTasks(200);
  rows.setTasks(tasks);
  QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted), removed(&rows, &QAbstractItemModel::rowsRemoved),
      changed(&rows, &QAbstractItemModel::dataChanged), reset(&rows, &QAbstractItemModel::modelReset);

  // The next page: the same 200 first, then 200 more.
  QList<TaskItem> more = ScriptedCore::makeTasks(400);
  rows.setTasks(more);
  EXPECT_EQ(rows.count(), 400);
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 200);
  EXPECT_EQ(inserted[0][2].toInt(), 399);
  EXPECT_EQ(changed.count(), 0);

  // One task changed, one went, one came: in place.
  more[5].name = "Renamed";
  more.removeAt(10);
  TaskItem fresh;
  fresh.id = "fresh";
  more.insert(0, fresh);
  rows.setTasks(more);
  EXPECT_EQ(rows.count(), 400);
  EXPECT_EQ(rows.task(0).id, "fresh");
  EXPECT_EQ(rows.task(6).name, "Renamed");
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(reset.count(), 0);
  for (int i = 0; i < rows.count(); ++i) ASSERT_EQ(rows.task(i).id, more[i].id) << i;

  // A new sort order moves most rows: one reset.
  std::reverse(more.begin(), more.end());
  rows.setTasks(more);
  EXPECT_EQ(reset.count(), 1);
  for (int i = 0; i < rows.count(); ++i) ASSERT_EQ(rows.task(i).id, more[i].id) << i;

  // Selection marks rows without touching the others.
  changed.clear();
  rows.setSelection({"t1", "t2"});
  EXPECT_EQ(changed.count(), 2);
  EXPECT_TRUE(rows.data(rows.index(rows.indexOf("t1")), TaskRows::SelectedRole).toBool());
  EXPECT_FALSE(rows.data(rows.index(rows.indexOf("t3")), TaskRows::SelectedRole).toBool());
}

// A row is handed its name, its notes' line and its details only as far as
// it shows them, however long another device made them; the task keeps
// them whole.
TEST(TaskRowsTest, NamesNotesAndDetailsAreHandedAsFarAsARowShowsThem) {
  for (const testing::LongText& c : testing::longTexts()) {
    SCOPED_TRACE(c.what);
    TaskItem plain;
    plain.id = "plain";
    plain.name = c.text;
    plain.notes = "\n" + c.text + "\nmore";
    TaskItem placed = plain;
    placed.id = "placed";
    placed.location = c.text;
    placed.latitude = 52.5;
    TaskRows rows;
    rows.setShowsProject(false);
    rows.setAllContexts(false);
    rows.setTasks({plain, placed});
    EXPECT_TRUE(testing::isShownPartOf(rows.data(rows.index(0), TaskRows::NameRole).toString(), c.text));
    EXPECT_TRUE(testing::isShownPartOf(rows.data(rows.index(0), TaskRows::NotesLineRole).toString(), c.text));
    ASSERT_EQ(rows.texts(1).details.size(), 1);
    EXPECT_TRUE(testing::isShownPartOf(rows.texts(1).details[0].text, c.text));
    EXPECT_EQ(rows.task(0).name, c.text);
  }
}

// ---- the task list ------------------------------------------------------------

class TaskListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = std::make_unique<WindowModel>(core.env.get());
    model->setUndoManager(&undo);
    list = std::make_unique<TaskListPresenter>();
  }

  // A load of thousands of tasks through the scripted core can take
  // seconds on a busy machine; this only bounds a hang.
  static constexpr int kLoadMs = 30000;

  // Shows the list and waits for its first load.
  void show() {
    list->setEnv(core.env.get());
    list->setModel(model.get());
    ASSERT_TRUE(spinUntil([&] { return list->loaded(); }, kLoadMs));
  }

  // Waits until the nth "tasks.list" has been sent and answered.
  bool listed(int n) {
    return spinUntil([&] {
      const int i = core.bridge->indexOf("tasks.list", n - 1);
      return i >= 0 && core.bridge->requests().at(static_cast<size_t>(i)).answered;
    }, kLoadMs);
  }

  qint64 limitOf(int nth) { return core.body("tasks.list", nth)["limit"].get<qint64>(); }

  ScriptedCore core;
  QUndoStack undo;
  std::unique_ptr<WindowModel> model;
  std::unique_ptr<TaskListPresenter> list;
};

TEST_F(TaskListTest, PagesBy200FromTheTriggerRowUntilAllAreLoaded) {
  core.tasks = ScriptedCore::makeTasks(450);
  show();
  EXPECT_EQ(list->rows()->count(), 200);
  EXPECT_EQ(list->total(), 450);
  EXPECT_EQ(limitOf(0), 200);

  list->rowAppeared(178);
  list->rowAppeared(199);
  EXPECT_EQ(model->listLimit(), 200);
  list->rowAppeared(179);  // the 21st from the end
  EXPECT_EQ(model->listLimit(), 400);
  ASSERT_TRUE(listed(2));
  EXPECT_EQ(limitOf(1), 400);
  ASSERT_TRUE(spinUntil([&] { return list->rows()->count() == 400; }, kLoadMs));

  list->rowAppeared(379);
  EXPECT_EQ(model->listLimit(), 600);
  ASSERT_TRUE(spinUntil([&] { return list->rows()->count() == 450; }, kLoadMs));
  // Everything is loaded: no row grows the page.
  for (int i : {0, 429, 449}) list->rowAppeared(i);
  EXPECT_EQ(model->listLimit(), 600);

  // A new revision while 450 are shown asks for the same page again.
  core.bumpRevision();
  ASSERT_TRUE(listed(4));
  EXPECT_EQ(limitOf(3), 600);
}

TEST_F(TaskListTest, PagingStopsWhereTheCoreGivesNoMore) {
  // The core's ceiling: past 5,000 it answers 5,000, whatever it is asked.
  core.tasks = ScriptedCore::makeTasks(6000);
  model->setListLimit(4800);
  show();
  ASSERT_EQ(list->rows()->count(), 4800);
  list->rowAppeared(4779);
  ASSERT_EQ(model->listLimit(), 5000);
  ASSERT_TRUE(spinUntil([&] { return list->rows()->count() == 5000; }, kLoadMs));
  const int sent = core.bridge->count("tasks.list");
  list->rowAppeared(4979);
  spinFor(50);
  EXPECT_EQ(model->listLimit(), 5000);
  EXPECT_EQ(core.bridge->count("tasks.list"), sent);

  // A reply with fewer tasks than asked for, the total larger still.
  core.ceiling = 300;
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return list->rows()->count() == 300; }, kLoadMs));
  list->rowAppeared(279);
  EXPECT_EQ(model->listLimit(), 5000);

  // Fewer than 21 loaded of more: the first row is the trigger.
  core.ceiling = 5000;
  model->setListLimit(5);
  ASSERT_TRUE(spinUntil([&] { return list->rows()->count() == 5; }));
  list->rowAppeared(0);
  EXPECT_EQ(model->listLimit(), 205);
}

TEST_F(TaskListTest, RepliesOfASupersededLoadAreDropped) {
  core.tasks = ScriptedCore::makeTasks(3);
  core.summaries["t0"] = FileSummary{1, "old.jpg", std::nullopt};
  show();
  ASSERT_EQ(list->rows()->texts(0).details.last().text, "old.jpg");

  // Out of order: the newer list answers first, the older one after.
  core.held = {"tasks.list", "files.summaries"};
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->firstPending("tasks.list") >= 0; }));
  const int older = core.bridge->firstPending("tasks.list");
  model->setSidebar(SidebarItem::flagged());
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.list") == 3; }));
  core.tasks = ScriptedCore::makeTasks(2);
  core.summaries["t0"] = FileSummary{2, "new.jpg", std::nullopt};
  core.bridge->reply(core.bridge->indexOf("tasks.list", 2), core.answer("tasks.list", core.body("tasks.list", 2)));
  ASSERT_TRUE(spinUntil([&] { return list->rows()->count() == 2; }));
  core.tasks = ScriptedCore::makeTasks(3);
  core.bridge->reply(older, core.answer("tasks.list", core.body("tasks.list", 1)));
  spinFor(20);
  EXPECT_EQ(list->rows()->count(), 2);

  // Only the newer load asks for summaries.
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("files.summaries") == 2; }));
  spinFor(20);
  EXPECT_EQ(core.bridge->count("files.summaries"), 2);
  ASSERT_TRUE(core.release("files.summaries"));
  ASSERT_TRUE(spinUntil([&] { return list->rows()->texts(0).details.last().text == "2 files"; }));

  // Summaries asked for by a load that a newer one superseded while they
  // were on their way are not stored, whenever they arrive.
  core.held = {"files.summaries"};
  const int before = core.bridge->count("files.summaries");
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("files.summaries") == before + 1; }));
  const int stale = core.bridge->firstPending("files.summaries");
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("files.summaries") == before + 2; }));
  core.summaries["t0"] = FileSummary{4, "", std::nullopt};
  core.bridge->reply(core.bridge->indexOf("files.summaries", before + 1),
                     core.answer("files.summaries", core.body("files.summaries", before + 1)));
  ASSERT_TRUE(spinUntil([&] { return list->rows()->texts(0).details.last().text == "4 files"; }));
  core.summaries["t0"] = FileSummary{1, "stale.jpg", std::nullopt};
  core.bridge->reply(stale, core.answer("files.summaries", core.bridge->requests().at(stale).body));
  spinFor(30);
  EXPECT_EQ(list->rows()->texts(0).details.last().text, "4 files");
}

// A list whose sidebar moves to a screen of another kind is on its way
// out: it asks the core for nothing (a list of every task with files would
// hold the core up for the gallery), and reads again when a list comes back.
TEST_F(TaskListTest, ReadsNothingForScreensThatAreNotTaskLists) {
  core.tasks = ScriptedCore::makeTasks(3);
  show();
  const int before = core.bridge->count("tasks.list");
  for (const SidebarItem& item : {SidebarItem::files(), SidebarItem::calendar(), SidebarItem::map()}) {
    model->setSidebar(item);
    spinFor(20);
    EXPECT_EQ(core.bridge->count("tasks.list"), before) << static_cast<int>(item.kind());
  }
  model->setSidebar(SidebarItem::flagged());
  ASSERT_TRUE(listed(before + 1));
  EXPECT_EQ(core.bridge->count("tasks.list"), before + 1);
}

TEST_F(TaskListTest, ThePageSizeGoesBackTo200WhenTheListChanges) {
  show();
  QSignalSpy limit(model.get(), &WindowModel::listLimitChanged);
  model->setSidebar(SidebarItem::flagged());  // already 200: not written
  EXPECT_EQ(limit.count(), 0);

  struct Step {
    const char* what;
    std::function<void()> change;
    int want;
  };
  const Step steps[] = {
      {"sidebar", [&] { model->setSidebar(SidebarItem::allTasks()); }, 200},
      {"search text", [&] { model->setSearchText("milk"); }, 200},
      {"search scope only", [&] { model->setSearchScope(WindowModel::SearchScope::Everything); }, 400},
      {"view type", [&] { core.setSettings([](CoreSettings& s) { s.viewType = "all"; }); }, 200},
      {"sort order", [&] { core.setSettings([](CoreSettings& s) { s.sortOrder = "nameAscending"; }); }, 200},
      {"context", [&] { core.setSettings([](CoreSettings& s) { s.context = "Work"; }); }, 200},
      {"another setting", [&] { core.setSettings([](CoreSettings& s) { s.attachLocation = false; }); }, 400},
  };
  for (const Step& s : steps) {
    model->setListLimit(400);
    s.change();
    EXPECT_EQ(model->listLimit(), s.want) << s.what;
  }
}

TEST_F(TaskListTest, NewTaskFieldAddsToTheListAndKeepsTheFocus) {
  QSignalSpy focus(list.get(), &TaskListPresenter::focusNewTaskField);
  QSignalSpy release(list.get(), &TaskListPresenter::releaseNewTaskField);
  EXPECT_EQ(list->newTaskPrompt(), "New task");
  core.placement = Placement{"Home", "Errands", "Groceries", std::nullopt};
  show();
  ASSERT_TRUE(spinUntil([&] { return list->newTaskPrompt() == QString("New task in Errands \u203A Groceries"); }));

  list->setNewTaskName("  \n ");
  const int mark = core.mark();
  list->submitNewTask();
  spinFor(20);
  EXPECT_EQ(list->newTaskName(), "  \n ");
  EXPECT_TRUE(core.namesSince(mark).isEmpty());

  list->setNewTaskName(" Buy milk");
  list->submitNewTask();
  EXPECT_EQ(list->newTaskName(), "");
  EXPECT_EQ(focus.count(), 1);
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("task.add") == 1; }));
  EXPECT_EQ(core.namesSince(mark), (QStringList{"placement", "task.add"}));
  EXPECT_EQ(core.body("task.add")["name"], " Buy milk");

  list->setNewTaskName("draft");
  list->cancelNewTask();
  EXPECT_EQ(list->newTaskName(), "");
  EXPECT_EQ(release.count(), 1);

  // The window asks for the field (New Task from the menu).
  model->newTask();
  EXPECT_EQ(focus.count(), 2);
}

TEST_F(TaskListTest, EmptyStateFollowsTheViewTypeOrTheSearch) {
  EXPECT_FALSE(list->showsEmptyState());  // nothing before the first load
  core.setSettings([](CoreSettings& s) { s.viewType = "completed"; });
  show();
  EXPECT_TRUE(list->showsEmptyState());
  EXPECT_FALSE(list->emptyIsSearch());
  EXPECT_EQ(list->emptyTitle(), "Nothing completed");
  EXPECT_EQ(list->emptySymbol(), "checkmark.circle");
  EXPECT_EQ(list->emptyDescription(),
            "Type in the bar above, press Ctrl+N, or drop files here from your file manager.");
  for (auto [view, title] : std::vector<std::pair<QString, QString>>{
           {"open", "Nothing open"}, {"flagged", "Nothing flagged"}, {"all", "No tasks"}, {"someday", "Nothing open"}}) {
    EXPECT_EQ(TaskListPresenter::emptyTitleFor(view), title);
  }

  model->setSearchText("milk ");
  EXPECT_TRUE(list->emptyIsSearch());
  EXPECT_EQ(list->emptyTitle(), QString("No Results for \u201Cmilk \u201D"));
  // A long search (another program's, up to 1,024 characters) is quoted by
  // its start: the title stays a line or two. The cut never splits a
  // character, a letter with its accent or an emoji.
  model->setSearchText(QString(1024, 'm'));
  EXPECT_EQ(list->emptyTitle(), QString("No Results for \u201C%1\u2026\u201D").arg(QString(39, 'm')));
  const QString accented = QString(38, 'a') + QString::fromUtf8("e\u0301") + "zzz";
  EXPECT_EQ(TaskListPresenter::quotedSearch(accented), QString(38, 'a') + QString::fromUtf8("\u2026"));
  const QString emoji = QString(38, 'a') + QString::fromUtf8("\U0001F600") + "zzz";
  EXPECT_EQ(TaskListPresenter::quotedSearch(emoji), QString(38, 'a') + QString::fromUtf8("\u2026"));
  EXPECT_EQ(TaskListPresenter::quotedSearch(QString(40, 'a')), QString(40, 'a'));

  // Blanks alone on a project's list: rows show the project, and the empty
  // state is the view type's.
  model->setSidebar(SidebarItem::project("Errands", "Groceries"));
  model->setSearchText("  ");
  EXPECT_TRUE(list->showsProjectName());
  EXPECT_FALSE(list->emptyIsSearch());
  model->setSearchText("");
  EXPECT_FALSE(list->showsProjectName());
}

TEST_F(TaskListTest, SelectionByClicksKeysAndMenus) {
  core.tasks = ScriptedCore::makeTasks(6);
  show();
  auto selected = [&] { return model->selectionList(); };
  list->clickRow("t1", 0);
  EXPECT_EQ(selected(), QStringList{"t1"});
  list->clickRow("t3", Qt::ShiftModifier);
  EXPECT_EQ(selected(), (QStringList{"t1", "t2", "t3"}));
  list->clickRow("t5", Qt::ControlModifier);
  EXPECT_EQ(selected(), (QStringList{"t1", "t2", "t3", "t5"}));
  list->clickRow("t2", Qt::ControlModifier);
  EXPECT_EQ(selected(), (QStringList{"t1", "t3", "t5"}));
  list->clickRow("t0", int(Qt::ShiftModifier | Qt::ControlModifier));  // adds the range from the anchor (2)
  EXPECT_EQ(selected(), (QStringList{"t0", "t1", "t2", "t3", "t5"}));

  list->clickRow("t4", 0);
  list->moveCurrent(-1, false);
  EXPECT_EQ(selected(), QStringList{"t3"});
  EXPECT_EQ(list->currentIndex(), 3);
  list->moveCurrent(-1, true);
  list->moveCurrent(-1, true);
  EXPECT_EQ(selected(), (QStringList{"t1", "t2", "t3"}));
  list->moveCurrent(10, false);
  EXPECT_EQ(selected(), QStringList{"t5"});

  // The menu's tasks: the selection when the row is in it, else the row.
  list->clickRow("t1", 0);
  list->clickRow("t2", Qt::ShiftModifier);
  EXPECT_EQ(list->menuIDs("t2"), (QStringList{"t1", "t2"}));
  EXPECT_EQ(list->menuIDs("t4"), QStringList{"t4"});
  EXPECT_EQ(list->menuIDs(""), QStringList{});
  EXPECT_EQ(list->dragIDs("t1"), (QStringList{"t1", "t2"}));
  EXPECT_EQ(list->dragPreviewText("t1"), "2 tasks");
  EXPECT_EQ(list->dragPreviewText("t4"), "Task 4");
  const QVariantMap drag = list->dragData("t2");
  // One representation only: the IDs under the app's own type.
  EXPECT_EQ(drag.keys(), QStringList{"com.nimbrel.task-reference"});
  EXPECT_EQ(drag.value(TaskListPresenter::taskMimeType()).toString(), R"({"ids":["t1","t2"]})");

  // Opening rows selects them and shows the inspector.
  model->setShowInspector(false);
  list->openRows("t4");
  EXPECT_EQ(selected(), QStringList{"t4"});
  EXPECT_TRUE(model->showInspector());
  // From the keyboard, on the selection as it stands, even one made
  // elsewhere than on the list's current row; with none, nothing opens.
  model->setShowInspector(false);
  model->setSelectionList({"t2"});
  list->openSelection();
  EXPECT_EQ(selected(), QStringList{"t2"});
  EXPECT_TRUE(model->showInspector());
  model->setShowInspector(false);
  model->setSelection({});
  list->openSelection();
  EXPECT_FALSE(model->showInspector());
  model->setSelectionList({"t4"});

  // Delete asks for confirmation only when something is selected.
  list->deleteSelection();
  EXPECT_TRUE(model->confirmDelete());
  model->setConfirmDelete(false);
  model->setSelection({});
  list->deleteSelection();
  EXPECT_FALSE(model->confirmDelete());
}

// The current row (the keyboard's, the list's current item) keeps to the
// selection, and the view hears of it only when its place changes: a
// reload that leaves it where it was says nothing, so nothing can make the
// list follow it. Only the arrow keys ask for it to be brought into view.
TEST_F(TaskListTest, TheCurrentRowKeepsToTheSelection) {
  core.tasks = ScriptedCore::makeTasks(6);
  show();
  QSignalSpy moved(list.get(), &TaskListPresenter::currentIndexChanged);
  QSignalSpy shown(list.get(), &TaskListPresenter::showCurrent);
  list->clickRow("t3", 0);
  EXPECT_EQ(list->currentIndex(), 3);
  list->moveCurrent(1, false);
  EXPECT_EQ(list->currentIndex(), 4);
  EXPECT_EQ(moved.count(), 2);
  EXPECT_EQ(shown.count(), 1);  // the key's move, not the click's

  // Reloads: a rename above it moves nothing; a task added above moves it
  // once.
  moved.clear();
  int loads = 1;
  core.tasks[0].name = "Renamed";
  core.bumpRevision();
  ASSERT_TRUE(listed(++loads));
  spinFor(10);
  EXPECT_EQ(moved.count(), 0);
  TaskItem added = ScriptedCore::makeTasks(1).first();
  added.id = "new";
  core.tasks.insert(0, added);
  core.bumpRevision();
  ASSERT_TRUE(listed(++loads));
  ASSERT_TRUE(spinUntil([&] { return list->currentIndex() == 5; }));
  EXPECT_EQ(moved.count(), 1);
  EXPECT_EQ(shown.count(), 1);

  // A selection made elsewhere takes the current row to its first row; an
  // emptied one leaves none, and Down then starts at the top.
  model->setSelection({"t2", "t1"});
  EXPECT_EQ(list->currentIndex(), 2);
  model->setSelection({});
  EXPECT_EQ(list->currentIndex(), -1);
  list->moveCurrent(1, false);
  EXPECT_EQ(model->selectionList(), QStringList{"new"});
  // Shift+Down from there stretches from that row.
  list->moveCurrent(1, true);
  EXPECT_EQ(model->selectionList(), (QStringList{"new", "t0"}));
}

TEST_F(TaskListTest, RowButtonsAndDropsSendTheirRequests) {
  core.tasks = ScriptedCore::makeTasks(2);
  core.tasks[1].completionDate = at("2026-01-01T00:00:00Z");
  core.tasks[1].flagged = true;
  core.tasks[1].url = " https://example.org/a ";
  show();
  list->toggleDone("t1");
  list->toggleFlag("t0");
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.setFlagged") == 1; }));
  EXPECT_EQ(core.body("tasks.setCompleted").dump(), R"({"ids":["t1"],"value":false})");
  EXPECT_EQ(core.body("tasks.setFlagged").dump(), R"({"ids":["t0"],"value":true})");
  ASSERT_TRUE(spinUntil([&] { return undo.count() == 2; }));

  QList<QUrl> opened;
  list->setLinkOpener([&](const QUrl& u) {
    opened << u;
    return true;
  });
  list->openLink("t1");
  list->openLink("t0");  // no link: nothing
  EXPECT_EQ(opened, QList<QUrl>{QUrl("https://example.org/a")});

  // Files on a row: web links are left out; links alone are refused.
  const QUrl web("https://example.org/page");
  EXPECT_FALSE(list->dropFilesOnRow("t0", {web}));
  EXPECT_TRUE(list->dropFilesOnRow("t0", {QUrl::fromLocalFile("/tmp/a.jpg"), web, QUrl::fromLocalFile("/tmp/b.pdf")}));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("files.add") == 1; }));
  EXPECT_EQ(core.body("files.add").dump(), R"({"taskID":"t0","paths":["/tmp/a.jpg","/tmp/b.pdf"]})");

  // Files on the empty list's place: one task per file, each with its file.
  const int mark = core.mark();
  EXPECT_FALSE(list->dropFilesOnList({web}));
  EXPECT_TRUE(list->dropFilesOnList({QUrl::fromLocalFile("/tmp/one.txt"), QUrl::fromLocalFile("/tmp/two.png")}));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("files.add") == 3; }));
  EXPECT_EQ(core.namesSince(mark), (QStringList{"placement", "task.add", "files.add", "task.add", "files.add"}));
  EXPECT_EQ(core.body("placement").dump(), R"({"list":{"kind":"inbox","inbox":"all"}})");
  EXPECT_EQ(core.body("task.add", 0)["name"], "one.txt");
  EXPECT_EQ(core.body("task.add", 1)["name"], "two.png");
  EXPECT_EQ(core.body("files.add", 2)["paths"].dump(), R"(["/tmp/two.png"])");
}

// ---- the sidebar ----------------------------------------------------------------

class SidebarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = std::make_unique<WindowModel>(core.env.get());
    model->setUndoManager(&undo);
    sidebar = std::make_unique<SidebarPresenter>();
  }

  void show() {
    sidebar->setEnv(core.env.get());
    sidebar->setModel(model.get());
  }

  QStringList keys() const {
    QStringList out;
    for (const SidebarRow& r : sidebar->rows()->all()) out << r.key;
    return out;
  }

  int row(const QString& key) const { return sidebar->rows()->indexOf(key); }
  const SidebarRow& rowOf(const QString& key) const { return sidebar->rows()->row(row(key)); }

  ScriptedCore core;
  QUndoStack undo;
  std::unique_ptr<WindowModel> model;
  std::unique_ptr<SidebarPresenter> sidebar;
};

// A category or project named at length elsewhere: its rows hold its start.
TEST_F(SidebarTest, LongListNamesShowTheirStart) {
  const QString huge = testing::longTexts()[1].text;
  const std::string name = huge.toStdString();
  core.sidebarJSON = dumpJson(Json{{"contexts", Json::array()},
                                   {"categories", Json::array({Json{{"name", name}, {"open", 1}}})},
                                   {"recent", Json::array({Json{{"category", name}, {"project", name}, {"updatedAt", 1}}})},
                                   {"flagged", 0}});
  core.projects[huge] = {NameCount{huge, 1}};
  show();
  const QString nul(QChar(u'\0'));
  // The fixture's core passes megabytes of names through JSON on every
  // request: seconds on an idle machine, many more under load.
  ASSERT_TRUE(spinUntil([&] { return row("project:" + huge + nul + huge) >= 0; }, 60000));
  EXPECT_TRUE(testing::isShownPartOf(rowOf("category:" + huge).title, huge));
  EXPECT_TRUE(testing::isShownPartOf(rowOf("project:" + huge + nul + huge).title, huge));
  const SidebarRow& recent = rowOf("recent:" + huge + nul + huge);
  EXPECT_TRUE(testing::isShownPartOf(recent.title, huge));
  EXPECT_TRUE(testing::isShownPartOf(recent.secondary, huge));
  // The row still stands for the whole name.
  EXPECT_EQ(rowOf("category:" + huge).item, SidebarItem::category(huge));
}

TEST_F(SidebarTest, RowsBeforeAndAfterTheLoad) {
  core.held = {"sidebar"};
  show();
  const QStringList initial{"inbox", "inbox.text", "flagged", "allTasks", "header.categories", "header.views",
                            "calendar", "map", "files"};
  EXPECT_EQ(keys(), initial);
  EXPECT_EQ(rowOf("inbox").badge, 0);
  EXPECT_EQ(sidebar->contextTitle(), "All contexts");

  core.sidebarJSON = R"({"contexts":["Home","Work"],
    "categories":[{"name":"Work","open":4},{"name":"Home","open":2}],
    "recent":[{"category":"Home","project":"Garden","updatedAt":1.7e9}],
    "inbox":{"all":3,"text":0,"links":1,"events":2},"flagged":5})";
  core.projects["Work"] = {{"Reports", 3}, {"Hiring", 1}};
  ASSERT_TRUE(spinUntil([&] { return core.release("sidebar"); }));
  core.held.clear();
  // The first category unfolds. That changes the load's key, so the load
  // starts again: "sidebar" once more, then that category's projects.
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("projects") == 1; }));
  EXPECT_EQ(core.bridge->count("sidebar"), 2);
  EXPECT_EQ(core.body("projects").dump(), R"({"category":"Work","context":"","limit":2000})");
  ASSERT_TRUE(spinUntil([&] { return row("project:Work" + QString(QChar(u'\0')) + "Hiring") >= 0; }));
  const QString nul(QChar(u'\0'));
  EXPECT_EQ(keys(), (QStringList{"inbox", "inbox.text", "inbox.links", "inbox.events", "flagged", "allTasks",
                                 "header.recent", "recent:Home" + nul + "Garden", "header.categories",
                                 "category:Work", "project:Work" + nul + "Reports", "project:Work" + nul + "Hiring",
                                 "category:Home", "header.views", "calendar", "map", "files"}));
  EXPECT_EQ(rowOf("inbox").badge, 3);
  EXPECT_EQ(rowOf("inbox.text").badge, 0);  // shown, without a badge
  EXPECT_EQ(rowOf("inbox.events").badge, 2);
  EXPECT_EQ(rowOf("flagged").badge, 5);
  EXPECT_EQ(rowOf("flagged").tint, "orange");
  EXPECT_EQ(rowOf("category:Work").badge, 4);
  EXPECT_TRUE(rowOf("category:Work").expanded);
  const SidebarRow& recent = rowOf("recent:Home" + nul + "Garden");
  EXPECT_EQ(recent.title, "Garden");
  EXPECT_EQ(recent.secondary, "Home");
  EXPECT_EQ(recent.badge, 0);
  EXPECT_EQ(rowOf("project:Work" + nul + "Reports").badge, 3);
  EXPECT_EQ(sidebar->contextNames(), (QStringList{"Home", "Work"}));

  // Folding the Inbox hides its kinds; the row stays.
  sidebar->toggle(row("inbox"));
  EXPECT_EQ(row("inbox.links"), -1);
  EXPECT_GE(row("inbox"), 0);

  // Folding the only unfolded category: the next load unfolds the first again.
  sidebar->toggle(row("category:Work"));
  EXPECT_TRUE(sidebar->expandedCategories().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("projects") == 2; }));
  EXPECT_EQ(sidebar->expandedCategories(), QSet<QString>{"Work"});

  // The selection follows the window's sidebar item.
  model->setSidebar(SidebarItem::category("Home"));
  const auto selectedRole = [&](const QString& key) {
    return sidebar->rows()->data(sidebar->rows()->index(row(key)), SidebarRows::SelectedRole).toBool();
  };
  EXPECT_TRUE(selectedRole("category:Home"));
  EXPECT_FALSE(selectedRole("inbox"));
  sidebar->select(row("map"));
  EXPECT_EQ(model->sidebar(), SidebarItem::map());
  sidebar->select(row("header.views"));  // headers choose nothing
  EXPECT_EQ(model->sidebar(), SidebarItem::map());
}

// The keyboard's cursor: over the rows that can be chosen, held by its key
// through reloads, back on the selected row when the sidebar item changes.
TEST_F(SidebarTest, TheKeyboardCursorMovesOverTheRowsThatCanBeChosen) {
  core.sidebarJSON = R"({"categories":[{"name":"Work","open":1},{"name":"Home","open":1}],"flagged":0})";
  core.projects["Work"] = {{"Reports", 1}};
  model->setSidebar(SidebarItem::flagged());
  show();
  const QString nul(QChar(u'\0'));
  const QString reports = "project:Work" + nul + "Reports";
  ASSERT_TRUE(spinUntil([&] { return row(reports) >= 0; }));
  QSignalSpy moved(sidebar.get(), &SidebarPresenter::cursorRowChanged);
  auto cursor = [&] { return sidebar->rows()->row(sidebar->cursorRow()).key; };
  EXPECT_EQ(cursor(), "flagged");  // starts on the selected row

  sidebar->moveCursor(1);
  EXPECT_EQ(cursor(), "allTasks");
  sidebar->moveCursor(1);  // over the Categories header
  EXPECT_EQ(cursor(), "category:Work");
  EXPECT_EQ(model->sidebar(), SidebarItem::flagged());  // moving chooses nothing
  sidebar->moveCursor(-100);
  EXPECT_EQ(cursor(), "inbox");
  sidebar->moveCursor(-1);  // stays at the first
  EXPECT_EQ(cursor(), "inbox");
  sidebar->moveCursor(100);
  EXPECT_EQ(cursor(), "files");

  // Left and Right fold and unfold; Left on a project goes up to its category.
  sidebar->moveCursor(-100);
  sidebar->moveCursor(5);
  ASSERT_EQ(cursor(), reports);
  EXPECT_TRUE(sidebar->unfoldCursor(false));
  EXPECT_EQ(cursor(), "category:Work");
  EXPECT_FALSE(sidebar->unfoldCursor(true));  // unfolded already
  EXPECT_TRUE(sidebar->unfoldCursor(false));
  EXPECT_FALSE(rowOf("category:Work").expanded);
  EXPECT_FALSE(sidebar->unfoldCursor(false));  // folded already, and on the top level
  EXPECT_EQ(cursor(), "category:Work");

  // A reload that moves the row keeps the cursor on it.
  core.sidebarJSON = R"({"categories":[{"name":"Errands","open":1},{"name":"Work","open":1}],"flagged":0})";
  core.projects["Errands"] = {{"Trip", 1}};
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return row("category:Errands") >= 0; }));
  EXPECT_EQ(cursor(), "category:Work");
  EXPECT_EQ(sidebar->cursorRow(), row("category:Work"));

  // Return shows the cursor's list.
  sidebar->activateCursor();
  EXPECT_EQ(model->sidebar(), SidebarItem::category("Work"));

  // A sidebar item chosen elsewhere (a menu command) brings the cursor along.
  model->setSidebar(SidebarItem::calendar());
  EXPECT_EQ(cursor(), "calendar");
  // Its row folded away by the mouse: the cursor goes to the selected row.
  const QString trip = "project:Errands" + nul + "Trip";
  ASSERT_TRUE(spinUntil([&] { return row(trip) >= 0; }));  // the first category unfolded
  sidebar->moveCursor(-100);
  sidebar->moveCursor(5);
  ASSERT_EQ(cursor(), trip);
  sidebar->toggle(row("category:Errands"));
  EXPECT_EQ(row(trip), -1);
  EXPECT_EQ(cursor(), "calendar");
  EXPECT_GT(moved.count(), 0);
}

TEST_F(SidebarTest, TheContextPickerWritesTheSetting) {
  core.sidebarJSON = R"({"contexts":["Home","Work"],"flagged":0})";
  show();
  ASSERT_TRUE(spinUntil([&] { return sidebar->contextNames().size() == 2; }));
  EXPECT_EQ(sidebar->checkedContext(), -1);
  EXPECT_FALSE(sidebar->showsRename());

  sidebar->chooseContext("Work");
  // Shown at once, before the core answers.
  EXPECT_EQ(core.env->core()->state().settings.context, "Work");
  EXPECT_EQ(sidebar->contextTitle(), "Work");
  EXPECT_EQ(sidebar->checkedContext(), 1);
  EXPECT_TRUE(sidebar->showsRename());
  EXPECT_EQ(sidebar->renameContextTitle(), QString("Rename \u201CWork\u201D\u2026"));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("settings.update") == 1; }));
  EXPECT_EQ(core.body("settings.update")["context"], "Work");
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("sidebar") == 2; }));
  EXPECT_EQ(core.body("sidebar", 1).dump(), R"({"text":"Work"})");

  sidebar->chooseContext("Work");  // chosen again: nothing sent
  spinFor(20);
  EXPECT_EQ(core.bridge->count("settings.update"), 1);

  sidebar->renameCurrentContext();
  ASSERT_TRUE(model->renaming().has_value());
  EXPECT_EQ(*model->renaming(), RenameTarget::forContext("Work"));

  // A chosen context the reply no longer lists stays chosen, unchecked.
  core.sidebarJSON = R"({"contexts":["Home"],"flagged":0})";
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return sidebar->contextNames().size() == 1; }));
  EXPECT_EQ(sidebar->contextTitle(), "Work");
  EXPECT_EQ(sidebar->checkedContext(), -2);

  sidebar->chooseAllContexts();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("settings.update") == 2; }));
  EXPECT_EQ(core.body("settings.update", 1)["context"], "");
}

TEST_F(SidebarTest, TaskDropsMoveToTheRowsPlacement) {
  core.sidebarJSON = R"({"categories":[{"name":"Work","open":1}],
    "recent":[{"category":"Home","project":"Garden","updatedAt":1}],"flagged":0})";
  core.projects["Work"] = {{"Reports", 1}};
  core.tasks = ScriptedCore::makeTasks(4);
  show();
  const QString nul(QChar(u'\0'));
  ASSERT_TRUE(spinUntil([&] { return row("project:Work" + nul + "Reports") >= 0; }));
  const QString payload = R"({"ids":["t1","t2"]})";

  // Rows without tasks, and payloads without IDs, refuse.
  for (const char* key : {"inbox", "inbox.text", "flagged", "allTasks", "calendar", "files"}) {
    EXPECT_FALSE(sidebar->dropTasks(row(key), {payload})) << key;
  }
  EXPECT_FALSE(sidebar->dropTasks(row("category:Work"), {R"({"ids":[]})", "{}"}));
  spinFor(20);
  EXPECT_EQ(core.bridge->count("tasks.move"), 0);

  // A category, all contexts shown: the default context and project, each
  // task keeping its own context.
  core.setSettings([](CoreSettings& s) { s.defaultProject = "Misc"; });
  EXPECT_TRUE(sidebar->dropTasks(row("category:Work"), {payload, R"({"ids":["t3"]})"}));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.move") == 1; }));
  EXPECT_EQ(core.body("tasks.move").dump(),
            R"({"ids":["t1","t2","t3"],"placement":{"context":"General","category":"Work","project":"Misc"},"keepContext":true})");

  // A recent project while Work is chosen: into Work.
  core.setSettings([](CoreSettings& s) { s.context = "Work"; });
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("sidebar") >= 2 && row("recent:Home" + nul + "Garden") >= 0; }));
  spinFor(20);
  EXPECT_TRUE(sidebar->dropTasks(row("recent:Home" + nul + "Garden"), {payload}));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.move") == 2; }));
  EXPECT_EQ(core.body("tasks.move", 1).dump(),
            R"({"ids":["t1","t2"],"placement":{"context":"Work","category":"Home","project":"Garden"},"keepContext":false})");
  ASSERT_TRUE(spinUntil([&] { return undo.count() == 2; }));
}

TEST_F(SidebarTest, FileDropsMakeOneTaskPerFileInOrder) {
  show();
  core.location->fix = LocationFix{52.5, 13.4, 34};
  core.location->ageSeconds = 3599;  // still current
  core.refusedNames = {"two.png"};
  const int mark = core.mark();
  EXPECT_FALSE(sidebar->dropFiles(row("calendar"), {QUrl("https://example.org")}));
  EXPECT_TRUE(sidebar->dropFiles(row("calendar"), {QUrl::fromLocalFile("/tmp/one.txt"), QUrl("https://example.org"),
                                                   QUrl::fromLocalFile("/tmp/two.png"),
                                                   QUrl::fromLocalFile("/tmp/three.pdf")}));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("files.add") == 2; }));
  spinFor(20);
  QStringList sent = core.namesSince(mark);
  sent.removeAll("sidebar");
  sent.removeAll("projects");
  EXPECT_EQ(sent, (QStringList{"placement", "task.add", "files.add", "task.add", "task.add", "files.add"}));
  EXPECT_EQ(core.body("placement").dump(), R"({"list":{"kind":"calendar"}})");
  EXPECT_EQ(core.body("task.add", 2)["name"], "three.pdf");
  EXPECT_EQ(core.body("task.add", 0)["fields"].dump(), R"({"latitude":52.5,"longitude":13.4,"altitude":34})");
  EXPECT_EQ(core.body("files.add", 1)["paths"].dump(), R"(["/tmp/three.pdf"])");
  // The failure is shown; the other files got their tasks; the sidebar
  // item did not change.
  EXPECT_EQ(core.env->core()->problemText(), "the task needs a name");
  EXPECT_EQ(model->sidebar(), SidebarItem::inbox(InboxType::All));
  EXPECT_EQ(undo.count(), 4);

  // A position an hour old is no longer attached.
  core.location->ageSeconds = 3600;
  EXPECT_TRUE(sidebar->dropFiles(row("calendar"), {QUrl::fromLocalFile("/tmp/four.txt")}));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("task.add") == 4; }));
  EXPECT_EQ(core.body("task.add", 3)["name"], "four.txt");
  EXPECT_FALSE(core.body("task.add", 3).contains("fields") && core.body("task.add", 3)["fields"].contains("latitude"));
}

// ---- the context menu -------------------------------------------------------------

class TaskMenuTest : public TaskListTest {
 protected:
  void selectLoaded(const QStringList& ids) {
    model->setSelectionList(ids);
    bool done = false;
    model->refreshSelectedTasks([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
  }
};

TEST_F(TaskMenuTest, TitlesFollowTheSelectedRecordsOnly) {
  core.tasks = ScriptedCore::makeTasks(3);
  core.tasks[0].completionDate = at("2026-01-01T00:00:00Z");
  core.tasks[1].completionDate = at("2026-01-01T00:00:00Z");
  core.tasks[0].url = "https://example.org";
  TaskMenuPresenter menu;
  menu.setModel(model.get());

  // An unselected done row: nothing known, so "Mark as Done" marks it done.
  menu.setIDs({"t0"});
  menu.refresh();
  EXPECT_EQ(menu.completeTitle(), "Mark as Done");
  EXPECT_EQ(menu.flagTitle(), "Flag");
  EXPECT_FALSE(menu.showsOpenLink());
  EXPECT_FALSE(menu.pasteEnabled());
  menu.complete();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.setCompleted") == 1; }));
  EXPECT_EQ(core.body("tasks.setCompleted").dump(), R"({"ids":["t0"],"value":true})");

  selectLoaded({"t0", "t1", "t2"});
  menu.setIDs({"t2", "t0", "t1"});
  menu.refresh();
  EXPECT_EQ(menu.completeTitle(), "Mark as Done");  // two of three done
  EXPECT_FALSE(menu.showsOpenLink());               // three records
  selectLoaded({"t0", "t1"});
  menu.setIDs({"t0", "t1"});
  menu.refresh();
  EXPECT_EQ(menu.completeTitle(), "Mark as Not Done");
  menu.complete();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.setCompleted") == 2; }));
  EXPECT_EQ(core.body("tasks.setCompleted", 1).dump(), R"({"ids":["t0","t1"],"value":false})");
  selectLoaded({"t0"});
  menu.setIDs({"t0"});
  menu.refresh();
  EXPECT_TRUE(menu.showsOpenLink());
  // Another row clicked a moment ago, its record not loaded yet: the titles
  // and the link are not those of the row clicked before.
  model->setSelectionList({"t2"});
  menu.setIDs({"t2"});
  menu.refresh();
  EXPECT_EQ(menu.completeTitle(), "Mark as Done");
  EXPECT_FALSE(menu.showsOpenLink());

  // No IDs: the selection empties before the sheet and the confirmation.
  menu.setIDs({});
  menu.refresh();
  menu.showMoveSheet();
  EXPECT_TRUE(model->selection().isEmpty());
  EXPECT_TRUE(model->showMoveSheet());
  menu.setIDs({"t1"});
  menu.deleteTasks();
  EXPECT_EQ(model->selectionList(), QStringList{"t1"});
  EXPECT_TRUE(model->confirmDelete());
}

TEST_F(TaskMenuTest, MoveToListsTheFirstTenRecentProjects) {
  QString recent;
  for (int i = 0; i < 12; ++i) {
    recent += QString(R"(%1{"category":"C%2","project":"P%2","updatedAt":1})").arg(i ? "," : "").arg(i);
  }
  core.sidebarJSON = QString(R"({"recent":[%1],"flagged":0})").arg(recent).toUtf8();
  core.tasks = ScriptedCore::makeTasks(2);
  core.held = {"sidebar"};
  TaskMenuPresenter menu;
  menu.setModel(model.get());
  menu.setIDs({"t1"});
  menu.refresh();
  EXPECT_EQ(menu.inboxTitle(), "Inbox");
  menu.loadRecent();
  EXPECT_TRUE(menu.recentTitles().isEmpty());  // until the reply
  ASSERT_TRUE(spinUntil([&] { return core.release("sidebar"); }));
  EXPECT_EQ(core.body("sidebar").dump(), R"({"text":""})");
  ASSERT_TRUE(spinUntil([&] { return !menu.recentTitles().isEmpty(); }));
  ASSERT_EQ(menu.recentTitles().size(), 10);
  EXPECT_EQ(menu.recentTitles().first(), QString("C0 \u203A P0"));

  // All contexts: the default context, each task keeping its own.
  menu.moveToInbox();
  menu.moveToRecent(9);
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.move") == 2; }));
  EXPECT_EQ(core.body("tasks.move").dump(),
            R"({"ids":["t1"],"placement":{"context":"General","category":"Inbox","project":"Inbox"},"keepContext":true})");
  EXPECT_EQ(core.body("tasks.move", 1)["placement"].dump(), R"({"context":"General","category":"C9","project":"P9"})");

  // Opened again: empty until its own reply, whatever the last one held.
  menu.loadRecent();
  EXPECT_TRUE(menu.recentTitles().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return core.release("sidebar"); }));
  ASSERT_TRUE(spinUntil([&] { return !menu.recentTitles().isEmpty(); }));
}

}  // namespace
}  // namespace nimbrel::ui
