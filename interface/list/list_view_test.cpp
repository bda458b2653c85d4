// The sidebar and the task list on screen (offscreen; under Xvfb with
// NIMBREL_SCREENSHOTS set they also save pictures), inside the real main
// window, against a scripted core whose replies the tests hold and release.
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QFile>
#include <QImageWriter>
#include <QJSValue>
#include <QPainter>
#include <QPdfWriter>
#include <QQmlProperty>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "client/core.h"
#include "environment/app_environment.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "sidebar_presenter.h"
#include "task_list_presenter.h"
#include "testing/list_view_fixture.h"
#include "testing/view_harness.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::ListViewTest;
using testing::MainWindowHarness;
using testing::kPictureWaitMs;
using testing::ScriptedCore;
using testing::spinFor;
using testing::spinUntil;

Date at(const char* text) { return *parseDate(QString::fromLatin1(text)); }

TEST_F(ListViewTest, ScrollingToTheTriggerRowAsksForTheNextPage) {
  core.tasks = ScriptedCore::makeTasks(450);
  open();
  EXPECT_EQ(list()->property("count").toInt(), 200);
  EXPECT_EQ(core.body("tasks.list")["limit"], 200);
  EXPECT_EQ(core.bridge->count("tasks.list"), 1);

  // Scroll so that the 21st row from the end comes into view.
  QMetaObject::invokeMethod(list(), "positionViewAtIndex", Q_ARG(int, 179), Q_ARG(int, 4 /* Contain */));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.list") == 2; }));
  EXPECT_EQ(core.body("tasks.list", 1)["limit"], 400);
  ASSERT_TRUE(spinUntil([&] { return list()->property("count").toInt() == 400; }));
  // The page grew in place: the view kept its position.
  EXPECT_GT(list()->property("contentY").toDouble(), 1000);
  EXPECT_NE(row("t179"), nullptr);

  // Scrolling on a step at a time, as a person does, rows that left the
  // view come back for the rows below, the next trigger row among them.
  for (int i = 0; i < 1000 && core.bridge->count("tasks.list") < 3; ++i) {
    list()->setProperty("contentY", list()->property("contentY").toDouble() + 40);
    spinFor(1);
  }
  ASSERT_EQ(core.bridge->count("tasks.list"), 3);
  EXPECT_EQ(core.body("tasks.list", 2)["limit"], 600);
}

TEST_F(ListViewTest, TypingANameAndReturnAddsATaskAndKeepsTheFocus) {
  open();
  QQuickItem* field = harness->item("list.newTask");
  ASSERT_NE(field, nullptr);
  ASSERT_TRUE(spinUntil([&] { return text(field).isEmpty() && field->property("placeholderText").toString() ==
                                                                      QString("New task in Inbox \u203A Inbox"); }));
  harness->click(field);
  ASSERT_TRUE(field->hasActiveFocus());
  type("Buy milk");
  EXPECT_EQ(text(field), "Buy milk");
  const int mark = core.mark();
  QTest::keyClick(harness->window(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("task.add") == 1; }));
  EXPECT_EQ(core.namesSince(mark).mid(0, 2), (QStringList{"placement", "task.add"}));
  EXPECT_EQ(core.body("task.add")["name"], "Buy milk");
  EXPECT_EQ(text(field), "");
  EXPECT_TRUE(field->hasActiveFocus());
  // The new task is selected.
  ASSERT_TRUE(spinUntil([&] { return harness->model()->selection().size() == 1; }));

  // Escape empties the field and leaves it.
  type("draft");
  QTest::keyClick(harness->window(), Qt::Key_Escape);
  EXPECT_EQ(text(field), "");
  EXPECT_FALSE(field->hasActiveFocus());
}

// Pasted lines show one under the other in the field, and become one task
// each, in their order, though the core answers the requests of one task
// before those of the task before it.
TEST_F(ListViewTest, PastedLinesBecomeOneTaskEach) {
  open();
  QQuickItem* field = harness->item("list.newTask");
  harness->click(field);
  ASSERT_TRUE(field->hasActiveFocus());
  const qreal oneLine = field->height();
  QGuiApplication::clipboard()->setText("Milk\n\n  Eggs\r\n   \nBread\n");
  QTest::keyClick(harness->window(), Qt::Key_V, Qt::ControlModifier);
  // Each line on a line of its own, not run together on one.
  const QStringList lines = text(field).split(u'\n');
  EXPECT_EQ(lines.mid(0, 3), (QStringList{"Milk", "", "  Eggs"}));
  EXPECT_TRUE(lines.contains("Bread"));
  EXPECT_GE(field->property("lineCount").toInt(), 5);
  ASSERT_TRUE(harness->waitForFrame());
  EXPECT_GT(field->height(), 3 * oneLine);
  EXPECT_TRUE(harness->screenshot("list-pasted-lines"));

  // The newest waiting request is answered first.
  core.held = {"placement", "task.add"};
  QTest::keyClick(harness->window(), Qt::Key_Return);
  EXPECT_EQ(text(field), "");
  auto newestPending = [&] {
    int newest = -1;
    const auto& r = core.bridge->requests();
    for (size_t i = 0; i < r.size(); ++i) {
      if (!r[i].answered && (r[i].name == "placement" || r[i].name == "task.add")) newest = int(i);
    }
    return newest;
  };
  ASSERT_TRUE(spinUntil([&] {
    const int i = newestPending();
    if (i >= 0) {
      const auto& r = core.bridge->requests().at(size_t(i));
      core.bridge->reply(i, core.answer(r.name, r.body));
    }
    return core.bridge->count("task.add") == 3 && newestPending() < 0;
  }));
  // As written (the core trims), in their order, none for the blank lines.
  EXPECT_EQ(core.body("task.add", 0)["name"], "Milk");
  EXPECT_EQ(core.body("task.add", 1)["name"], "  Eggs");
  EXPECT_EQ(core.body("task.add", 2)["name"], "Bread");
  spinFor(50);
  EXPECT_EQ(core.bridge->count("task.add"), 3);
  EXPECT_TRUE(field->hasActiveFocus());
  EXPECT_LT(field->height(), 2 * oneLine);
}

TEST_F(ListViewTest, EscapeEndsTheSearchAndTheClearButtonToo) {
  open();
  QQuickItem* search = harness->item("searchField");
  QQuickItem* clear = harness->item("searchClearButton");
  ASSERT_NE(search, nullptr);
  ASSERT_NE(clear, nullptr);
  EXPECT_FALSE(clear->isVisible());
  harness->click(search);
  ASSERT_TRUE(search->hasActiveFocus());
  type("zz");
  EXPECT_EQ(harness->model()->searchText(), "zz");
  EXPECT_TRUE(clear->isVisible());
  EXPECT_EQ(clear->property("text").toString(), "Clear search");

  // The first Escape ends the search and keeps the field; the second leaves it.
  QTest::keyClick(harness->window(), Qt::Key_Escape);
  EXPECT_EQ(harness->model()->searchText(), "");
  EXPECT_EQ(text(search), "");
  EXPECT_TRUE(search->hasActiveFocus());
  EXPECT_FALSE(clear->isVisible());
  QTest::keyClick(harness->window(), Qt::Key_Escape);
  EXPECT_FALSE(search->hasActiveFocus());

  harness->click(search);
  type("milk");
  ASSERT_TRUE(clear->isVisible());
  harness->click(clear);
  EXPECT_EQ(harness->model()->searchText(), "");
  EXPECT_EQ(text(search), "");
}

TEST_F(ListViewTest, AnEmptyCompletedListSaysSoAndTakesFiles) {
  core.setSettings([](CoreSettings& s) { s.viewType = "completed"; });
  open();
  ASSERT_TRUE(spinUntil([&] { return visible("emptyState"); }));
  QQuickItem* empty = harness->item("emptyState");
  EXPECT_EQ(text(MainWindowHarness::itemIn(empty, "emptyTitle")), "Nothing completed");
  EXPECT_EQ(text(MainWindowHarness::itemIn(empty, "emptyDescription")),
            "Type in the bar above, press Ctrl+N, or drop files here from your file manager.");
  EXPECT_TRUE(harness->screenshot("list-empty"));

  // What the description promises: files dropped there become tasks.
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/a.txt"), QUrl("https://example.org"), QUrl::fromLocalFile("/tmp/b.jpg")});
  const int mark = core.mark();
  EXPECT_TRUE(harness->drop(harness->item("emptyDropArea"), files));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("files.add") == 2; }));
  // The drop's own requests, among the list's reloads and the like.
  QStringList sent = core.namesSince(mark);
  sent.removeIf([](const QString& n) { return n != "placement" && n != "task.add" && n != "files.add"; });
  EXPECT_EQ(sent, (QStringList{"placement", "task.add", "files.add", "task.add", "files.add"}));
  EXPECT_EQ(core.body("task.add", 0)["name"], "a.txt");
  EXPECT_EQ(core.body("task.add", 1)["name"], "b.jpg");

  // Web links alone are refused.
  QMimeData links;
  links.setUrls({QUrl("https://example.org")});
  EXPECT_FALSE(harness->drop(harness->item("emptyDropArea"), links));
}

TEST_F(ListViewTest, RightClickOnAnUnselectedDoneRowOpensTheMenu) {
  core.tasks = ScriptedCore::makeTasks(3);
  core.tasks[1].completionDate = at("2026-01-01T00:00:00Z");
  core.tasks[1].url = "https://example.org";
  open();
  harness->click(row("t0"));
  ASSERT_EQ(harness->model()->selectionList(), QStringList{"t0"});

  harness->click(row("t1"), Qt::RightButton);
  QObject* menu = harness->object("taskContextMenu");
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
  EXPECT_EQ(text(harness->object("menu.complete")), "Mark as Done");
  EXPECT_EQ(text(harness->object("menu.flag")), "Flag");
  EXPECT_FALSE(harness->object("menu.openLink")->property("visible").toBool());
  EXPECT_EQ(text(harness->object("menu.paste")), "Paste");
  EXPECT_FALSE(harness->object("menu.paste")->property("enabled").toBool());
  EXPECT_TRUE(harness->object("menu.cut")->property("enabled").toBool());
  EXPECT_EQ(text(harness->object("menu.moveToSheet")), QString("Move To\u2026"));
  EXPECT_EQ(text(harness->object("menu.delete")), "Delete");
  // The selection is not changed by opening the menu.
  EXPECT_EQ(harness->model()->selectionList(), QStringList{"t0"});

  QMetaObject::invokeMethod(harness->object("menu.complete"), "triggered");
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.setCompleted") == 1; }));
  EXPECT_EQ(core.body("tasks.setCompleted").dump(), R"({"ids":["t1"],"value":true})");

  // Delete from the menu asks the main window to confirm, for that row.
  harness->click(row("t2"), Qt::RightButton);
  ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
  QMetaObject::invokeMethod(harness->object("menu.delete"), "triggered");
  EXPECT_EQ(harness->model()->selectionList(), QStringList{"t2"});
  ASSERT_TRUE(spinUntil([&] { return harness->object("deleteConfirmation")->property("opened").toBool(); }));
}

// The menu of a row acts on the task right-clicked, whatever the list does
// while the menu, the move sheet or the confirmation is open: a task that
// sorts above it arrives, another goes, the selection moves on (a task
// revealed from elsewhere). A task gone by the time an item is chosen is
// left alone, and the user is told.
TEST_F(ListViewTest, EveryMenuItemActsOnTheRightClickedTaskWhateverTheListDoesMeanwhile) {
  core.tasks = ScriptedCore::makeTasks(4);
  open();
  QObject* menu = harness->object("taskContextMenu");
  ASSERT_NE(menu, nullptr);
  auto rightClick = [&](const char* id) {
    harness->click(row(id), Qt::RightButton);
    return spinUntil([&] { return menu->property("opened").toBool(); });
  };
  auto choose = [&](const char* item) { QMetaObject::invokeMethod(harness->object(item), "triggered"); };
  // A new task at the top, the first one gone: every row below moves.
  int arrivals = 0;
  auto shiftRows = [&] {
    TaskItem arrived;
    arrived.id = QString("n%1").arg(++arrivals);
    arrived.name = "Arrived meanwhile";
    const QString gone = core.tasks.takeFirst().id;
    core.tasks.prepend(arrived);
    core.bumpRevision();
    return spinUntil([&] { return row(arrived.id) != nullptr && row(gone) == nullptr; });
  };
  auto ids = [&](const char* request, int nth) {
    QStringList out;
    for (const auto& id : core.body(request, nth)["ids"]) out << json::qstr(id.get<std::string>());
    return out;
  };

  ASSERT_TRUE(rightClick("t2"));
  ASSERT_TRUE(shiftRows());
  ASSERT_EQ(harness->model()->selectionList(), QStringList());
  choose("menu.complete");
  choose("menu.flag");
  choose("moveTo.inbox");
  ASSERT_TRUE(spinUntil([&] {
    return core.bridge->count("tasks.setCompleted") == 1 && core.bridge->count("tasks.setFlagged") == 1 &&
           core.bridge->count("tasks.move") == 1;
  }));
  EXPECT_EQ(ids("tasks.setCompleted", 0), QStringList{"t2"});
  EXPECT_EQ(ids("tasks.setFlagged", 0), QStringList{"t2"});
  EXPECT_EQ(ids("tasks.move", 0), QStringList{"t2"});
  choose("menu.copy");
  ASSERT_TRUE(spinUntil([&] { return QGuiApplication::clipboard()->text() == "Task 2"; }));

  // The move sheet moves the task it was opened for, though another is
  // selected by the time "Move" is pressed.
  ASSERT_TRUE(rightClick("t3"));
  choose("menu.moveToSheet");
  QObject* sheet = harness->object("moveSheet");
  ASSERT_TRUE(spinUntil([&] { return sheet->property("opened").toBool(); }));
  harness->model()->setSelectionList({"t1"});
  auto* title = harness->object("moveTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(text(title), "Move 1 task");
  QObject* moveButton = harness->object("moveButton");
  ASSERT_NE(moveButton, nullptr);
  ASSERT_TRUE(spinUntil([&] { return moveButton->property("enabled").toBool(); }));
  QMetaObject::invokeMethod(moveButton, "clicked");
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.move") == 2; }));
  EXPECT_EQ(ids("tasks.move", 1), QStringList{"t3"});

  // So does the confirmation: it deletes the task it asked about.
  ASSERT_TRUE(rightClick("t2"));
  choose("menu.delete");
  QObject* confirmation = harness->object("deleteConfirmation");
  ASSERT_TRUE(spinUntil([&] { return confirmation->property("opened").toBool(); }));
  ASSERT_TRUE(shiftRows());
  harness->model()->setSelectionList({"t1"});
  EXPECT_EQ(confirmation->property("title").toString(), "Delete this task?");
  QMetaObject::invokeMethod(harness->object("deleteConfirmButton"), "clicked");
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.delete") == 1; }));
  EXPECT_EQ(ids("tasks.delete", 0), QStringList{"t2"});
  // The other task stays selected.
  EXPECT_EQ(harness->model()->selectionList(), QStringList{"t1"});

  // Gone while the menu was open: nothing is sent, and the user is told.
  ASSERT_TRUE(spinUntil([&] { return !confirmation->property("visible").toBool(); }));
  ASSERT_TRUE(rightClick("t3"));
  core.tasks.removeIf([](const TaskItem& t) { return t.id == "t3"; });
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return row("t3") == nullptr; }));
  choose("menu.flag");
  ASSERT_TRUE(spinUntil([&] { return harness->model()->core()->hasProblem(); }));
  EXPECT_EQ(harness->model()->core()->problemText(), "That task no longer exists.");
  spinFor(20);
  EXPECT_EQ(core.bridge->count("tasks.setFlagged"), 1);
}

// Another list or context: the selection keeps only the tasks the new list
// holds, so the inspector never goes on showing (and editing) a task that
// no row shows; a task selected meanwhile stays selected.
TEST_F(ListViewTest, TheInspectorFollowsTheSelectionIntoAnotherListOrContext) {
  core.tasks = ScriptedCore::makeTasks(3);
  core.tasks[2].category = "Work";
  core.tasks[2].context = "Work";
  core.listFilter = [](const TaskItem& t, const Json& query) {
    const Json list = query.value("list", Json::object());
    if (list.value("kind", std::string()) == "category" && json::qstr(list.value("category", std::string())) != t.category) {
      return false;
    }
    const QString context = json::qstr(query.value("context", std::string()));
    return context.isEmpty() || context == t.context;
  };
  open();
  auto editing = [&](const char* id) {
    QQuickItem* editor = harness->item("taskEditor");
    return editor != nullptr && editor->isVisible() && editor->property("editor").value<QObject*>() != nullptr &&
           editor->property("editor").value<QObject*>()->property("taskID").toString() == id;
  };
  auto placeholder = [&] { return visible("noTaskSelected") && harness->item("taskEditor") == nullptr; };
  auto listShows = [&](const char* id, bool shown) {
    return spinUntil([&] { return (row(id) != nullptr) == shown; });
  };

  harness->click(row("t0"));
  ASSERT_TRUE(spinUntil([&] { return editing("t0"); }));
  // A list that holds it too: still selected, still edited.
  harness->model()->setSidebar(SidebarItem::category("Errands"));
  ASSERT_TRUE(listShows("t2", false));
  spinFor(20);
  EXPECT_EQ(harness->model()->selectionList(), QStringList{"t0"});
  EXPECT_TRUE(editing("t0"));
  // One that does not: nothing is selected and the inspector says so.
  harness->model()->setSidebar(SidebarItem::category("Work"));
  ASSERT_TRUE(listShows("t0", false));
  EXPECT_TRUE(spinUntil([&] { return harness->model()->selection().isEmpty(); }));
  EXPECT_TRUE(spinUntil(placeholder));

  // Another context, the same way.
  harness->click(row("t2"));
  ASSERT_TRUE(spinUntil([&] { return editing("t2"); }));
  harness->model()->setSidebar(SidebarItem::inbox(InboxType::All));
  ASSERT_TRUE(listShows("t0", true));
  EXPECT_EQ(harness->model()->selectionList(), QStringList{"t2"});
  core.setSettings([](CoreSettings& s) { s.context = "Home"; });
  ASSERT_TRUE(listShows("t2", false));
  EXPECT_TRUE(spinUntil([&] { return harness->model()->selection().isEmpty(); }));
  EXPECT_TRUE(spinUntil(placeholder));

  // Chosen while the new list was on its way (a task revealed from
  // elsewhere): the newer choice stands.
  harness->click(row("t1"));
  core.held = {"tasks.list"};
  harness->model()->setSidebar(SidebarItem::category("Work"));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->firstPending("tasks.list") >= 0; }));
  harness->model()->setSelectionList({"t0"});
  core.held.clear();
  ASSERT_TRUE(core.release("tasks.list"));
  ASSERT_TRUE(listShows("t1", false));
  spinFor(20);
  EXPECT_EQ(harness->model()->selectionList(), QStringList{"t0"});
}

// A list shown anew opens at its top, however far down the list before it
// was scrolled, and so do a search's hits; when a selected task is among
// the new rows, its row is in view. (Rows of the list before that the new
// one holds too must not keep the view where they were.)
TEST_F(ListViewTest, ANewListOrASearchOpensAtItsTop) {
  core.tasks = ScriptedCore::makeTasks(300);
  for (int i = 10; i < 110; ++i) core.tasks[i].category = "Work";
  core.listFilter = [](const TaskItem& t, const Json& query) {
    const Json list = query.value("list", Json::object());
    const QString search = json::qstr(query.value("search", std::string()));
    return (list.value("kind", std::string()) != "category" ||
            json::qstr(list.value("category", std::string())) == t.category) &&
           t.name.contains(search, Qt::CaseInsensitive);
  };
  open();
  WindowModel* model = harness->model();
  TaskListPresenter* presenter = harness->list();
  // The row at the top of the view, and whether a task's row is in view.
  auto topRow = [&] {
    harness->waitForFrame();
    int at = -1;
    QMetaObject::invokeMethod(list(), "indexAt", Q_RETURN_ARG(int, at), Q_ARG(qreal, 20),
                              Q_ARG(qreal, list()->property("contentY").toReal() + 1));
    return at;
  };
  auto inView = [&](const QString& id) {
    QQuickItem* r = row(id);
    if (r == nullptr || !r->isVisible()) return false;
    const QRectF shown = r->mapRectToItem(list(), QRectF(0, 0, r->width(), r->height()));
    return shown.top() >= -0.5 && shown.bottom() <= list()->height() + 0.5;
  };
  auto scrollTo = [&](int index) {
    QMetaObject::invokeMethod(list(), "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 0 /* Beginning */));
    ASSERT_EQ(topRow(), index);
  };
  auto shows = [&](int count, const char* first) {
    return spinUntil([&] {
      return presenter->rows()->count() == count && presenter->rows()->task(0).id == first && !presenter->pruning();
    });
  };

  // Inbox scrolled 19 rows down, then Work, whose rows the inbox holds too:
  // its first row is the inbox's 11th.
  ASSERT_EQ(presenter->rows()->count(), 200);
  scrollTo(19);
  model->setSidebar(SidebarItem::category("Work"));
  ASSERT_TRUE(shows(100, "t10"));
  EXPECT_EQ(topRow(), 0);
  // Work scrolled, then all tasks.
  scrollTo(30);
  model->setSidebar(SidebarItem::allTasks());
  ASSERT_TRUE(shows(200, "t0"));
  EXPECT_EQ(topRow(), 0);
  // A search typed with the list scrolled, and typed on: its hits from the
  // first.
  scrollTo(140);
  model->setSearchText("Task 1");
  ASSERT_TRUE(shows(111, "t1"));
  EXPECT_EQ(topRow(), 0);
  scrollTo(60);
  model->setSearchText("Task 15");
  ASSERT_TRUE(shows(11, "t15"));
  EXPECT_EQ(topRow(), 0);
  model->setSearchText("");
  ASSERT_TRUE(shows(200, "t0"));
  EXPECT_EQ(topRow(), 0);

  // A selected task the new list holds: its row is in view.
  scrollTo(55);
  harness->click(row("t60"));
  ASSERT_EQ(model->selectionList(), QStringList{"t60"});
  scrollTo(0);
  model->setSidebar(SidebarItem::category("Work"));
  ASSERT_TRUE(shows(100, "t10"));
  EXPECT_TRUE(inView("t60")) << "top row " << topRow();
  // Not in the next: the top, and the selection goes.
  scrollTo(40);
  model->setSidebar(SidebarItem::category("Errands"));
  ASSERT_TRUE(shows(200, "t0"));
  EXPECT_EQ(topRow(), 0);
  EXPECT_TRUE(model->selection().isEmpty());

  // Within one list nothing moves on its own: a reload (a new revision)
  // and a grown page keep the view where the user left it.
  scrollTo(90);
  const int loads = core.bridge->count("tasks.list");
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.list") > loads && core.bridge->firstPending("tasks.list") < 0; }));
  spinFor(50);
  EXPECT_EQ(topRow(), 90);
}

// A reload never moves the list, wherever it puts the current row: with a
// task selected far down (by a click, then the keyboard) and the list
// scrolled back up, neither a flag on a row in view, nor a sync that
// renames a task above the selected one (its row grows), adds one above it
// and one at the top, moves the rows in view. The current row follows its
// task, in the presenter and as the list's current item. An emptied
// selection leaves no current row: the lists shown afterwards open at their
// top and stay there through reloads.
TEST_F(ListViewTest, AReloadNeverMovesTheList) {
  core.tasks = ScriptedCore::makeTasks(300);
  core.listFilter = [](const TaskItem& t, const Json& query) {
    return t.name.contains(json::qstr(query.value("search", std::string())), Qt::CaseInsensitive);
  };
  open();
  WindowModel* model = harness->model();
  TaskListPresenter* presenter = harness->list();
  // The task of the row at the top of the view.
  auto topTask = [&]() -> std::string {
    harness->waitForFrame();
    int at = -1;
    QMetaObject::invokeMethod(list(), "indexAt", Q_RETURN_ARG(int, at), Q_ARG(qreal, 20),
                              Q_ARG(qreal, list()->property("contentY").toReal() + 1));
    return at >= 0 ? presenter->rows()->task(at).id.toStdString() : "<none>";
  };
  auto scrollTo = [&](int index) {
    QMetaObject::invokeMethod(list(), "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 0 /* Beginning */));
  };
  // Scrolls as the scroll bar does, moving the view alone.
  auto scrollBarTo = [&](qreal y) {
    list()->setProperty("contentY", list()->property("originY").toReal() + y);
    harness->waitForFrame();
  };
  // The current row: the presenter's, and the list's current item's task.
  auto current = [&]() -> std::string {
    const int at = presenter->currentIndex();
    const int listAt = list()->property("currentIndex").toInt();
    if (at != listAt) return QStringLiteral("presenter %1, list %2").arg(at).arg(listAt).toStdString();
    return at >= 0 ? presenter->rows()->task(at).id.toStdString() : "<none>";
  };
  // A change the core publishes, and its reload: until shown() says the
  // rows show it, and the frame after.
  auto publish = [&](const std::function<void()>& change, const std::function<bool()>& shown) {
    change();
    const int loads = core.bridge->count("tasks.list");
    core.bumpRevision();
    const bool done = spinUntil([&] { return core.bridge->count("tasks.list") > loads && shown(); });
    harness->waitForFrame();
    return done;
  };
  auto has = [&](const char* id) { return [&, id] { return presenter->rows()->indexOf(id) >= 0; }; };

  // Down from t150, clicked, to t151; then a click on t152 (the list's
  // current item set last by a click).
  scrollTo(140);
  ASSERT_TRUE(spinUntil([&] { return row("t150") != nullptr; }));
  harness->click(row("t150"));
  QTest::keyClick(harness->window(), Qt::Key_Down);
  ASSERT_EQ(model->selectionList(), QStringList{"t151"});
  ASSERT_EQ(current(), "t151");
  harness->click(row("t152"));
  ASSERT_EQ(current(), "t152");
  scrollBarTo(0);
  ASSERT_EQ(topTask(), "t0");

  // A flag on the top row, with its button.
  QQuickItem* flag = MainWindowHarness::itemIn(row("t0"), "flagButton");
  ASSERT_NE(flag, nullptr);
  harness->click(flag);
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.setFlagged") == 1; }));
  ASSERT_TRUE(publish([&] { core.tasks[0].flagged = true; }, [&] { return presenter->rows()->task(0).flagged; }));
  EXPECT_EQ(topTask(), "t0");
  EXPECT_EQ(current(), "t152");
  // The pointer leaves: the rows held still meanwhile take their places.
  presenter->pointerLeft();
  harness->waitForFrame();
  EXPECT_EQ(topTask(), "t0");

  // A sync: t3 renamed at length (its row grows to three lines), new tasks
  // above t152 and at the very top.
  TaskItem above = ScriptedCore::makeTasks(1).first();
  above.id = "n1";
  above.name = "New from the other device";
  TaskItem first = above;
  first.id = "n0";
  ASSERT_TRUE(publish(
      [&] {
        core.tasks[3].name = QString("A much longer name for this task, ").repeated(4);
        core.tasks.insert(100, above);
        core.tasks.insert(0, first);
      },
      has("n0")));
  EXPECT_EQ(current(), "t152");
  EXPECT_EQ(presenter->currentIndex(), 154);
  EXPECT_TRUE(topTask() == "t0" || topTask() == "n0") << topTask();

  // Scrolled part-way, the same: the rows in view stay.
  scrollBarTo(60 * 40);
  const std::string shown = topTask();
  ASSERT_TRUE(publish(
      [&] {
        core.tasks.remove(1);
        core.tasks.insert(20, above);
        core.tasks[20].id = "n2";
      },
      has("n2")));
  EXPECT_EQ(topTask(), shown);
  EXPECT_EQ(current(), "t152");

  // A sync that reorders most rows (they are laid out anew): the same task
  // stays at the top.
  const int resets = presenter->rows()->resets();
  ASSERT_TRUE(publish([&] { std::reverse(core.tasks.begin(), core.tasks.begin() + 170); },
                      [&] { return presenter->rows()->task(0).id == core.tasks[0].id; }));
  ASSERT_EQ(presenter->rows()->resets(), resets + 1);
  EXPECT_EQ(topTask(), shown);
  EXPECT_EQ(current(), "t152");

  // A search without hits empties the selection; there is no current row
  // once the search is cleared, and the list, then another, opens at its
  // top and stays there through a reload.
  harness->click(harness->item("searchField"));
  type("zzz");
  ASSERT_TRUE(spinUntil([&] { return presenter->rows()->count() == 0 && model->selection().isEmpty(); }));
  QTest::keyClick(harness->window(), Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return presenter->rows()->count() == 200; }));
  const std::string firstRow = presenter->rows()->task(0).id.toStdString();
  EXPECT_EQ(current(), "<none>");
  EXPECT_EQ(topTask(), firstRow);
  model->setSidebar(SidebarItem::allTasks());
  ASSERT_TRUE(spinUntil([&] { return !presenter->pruning() && core.bridge->firstPending("tasks.list") < 0; }));
  const int loads = core.bridge->count("tasks.list");
  ASSERT_TRUE(publish([] {}, [&] { return core.bridge->count("tasks.list") > loads; }));
  spinFor(50);
  EXPECT_EQ(topTask(), firstRow);
  EXPECT_EQ(current(), "<none>");

  // Down from no current row starts at the first row, in view.
  list()->forceActiveFocus();
  QTest::keyClick(harness->window(), Qt::Key_Down);
  EXPECT_EQ(current(), firstRow);
}

// Whether a new list holds a selected task is the whole list's, not its
// first page's: past the rows that came, the core is asked. The answers
// about a list the window has left prune nothing of the list it shows.
TEST_F(ListViewTest, ASelectedTaskPastTheFirstPageStaysWhileTheNewListHoldsIt) {
  core.tasks = ScriptedCore::makeTasks(300);
  for (int i = 250; i < 300; ++i) core.tasks[i].category = "Work";
  core.listFilter = [](const TaskItem& t, const Json& query) {
    const Json list = query.value("list", Json::object());
    return list.value("kind", std::string()) != "category" ||
           json::qstr(list.value("category", std::string())) == t.category;
  };
  open();
  WindowModel* model = harness->model();
  TaskListPresenter* presenter = harness->list();
  // A click on the row of a task, brought into view first.
  auto clickTask = [&](const QString& id) {
    const int at = presenter->rows()->indexOf(id);
    ASSERT_GE(at, 0) << id.toStdString();
    QMetaObject::invokeMethod(list(), "positionViewAtIndex", Q_ARG(int, at), Q_ARG(int, 4 /* Contain */));
    ASSERT_TRUE(spinUntil([&] { return row(id) != nullptr; }));
    harness->click(row(id));
    ASSERT_EQ(model->selectionList(), QStringList{id});
  };
  model->setListLimit(400);
  ASSERT_TRUE(spinUntil([&] { return presenter->rows()->count() == 300; }));
  clickTask("t260");
  auto asked = [&](int from) {
    QStringList ids;
    const auto& r = core.bridge->requests();
    for (size_t i = from; i < r.size(); ++i) {
      if (r[i].name == "tasks.contains") ids << json::qstr(r[i].body.value("id", std::string()));
    }
    return ids;
  };

  // The category that holds it, in its 50 rows: nothing to ask.
  int mark = core.mark();
  model->setSidebar(SidebarItem::category("Work"));
  ASSERT_TRUE(spinUntil([&] { return presenter->rows()->count() == 50 && presenter->rows()->indexOf("t260") >= 0; }));
  spinFor(20);
  EXPECT_EQ(model->selectionList(), QStringList{"t260"});
  EXPECT_EQ(asked(mark), QStringList{});

  // All tasks, whose first 200 rows lack it; the answer about it is held.
  core.held = {"tasks.contains"};
  mark = core.mark();
  model->setSidebar(SidebarItem::allTasks());
  ASSERT_TRUE(spinUntil([&] { return core.bridge->firstPending("tasks.contains") >= 0; }));
  EXPECT_EQ(presenter->rows()->count(), 200);
  EXPECT_EQ(asked(mark), QStringList{"t260"});
  // Left for Errands, which lacks it, before the core answered about all
  // tasks; Errands is asked in its turn.
  model->setSidebar(SidebarItem::category("Errands"));
  ASSERT_TRUE(spinUntil([&] { return asked(mark).size() == 2; }));
  // The stale answer (true) keeps nothing for Errands; then Errands' own
  // answer drops the task.
  ASSERT_TRUE(core.release("tasks.contains"));
  spinFor(20);
  EXPECT_EQ(model->selectionList(), QStringList{"t260"});
  ASSERT_TRUE(core.release("tasks.contains"));
  EXPECT_TRUE(spinUntil([&] { return model->selection().isEmpty(); }));

  // And the other way: the stale answer (false, Errands) drops nothing of
  // all tasks, which holds it.
  model->setSidebar(SidebarItem::category("Work"));
  ASSERT_TRUE(spinUntil([&] { return presenter->rows()->count() == 50; }));
  clickTask("t260");
  mark = core.mark();
  model->setSidebar(SidebarItem::category("Errands"));
  ASSERT_TRUE(spinUntil([&] { return asked(mark).size() == 1; }));
  model->setSidebar(SidebarItem::allTasks());
  ASSERT_TRUE(spinUntil([&] { return asked(mark).size() == 2; }));
  ASSERT_TRUE(core.release("tasks.contains"));
  spinFor(20);
  EXPECT_EQ(model->selectionList(), QStringList{"t260"});
  ASSERT_TRUE(core.release("tasks.contains"));
  spinFor(20);
  EXPECT_EQ(model->selectionList(), QStringList{"t260"});
  core.held.clear();

  // A click while the core is asked is the newer choice: it stands.
  core.held = {"tasks.contains"};
  mark = core.mark();
  model->setSidebar(SidebarItem::category("Errands"));
  ASSERT_TRUE(spinUntil([&] { return asked(mark).size() == 1; }));
  clickTask("t3");
  ASSERT_TRUE(core.release("tasks.contains"));
  spinFor(20);
  EXPECT_EQ(model->selectionList(), QStringList{"t3"});
}

// A column dragged wider keeps its width when the window changes size, and
// gives way again where the window is too narrow for it.
TEST_F(ListViewTest, AColumnKeepsTheWidthItWasDraggedTo) {
  open();
  QQuickItem* sidebar = harness->item("sidebarColumn");
  QQuickItem* inspector = harness->item("inspectorColumn");
  ASSERT_TRUE(spinUntil([&] { return sidebar->width() == 240 && inspector->width() == 360; }));
  // The handle right of the sidebar, dragged 60 points to the right.
  const QPoint from = sidebar->mapToScene(QPointF(sidebar->width() + 1, 200)).toPoint();
  QTest::mousePress(harness->window(), Qt::LeftButton, Qt::NoModifier, from);
  for (int dx = 10; dx <= 60; dx += 10) QTest::mouseMove(harness->window(), from + QPoint(dx, 0));
  QTest::mouseRelease(harness->window(), Qt::LeftButton, Qt::NoModifier, from + QPoint(60, 0));
  ASSERT_TRUE(spinUntil([&] { return sidebar->width() == 300; }));
  harness->window()->resize(1000, 760);
  ASSERT_TRUE(spinUntil([&] { return harness->window()->width() == 1000; }));
  spinFor(20);
  EXPECT_EQ(sidebar->width(), 300);
  EXPECT_EQ(inspector->width(), 360);
  // Narrower: the inspector, then the sidebar give way; nothing is cut off.
  harness->window()->resize(840, 760);
  ASSERT_TRUE(spinUntil([&] { return sidebar->width() == 220 && inspector->width() == 300; }));
  const QRectF shown = inspector->mapRectToScene(QRectF(0, 0, inspector->width(), inspector->height()));
  EXPECT_LE(shown.right(), 840);
}

// The sidebar's row menu acts on the row right-clicked, though a new
// category above it has moved it by the time an item is chosen.
TEST_F(ListViewTest, TheSidebarRowMenuActsOnTheRowRightClicked) {
  core.sidebarJSON = R"({"categories":[{"name":"Work","open":2}],"flagged":0})";
  open();
  ASSERT_TRUE(spinUntil([&] { return harness->item("sidebar.category.Work") != nullptr; }));
  harness->click(harness->item("sidebar.category.Work"), Qt::RightButton);
  QObject* menu = harness->object("sidebarRowMenu");
  ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
  core.sidebarJSON = R"({"categories":[{"name":"Errands","open":1},{"name":"Work","open":2}],"flagged":0})";
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return harness->item("sidebar.category.Errands") != nullptr; }));
  QMetaObject::invokeMethod(harness->object("sidebarRowMenu.rename"), "triggered");
  ASSERT_TRUE(harness->model()->renaming().has_value());
  EXPECT_EQ(*harness->model()->renaming(), RenameTarget::forCategory("Work"));
  harness->model()->clearRenaming();

  // Gone by the time it is chosen: nothing, and the user is told.
  harness->click(harness->item("sidebar.category.Errands"), Qt::RightButton);
  ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
  core.sidebarJSON = R"({"categories":[{"name":"Work","open":2}],"flagged":0})";
  core.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return harness->item("sidebar.category.Errands") == nullptr; }));
  const auto before = harness->model()->sidebar();
  QMetaObject::invokeMethod(harness->object("sidebarRowMenu.newTask"), "triggered");
  EXPECT_EQ(harness->model()->sidebar(), before);
  EXPECT_EQ(harness->model()->core()->problemText(), "That list no longer exists.");
}

TEST_F(ListViewTest, MoveToListsTheRecentProjectsOnceTheSidebarAnswers) {
  core.tasks = ScriptedCore::makeTasks(2);
  core.sidebarJSON = R"({"recent":[{"category":"Home","project":"Garden","updatedAt":2},
                                   {"category":"Work","project":"Reports","updatedAt":1}],"flagged":0})";
  open();
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("sidebar") >= 1; }));
  spinFor(50);
  harness->click(row("t1"), Qt::RightButton);
  QObject* moveTo = harness->object("moveToMenu");
  ASSERT_NE(moveTo, nullptr);
  core.held = {"sidebar"};
  const int before = core.bridge->count("sidebar");
  QMetaObject::invokeMethod(moveTo, "open");
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("sidebar") == before + 1; }));
  EXPECT_EQ(text(harness->object("moveTo.inbox")), "Inbox");
  EXPECT_EQ(harness->object("moveTo.recent.0"), nullptr);  // not before the reply
  ASSERT_TRUE(core.release("sidebar"));
  ASSERT_TRUE(spinUntil([&] { return harness->object("moveTo.recent.1") != nullptr; }));
  EXPECT_EQ(text(harness->object("moveTo.recent.0")), QString("Home \u203A Garden"));
  EXPECT_EQ(text(harness->object("moveTo.recent.1")), QString("Work \u203A Reports"));
  EXPECT_EQ(text(harness->object("moveTo.other")), QString("Other Project\u2026"));

  QMetaObject::invokeMethod(harness->object("moveTo.recent.1"), "triggered");
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.move") == 1; }));
  EXPECT_EQ(core.body("tasks.move").dump(),
            R"({"ids":["t1"],"placement":{"context":"General","category":"Work","project":"Reports"},"keepContext":true})");
}

TEST_F(ListViewTest, KeyboardAndMouseSelection) {
  core.tasks = ScriptedCore::makeTasks(8);
  open();
  harness->click(row("t2"));
  QTest::keyClick(harness->window(), Qt::Key_Down, Qt::ShiftModifier);
  QTest::keyClick(harness->window(), Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(harness->model()->selectionList(), (QStringList{"t2", "t3", "t4"}));
  harness->click(row("t6"), Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(harness->model()->selectionList(), (QStringList{"t2", "t3", "t4", "t6"}));
  EXPECT_TRUE(row("t6")->property("selected").toBool());
  QTest::keyClick(harness->window(), Qt::Key_Up);
  EXPECT_EQ(harness->model()->selectionList(), QStringList{"t5"});
  // Delete asks for confirmation.
  QTest::keyClick(harness->window(), Qt::Key_Delete);
  EXPECT_TRUE(harness->model()->confirmDelete());
}

TEST_F(ListViewTest, SidebarRowsChooseTheListAndTheContext) {
  core.sidebarJSON = R"({"contexts":["Home","R&D","Work"],"categories":[{"name":"Work","open":2}],
                         "inbox":{"all":4,"text":3,"links":1},"flagged":2})";
  core.projects["Work"] = {{"Reports", 2}};
  open();
  ASSERT_TRUE(spinUntil([&] { return harness->item("sidebar.project.Work/Reports") != nullptr; }));
  QQuickItem* inbox = harness->item("sidebar.inbox");
  EXPECT_EQ(text(MainWindowHarness::itemIn(inbox, "badgeText")), "4");
  EXPECT_TRUE(inbox->property("selected").toBool());
  EXPECT_FALSE(MainWindowHarness::itemIn(harness->item("sidebar.allTasks"), "badge")->isVisible());

  harness->click(harness->item("sidebar.project.Work/Reports"));
  EXPECT_EQ(harness->model()->sidebar(), SidebarItem::project("Work", "Reports"));
  ASSERT_TRUE(spinUntil([&] { return core.body("tasks.list", core.bridge->count("tasks.list") - 1)["list"].dump() ==
                                     R"({"kind":"project","category":"Work","project":"Reports"})"; }));

  // The context picker lists the contexts; choosing one sends the settings.
  harness->click(harness->item("contextPicker"));
  ASSERT_TRUE(spinUntil([&] { return harness->object("context.Work") != nullptr; }));
  EXPECT_TRUE(harness->object("context.all")->property("checked").toBool());
  // A name's "&" is shown as itself, not taken for a mnemonic.
  EXPECT_EQ(text(harness->object("context.R&D")), "R&&D");
  // A click on a checkable item: it toggles, then it is triggered.
  auto choose = [&](const char* name) {
    QObject* item = harness->object(name);
    QMetaObject::invokeMethod(item, "toggle");
    QMetaObject::invokeMethod(item, "triggered");
  };
  const int loads = core.bridge->count("sidebar");
  choose("context.Work");
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("settings.update") == 1; }));
  EXPECT_EQ(text(harness->item("contextTitle")), "Work");

  // Choosing the chosen context again sends nothing and keeps its check
  // (once the sidebar has loaded for the new context and made its items).
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("sidebar") > loads && harness->object("context.Work") != nullptr &&
                                     harness->object("context.Work")->property("checked").toBool(); }));
  choose("context.Work");
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(core.bridge->count("settings.update"), 1);
  EXPECT_TRUE(harness->object("context.Work")->property("checked").toBool());
}

// What a screen reader hears of the sidebar: the picker and the list by
// name, every row by its title, which row is selected, which one has the
// keyboard as the arrows move it; the Menu key opens a category's menu.
TEST_F(ListViewTest, TheSidebarForAScreenReaderAndTheKeyboard) {
  testing::activateAccessibility();
  core.sidebarJSON = R"({"categories":[{"name":"Work","open":2}],"flagged":0})";
  core.projects["Work"] = {{"Reports", 2}};
  open();
  ASSERT_TRUE(spinUntil([&] { return harness->item("sidebar.project.Work/Reports") != nullptr; }));
  auto tree = [&] { return testing::AccessibleTree::of(harness->window()); };
  EXPECT_TRUE(tree().unnamedInteractive().isEmpty()) << tree().unnamedInteractive().join("\n").toStdString();
  auto element = [&](const testing::AccessibleTree& t, const QString& name, QAccessible::Role role) {
    for (const testing::AccessibleElement& e : t.elements()) {
      if (e.name == name && e.role == role && e.shown) return e;
    }
    return testing::AccessibleElement{};
  };
  const testing::AccessibleTree before = tree();
  EXPECT_EQ(element(before, "Context", QAccessible::Button).description, "All contexts");
  EXPECT_NE(element(before, "Sidebar", QAccessible::List).object, nullptr);
  EXPECT_TRUE(element(before, "Inbox", QAccessible::ListItem).state.selected);
  EXPECT_TRUE(element(before, "Flagged", QAccessible::ListItem).state.selectable);
  EXPECT_FALSE(element(before, "Flagged", QAccessible::ListItem).state.selected);

  // Into the list: the keyboard on the selected row, then down to Work.
  QQuickWindow* w = harness->window();
  harness->item("sidebarList")->forceActiveFocus(Qt::TabFocusReason);
  EXPECT_EQ(w->activeFocusItem(), harness->item("sidebar.inbox"));
  for (int i = 0; i < 4; ++i) QTest::keyClick(w, Qt::Key_Down);
  EXPECT_EQ(w->activeFocusItem(), harness->item("sidebar.category.Work"));
  EXPECT_TRUE(element(tree(), "Work", QAccessible::ListItem).state.focused);
  QTest::keyClick(w, Qt::Key_Return);
  EXPECT_EQ(harness->model()->sidebar(), SidebarItem::category("Work"));
  EXPECT_TRUE(element(tree(), "Work", QAccessible::ListItem).state.selected);

  QTest::keyClick(w, Qt::Key_Menu);
  QObject* menu = harness->object("sidebarRowMenu");
  ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }));
  EXPECT_EQ(harness->object("sidebarRowMenu.newTask")->property("plainText").toString(), "New Task in Work");
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_TRUE(spinUntil([&] { return !menu->property("visible").toBool(); }));
}

// A new rename target while the sheet is up replaces the sheet; closing it
// ends the renaming.
TEST_F(ListViewTest, ANewRenameTargetReplacesTheSheet) {
  open();
  QObject* sheet = harness->object("renameSheet");
  ASSERT_NE(sheet, nullptr);
  harness->model()->renameContext("Work");
  ASSERT_TRUE(spinUntil([&] { return sheet->property("opened").toBool(); }));
  harness->model()->renameCategory("Jobs");
  spinFor(100);
  ASSERT_TRUE(spinUntil([&] { return sheet->property("opened").toBool(); }));
  ASSERT_TRUE(harness->model()->renaming().has_value());
  EXPECT_EQ(*harness->model()->renaming(), RenameTarget::forCategory("Jobs"));
  // The view the sheet shows now (the replaced one may linger until deleted).
  auto* loader = sheet->property("contentItem").value<QObject*>();
  ASSERT_NE(loader, nullptr);
  auto* view = loader->property("item").value<QObject*>();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->objectName(), "renameSheetView");
  QVariant shown = view->property("target");
  if (shown.canConvert<QJSValue>()) shown = shown.value<QJSValue>().toVariant();
  EXPECT_EQ(shown.toMap().value("name").toString(), "Jobs");

  QMetaObject::invokeMethod(sheet, "close");
  ASSERT_TRUE(spinUntil([&] { return !harness->model()->renaming().has_value(); }));
  spinFor(100);
  EXPECT_FALSE(sheet->property("visible").toBool());
}

// A JPEG for thumbnails.
QByteArray photo(QColor c) {
  QImage img(120, 90, QImage::Format_RGB32);
  img.fill(c);
  QPainter(&img).fillRect(0, 0, 60, 45, Qt::white);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  QImageWriter(&buf, "jpeg").write(img);
  return bytes;
}

TEST_F(ListViewTest, RowsShowTheirDetailsAndThumbnails) {
  QTemporaryDir dir;
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
  };
  const QString goodPath = write("garden.jpg", photo(QColor("#3a7d44")));
  const QString badPath = write("broken.jpg", "\xFF\xD8 not a picture");
  // A page with its title at the top.
  const QString pdfPath = dir.filePath("plan.pdf");
  {
    QPdfWriter pdf(pdfPath);
    QPainter p(&pdf);
    p.setFont(QFont("DejaVu Sans", 30, QFont::Bold));
    p.drawText(QPointF(200, 400), "Plan");
  }
  // The full files are "here": the core's cached copies.
  core.bridge->autoReply = [this, goodPath, badPath, pdfPath](const QString& name, const Json& body)
      -> std::optional<Bridge::Reply> {
    if (core.held.count(name) > 0) return std::nullopt;
    if (name == u"file.cached") {
      const std::string id = body.value("id", std::string());
      const QString path = id == "good" ? goodPath : id == "bad" ? badPath : id == "pdf" ? pdfPath : QString();
      return Bridge::Reply(path.isEmpty() ? QByteArray("{}") : dumpJson(Json{{"path", path.toStdString()}}));
    }
    if (name == u"file.rendition") return Bridge::Reply(CoreError::refused("offline"));
    return core.answer(name, body);
  };
  core.sidebarJSON = R"({"contexts":["Home","Work"],
    "categories":[{"name":"Home","open":5},{"name":"Work","open":12}],
    "recent":[{"category":"Home","project":"Garden","updatedAt":2}],
    "inbox":{"all":7,"text":4,"links":2,"media":1},"flagged":3})";
  core.projects["Home"] = {{"Garden", 3}, {"Errands", 2}};

  QList<TaskItem> tasks;
  auto add = [&](const QString& id, const QString& name, const std::function<void(TaskItem&)>& edit) {
    TaskItem t;
    t.id = id;
    t.name = name;
    t.context = "Home";
    t.category = "Home";
    t.project = "Garden";
    edit(t);
    tasks << t;
  };
  add("done", "Water the tomatoes", [](TaskItem& t) { t.completionDate = at("2026-03-02T08:00:00Z"); });
  add("flagged", "Order seeds before Friday", [](TaskItem& t) { t.flagged = true; });
  add("event", "Allotment open day", [](TaskItem& t) {
    t.type = "VEVENT";
    t.startDate = at("2026-03-14T00:00:00Z");
    t.dueDate = at("2026-03-15T00:00:00Z");
    t.location = "Allotments";
    t.latitude = 51.5;
  });
  add("weekly", "Compost turn", [](TaskItem& t) {
    t.type = "VEVENT";
    t.startDate = at("2026-03-07T09:30:00Z");
    t.dueDate = at("2026-03-07T10:30:00Z");
    t.recurrenceRule = "DTSTART:20260307T093000Z\nRRULE:FREQ=WEEKLY";
  });
  add("good", "Photos of the new beds", [](TaskItem&) {});
  add("bad", "Scan of the plot plan", [](TaskItem& t) { t.localUpdatedAt = at("2026-03-02T08:00:00Z"); });
  add("pdf", "Plot plan", [](TaskItem&) {});
  add("link", "Read about crop rotation", [](TaskItem& t) {
    t.url = "https://example.org/crop-rotation";
    t.notes = "Three-year plan\nwith legumes";
  });
  core.tasks = tasks;
  auto summary = [](const QString& id, const QString& name, int count) {
    FileItem f;
    f.id = id;
    f.hash = "h-" + id;
    f.name = name;
    return FileSummary{count, name, f};
  };
  core.summaries["good"] = summary("good", "garden.jpg", 1);
  core.summaries["bad"] = summary("bad", "broken.jpg", 3);
  core.summaries["pdf"] = summary("pdf", "plan.pdf", 1);

  open();
  ASSERT_TRUE(spinUntil([&] { return row("link") != nullptr; }));
  // A picture from the local file, through the image provider.
  QQuickItem* goodThumb = MainWindowHarness::itemIn(row("good"), "thumbnailImage");
  ASSERT_NE(goodThumb, nullptr);
  ASSERT_TRUE(
      spinUntil([&] { return goodThumb->isVisible() && goodThumb->property("status").toInt() == 1; }, kPictureWaitMs));
  // A corrupt file: the placeholder, at full strength once the load ended.
  QQuickItem* badRow = row("bad");
  QQuickItem* placeholder = MainWindowHarness::itemIn(badRow, "thumbnailPlaceholder");
  ASSERT_NE(placeholder, nullptr);
  ASSERT_TRUE(spinUntil([&] { return placeholder->opacity() == 1.0; }));
  EXPECT_TRUE(placeholder->isVisible());
  EXPECT_FALSE(MainWindowHarness::itemIn(badRow, "thumbnailImage")->isVisible());
  // A page shows from its top, inside an edge; a photo from its middle.
  QQuickItem* pageThumb = MainWindowHarness::itemIn(row("pdf"), "thumbnailImage");
  ASSERT_NE(pageThumb, nullptr);
  ASSERT_TRUE(
      spinUntil([&] { return pageThumb->isVisible() && pageThumb->property("status").toInt() == 1; }, kPictureWaitMs));
  EXPECT_EQ(pageThumb->property("verticalAlignment").toInt(), int(Qt::AlignTop));
  EXPECT_TRUE(MainWindowHarness::itemIn(row("pdf"), "thumbnailPageEdge")->isVisible());
  EXPECT_EQ(goodThumb->property("verticalAlignment").toInt(), int(Qt::AlignVCenter));
  EXPECT_FALSE(MainWindowHarness::itemIn(row("good"), "thumbnailPageEdge")->isVisible());

  EXPECT_TRUE(row("done")->property("done").toBool());
  EXPECT_TRUE(MainWindowHarness::itemIn(row("link"), "linkButton")->isVisible());
  EXPECT_FALSE(MainWindowHarness::itemIn(row("done"), "linkButton")->isVisible());
  EXPECT_EQ(text(MainWindowHarness::itemIn(row("link"), "taskName")), "Read about crop rotation");

  // Clicking the flag flags that task alone.
  harness->click(MainWindowHarness::itemIn(row("event"), "flagButton"));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("tasks.setFlagged") == 1; }));
  EXPECT_EQ(core.body("tasks.setFlagged").dump(), R"({"ids":["event"],"value":true})");

  ASSERT_TRUE(spinUntil([&] { return harness->item("sidebar.project.Home/Garden") != nullptr; }));
  harness->click(row("flagged"));
  spinFor(100);
  EXPECT_TRUE(harness->screenshot("list-rows"));
  harness->click(harness->item("sidebar.project.Home/Garden"));
  spinFor(200);
  EXPECT_TRUE(harness->screenshot("sidebar-counts"));
}

// Rows leaving the view come back for other tasks: a row that showed one
// task's picture never shows it for the next.
TEST_F(ListViewTest, ARowBackForAnotherTaskDropsThePictureItShowed) {
  QTemporaryDir dir;
  const QString path = dir.filePath("garden.jpg");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(photo(QColor("#3a7d44")));
  }
  // The "g" tasks' files are here; no other picture can be made.
  core.bridge->autoReply = [this, path](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
    if (name == u"file.cached") {
      const bool here = body.value("id", std::string()).starts_with("g");
      return Bridge::Reply(here ? dumpJson(Json{{"path", path.toStdString()}}) : QByteArray("{}"));
    }
    if (name == u"file.rendition") return Bridge::Reply(CoreError::refused("offline"));
    return core.answer(name, body);
  };
  auto task = [&](const QString& id, bool withFile) {
    TaskItem t;
    t.id = id;
    t.name = "Task " + id;
    if (withFile) {
      FileItem f;
      f.id = id;
      f.hash = "h-" + id;
      f.name = id + ".jpg";
      core.summaries[id] = FileSummary{1, f.name, f};
    }
    return t;
  };
  // A screenful of pictures, then tasks whose pictures cannot be had.
  QList<TaskItem> tasks;
  for (int i = 0; i < 30; ++i) tasks << task(QString("g%1").arg(i), true);
  for (int i = 0; i < 30; ++i) tasks << task(QString("o%1").arg(i), true);
  core.tasks = tasks;
  open();
  ASSERT_TRUE(spinUntil([&] { return row("g0") != nullptr; }));
  int shown = 0;
  for (int i = 0; i < 30; ++i) {
    QQuickItem* r = row(QString("g%1").arg(i));
    if (r == nullptr || !r->isVisible()) continue;
    QQuickItem* picture = MainWindowHarness::itemIn(r, "thumbnailImage");
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(
        spinUntil([&] { return picture->isVisible() && picture->property("status").toInt() == 1; }, kPictureWaitMs));
    ++shown;
  }
  EXPECT_GT(shown, 5);

  // Down to the others, in two steps: the rows that showed pictures wait
  // in the pool after the first, and come back for the second.
  QMetaObject::invokeMethod(list(), "positionViewAtIndex", Q_ARG(int, 30), Q_ARG(int, 1 /* Beginning */));
  ASSERT_TRUE(spinUntil([&] { return row("o0") != nullptr; }));
  QMetaObject::invokeMethod(list(), "positionViewAtEnd");
  ASSERT_TRUE(spinUntil([&] { return row("o29") != nullptr; }));
  int checked = 0;
  for (int i = 0; i < 30; ++i) {
    QQuickItem* r = row(QString("o%1").arg(i));
    if (r == nullptr || !r->isVisible()) continue;
    // What the row's thumbnail shows now (the one it had may linger,
    // detached, until it is deleted).
    QQuickItem* loader = MainWindowHarness::itemIn(r, "thumbnail");
    ASSERT_NE(loader, nullptr);
    QObject* thumbnail = loader->property("item").value<QObject*>();
    ASSERT_NE(thumbnail, nullptr) << i;
    QQuickItem* placeholder = MainWindowHarness::itemIn(thumbnail, "thumbnailPlaceholder");
    ASSERT_NE(placeholder, nullptr);
    ASSERT_TRUE(spinUntil([&] { return placeholder->opacity() == 1.0; }));  // its load has ended
    EXPECT_TRUE(placeholder->isVisible()) << i;
    EXPECT_FALSE(MainWindowHarness::itemIn(thumbnail, "thumbnailImage")->isVisible()) << i;
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

}  // namespace
}  // namespace nimbrel::ui
