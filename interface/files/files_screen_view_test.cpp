// The gallery on screen (offscreen; under Xvfb with NIMBREL_SCREENSHOTS set
// it also saves a picture), against a scripted core: the cells and the
// count, the kind picker, a click's selection mark, the empty state, and
// every control named for screen readers.
#include <QAccessible>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files_screen_controller.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "testing/file_menu_flow.h"
#include "testing/files_core.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using ::testing::IsEmpty;
using testing::FilesCore;
using testing::findItem;
using testing::findItems;
using testing::kPictureWaitMs;
using testing::spinUntil;

const char* kGallery = R"(
import QtQuick
import QtQuick.Controls
import Nimbrel.Files
ApplicationWindow {
    id: win
    required property var env
    required property var model
    width: 820
    height: 560
    visible: true
    FilesScreen {
        anchors.fill: parent
        env: win.env
        model: win.model
    }
}
)";

// The gallery in its window, over the files of fc.
struct GalleryWindow {
  explicit GalleryWindow(FilesCore& fc) : model(fc.sc.env.get()) {
    root = testing::showWindow(&engine, kGallery,
                               {{"env", QVariant::fromValue(fc.sc.env.get())}, {"model", QVariant::fromValue(&model)}});
    window = qobject_cast<QQuickWindow*>(root.get());
  }
  WindowModel model;
  QQmlEngine engine;
  std::unique_ptr<QObject> root;
  QQuickWindow* window = nullptr;
};

// Twelve files "f0" … "f11", named after pattern with their number, of the
// tasks "t0" and "t1" in turn.
QList<FileItem> scans(const char* pattern) {
  QList<FileItem> files;
  for (int i = 0; i < 12; ++i) {
    FileItem f = FilesCore::file(QStringLiteral("f%1").arg(i), QString::fromUtf8(pattern).arg(i));
    f.taskID = QStringLiteral("t%1").arg(i % 2);
    files << f;
  }
  return files;
}

TEST(FilesScreenViewTest, CellsCountKindsSelectionAndTheEmptyState) {
  testing::activateAccessibility();
  FilesCore fc;
  fc.gallery = scans("Scan <i>%1</i>.pdf");
  // One picture on this computer, larger than its cell.
  QTemporaryDir dir;
  QImage photo(800, 600, QImage::Format_RGB32);
  photo.fill(QColor(200, 40, 40));
  ASSERT_TRUE(photo.save(dir.filePath("photo.jpg")));
  fc.gallery[2].name = "Photo 2.jpg";
  fc.cached.insert(fc.gallery[2].id, dir.filePath("photo.jpg"));
  fc.sc.tasks = testing::ScriptedCore::makeTasks(2);
  GalleryWindow shown(fc);
  ASSERT_NE(shown.root, nullptr);
  WindowModel& model = shown.model;
  QObject* root = shown.root.get();
  QQuickWindow* window = shown.window;
  ASSERT_TRUE(spinUntil([&] { return findItems(window->contentItem(), "files.cell").size() >= 8; }));
  EXPECT_EQ(findItem(root, "files.count")->property("text").toString(), "12 files");
  EXPECT_TRUE(testing::saveScreenshot(window, "files-gallery"));

  const testing::AccessibleTree tree = testing::AccessibleTree::of(window);
  EXPECT_THAT(tree.unnamedInteractive(), IsEmpty()) << tree.dump().toStdString();
  EXPECT_THAT(tree.hiddenButShown(), IsEmpty()) << tree.dump().toStdString();
  EXPECT_TRUE(tree.dump().contains("Scan <i>0</i>.pdf")) << tree.dump().toStdString();
  // Each cell shown is one element, a button named after its file (as
  // written), that can be pressed.
  int cells = 0;
  for (int i : tree.shown(QAccessible::Button)) {
    const testing::AccessibleElement& e = tree.at(i);
    auto* item = qobject_cast<QQuickItem*>(e.object.data());
    if (item == nullptr || item->objectName() != u"files.cell") continue;
    ++cells;
    EXPECT_EQ(e.name, item->property("name").toString());
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
    ASSERT_NE(iface, nullptr);
    ASSERT_NE(iface->actionInterface(), nullptr) << e.name.toStdString();
    EXPECT_TRUE(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()))
        << e.name.toStdString();
  }
  EXPECT_GE(cells, 8);

  // No picture to be had (nothing local, no rendition for a PDF): the
  // kind's symbol stays in its place.
  QQuickItem* first = findItems(window->contentItem(), "files.cell")[0];
  ASSERT_TRUE(
      spinUntil([&] { return findItem(first, "files.picture")->property("status").toInt() == 1; }, kPictureWaitMs));
  QQuickItem* symbol = findItem(first, "files.kindSymbol");
  EXPECT_TRUE(symbol->isVisible());
  EXPECT_EQ(symbol->property("name").toString(), "doc.richtext");

  // The picture arrives scaled to its place (800 × 600 for a cell of whole
  // pixels): drawn as it is, with nothing to scale on every frame; the
  // symbol gives way.
  QQuickItem* photoCell = nullptr;
  for (QQuickItem* c : findItems(window->contentItem(), "files.cell")) {
    if (c->property("name").toString() == "Photo 2.jpg") photoCell = c;
  }
  ASSERT_NE(photoCell, nullptr);
  QQuickItem* picture = findItem(photoCell, "files.picture");
  ASSERT_TRUE(spinUntil([&] { return picture->property("status").toInt() == 1 && picture->implicitWidth() > 1; },
                        kPictureWaitMs));
  EXPECT_EQ(picture->width(), std::floor(picture->width()));
  // Cropped to fill, at a scale of exactly 1: one side as long as the
  // item's, the other at least as long.
  EXPECT_DOUBLE_EQ(std::max(picture->width() / picture->implicitWidth(), picture->height() / picture->implicitHeight()),
                   1.0)
      << picture->implicitWidth() << " x " << picture->implicitHeight() << " for " << picture->width() << " x "
      << picture->height();
  EXPECT_FALSE(findItem(photoCell, "files.kindSymbol")->isVisible());

  // A click marks the cell and selects its task.
  QQuickItem* cell = findItems(window->contentItem(), "files.cell")[1];
  testing::clickItem(window, cell);
  ASSERT_TRUE(spinUntil([&] { return model.selectionList() == QStringList{"t1"}; }));
  auto stroke = [&](int i) {
    return QQmlProperty::read(findItem(findItems(window->contentItem(), "files.cell")[i], "files.selectionStroke"),
                              "border.width")
        .toReal();
  };
  ASSERT_TRUE(spinUntil([&] { return stroke(1) == 3; }));
  EXPECT_EQ(stroke(0), 0);

  // A kind with no files: the empty state and a count of 0. (The tabs are
  // items of the window's content, not objects under the window.)
  fc.gallery.clear();
  QQuickItem* videos = findItem(window->contentItem(), "files.kind.video");
  ASSERT_NE(videos, nullptr);
  testing::clickItem(window, videos);
  ASSERT_TRUE(spinUntil([&] { return findItem(root, "files.empty")->isVisible(); }));
  EXPECT_EQ(model.fileKindFilterText(), "video");
  EXPECT_EQ(json::qstr(fc.body("files.list", fc.count("files.list") - 1).value("kind", std::string())), "video");
  EXPECT_EQ(findItem(root, "files.count")->property("text").toString(), "0 files");
}

// The gallery's scroll bar shows while there is more than the view holds,
// and only then: four files fill one row of the window, twelve three rows
// that reach past its foot (picture under Xvfb: files-few).
TEST(FilesScreenViewTest, TheScrollBarShowsOnlyWhenThereIsMoreToSee) {
  for (const int files : {4, 12}) {
    SCOPED_TRACE(files);
    FilesCore fc;
    fc.gallery = scans("Scan %1.pdf").mid(0, files);
    fc.sc.tasks = testing::ScriptedCore::makeTasks(2);
    GalleryWindow shown(fc);
    ASSERT_NE(shown.root, nullptr);
    QQuickWindow* window = shown.window;
    ASSERT_TRUE(spinUntil([&] { return findItems(window->contentItem(), "files.cell").size() >= std::min(files, 8); }));
    QQuickItem* grid = findItem(window->contentItem(), "files.gallery");
    QQuickItem* bar = findItem(window->contentItem(), "files.scrollBar");
    ASSERT_TRUE(grid && bar);
    const bool overflows = files > 4;
    ASSERT_EQ(grid->property("contentHeight").toReal() + 32 > grid->height(), overflows)
        << grid->property("contentHeight").toReal() << " in " << grid->height();
    EXPECT_EQ(bar->property("policy").toInt(), overflows ? 2 /* AlwaysOn */ : 1 /* AlwaysOff */);
    EXPECT_EQ(bar->isVisible(), overflows);
    if (!overflows) EXPECT_TRUE(testing::saveScreenshot(window, "files-few"));
  }
}

// A change to one file's record (a rename on another device) updates its
// cell in place: every cell stays the same object, a screen reader keeps
// its place and a click meets the cell it aimed at; the changed cell shows
// the new name. A file gone takes only its own cell with it.
TEST(FilesScreenViewTest, AChangedFileUpdatesItsCellInPlace) {
  testing::activateAccessibility();
  FilesCore fc;
  fc.gallery = scans("Scan %1.pdf");
  fc.sc.tasks = testing::ScriptedCore::makeTasks(2);
  GalleryWindow shown(fc);
  ASSERT_NE(shown.root, nullptr);
  QQuickWindow* window = shown.window;
  auto cells = [&] {
    QMap<QString, QQuickItem*> byFile;
    for (QQuickItem* c : findItems(window->contentItem(), "files.cell")) {
      // A cell whose file went waits, hidden, to show another one.
      if (c->isVisible()) byFile.insert(c->property("fileID").toString(), c);
    }
    return byFile;
  };
  ASSERT_TRUE(spinUntil([&] { return cells().size() >= 8; }));
  QMap<QString, QPointer<QQuickItem>> before;
  for (auto [id, cell] : cells().asKeyValueRange()) before.insert(id, cell);
  ASSERT_TRUE(before.contains("f3"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(before["f3"])->text(QAccessible::Name), "Scan 3.pdf");
  // Each cell of `before` still there, showing the same file.
  auto sameCells = [&](const QMap<QString, QQuickItem*>& now) {
    for (auto [id, cell] : before.asKeyValueRange()) {
      if (!now.contains(id)) continue;
      EXPECT_FALSE(cell.isNull()) << id.toStdString() << "'s cell was made anew";
      EXPECT_EQ(now[id], cell.data()) << id.toStdString();
    }
  };

  fc.gallery[3].name = "Signed contract.pdf";
  fc.sc.bumpRevision();
  ASSERT_TRUE(spinUntil([&] {
    QQuickItem* c = cells().value("f3");
    return c != nullptr && c->property("name").toString() == "Signed contract.pdf";
  }));
  EXPECT_EQ(cells().keys(), before.keys());
  sameCells(cells());
  ASSERT_FALSE(before["f3"].isNull());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(before["f3"])->text(QAccessible::Name), "Signed contract.pdf");

  // f5 deleted: the cells of the others stay the same objects.
  fc.gallery.removeAt(5);
  fc.sc.bumpRevision();
  ASSERT_TRUE(spinUntil([&] { return !cells().contains("f5"); }));
  const QMap<QString, QQuickItem*> after = cells();
  EXPECT_TRUE(after.contains("f4") && after.contains("f6"));
  sameCells(after);
}

// A task's files section beside the gallery.
const char* kSectionAndGallery = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Nimbrel.Files
ApplicationWindow {
    id: win
    required property var env
    required property var model
    width: 1080
    height: 460
    visible: true
    RowLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.preferredWidth: 380
            Layout.fillHeight: true
            color: "#f4f4f6"
            FilesSection {
                y: 12
                width: parent.width
                env: win.env
                model: win.model
                taskID: "t1"
            }
        }
        FilesScreen {
            Layout.fillWidth: true
            Layout.fillHeight: true
            env: win.env
            model: win.model
        }
    }
}
)";

// A page of a report: a heading and a few lines of ink on the page.
void writeReport(const QString& path, const QString& title) {
  QPdfWriter pdf(path);
  pdf.setResolution(72);
  pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
  QPainter p(&pdf);
  p.setFont(QFont("DejaVu Sans", 30, QFont::Bold));
  p.drawText(QPointF(48, 90), title);
  for (int i = 0; i < 14; ++i) p.fillRect(QRectF(48, 130 + i * 26, i % 4 == 3 ? 300 : 480, 10), QColor("#6b6b70"));
  p.fillRect(QRectF(48, 520, 220, 160), QColor("#2f6fde"));
}

// A still of a video, as the service renders one.
void writeStill(const QString& path) {
  QImage still(640, 360, QImage::Format_RGB32);
  QPainter p(&still);
  QLinearGradient sky(0, 0, 0, 360);
  sky.setColorAt(0, QColor("#f4a261"));
  sky.setColorAt(1, QColor("#264653"));
  p.fillRect(still.rect(), sky);
  p.fillRect(QRect(0, 250, 640, 110), QColor("#1d3557"));
  p.end();
  ASSERT_TRUE(still.save(path, "jpeg"));
}

// PDFs show the top of their first page on white paper inside a thin edge,
// videos their picture with the play badge, in the section and in the
// gallery alike (pictures under Xvfb: files-pdf and pdf-thumbnail,
// files-video).
TEST(FilesScreenViewTest, PDFsShowTheirFirstPageAndVideosThePlayBadge) {
  QTemporaryDir dir;
  writeReport(dir.filePath("report.pdf"), "Quarterly report");
  writeReport(dir.filePath("minutes.pdf"), "Minutes");
  writeStill(dir.filePath("harbour.jpg"));
  writeStill(dir.filePath("ferry.jpg"));

  struct Scene {
    const char* picture;
    QList<FileItem> files;
    QStringList ofKind;  // the files whose picture is checked
    bool video;
  };
  auto file = [](const char* id, const char* name) {
    FileItem f = FilesCore::file(QString::fromLatin1(id), QString::fromLatin1(name));
    f.hash = QStringLiteral("h-") + f.id;
    return f;
  };
  const Scene scenes[] = {
      {"files-pdf",
       {file("p1", "Quarterly report.pdf"), file("p2", "Minutes.pdf"), file("d1", "Budget.xlsx")},
       {"Quarterly report.pdf", "Minutes.pdf"},
       false},
      {"files-video",
       {file("v1", "Harbour at dusk.mp4"), file("v2", "Ferry.mov"), file("a1", "Voice memo.m4a")},
       {"Harbour at dusk.mp4", "Ferry.mov"},
       true},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.picture);
    FilesCore fc;
    fc.taskFiles["t1"] = scene.files;
    fc.gallery = scene.files;
    // The PDFs are on this computer; the videos are not, the service has a
    // still of each.
    fc.cached = {{"p1", dir.filePath("report.pdf")}, {"p2", dir.filePath("minutes.pdf")}};
    fc.copies = {{"v1", dir.filePath("harbour.jpg")}, {"v2", dir.filePath("ferry.jpg")}};
    fc.sc.tasks = testing::ScriptedCore::makeTasks(2);
    WindowModel model(fc.sc.env.get());
    QQmlEngine engine;
    std::unique_ptr<QObject> root = testing::showWindow(
        &engine, kSectionAndGallery,
        {{"env", QVariant::fromValue(fc.sc.env.get())}, {"model", QVariant::fromValue(&model)}});
    ASSERT_NE(root, nullptr);
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    // Each file's tile and cell, by name.
    auto shownIn = [&](const char* itemName, const char* nameProperty, const QString& name) -> QQuickItem* {
      for (QQuickItem* i : findItems(window->contentItem(), QString::fromLatin1(itemName))) {
        if (i->isVisible() && i->property(nameProperty).toString() == name) return i;
      }
      return nullptr;
    };
    QList<QQuickItem*> views;
    for (const QString& name : scene.ofKind) {
      ASSERT_TRUE(spinUntil([&] {
        return shownIn("files.tile", "fileName", name) && shownIn("files.cell", "name", name);
      })) << name.toStdString();
      views << shownIn("files.tile", "fileName", name) << shownIn("files.cell", "name", name);
    }
    for (QQuickItem* view : views) {
      QQuickItem* picture = findItem(view, "files.picture");
      ASSERT_TRUE(spinUntil([&] { return picture->property("status").toInt() == 1 && picture->implicitWidth() > 1; },
                            kPictureWaitMs))
          << view->property("name").toString().toStdString() << view->property("fileName").toString().toStdString();
      EXPECT_FALSE(findItem(view, "files.kindSymbol")->isVisible());
      QQuickItem* badge = findItem(view, "thumbnailBadge");
      EXPECT_EQ(badge != nullptr && badge->isVisible(), scene.video);
    }
    // A page shows from its top inside a thin edge; other pictures from
    // their middle, with none.
    for (QQuickItem* view : views) {
      QQuickItem* picture = findItem(view, "files.picture");
      EXPECT_EQ(picture->property("verticalAlignment").toInt(), int(scene.video ? Qt::AlignVCenter : Qt::AlignTop));
      QQuickItem* edge = findItem(view, "files.pageEdge");
      ASSERT_NE(edge, nullptr);
      EXPECT_EQ(edge->isVisible(), !scene.video);
    }
    if (!scene.video) {
      // The page's paper: white, in its right margin, which the picture
      // shows; its edge: darker than the paper and the card around it.
      testing::spinFor(50);
      const QImage shot = window->grabWindow();
      for (QQuickItem* view : views) {
        QQuickItem* picture = findItem(view, "files.picture");
        const QPoint paper = picture->mapToScene(QPointF(picture->width() - 3, picture->height() / 2)).toPoint();
        EXPECT_EQ(shot.pixelColor(paper), QColor(Qt::white)) << paper.x() << "," << paper.y();
        // (The item may stand at half a pixel: the edge's darkest pixel.)
        const QPoint edge = picture->mapToScene(QPointF(0, picture->height() / 2)).toPoint();
        int edgeLightness = 255;
        for (int dx = -1; dx <= 1; ++dx) {
          edgeLightness = std::min(edgeLightness, shot.pixelColor(edge + QPoint(dx, 0)).lightness());
        }
        EXPECT_LT(edgeLightness, 200) << edge.x() << "," << edge.y();
      }
      // The gallery's cells, tall enough to tell: the title in black ink
      // near the page's top shows in the top third of the picture (the
      // page's middle holds only grey lines and a blue block).
      for (QQuickItem* view : views) {
        if (view->objectName() != u"files.cell") continue;
        QQuickItem* picture = findItem(view, "files.picture");
        const QRect top = picture->mapRectToScene(QRectF(0, 0, picture->width(), picture->height() / 3)).toRect();
        int ink = 0;
        for (int y = top.top(); y <= top.bottom(); ++y) {
          for (int x = top.left() + 2; x < top.right() - 2; ++x) {
            if (shot.pixelColor(x, y).lightness() < 60) ++ink;
          }
        }
        EXPECT_GT(ink, 10) << view->property("name").toString().toStdString() << ": no title at the top";
      }
      EXPECT_TRUE(testing::saveScreenshot(window, QStringLiteral("pdf-thumbnail")));
    }
    EXPECT_TRUE(testing::saveScreenshot(window, QString::fromLatin1(scene.picture)));
  }
}

// Every action of a cell's menu acts on the file right-clicked, while files
// arrive (in front: the gallery lists the newest first) and go under the
// open menu, dialog and sheet; on a file gone by then, nothing happens and
// the user is told.
TEST(FilesScreenViewTest, MenuActionsActOnTheFileRightClicked) {
  FilesCore fc;
  for (const char* name : {"blue-sea.png", "Notes.txt", "red-apple.png", "notes.txt"}) {
    fc.gallery << FilesCore::file(QStringLiteral("g%1").arg(fc.gallery.size()), QString::fromLatin1(name));
  }
  fc.taskFiles["t1"] = fc.gallery;
  fc.sc.tasks = testing::ScriptedCore::makeTasks(2);
  GalleryWindow shown(fc);
  ASSERT_NE(shown.root, nullptr);
  QObject* root = shown.root.get();
  QQuickWindow* window = shown.window;
  ASSERT_TRUE(spinUntil([&] { return findItems(window->contentItem(), "files.cell").size() == 4; }));
  testing::FileMenuFlow flow;
  flow.window = window;
  flow.root = root;
  flow.fc = &fc;
  flow.menuName = "files.cellMenu";
  flow.itemOf = [&](const QString& name) -> QQuickItem* {
    for (QQuickItem* c : findItems(window->contentItem(), "files.cell")) {
      if (c->isVisible() && c->property("name").toString() == name) return c;
    }
    return nullptr;
  };
  flow.listsOf = [&] { return QList<QList<FileItem>*>{&fc.gallery, &fc.taskFiles["t1"]}; };
  flow.id = "g1";
  flow.name = "Notes.txt";
  flow.bytes = "The notes of Notes.txt\n";
  flow.actOnTheFileRightClicked();
  flow.nothingHappensToAFileGone();
}

}  // namespace
}  // namespace nimbrel::ui
