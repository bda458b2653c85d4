// The sync-status button's popover in the main window (offscreen; under Xvfb
// it also saves a picture into build/screenshots/): it closes by the
// platform's means, Escape and a click outside it, as soon as it shows and
// wherever the focus was: right after opening, after a click inside it,
// after Tab.
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include "environment/app_environment.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "kit/testing/scripted_core.h"
#include "kit/testing/window_harness.h"
#include "records/state.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::ScriptedCore;
using testing::spinUntil;
using testing::WindowHarness;

TEST(SyncPopoverViewTest, EscapeOrAClickOutsideClosesItAsSoonAsItShows) {
  ScriptedCore core;
  core.scriptTwoProblems();
  WindowHarness h(core.env.get(), 1180, 760);
  ASSERT_TRUE(h.ok());
  QQuickItem* button = h.item("syncStatusButton");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(spinUntil([&] { return button->property("text").toString() == "Sync problems"; }));
  QObject* popover = h.object("syncProblemsPopover");
  ASSERT_NE(popover, nullptr);
  QObject* presenter = button->property("presenter").value<QObject*>();
  ASSERT_NE(presenter, nullptr);
  QQuickItem* search = h.item("searchField");
  ASSERT_NE(search, nullptr);
  QQuickWindow* w = h.window();

  auto escape = [&] { QTest::keyClick(w, Qt::Key_Escape); };
  struct Case {
    const char* what;
    std::function<void()> before;  // with the popover open
    std::function<void()> close;
  } cases[] = {
      {"Escape right after opening", [] {}, escape},
      {"Escape after a click inside",
       [&] {
         // On the view's margin, beside no control.
         QQuickItem* view = h.item("syncProblemsView");
         ASSERT_NE(view, nullptr);
         QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, view->mapToScene(QPointF(6, 6)).toPoint());
       },
       escape},
      {"Escape after Tab", [&] { QTest::keyClick(w, Qt::Key_Tab); }, escape},
      {"a click outside", [] {},
       [&] { testing::clickItem(w, h.item("mainSplit")); }},
  };
  const int mark = core.mark();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The keyboard in the search field, as a person may have left it.
    search->forceActiveFocus();
    ASSERT_TRUE(search->hasActiveFocus());
    // (Its scopes show beside it.)
    ASSERT_TRUE(h.waitForFrame());
    h.click(button);
    ASSERT_TRUE(spinUntil([&] {
      return popover->property("opened").toBool() && h.items("syncProblemRow").size() == 2;
    }));
    if (std::string(c.what) == "Escape right after opening") {
      EXPECT_TRUE(h.screenshot("sync-popover"));
    }
    c.before();
    ASSERT_TRUE(popover->property("visible").toBool());
    c.close();
    EXPECT_TRUE(spinUntil([&] { return !popover->property("visible").toBool(); }));
    EXPECT_FALSE(presenter->property("showProblems").toBool());
  }
  // Closing retried or discarded nothing.
  const QStringList sent = core.namesSince(mark);
  EXPECT_FALSE(sent.contains("problems.retry") || sent.contains("problems.discard")) << sent.join(",").toStdString();
}

// Every dialog and popover of the main window tells a screen reader its
// name as it opens: the sheets their headings, the delete confirmation its
// question, the sync popover its title. No dialog shown is left unnamed.
TEST(SyncPopoverViewTest, EveryDialogAndPopoverHasAName) {
  testing::activateAccessibility();
  ScriptedCore core;
  core.scriptTwoProblems();
  core.tasks = ScriptedCore::makeTasks(3);
  WindowHarness h(core.env.get(), 1180, 760);
  ASSERT_TRUE(h.ok());
  WindowModel* m = h.model();
  m->setSelection({"t1"});
  QQuickItem* button = h.item("syncStatusButton");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(spinUntil([&] { return button->property("text").toString() == "Sync problems"; }));

  // The names of the dialogs shown, "" for one without.
  auto dialogNames = [&] {
    QStringList out;
    const testing::AccessibleTree tree = testing::AccessibleTree::of(h.window());
    for (int i : tree.shown(QAccessible::Dialog)) out << tree.at(i).name;
    return out;
  };
  struct Case {
    const char* object;
    QString name;
    std::function<void()> open;
    std::function<void()> close;
  } cases[] = {
      {"importSheet", "Import Data", [&] { m->setShowImport(true); }, [&] { m->setShowImport(false); }},
      {"exportSheet", "Export Your Data", [&] { m->setShowExport(true); }, [&] { m->setShowExport(false); }},
      {"deleteConfirmation", "", [&] { m->setConfirmDelete(true); }, [&] { m->setConfirmDelete(false); }},
      {"syncProblemsPopover", "Changes That Haven't Synced", [&] { h.click(button); },
       [&] { QTest::keyClick(h.window(), Qt::Key_Escape); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    QObject* dialog = h.object(c.object);
    ASSERT_NE(dialog, nullptr);
    c.open();
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    ASSERT_TRUE(h.waitForFrame());
    // The delete confirmation's question names what it deletes.
    const QString name = c.name.isEmpty() ? dialog->property("title").toString() : c.name;
    EXPECT_FALSE(name.isEmpty());
    EXPECT_EQ(dialogNames().join(" | ").toStdString(), name.toStdString());
    c.close();
    ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
  }
}

}  // namespace
}  // namespace nimbrel::ui
