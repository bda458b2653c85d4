// The sidebar and the task list against the real core (libnimbrel-core.so,
// offline, "testing" on), in the real main window: files dropped on a
// project row become tasks of that project, each with its file; a task
// dragged onto a category moves there; the sidebar's counts follow. Rows
// clicked a moment ago hold still, so a second click changes the same task.
//
// The core can start once per process: the tests share one, each working in
// lists of its own.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUndoStack>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "client/core.h"
#include "client/settings_choice.h"
#include "client/core_link.h"
#include "environment/app_environment.h"
#include "kit/testing/qt_test_main.h"
#include "kit/task_transfer.h"
#include "task_list_presenter.h"
#include "testing/view_harness.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::MainWindowHarness;
using testing::spinUntil;

// The process's one core, started on first use.
struct RealCore {
  QTemporaryDir dir;
  std::unique_ptr<AppEnvironment> env;
};
RealCore* real = nullptr;

class RealCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (real != nullptr) return;
    real = new RealCore;
    ASSERT_TRUE(real->dir.isValid());
    real->env = std::make_unique<AppEnvironment>(
        std::make_shared<CoreLink>(), AppEnvironment::Options{real->dir.filePath("data"), real->dir.filePath("cache"),
                                                              QStringLiteral("http://127.0.0.1:9/api/v1"), true});
    real->env->start();
    ASSERT_TRUE(spinUntil([&] { return real->env->core()->isReady(); }, 30000))
        << real->env->core()->problemText().toStdString();
  }

  static void TearDownTestSuite() {
    delete real;
    real = nullptr;
  }

  AppEnvironment& env = *real->env;
  Core* core = real->env->core();

  QString add(const char* name, const char* category, const char* project) {
    std::optional<Expected<TaskAndAction>> r;
    core->addTask(name, Placement{"General", category, project, std::nullopt}, TaskFields{}, nullptr,
                  [&](Expected<TaskAndAction> a) { r = a; });
    EXPECT_TRUE(spinUntil([&] { return r.has_value(); }, 10000));
    EXPECT_TRUE(r && r->ok());
    return r && r->ok() ? r->value().task.id : QString();
  }
  std::optional<TaskItem> fetch(const QString& id) {
    std::optional<QList<TaskItem>> got;
    core->fetchTasks({id}, nullptr, [&](QList<TaskItem> t) { got = t; });
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
    if (!got || got->isEmpty()) return std::nullopt;
    return got->first();
  }
};

TEST_F(RealCoreTest, FilesDroppedOnTheSidebarBecomeTasksAndTasksMove) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString weeds = add("Weed the beds", "Home", "Garden");
  add("Quarterly report", "Work", "Reports");

  MainWindowHarness harness(&env);
  ASSERT_TRUE(harness.ok());
  // Home comes first and unfolds, with its project.
  ASSERT_TRUE(spinUntil([&] { return harness.item("sidebar.project.Home/Garden") != nullptr; }, 10000));
  auto badge = [&](const QString& row) {
    QQuickItem* r = harness.item(row);
    QQuickItem* b = MainWindowHarness::itemIn(r, "badgeText");
    QQuickItem* shown = MainWindowHarness::itemIn(r, "badge");
    return b && shown && shown->isVisible() ? b->property("text").toString() : QString("0");
  };
  ASSERT_TRUE(spinUntil([&] { return badge("sidebar.category.Home") == "1" && badge("sidebar.category.Work") == "1"; }));
  EXPECT_EQ(badge("sidebar.project.Home/Garden"), "1");

  // Three files, and a web link that is left out.
  QStringList paths;
  for (const char* name : {"one.txt", "two.md", "three.csv"}) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("contents of ") + name);
    paths << f.fileName();
  }
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(paths[0]), QUrl("https://example.org/page"), QUrl::fromLocalFile(paths[1]),
                 QUrl::fromLocalFile(paths[2])});
  EXPECT_TRUE(harness.drop(harness.item("sidebar.project.Home/Garden"), files));
  // The project's count and its category's come from two requests: each
  // may arrive after the other.
  ASSERT_TRUE(spinUntil([&] { return badge("sidebar.project.Home/Garden") == "4"; }, 15000));
  EXPECT_TRUE(spinUntil([&] { return badge("sidebar.category.Home") == "4"; }))
      << badge("sidebar.category.Home").toStdString();
  EXPECT_FALSE(core->hasProblem()) << core->problemText().toStdString();

  // Each new task of the project, named after its file, holds that file.
  TaskQuery q;
  q.list = ListSpec::from(SidebarItem::project("Home", "Garden"));
  q.view = QStringLiteral("all");
  q.sort = QStringLiteral("createdOldest");
  q.limit = 50;
  std::optional<Expected<std::optional<ListReply>>> listed;
  core->listTasks(q, nullptr, [&](Expected<std::optional<ListReply>> r) { listed = r; });
  ASSERT_TRUE(spinUntil([&] { return listed.has_value(); }));
  ASSERT_TRUE(listed->ok() && listed->value().has_value());
  QStringList names, ids;
  for (const TaskItem& t : listed->value()->tasks) {
    names << t.name;
    ids << t.id;
  }
  EXPECT_EQ(names, (QStringList{"Weed the beds", "one.txt", "two.md", "three.csv"}));
  std::optional<QMap<QString, FileSummary>> summaries;
  core->fileSummaries(ids, nullptr, [&](QMap<QString, FileSummary> s) { summaries = s; });
  ASSERT_TRUE(spinUntil([&] { return summaries.has_value(); }));
  for (const TaskItem& t : listed->value()->tasks) {
    if (t.id == weeds) {
      EXPECT_FALSE(summaries->contains(t.id));
      continue;
    }
    ASSERT_TRUE(summaries->contains(t.id)) << t.name.toStdString();
    EXPECT_EQ(summaries->value(t.id).count, 1) << t.name.toStdString();
    EXPECT_EQ(summaries->value(t.id).firstName, t.name);
  }

  // A task dragged onto a category: into it, under the default project.
  QMimeData payload;
  payload.setData(QString::fromLatin1(taskTransfer::kMimeType), taskTransfer::encode(TaskTransfer{{weeds}}));
  EXPECT_TRUE(harness.drop(harness.item("sidebar.category.Work"), payload));
  ASSERT_TRUE(spinUntil([&] { return badge("sidebar.category.Work") == "2"; }, 15000));
  EXPECT_TRUE(spinUntil([&] { return badge("sidebar.category.Home") == "3"; }))
      << badge("sidebar.category.Home").toStdString();
  std::optional<QList<TaskItem>> moved;
  core->fetchTasks({weeds}, nullptr, [&](QList<TaskItem> t) { moved = t; });
  ASSERT_TRUE(spinUntil([&] { return moved.has_value(); }));
  ASSERT_EQ(moved->size(), 1);
  EXPECT_EQ(moved->first().category, "Work");
  EXPECT_EQ(moved->first().project, "Inbox");
  EXPECT_EQ(moved->first().context, "General");
  // The move can be undone from the window's stack.
  ASSERT_NE(harness.model()->undoManager(), nullptr);
  EXPECT_EQ(harness.model()->undoManager()->undoText(), "Move");

  // A task payload on a row that takes no tasks is refused.
  EXPECT_FALSE(harness.drop(harness.item("sidebar.flagged"), payload));
}

TEST_F(RealCoreTest, RowsHoldStillUnderThePointerSoASecondClickChangesTheSameTask) {
  const QString first = add("Post the letters", "Errands", "Today");
  const QString second = add("Buy stamps", "Errands", "Today");
  const QString third = add("Return the books", "Errands", "Today");

  MainWindowHarness harness(&env);
  ASSERT_TRUE(harness.ok());
  harness.model()->setSidebar(SidebarItem::project("Errands", "Today"));
  TaskListPresenter* list = harness.list();
  ASSERT_NE(list, nullptr);
  auto now = std::chrono::steady_clock::now();
  list->setClock([&] { return now; });
  auto rowOf = [&](const QString& id) -> QQuickItem* {
    for (QQuickItem* r : harness.items("task.row")) {
      if (r->property("taskId").toString() == id) return r;
    }
    return nullptr;
  };
  ASSERT_TRUE(spinUntil([&] { return list->total() == 3 && rowOf(first) != nullptr; }, 10000));
  // The middle of a button of the task's row, once the list has laid out
  // its rows (a row that moved takes its place at the next layout).
  auto at = [&](const QString& id, const char* button) {
    EXPECT_TRUE(spinUntil([&] { return rowOf(id) != nullptr; }, 10000));
    QMetaObject::invokeMethod(harness.item("taskList"), "forceLayout");
    QQuickItem* b = MainWindowHarness::itemIn(rowOf(id), button);
    return b != nullptr ? b->mapToScene(QPointF(b->width() / 2, b->height() / 2)).toPoint() : QPoint(-1, -1);
  };

  // Done: the core drops the task from this open list, but its row stays,
  // struck through, where the pointer is.
  const QPoint circle = at(first, "completeButton");
  const QPointF rowPlace = rowOf(first)->mapToScene(QPointF(0, 0));
  QTest::mouseClick(harness.window(), Qt::LeftButton, Qt::NoModifier, circle);
  ASSERT_TRUE(spinUntil([&] { return fetch(first)->isCompleted() && list->total() == 2; }, 10000));
  QQuickItem* row = rowOf(first);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->mapToScene(QPointF(0, 0)), rowPlace);
  EXPECT_TRUE(row->property("done").toBool());
  EXPECT_EQ(row->property("completionLabel").toString(), "Mark as not done");
  EXPECT_EQ(list->rows()->count(), 3);

  // 0.4 s later the same place is the same task: marked not done again.
  now += std::chrono::milliseconds(400);
  list->checkSettled();
  EXPECT_TRUE(list->settling());
  QTest::mouseClick(harness.window(), Qt::LeftButton, Qt::NoModifier, circle);
  ASSERT_TRUE(spinUntil([&] { return !fetch(first)->isCompleted(); }, 10000));
  EXPECT_FALSE(fetch(second)->isCompleted());
  EXPECT_FALSE(fetch(third)->isCompleted());
  EXPECT_EQ(harness.model()->undoManager()->undoText(), "Mark as Not Done");

  now += TaskListPresenter::kSettle;
  list->checkSettled();
  EXPECT_FALSE(list->settling());

  // Flagged: the row (the oldest, at the bottom) moves to the top only once
  // the settle time is over.
  ASSERT_TRUE(spinUntil([&] { return list->total() == 3; }, 10000));
  const int before = list->rows()->indexOf(first);
  ASSERT_GT(before, 0);
  QTest::mouseClick(harness.window(), Qt::LeftButton, Qt::NoModifier, at(first, "flagButton"));
  ASSERT_TRUE(spinUntil([&] { return fetch(first)->flagged && list->holdsReply(); }, 10000));
  EXPECT_EQ(list->rows()->indexOf(first), before);
  ASSERT_NE(rowOf(first), nullptr);
  EXPECT_TRUE(rowOf(first)->property("flagged").toBool());
  now += TaskListPresenter::kSettle;
  list->checkSettled();
  EXPECT_FALSE(list->settling());
  EXPECT_TRUE(spinUntil([&] { return list->rows()->indexOf(first) == 0; }, 10000));

  // The pointer leaving the list ends the wait as well.
  QTest::mouseClick(harness.window(), Qt::LeftButton, Qt::NoModifier, at(first, "completeButton"));
  ASSERT_TRUE(spinUntil([&] { return fetch(first)->isCompleted(); }, 10000));
  EXPECT_TRUE(list->settling());
  list->pointerLeft();
  EXPECT_TRUE(spinUntil([&] { return rowOf(first) == nullptr && list->rows()->count() == 2; }, 10000));

  // A double-click on a circle is two clicks on the same task: done, then
  // not done; it opens nothing.
  QUndoStack* undo = harness.model()->undoManager();
  // The last step is in the stack (its reply may come after the task's record).
  ASSERT_TRUE(spinUntil([&] { return undo->undoText() == "Mark as Done"; }));
  const int steps = undo->count();
  QTest::mouseDClick(harness.window(), Qt::LeftButton, Qt::NoModifier, at(second, "completeButton"));
  ASSERT_TRUE(spinUntil([&] { return undo->count() == steps + 2; }, 10000));
  EXPECT_EQ((QSet<QString>{undo->text(steps), undo->text(steps + 1)}), (QSet<QString>{"Mark as Done", "Mark as Not Done"}));
  EXPECT_FALSE(fetch(second)->isCompleted());
  EXPECT_FALSE(fetch(third)->isCompleted());
}

// A task selected deep in a long list (past the first page of 200 rows)
// stays selected, and in the inspector, in another list that holds it,
// though that list's first page lacks it; a list that does not hold it
// drops it.
TEST_F(RealCoreTest, ASelectionPastTheFirstPageFollowsTheWholeList) {
  // 250 tasks of one project (the oldest last), then 210 of another
  // category: the newest first in all tasks.
  int answered = 0;
  auto addMany = [&](const char* category, const char* project, int n) {
    for (int i = 0; i < n; ++i) {
      core->addTask(QStringLiteral("%1 %2").arg(QLatin1String(project)).arg(i, 3, 10, QLatin1Char('0')),
                    Placement{"General", category, project, std::nullopt}, TaskFields{}, nullptr,
                    [&](Expected<TaskAndAction> a) {
                      EXPECT_TRUE(a.ok());
                      ++answered;
                    });
    }
  };
  addMany("Deep", "Probe", 250);
  addMany("Wide", "Other", 210);
  ASSERT_TRUE(spinUntil([&] { return answered == 460; }, 60000)) << answered;

  MainWindowHarness harness(&env);
  ASSERT_TRUE(harness.ok());
  WindowModel* model = harness.model();
  model->setSidebar(SidebarItem::project("Deep", "Probe"));
  TaskListPresenter* list = harness.list();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(spinUntil([&] { return list->total() == 250 && list->rows()->count() == 200; }, 10000));
  // Scrolled down: the page grows, and the oldest task's row, the last,
  // is clicked.
  QQuickItem* view = harness.item("taskList");
  QMetaObject::invokeMethod(view, "positionViewAtIndex", Q_ARG(int, 190), Q_ARG(int, 4 /* Contain */));
  ASSERT_TRUE(spinUntil([&] { return list->rows()->count() == 250; }, 10000));
  const TaskItem deep = list->rows()->task(249);
  ASSERT_EQ(deep.name, "Probe 000");
  QMetaObject::invokeMethod(view, "positionViewAtIndex", Q_ARG(int, 249), Q_ARG(int, 4 /* Contain */));
  auto rowOf = [&](const QString& id) -> QQuickItem* {
    for (QQuickItem* r : harness.items("task.row")) {
      if (r->property("taskId").toString() == id) return r;
    }
    return nullptr;
  };
  ASSERT_TRUE(spinUntil([&] { return rowOf(deep.id) != nullptr; }));
  harness.click(rowOf(deep.id));
  ASSERT_EQ(model->selectionList(), QStringList{deep.id});
  auto editing = [&](const QString& id) {
    QQuickItem* editor = harness.item("taskEditor");
    QObject* e = editor != nullptr && editor->isVisible() ? editor->property("editor").value<QObject*>() : nullptr;
    return e != nullptr && e->property("taskID").toString() == id;
  };
  ASSERT_TRUE(spinUntil([&] { return editing(deep.id); }, 10000));

  // All tasks holds it, past its first 200 rows: still selected, still in
  // the inspector.
  model->setSidebar(SidebarItem::allTasks());
  ASSERT_TRUE(spinUntil([&] { return list->total() >= 460 && list->rows()->count() == 200; }, 10000));
  EXPECT_LT(list->rows()->indexOf(deep.id), 0) << "the first page holds it";
  // Until the core has answered about it, and after.
  ASSERT_TRUE(spinUntil([&] { return !list->pruning(); }, 10000));
  EXPECT_EQ(model->selectionList(), QStringList{deep.id});
  EXPECT_TRUE(editing(deep.id));

  // The other category does not (and its 210 tasks are more than a page).
  model->setSidebar(SidebarItem::category("Wide"));
  ASSERT_TRUE(spinUntil([&] { return list->total() == 210; }, 10000));
  EXPECT_TRUE(spinUntil([&] { return model->selection().isEmpty(); }, 10000));
  EXPECT_TRUE(spinUntil([&] {
    QQuickItem* placeholder = harness.item("noTaskSelected");
    return placeholder != nullptr && placeholder->isVisible() && harness.item("taskEditor") == nullptr;
  }, 10000));
}

// Pasted lines against the real core, which serves requests side by side:
// the tasks are made in the order pasted, and the list shows them in that
// order when it lists the oldest first (and the newest first by default).
TEST_F(RealCoreTest, PastedLinesAreMadeAndListedInTheOrderPasted) {
  MainWindowHarness harness(&env);
  ASSERT_TRUE(harness.ok());
  harness.model()->setSidebar(SidebarItem::project("Kitchen", "Shopping"));
  TaskListPresenter* list = harness.list();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(spinUntil([&] { return list->loaded(); }, 10000));
  QQuickItem* field = harness.item("list.newTask");
  ASSERT_TRUE(spinUntil([&] { return field->property("placeholderText").toString().contains("Shopping"); }));
  const QStringList pasted{"Milk", "Eggs", "Bread", "Butter", "Flour", "Sugar"};
  harness.click(field);
  ASSERT_TRUE(field->hasActiveFocus());
  QGuiApplication::clipboard()->setText(pasted.join(u'\n'));
  QTest::keyClick(harness.window(), Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(harness.window(), Qt::Key_Return);
  auto shown = [&] {
    QStringList names;
    for (const TaskItem& t : list->rows()->tasks()) names << t.name;
    return names;
  };
  ASSERT_TRUE(spinUntil([&] { return shown().size() == pasted.size(); }, 10000)) << shown().join(", ").toStdString();
  QStringList newestFirst = pasted;
  std::reverse(newestFirst.begin(), newestFirst.end());
  EXPECT_EQ(shown(), newestFirst);
  // Chosen as the view menu chooses it (shown, and sent to the core): a
  // state the core publishes meanwhile keeps it.
  CoreSettings oldestFirst = core->state().settings;
  oldestFirst.sortOrder = "createdOldest";
  chooseSettings(core, oldestFirst);
  EXPECT_TRUE(spinUntil([&] { return shown() == pasted; }, 10000)) << shown().join(", ").toStdString();
  chooseSettings(core, [&] {
    CoreSettings s = core->state().settings;
    s.sortOrder = "manual";
    return s;
  }());
}

}  // namespace
}  // namespace nimbrel::ui
