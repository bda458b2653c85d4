// The accessible-tree walk on a small scene whose faults are known: which
// controls it finds unnamed, which elements it finds hidden though reported
// shown, and what the rows of a list read.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "kit/testing/accessibility.h"
#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const char kScene[] = R"(
import QtQuick
import QtQuick.Controls

Window {
    width: 400
    height: 300
    visible: true

    Column {
        Button { objectName: "named"; text: "Save" }
        Button { objectName: "unnamed" }
        TextField { objectName: "unnamedField" }
        TextField { objectName: "namedField"; Accessible.name: "Search" }
        Button { objectName: "hidden"; text: "Hidden"; visible: false }
        Item {
            width: 100
            height: 30
            opacity: 0
            Button { objectName: "transparent"; text: "Ghost" }
        }
    }

    Flickable {
        y: 200
        width: 200
        height: 50
        clip: true
        contentHeight: 400
        Button { objectName: "scrolledIn"; text: "Near" }
        Button { objectName: "scrolledOut"; y: 300; text: "Far" }
    }

    ListView {
        x: 200
        width: 200
        height: 100
        model: 2
        delegate: Item {
            width: 200
            height: 30
            Accessible.role: Accessible.ListItem
            Accessible.name: "Row " + index
            Text {
                text: "name " + index
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text { y: 15; text: "not read" }
            Button { x: 100; text: "Flag" }
        }
    }
}
)";

class AccessibleTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    activateAccessibility();
    QQmlComponent component(&engine_);
    component.setData(kScene, QUrl(QStringLiteral("file:///accessibility_scene.qml")));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(AccessibleTreeTest, FindsUnnamedControlsAndHiddenElementsReportedShown) {
  const AccessibleTree tree = AccessibleTree::of(window_.get());
  const QStringList unnamed = tree.unnamedInteractive();
  ASSERT_THAT(unnamed, SizeIs(2)) << tree.dump().toStdString();
  EXPECT_THAT(unnamed[0].toStdString(), HasSubstr("#unnamed"));
  EXPECT_THAT(unnamed[1].toStdString(), HasSubstr("EditableText #unnamedField"));

  // The hidden button is reported hidden by Qt itself: no fault. The one
  // under a transparent parent and the one scrolled out of its view are.
  const QStringList hidden = tree.hiddenButShown();
  ASSERT_THAT(hidden, SizeIs(2)) << tree.dump().toStdString();
  EXPECT_THAT(hidden[0].toStdString(), HasSubstr("#transparent"));
  EXPECT_THAT(hidden[1].toStdString(), HasSubstr("#scrolledOut"));
}

TEST_F(AccessibleTreeTest, RowsReadTheirNameAndEveryShownChild) {
  AccessibleTree tree = AccessibleTree::of(window_.get());
  QList<AccessibleRow> rows = tree.rows();
  ASSERT_THAT(rows, SizeIs(2)) << tree.dump().toStdString();
  EXPECT_EQ(rows[0].name, "Row 0");
  EXPECT_THAT(rows[0].texts, ElementsAre("name 0", "Flag"));
  EXPECT_THAT(rows[1].texts, ElementsAre("name 1", "Flag"));

  // A row taken off screen is no longer read.
  auto* list = window_->contentItem()->childItems().last();
  list->setVisible(false);
  tree = AccessibleTree::of(window_.get());
  EXPECT_THAT(tree.rows(), IsEmpty());
  EXPECT_THAT(tree.hiddenButShown(), SizeIs(2));
}

}  // namespace
}  // namespace nimbrel::ui::testing
