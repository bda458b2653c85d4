// A task's files section on screen (offscreen; under Xvfb with
// NIMBREL_SCREENSHOTS set it also saves a picture), against a scripted core:
// the tiles and their badge, the reload on a published change, drops, the
// busy tile and the problem alert, the rename sheet, and every control named
// for screen readers.
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUndoStack>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files_section_controller.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "testing/files_core.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using ::testing::IsEmpty;
using testing::FilesCore;
using testing::findItem;
using testing::findItems;
using testing::spinUntil;

const char* kSection = R"(
import QtQuick
import QtQuick.Controls
import Nimbrel.Files
ApplicationWindow {
    property alias env: section.env
    property alias model: section.model
    property alias taskID: section.taskID
    width: 420
    height: 420
    visible: true
    FilesSection {
        id: section
        width: parent.width
    }
}
)";

class FilesSectionViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::activateAccessibility();
    fc.taskFiles["t1"] = {FilesCore::file("f1", "Holiday <b>photo</b>.jpg"), FilesCore::file("f2", "Minutes.pdf"),
                          FilesCore::file("f3", "Voice memo.m4a", false)};
    model = std::make_unique<WindowModel>(fc.sc.env.get());
    model->setUndoManager(&undo);
  }
  void show(const QString& taskID) {
    root = testing::showWindow(&engine, kSection,
                               {{"env", QVariant::fromValue(fc.sc.env.get())},
                                {"model", QVariant::fromValue(model.get())},
                                {"taskID", taskID}});
    ASSERT_NE(root, nullptr);
    window = qobject_cast<QQuickWindow*>(root.get());
    controller = qobject_cast<FilesSectionController*>(
        findItem(root.get(), "filesSection")->property("controller").value<QObject*>());
    ASSERT_NE(controller, nullptr);
  }
  void TearDown() override { root.reset(); }
  QStringList tileNames() {
    QStringList out;
    for (QQuickItem* t : findItems(window->contentItem(), "files.tile")) out << t->property("fileName").toString();
    return out;
  }
  bool shown(const QString& name) {
    QQuickItem* i = findItem(root.get(), name);
    return i && i->isVisible();
  }

  FilesCore fc;
  QUndoStack undo;
  std::unique_ptr<WindowModel> model;
  QQmlEngine engine;
  std::unique_ptr<QObject> root;
  QQuickWindow* window = nullptr;
  FilesSectionController* controller = nullptr;
};

TEST_F(FilesSectionViewTest, TilesFollowTheCoresListWithTheUploadBadge) {
  show("t1");
  ASSERT_TRUE(spinUntil([&] { return tileNames().size() == 3; }));
  EXPECT_EQ(tileNames(), (QStringList{"Holiday <b>photo</b>.jpg", "Minutes.pdf", "Voice memo.m4a"}));
  EXPECT_FALSE(shown("files.dropHint"));
  QList<QQuickItem*> badges = findItems(window->contentItem(), "files.uploadBadge");
  ASSERT_EQ(badges.size(), 3);
  EXPECT_EQ((QList<bool>{badges[0]->isVisible(), badges[1]->isVisible(), badges[2]->isVisible()}),
            (QList<bool>{false, false, true}));
  EXPECT_TRUE(testing::saveScreenshot(window, "files-section"));

  const testing::AccessibleTree tree = testing::AccessibleTree::of(window);
  EXPECT_THAT(tree.unnamedInteractive(), IsEmpty()) << tree.dump().toStdString();
  EXPECT_THAT(tree.hiddenButShown(), IsEmpty()) << tree.dump().toStdString();
  EXPECT_TRUE(tree.dump().contains("Holiday <b>photo</b>.jpg")) << tree.dump().toStdString();

  // The core publishes a change: the list is asked again and replaced.
  fc.taskFiles["t1"].removeAt(1);
  fc.sc.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return tileNames().size() == 2; }));
  EXPECT_EQ(json::qstr(fc.body("files.forTask", 1).value("text", std::string())), "t1");
}

TEST_F(FilesSectionViewTest, ATaskWithoutFilesShowsTheDropHint) {
  show("t9");
  ASSERT_TRUE(spinUntil([&] { return fc.count("files.forTask") == 1; }));
  ASSERT_TRUE(spinUntil([&] { return shown("files.dropHint"); }));
  EXPECT_TRUE(tileNames().isEmpty());
  EXPECT_TRUE(shown("files.addFiles"));
}

TEST_F(FilesSectionViewTest, DropsAttachTheFileURLsInOrder) {
  show("t1");
  ASSERT_TRUE(spinUntil([&] { return controller->count() == 3; }));
  const QList<QUrl> mixed{QUrl::fromLocalFile("/home/u/a.png"), QUrl("https://example.test/page"),
                          QUrl::fromLocalFile("/home/u/b.txt"), QUrl::fromLocalFile("/home/u/c.mov")};
  EXPECT_TRUE(controller->dropFiles(mixed));
  ASSERT_TRUE(spinUntil([&] { return fc.count("files.add") == 1; }));
  const Json& body = fc.body("files.add");
  EXPECT_EQ(json::qstr(body.value("taskID", std::string())), "t1");
  EXPECT_EQ(body["paths"], Json::parse(R"(["/home/u/a.png","/home/u/b.txt","/home/u/c.mov"])"));
  ASSERT_TRUE(spinUntil([&] { return undo.count() == 1; }));

  EXPECT_FALSE(controller->dropFiles({QUrl("https://example.test/page")}));
  EXPECT_FALSE(controller->hasFileURLs({QUrl("https://example.test/page")}));
  testing::spinFor(20);
  EXPECT_EQ(fc.count("files.add"), 1);
}

TEST_F(FilesSectionViewTest, DoubleClickMarksTheBusyTileThenShowsTheProblem) {
  show("t1");
  ASSERT_TRUE(spinUntil([&] { return tileNames().size() == 3; }));
  fc.held.insert("file.rendition");
  QQuickItem* tile = findItems(window->contentItem(), "files.tile")[1];
  QQuickItem* busy = findItem(tile, "files.tileBusy");
  ASSERT_NE(busy, nullptr);
  const QPoint mid = tile->mapToScene(QPointF(tile->width() / 2, 44)).toPoint();
  QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, mid);
  ASSERT_TRUE(spinUntil([&] { return busy->isVisible(); }));
  EXPECT_EQ(controller->actions()->busyFileID(), "f2");

  fc.release("file.rendition");  // f2 is not among the copies: refused
  ASSERT_TRUE(spinUntil([&] { return shown("files.problemText"); }));
  EXPECT_FALSE(busy->isVisible());
  EXPECT_EQ(findItem(root.get(), "files.problemText")->property("text").toString(),
            "Couldn't open Minutes.pdf: that file no longer exists");
  testing::clickItem(window, findItem(root.get(), "files.problemOK"));
  ASSERT_TRUE(spinUntil([&] { return !controller->actions()->hasError(); }));
}

TEST_F(FilesSectionViewTest, TheRenameSheetSendsTheTypedNameAndCloses) {
  show("t1");
  ASSERT_TRUE(spinUntil([&] { return controller->count() == 3; }));
  controller->startRename(1);
  ASSERT_TRUE(spinUntil([&] { return shown("files.renameField"); }));
  QQuickItem* field = findItem(root.get(), "files.renameField");
  EXPECT_EQ(field->property("text").toString(), "Minutes.pdf");
  QQuickItem* confirm = findItem(root.get(), "files.renameConfirm");
  field->setProperty("text", "   ");
  EXPECT_FALSE(confirm->isEnabled());
  field->setProperty("text", " Notes.pdf");
  EXPECT_TRUE(confirm->isEnabled());
  const testing::AccessibleTree tree = testing::AccessibleTree::of(window);
  EXPECT_THAT(tree.unnamedInteractive(), IsEmpty()) << tree.dump().toStdString();
  testing::clickItem(window, confirm);
  ASSERT_TRUE(spinUntil([&] { return fc.count("file.rename") == 1; }));
  EXPECT_EQ(json::qstr(fc.body("file.rename").value("name", std::string())), " Notes.pdf");
  EXPECT_EQ(json::qstr(fc.body("file.rename").value("id", std::string())), "f2");
  ASSERT_TRUE(spinUntil([&] { return !shown("files.renameField"); }));
  EXPECT_FALSE(controller->actions()->hasRenaming());
}

}  // namespace
}  // namespace nimbrel::ui
