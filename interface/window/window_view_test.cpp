// The root view on screen (offscreen) as a screen reader reads it: the
// login view's two steps, every control named, nothing hidden read.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "environment/app_environment.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "kit/testing/scripted_core.h"
#include "login_presenter.h"
#include "records/state.h"

namespace nimbrel::ui {
namespace {

using testing::AccessibleTree;
using testing::ScriptedCore;
using testing::spinUntil;

// Loads the login view and the sync button into real windows over a scripted core, then checks
// what is drawn and what assistive technology would read. A test edits the core's state, and the
// scene follows through its bindings, so checks poll until the view has caught up. Sizes and
// positions are read only after further frames have been drawn. Input goes the other way, through
// the presenter or a mouse click, and is seen in the presenter's state or in the names of the
// requests the core received.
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

// Walks one window through both sign-in steps, so it also covers the change from one to the other.
// The accessible tree is a snapshot and is taken anew on each poll.
TEST(LoginViewTest, EveryFieldAndControlOfBothStepsIsNamed) {
  testing::activateAccessibility();
  ScriptedCore core;
  // A default auth state is signed out, which makes the root view show the login view.
  core.editState([](CoreState& s) { s.auth = AuthState{}; });
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  // The source comes from the string; the URL only serves as the base for relative names and in
  // error messages.
  component.setData(kScene, QUrl(QStringLiteral("file:///window_view_test.qml")));
  // The scene declares env as required, so it has to be given at creation; setting it afterwards
  // would be too late. The root is declared after the core and the engine and is therefore
  // destroyed before them.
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
      // Exactly one field must be shown: two would mean that the other step's hidden field is
      // still being read out.
      return fields.size() == 1 && tree.at(fields[0]).name == s.field;
    })) << tree.dump().toStdString();
    // Looks at the snapshot that met the wait above, so the names belong to the step under test.
    EXPECT_TRUE(tree.unnamedInteractive().isEmpty())
        << tree.unnamedInteractive().join("\n").toStdString() << "\n" << tree.dump().toStdString();
    EXPECT_TRUE(tree.hiddenButShown().isEmpty())
        << tree.hiddenButShown().join("\n").toStdString() << "\n" << tree.dump().toStdString();
  }
}

// The switch confirmation offers the other account by its address, which is
// the user's text: shown and read as written.
TEST(LoginViewTest, TheOtherAccountsAddressShowsAsWritten) {
  testing::activateAccessibility();
  // Tags and an ampersand are what a label could swallow, the first as rich text and the second as
  // a shortcut marker.
  const QString address = "<b>kim</b>&co@example.com";
  ScriptedCore core;
  core.editState([&](CoreState& s) {
    s.auth = AuthState{};
    s.auth.step = "email";
    // The data on this device belongs to another account and has two unsent changes, so submitting
    // a different address brings up the switch confirmation.
    s.dataAccount = address;
    s.pending = 2;
  });
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData(kScene, QUrl(QStringLiteral("file:///window_view_test.qml")));
  std::unique_ptr<QObject> root(
      component.createWithInitialProperties({{QStringLiteral("env"), QVariant::fromValue(core.env.get())}}));
  ASSERT_TRUE(root) << component.errorString().toStdString();
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  // The login view's presenter, a child of one of the scene's items.
  LoginPresenter* presenter = nullptr;
  // The presenter is a plain object, not an item, so it is found among an item's children, while
  // the descent goes through the visual child items. A std::function is needed for the lambda to
  // call itself.
  std::function<void(QQuickItem*)> look = [&](QQuickItem* item) {
    for (QObject* c : item->children()) {
      if (auto* p = qobject_cast<LoginPresenter*>(c)) presenter = p;
    }
    for (QQuickItem* c : item->childItems()) look(c);
  };
  ASSERT_TRUE(spinUntil([&] {
    look(window->contentItem());
    return presenter != nullptr;
  }));
  presenter->setEmail("new@example.com");
  presenter->submitEmail();
  // Read without a wait: submitting raises the confirmation at once, before any answer from the
  // core.
  ASSERT_TRUE(presenter->confirmingSwitch());
  QQuickItem* title = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    title = testing::findItem(window, "useOtherAccountTitle");
    return title != nullptr && title->isVisible();
  }));
  EXPECT_EQ(title->property("text").toString(), "Use " + address);
  // The text property would hold the same string even if the tags were drawn as bold, so the
  // format is checked as well.
  EXPECT_EQ(title->property("textFormat").toInt(), Qt::PlainText);
  AccessibleTree tree;
  // The button's accessible name is checked apart from the title, as an ampersand can get lost on
  // the way there.
  EXPECT_TRUE(spinUntil([&] {
    tree = AccessibleTree::of(window);
    for (int i : tree.shown(QAccessible::Button)) {
      if (tree.at(i).name == "Use " + address) return true;
    }
    return false;
  })) << tree.dump().toStdString();
}

// The sign-in step is exactly 320 points wide, with or without the red
// error under it; the error wraps within its own 360.
TEST(LoginViewTest, TheStepKeepsItsWidthWhileTheErrorShows) {
  ScriptedCore core;
  core.editState([](CoreState& s) { s.auth = AuthState{}; });
  QQmlEngine engine;
  std::unique_ptr<QObject> root =
      testing::showWindow(&engine, kScene, {{QStringLiteral("env"), QVariant::fromValue(core.env.get())}});
  ASSERT_TRUE(root);
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  // Waits for two full frames, so that a layout change set off by the first is also in place
  // before anything is measured.
  auto drawn = [&] {
    for (int i = 0; i < 2; ++i) {
      bool swapped = false;
      const QMetaObject::Connection c = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
      window->update();
      EXPECT_TRUE(spinUntil([&] { return swapped; }));
      // The handler refers to a variable of this loop pass, so it must not outlive the pass.
      QObject::disconnect(c);
    }
  };
  const QString wrong = "That code didn't work. Check the latest email and try again.";
  for (const char* step : {"email", "code"}) {
    for (const bool withError : {false, true}) {
      SCOPED_TRACE(std::string(step) + (withError ? " with the error" : ""));
      core.editState([&](CoreState& s) {
        s.auth.step = step;
        s.auth.codeEmail = QStringLiteral("me@example.com");
        s.auth.error = withError ? std::optional<QString>(wrong) : std::nullopt;
      });
      // The step's name also makes the object name: "email" gives "emailStep" and "code" gives
      // "codeStep".
      QQuickItem* column = testing::findItem(window, QString::fromLatin1(step) + "Step");
      QQuickItem* error = testing::findItem(window, "loginError");
      ASSERT_TRUE(column && error);
      ASSERT_TRUE(spinUntil([&] { return column->isVisible() && error->isVisible() == withError; }));
      drawn();
      EXPECT_EQ(column->width(), 320);
      if (withError) {
        EXPECT_LE(error->width(), 360);
        // More than one line proves that the message wrapped; the width limit alone would also
        // hold for a text that was cut off.
        EXPECT_GT(error->property("lineCount").toInt(), 1);
        // Under the step, centred on the same line.
        const QRectF c = column->mapRectToScene(QRectF(0, 0, column->width(), column->height()));
        // Both rectangles are taken in scene coordinates, so they compare rightly whatever the
        // items' parents are.
        const QRectF e = error->mapRectToScene(QRectF(0, 0, error->width(), error->height()));
        EXPECT_GE(e.top(), c.bottom());
        EXPECT_NEAR(e.center().x(), c.center().x(), 1);
        if (std::string(step) == "code") {
          EXPECT_TRUE(testing::saveScreenshot(window, "login-code-error"));
        }
      }
    }
  }
}

// The locked keyring's notice offers "Try Again", a button read by its name
// that asks the core once, and waits while the keyring's prompt is up.
TEST(LoginViewTest, TheLockedKeyringsNoticeOffersTryAgain) {
  testing::activateAccessibility();
  ScriptedCore core;
  const QString locked = "Your keyring stayed locked, so nimbrel couldn't open your saved session.";
  core.editState([&](CoreState& s) {
    s.auth = AuthState{};
    s.auth.error = locked;
  });
  QQmlEngine engine;
  std::unique_ptr<QObject> root =
      testing::showWindow(&engine, kScene, {{QStringLiteral("env"), QVariant::fromValue(core.env.get())}});
  ASSERT_TRUE(root);
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  QQuickItem* button = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    // Found again on each poll, as the notice appears only once the state has reached the view.
    button = testing::findItem(window, "keyringTryAgainButton");
    return button != nullptr && button->isVisible() && button->isEnabled();
  }));
  AccessibleTree tree;
  EXPECT_TRUE(spinUntil([&] {
    tree = AccessibleTree::of(window);
    for (int i : tree.shown(QAccessible::Button)) {
      if (tree.at(i).name == "Try Again") return true;
    }
    return false;
  })) << tree.dump().toStdString();
  EXPECT_TRUE(testing::saveScreenshot(window, "login-keyring-locked"));

  // Taken just before the click, so requests from start-up are not counted.
  const int mark = core.mark();
  window->requestActivate();
  // A real click at the button's centre, in window coordinates, so something lying over the button
  // would make the test fail.
  QTest::mouseClick(window, Qt::LeftButton, {}, button->mapToScene(button->boundingRect().center()).toPoint());
  ASSERT_TRUE(spinUntil([&] { return core.namesSince(mark).contains("login.startOver"); }));
  core.editState([](CoreState& s) { s.auth.working = true; });
  EXPECT_TRUE(spinUntil([&] { return !button->isEnabled(); })) << "it waits while the prompt is up";
  core.editState([](CoreState& s) {
    s.auth.working = false;
    s.auth.error.reset();
  });
  EXPECT_TRUE(spinUntil([&] { return !button->isVisible(); })) << "no notice, no Try Again";
  // Counted at the very end, so a second request set off by the later state changes would be
  // caught too.
  EXPECT_EQ(core.namesSince(mark).count("login.startOver"), 1);
}

// The sync-status button keeps its width when the spinner takes the place
// of its label, so that what stands beside it does not jump.
TEST(SyncStatusButtonTest, TheSpinnerKeepsTheLabelsRoom) {
  ScriptedCore core;
  core.editState([](CoreState& s) { s.sync.state = QStringLiteral("idle"); });
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  std::unique_ptr<QObject> root = testing::showWindow(&engine, R"(
import QtQuick
import Nimbrel.Environment
import Nimbrel.Window

Window {
    id: w
    required property AppEnvironment env
    width: 400
    height: 100
    visible: true
    Row {
        SyncStatusButton {
            objectName: "button"
            env: w.env
        }
        Rectangle {
            objectName: "beside"
            width: 40
            height: 20
        }
    }
}
)", {{QStringLiteral("env"), QVariant::fromValue(core.env.get())}});
  ASSERT_TRUE(root);
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  QQuickItem* button = testing::findItem(window->contentItem(), "button");
  QQuickItem* beside = testing::findItem(window->contentItem(), "beside");
  ASSERT_TRUE(button && beside);
  ASSERT_TRUE(spinUntil([&] { return button->property("text").toString() == "Sync"; }));
  // Once drawn: the row places what stands beside the button.
  auto settled = [&] {
    for (int i = 0; i < 2; ++i) {
      bool swapped = false;
      const QMetaObject::Connection c = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
      window->update();
      EXPECT_TRUE(spinUntil([&] { return swapped; }));
      QObject::disconnect(c);
    }
  };
  settled();
  const double x = beside->x();
  const double width = button->width();
  // Makes sure the row has been laid out. If both items still stood at 0, the comparisons below
  // would hold without proving anything.
  EXPECT_GT(x, 40);
  // A negative fraction means that no upload is running and gives the spinner; 0.5 gives the
  // upload progress. Both must fit in the label's room.
  for (double percent : {-1.0, 0.5}) {
    core.editState([&](CoreState& s) {
      s.sync.state = QStringLiteral("syncing");
      s.sync.uploadPercent = percent;
    });
    // An empty text shows that the label has given way, so the width is not measured while the
    // label is still there.
    ASSERT_TRUE(spinUntil([&] { return button->property("text").toString().isEmpty(); })) << percent;
    ASSERT_TRUE(testing::findItem(button, percent < 0 ? "syncSpinner" : "syncUploadProgress")) << percent;
    settled();
    EXPECT_DOUBLE_EQ(button->width(), width) << percent;
    EXPECT_DOUBLE_EQ(beside->x(), x) << percent;
    // Back to idle, so that the next pass starts from the label. The upload fraction stays as it
    // was: when idle, the button shows its label whatever the fraction says.
    core.editState([](CoreState& s) { s.sync.state = QStringLiteral("idle"); });
    ASSERT_TRUE(spinUntil([&] { return button->property("text").toString() == "Sync"; }));
    settled();
    EXPECT_DOUBLE_EQ(beside->x(), x);
  }
}

}  // namespace
}  // namespace nimbrel::ui
