// The tray's panel on screen (offscreen; under Xvfb with NIMBREL_SCREENSHOTS
// set it also saves a picture of its sync problems): 340 points wide, its
// quick-add field taking the keyboard whenever the panel comes up, and the
// sync status button's problems shown in the panel, whole and usable.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "client/core.h"
#include "environment/app_environment.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "kit/testing/scripted_core.h"

namespace nimbrel::ui {
namespace {

using testing::ScriptedCore;
using testing::spinUntil;

// Whether the item shows whole inside the window.
bool inside(QQuickWindow* w, QQuickItem* item) {
  if (item == nullptr || !item->isVisible()) return false;
  const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return r.width() > 0 && r.height() > 0 && QRectF(0, 0, w->width(), w->height()).contains(r);
}

TEST(TrayPanel, ItsSyncProblemsShowInThePanelAndItsQuickAddTakesTheKeyboard) {
  ScriptedCore core;
  core.scriptTwoProblems();

  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Nimbrel/Shell/TrayPanel.qml")));
  std::unique_ptr<QObject> root(
      component.createWithInitialProperties({{QStringLiteral("env"), QVariant::fromValue(core.env.get())}}));
  ASSERT_TRUE(root) << component.errorString().toStdString();
  auto* panel = qobject_cast<QQuickWindow*>(root.get());
  ASSERT_NE(panel, nullptr);
  auto item = [&](const char* name) { return testing::findItem(panel->contentItem(), QString::fromLatin1(name)); };

  // Each time the panel comes up, the quick-add field has the keyboard.
  for (int round = 0; round < 2; ++round) {
    panel->show();
    panel->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    ASSERT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == panel; })) << "round " << round;
    EXPECT_EQ(panel->width(), 340);
    QQuickItem* text = item("quickAddText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(spinUntil([&] { return text->hasActiveFocus(); })) << "round " << round;
    text->setFocus(false);
    panel->hide();
    // Under X, until the server's focus-out has come the hidden panel is
    // still the focus window, and it would come after the next show: the
    // panel, no longer active, would hide itself. (Offscreen, nothing takes
    // the focus from a hidden window.)
    const bool x11 = QGuiApplication::platformName() == u"xcb";
    ASSERT_TRUE(spinUntil([&] { return !panel->isVisible() && (!x11 || QGuiApplication::focusWindow() != panel); }));
  }
  panel->show();
  panel->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
  ASSERT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == panel; }));

  // "Sync problems": the list with Retry, Discard and Done, all of it in the
  // panel's window.
  QQuickItem* sync = item("syncStatusButton");
  ASSERT_NE(sync, nullptr);
  ASSERT_TRUE(spinUntil([&] { return sync->property("text").toString() == "Sync problems"; }));
  testing::clickItem(panel, sync);
  ASSERT_TRUE(spinUntil([&] {
    return testing::findItems(panel->contentItem(), "syncProblemRow").size() == 2 && panel->width() >= 520;
  }));
  ASSERT_TRUE(spinUntil([&] { return inside(panel, item("syncProblemsDone")); }));
  EXPECT_FALSE(item("menuBarQuickAdd")->isVisible());
  for (const char* name : {"syncProblemsView", "syncProblemsList", "retryAllButton", "syncProblemsDone"}) {
    EXPECT_TRUE(inside(panel, item(name))) << name;
  }
  for (const char* name : {"syncProblemRow", "syncProblemRetry", "syncProblemDiscard"}) {
    const QList<QQuickItem*> all = testing::findItems(panel->contentItem(), QString::fromLatin1(name));
    ASSERT_EQ(all.size(), 2) << name;
    for (QQuickItem* i : all) EXPECT_TRUE(inside(panel, i)) << name;
  }
  testing::clickItem(panel, testing::findItems(panel->contentItem(), "syncProblemRetry").first());
  EXPECT_TRUE(spinUntil([&] { return core.bridge->count("problems.retry") == 1; }));
  EXPECT_TRUE(testing::saveScreenshot(panel, QStringLiteral("tray-sync-problems")));

  // Done: the panel's content again, its field with the keyboard.
  testing::clickItem(panel, item("syncProblemsDone"));
  ASSERT_TRUE(spinUntil([&] { return item("syncProblemsView") == nullptr && item("menuBarQuickAdd")->isVisible(); }));
  EXPECT_EQ(panel->width(), 340);
  EXPECT_TRUE(spinUntil([&] { return item("quickAddText")->hasActiveFocus(); }));
  // And "Sync problems" opens them again, once the content is laid out in
  // the panel's smaller window.
  ASSERT_TRUE(spinUntil([&] { return inside(panel, item("syncStatusButton")); }));
  testing::clickItem(panel, item("syncStatusButton"));
  EXPECT_TRUE(spinUntil([&] { return item("syncProblemsView") != nullptr; }));
}

}  // namespace
}  // namespace nimbrel::ui
