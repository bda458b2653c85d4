// The root view on screen (offscreen) as a screen reader reads it: the
// login view's two steps, every control named, nothing hidden read.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "environment/app_environment.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scripted_core.h"
#include "records/state.h"

namespace nimbrel::ui {
namespace {

using testing::AccessibleTree;
using testing::ScriptedCore;
using testing::spinUntil;

const char kScene[] = R"(
import QtQuick
import Nimbrel.Environment
import Nimbrel.Window

Window {
    id: w
    required property AppEnvironment env
    width: 900
    height: 700
    visible: true
    RootView {
        anchors.fill: parent
        env: w.env
    }
}
)";

TEST(LoginViewTest, EveryFieldAndControlOfBothStepsIsNamed) {
  testing::activateAccessibility();
  ScriptedCore core;
  core.editState([](CoreState& s) { s.auth = AuthState{}; });
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData(kScene, QUrl(QStringLiteral("file:///window_view_test.qml")));
  std::unique_ptr<QObject> root(
      component.createWithInitialProperties({{QStringLiteral("env"), QVariant::fromValue(core.env.get())}}));
  ASSERT_TRUE(root) << component.errorString().toStdString();
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  // Each step: its field, named as a screen reader reads it.
  const struct {
    const char* step;
    const char* field;
  } steps[] = {{"email", "Email address"}, {"code", "6-digit code"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    core.editState([&](CoreState& state) {
      state.auth.step = s.step;
      state.auth.codeEmail = QStringLiteral("me@example.com");
    });
    AccessibleTree tree;
    ASSERT_TRUE(spinUntil([&] {
      tree = AccessibleTree::of(window);
      const QList<int> fields = tree.shown(QAccessible::EditableText);
      return fields.size() == 1 && tree.at(fields[0]).name == s.field;
    })) << tree.dump().toStdString();
    EXPECT_TRUE(tree.unnamedInteractive().isEmpty())
        << tree.unnamedInteractive().join("\n").toStdString() << "\n" << tree.dump().toStdString();
    EXPECT_TRUE(tree.hiddenButShown().isEmpty())
        << tree.hiddenButShown().join("\n").toStdString() << "\n" << tree.dump().toStdString();
  }
}

}  // namespace
}  // namespace nimbrel::ui
