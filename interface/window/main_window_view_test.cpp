// The main window on screen (offscreen; under Xvfb it also saves pictures
// into build/screenshots/) against a scripted core: a narrow window keeps
// the task list's rows readable, the toolbar keeps its shape while a sync
// runs, the search field's clear button draws its cross, and no tool tip
// covers the menu or pop-up its control opened.
#include <QFont>
#include <QGuiApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "environment/app_environment.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "kit/testing/window_harness.h"
#include "main_window_presenter.h"
#include "records/dates.h"
#include "records/state.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::ScriptedCore;
using testing::spinUntil;
using testing::WindowHarness;

// The rect of item in the window's coordinates.
QRectF sceneRect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// Tasks as a user has them: names of a few words, a category and project,
// dates, a link and a file; the first detail of each row is its category
// and project ("Groceries › Weekly").
QList<TaskItem> everydayTasks() {
  QList<TaskItem> out;
  auto add = [&](const QString& id, const QString& name, const QString& category, const QString& project) {
    TaskItem t;
    t.id = id;
    t.name = name;
    t.context = "Home";
    t.category = category;
    t.project = project;
    out << t;
    return &out.last();
  };
  add("milk", "Buy oat milk", "Groceries", "Weekly");
  add("plumber", "Call the plumber about the boiler", "General", "House");
  TaskItem* dentist = add("dentist", "Dentist appointment", "Health", "Checkups");
  dentist->type = "VEVENT";
  dentist->startDate = *parseDate("2026-03-14T09:00:00Z");
  dentist->dueDate = *parseDate("2026-03-14T10:00:00Z");
  TaskItem* article = add("article", "Read about crop rotation", "Garden", "Planning");
  article->url = "https://example.org/crop-rotation";
  add("photos", "Sort the holiday photos", "General", "Photos");
  add("taxes", "File the tax return", "Paperwork", "Taxes");
  return out;
}

// Every row shown reads: its name and its details have room for some 25
// characters, and the first detail (category › project) shows whole.
void expectReadableRows(WindowHarness& h, const QList<TaskItem>& tasks) {
  int rows = 0;
  for (QQuickItem* row : h.items("task.row")) {
    if (!row->isVisible()) continue;
    ++rows;
    const QString id = row->property("taskId").toString();
    SCOPED_TRACE(id.toStdString());
    QQuickItem* name = WindowHarness::itemIn(row, "taskName");
    QQuickItem* details = WindowHarness::itemIn(row, "details");
    ASSERT_TRUE(name && details);
    const QFontMetricsF names(name->property("font").value<QFont>());
    EXPECT_GE(name->width(), names.horizontalAdvance(QString(25, u'x')));
    EXPECT_FALSE(name->property("truncated").toBool()) << name->property("text").toString().toStdString();
    const auto task = std::find_if(tasks.begin(), tasks.end(), [&](const TaskItem& t) { return t.id == id; });
    ASSERT_NE(task, tasks.end());
    const QFontMetricsF small(details->property("font").value<QFont>());
    // The symbol (as tall as the text) and a blank before the text.
    const qreal first = small.height() + small.horizontalAdvance(" " + task->category + " \u203A " + task->project);
    EXPECT_GE(details->width(), std::max(first, small.horizontalAdvance(QString(25, u'x'))));
  }
  EXPECT_EQ(rows, tasks.size());
}

// At 860 × 560 and at the window's minimum width, with nothing selected and
// with a task selected: the list keeps the width its rows need; the
// sidebar folds away first, then the inspector, never the list.
TEST(MainWindowViewTest, ANarrowWindowKeepsTheListsRowsReadable) {
  ScriptedCore core;
  core.tasks = everydayTasks();
  FileItem photo;
  photo.id = "photo";
  photo.hash = "h-photo";
  photo.name = "beach.jpg";
  core.summaries["photos"] = FileSummary{3, "beach.jpg", photo};
  WindowHarness h(core.env.get(), 860, 560);
  ASSERT_TRUE(h.ok());
  QQuickItem* main = h.item("mainWindow");
  auto* presenter = main->property("presenter").value<MainWindowPresenter*>();
  ASSERT_NE(presenter, nullptr);
  ASSERT_TRUE(spinUntil([&] { return h.items("task.row").size() == core.tasks.size(); }));

  const struct {
    int width, height;
    bool selected;
    const char* picture;
    bool sidebar, inspector;
  } cases[] = {
      {860, 560, false, "main-narrow-empty", true, true},
      {860, 560, true, "main-narrow-selected", true, true},
      {520, 480, false, "main-minimum-empty", false, false},
      {520, 480, true, "main-minimum-selected", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture);
    ASSERT_TRUE(h.model()->showInspector());
    h.model()->setSelectionList(c.selected ? QStringList{"plumber"} : QStringList{});
    h.window()->resize(c.width, c.height);
    ASSERT_TRUE(spinUntil([&] { return h.window()->width() == c.width && main->width() == c.width; }));
    QQuickItem* sidebar = h.item("sidebarColumn");
    QQuickItem* detail = h.item("detailColumn");
    QQuickItem* inspector = h.item("inspectorColumn");
    ASSERT_TRUE(spinUntil([&] {
      h.waitForFrame();
      return sidebar->isVisible() == c.sidebar && inspector->isVisible() == c.inspector &&
             detail->width() >= presenter->detailMinimumWidth();
    })) << "sidebar " << sidebar->isVisible() << " " << sidebar->width() << ", detail " << detail->width()
        << ", inspector " << inspector->isVisible() << " " << inspector->width();
    if (c.inspector) {
      const char* shown = c.selected ? "taskEditor" : "noTaskSelected";
      ASSERT_TRUE(spinUntil([&] {
        QQuickItem* i = WindowHarness::itemIn(inspector, shown);
        return i != nullptr && i->isVisible();
      })) << shown;
      EXPECT_EQ(inspector->width(), MainWindowPresenter::kInspectorMinimum);
      EXPECT_LE(sceneRect(inspector).right(), c.width);
    }
    // The whole width goes to the columns shown.
    const qreal columns = (c.sidebar ? sidebar->width() + MainWindowPresenter::kHandle : 0) + detail->width() +
                          (c.inspector ? inspector->width() + MainWindowPresenter::kHandle : 0);
    EXPECT_NEAR(columns, c.width, 1);
    h.waitForFrame();
    expectReadableRows(h, core.tasks);
    EXPECT_TRUE(h.screenshot(c.picture));
    if (c.width == 860 && !c.selected) EXPECT_TRUE(h.screenshot("narrow-event-row"));
  }

  // Wide again: the columns at their first widths, the editor back.
  h.window()->resize(1180, 760);
  EXPECT_TRUE(spinUntil([&] {
    return h.item("sidebarColumn")->width() == MainWindowPresenter::kSidebarIdeal &&
           h.item("inspectorColumn")->isVisible() &&
           h.item("inspectorColumn")->width() == MainWindowPresenter::kInspectorIdeal;
  }));
  QQuickItem* editor = WindowHarness::itemIn(h.item("inspectorColumn"), "taskEditor");
  EXPECT_TRUE(editor != nullptr && editor->isVisible());
}

// The toolbar and what lies under it stay where they are when the spinner
// or the upload's progress takes the place of the "Sync" label, and after.
TEST(MainWindowViewTest, TheToolbarKeepsItsShapeWhileSyncing) {
  ScriptedCore core;
  core.tasks = everydayTasks();
  core.editState([](CoreState& s) { s.sync.state = "idle"; });
  WindowHarness h(core.env.get(), 1180, 760);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(spinUntil([&] { return h.items("task.row").size() == core.tasks.size(); }));
  QQuickItem* button = h.item("syncStatusButton");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(spinUntil([&] { return button->property("text").toString() == "Sync"; }));
  const char* const watched[] = {"mainToolbar", "syncStatusButton", "windowTitleBlock", "searchField",
                                 "inspectorToggle", "mainSplit", "taskList"};
  // Each item's place and size in the window, as "name x,y w×h".
  auto geometry = [&] {
    h.waitForFrame();
    h.waitForFrame();
    std::vector<std::string> out;
    for (const char* name : watched) {
      const QRectF r = sceneRect(h.item(name));
      out.push_back(QStringLiteral("%1 %2,%3 %4x%5").arg(name).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString());
    }
    return out;
  };
  const std::vector<std::string> idle = geometry();
  EXPECT_TRUE(h.screenshot("toolbar-idle"));
  for (double percent : {-1.0, 0.5}) {
    SCOPED_TRACE(percent);
    core.editState([&](CoreState& s) {
      s.sync.state = "syncing";
      s.sync.uploadPercent = percent;
    });
    const char* indicator = percent < 0 ? "syncSpinner" : "syncUploadProgress";
    // (In the scene: the indicator of an earlier round may linger unparented.)
    ASSERT_TRUE(spinUntil([&] {
      const QList<QQuickItem*> shown = h.items(indicator);
      return std::any_of(shown.begin(), shown.end(), [](QQuickItem* i) { return i->isVisible(); });
    }));
    EXPECT_EQ(geometry(), idle);
    if (percent < 0) {
      EXPECT_TRUE(h.screenshot("toolbar-syncing"));
    }
    core.editState([](CoreState& s) { s.sync.state = "idle"; });
    ASSERT_TRUE(spinUntil([&] { return button->property("text").toString() == "Sync"; }));
    EXPECT_EQ(geometry(), idle);
  }
}

// The tool tip a control shows: its own (a ToolTip of that name) or the
// window's shared one that its attached ToolTip drives.
QObject* toolTipOf(WindowHarness& h, QQuickItem* button, const char* own) {
  if (own != nullptr) return h.object(own);
  for (QObject* child : button->children()) {
    if (child->inherits("QQuickToolTipAttached")) return child->property("toolTip").value<QObject*>();
  }
  return nullptr;
}

// No tool tip stands over a menu or a pop-up that its own control opened:
// the Show and Sort buttons' menus, the sync button's problems. The
// pointer rests on each control until its tip shows, then clicks it. Tool
// tips follow the pointer's hovering, which a window of the offscreen
// platform is never given: the test runs under Xvfb
// (ui_window_view_screenshots).
TEST(MainWindowViewTest, NoToolTipOverTheMenuOrPopUpOfItsControl) {
  if (QGuiApplication::platformName() == u"offscreen") GTEST_SKIP() << "no hovering offscreen";
  ScriptedCore core;
  core.tasks = everydayTasks();
  core.editState([](CoreState& s) { s.problems = 2; });
  // Narrow: the view types are a menu.
  WindowHarness h(core.env.get(), 860, 560);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(spinUntil([&] { return h.items("task.row").size() == core.tasks.size(); }));
  const struct {
    const char* button;
    const char* popup;
    const char* tip;  // its own tool tip; none: the attached one
    const char* picture;
  } cases[] = {
      {"viewTypeMenuButton", "viewTypeMenu", nullptr, nullptr},
      {"sortMenuButton", "sortMenu", nullptr, "menu-tooltip"},
      {"syncStatusButton", "syncProblemsPopover", "syncStatusToolTip", "sync-popover-tooltip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    QQuickItem* button = h.item(c.button);
    ASSERT_TRUE(button != nullptr && button->isVisible());
    QObject* popup = h.object(c.popup);
    ASSERT_NE(popup, nullptr);
    const QPoint centre = sceneRect(button).center().toPoint();
    QTest::mouseMove(h.window(), centre);
    QObject* tip = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      tip = toolTipOf(h, button, c.tip);
      return tip != nullptr && tip->property("visible").toBool();
    }, 10000)) << "no tool tip while the pointer rests";
    h.click(button);
    ASSERT_TRUE(spinUntil([&] { return popup->property("opened").toBool(); }));
    ASSERT_TRUE(h.waitForFrame());
    EXPECT_FALSE(tip->property("visible").toBool());
    // Nor does it come back while the pointer stays and the pop-up is open.
    testing::spinFor(1200);
    EXPECT_TRUE(popup->property("opened").toBool());
    EXPECT_FALSE(tip->property("visible").toBool());
    if (c.picture != nullptr) EXPECT_TRUE(h.screenshot(c.picture));
    QMetaObject::invokeMethod(popup, "close");
    ASSERT_TRUE(spinUntil([&] { return !popup->property("visible").toBool(); }));
    QTest::mouseMove(h.window(), QPoint(centre.x(), 300));
    ASSERT_TRUE(spinUntil([&] { return !tip->property("visible").toBool(); }));
  }
}

// The clear button of the search field is a grey disc with a white cross,
// and clears the search.
TEST(MainWindowViewTest, TheSearchFieldsClearButtonShowsItsCross) {
  ScriptedCore core;
  WindowHarness h(core.env.get(), 1180, 760);
  ASSERT_TRUE(h.ok());
  h.model()->setSearchText("milk");
  QQuickItem* clear = h.item("searchClearButton");
  QQuickItem* symbol = h.item("searchClearSymbol");
  ASSERT_TRUE(clear && symbol);
  ASSERT_TRUE(spinUntil([&] { return clear->isVisible() && symbol->property("status").toInt() == 1; }));
  h.waitForFrame();
  const QImage shot = h.window()->grabWindow();
  ASSERT_FALSE(shot.isNull());
  const qreal scale = shot.width() / qreal(h.window()->width());
  const QPointF centre = sceneRect(symbol).center() * scale;
  // Within the disc (radius 7 of the 16-point symbol): the grey disc and,
  // across its middle, the white cross.
  int grey = 0, white = 0;
  const int r = static_cast<int>(4 * scale);
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      const QColor c = shot.pixelColor(static_cast<int>(centre.x()) + dx, static_cast<int>(centre.y()) + dy);
      if (c.lightness() >= 230) ++white;
      if (std::abs(c.red() - 0x8e) < 24 && std::abs(c.green() - 0x8e) < 24 && std::abs(c.blue() - 0x93) < 24) ++grey;
    }
  }
  EXPECT_GE(white, 6 * scale * scale) << "no cross on the disc";
  EXPECT_GE(grey, 20 * scale * scale) << "no disc";
  EXPECT_TRUE(h.screenshot("search-clear"));

  h.click(clear);
  EXPECT_TRUE(spinUntil([&] { return h.model()->searchText().isEmpty() && !clear->isVisible(); }));
}

}  // namespace
}  // namespace nimbrel::ui
