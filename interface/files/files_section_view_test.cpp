// A task's files section on screen (offscreen; under Xvfb with
// NIMBREL_SCREENSHOTS set it also saves a picture), against a scripted core:
// the tiles and their badge, the reload on a published change, drops, the
// busy tile and the problem alert, the rename sheet, the preview of each
// kind and the player, and every control named for screen readers.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QUndoStack>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "files_section_controller.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/gzip.h"
#include "kit/testing/peak_memory.h"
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
using testing::peakKiB;
using testing::resetPeak;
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

// A name wider than a tile's line wraps where it has parts (after a dash,
// before the extension's dot), not one letter before its end; a longer one
// ends in an ellipsis on its second line. Each caption is laid out as its
// Text lays it out (font, width, wrapping at words or else anywhere).
TEST_F(FilesSectionViewTest, CaptionsWrapBetweenTheNamesParts) {
  fc.taskFiles["t1"] = {FilesCore::file("f1", "invoice-0042.pdf"), FilesCore::file("f2", "Quarterly_report_final.xlsx"),
                        FilesCore::file("f3", "IMG_20240611_184512.jpg"), FilesCore::file("f4", "notes.txt"),
                        FilesCore::file("f5", "abcdefghijklmnopqrstuv.md")};
  show("t1");
  ASSERT_TRUE(spinUntil([&] { return tileNames().size() == 5; }));
  // The lines of a tile's caption, zero-width spaces left out.
  auto lines = [&](QQuickItem* tile) {
    QQuickItem* caption = findItem(tile, "files.caption");
    QStringList out;
    if (caption == nullptr) return out;
    const QString text = caption->property("text").toString();
    QTextLayout layout(text, caption->property("font").value<QFont>());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(caption->width());
      out << text.mid(line.textStart(), line.textLength()).remove(QChar(0x200B));
    }
    layout.endLayout();
    return out;
  };
  QMap<QString, QStringList> shown;
  for (QQuickItem* t : findItems(window->contentItem(), "files.tile")) shown[t->property("fileName").toString()] = lines(t);
  EXPECT_EQ(shown["invoice-0042.pdf"].join(" / ").toStdString(), "invoice-0042 / .pdf");
  EXPECT_EQ(shown["notes.txt"].join(" / ").toStdString(), "notes.txt");
  for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
    SCOPED_TRACE(it.key().toStdString());
    EXPECT_EQ(it.value().join("").toStdString(), it.key().toStdString());
    // No line holds a letter or two cut from the rest.
    for (const QString& line : it.value()) EXPECT_GE(line.size(), 3) << it.value().join(" / ").toStdString();
  }
  // A name wider than two lines is cut at the end of the second.
  QQuickItem* longest = nullptr;
  for (QQuickItem* t : findItems(window->contentItem(), "files.tile")) {
    if (t->property("fileName").toString().startsWith("abcdef")) longest = findItem(t, "files.caption");
  }
  ASSERT_NE(longest, nullptr);
  EXPECT_LE(longest->property("lineCount").toInt(), 2);
  EXPECT_TRUE(testing::saveScreenshot(window, "file-tile-caption"));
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
  controller->startRename(controller->target("f2"));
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

// The open preview window, if any.
QQuickWindow* previewWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w->objectName() == u"files.preview" && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
  }
  return nullptr;
}

// Half a second of a 440 Hz tone: 8 kHz, 16-bit mono PCM in a WAV file.
QByteArray toneWAV() {
  const int rate = 8000, samples = rate / 2;
  QByteArray pcm;
  for (int i = 0; i < samples; ++i) {
    const qint16 v = static_cast<qint16>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    pcm.append(reinterpret_cast<const char*>(&v), 2);
  }
  auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
  return "RIFF" + u32(36 + pcm.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) +
         u16(2) + u16(16) + "data" + u32(pcm.size()) + pcm;
}

// The local copies of a picture (f1), a three-page PDF (f2), a tone (f3),
// a plain text (f4, added) and a file of no kind shown (f5, added), in dir.
class FilePreviewTest : public FilesSectionViewTest {
 protected:
  void SetUp() override {
    FilesSectionViewTest::SetUp();
    ASSERT_TRUE(dir.isValid());
    QImage photo(480, 320, QImage::Format_RGB32);
    photo.fill(QColor("#3a7d44"));
    QPainter(&photo).fillRect(40, 40, 200, 120, QColor("#e9c46a"));
    ASSERT_TRUE(photo.save(dir.filePath("photo.jpg"), "jpeg"));
    {
      QPdfWriter pdf(dir.filePath("minutes.pdf"));
      pdf.setResolution(72);
      pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
      QPainter p(&pdf);
      for (int page = 0; page < 3; ++page) {
        if (page > 0) pdf.newPage();
        p.setFont(QFont("DejaVu Sans", 18));
        p.drawText(QPointF(60, 80), QStringLiteral("Minutes, page %1").arg(page + 1));
        p.fillRect(QRectF(60, 110, 100 + 200 * page, 8), QColor("#2f6fde"));  // longer on each page
      }
    }
    fc.taskFiles["t1"] << FilesCore::file("f4", "Notes.txt") << FilesCore::file("f5", "Backup.bin");
    fc.copies = {{"f1", dir.filePath("photo.jpg")},
                 {"f2", dir.filePath("minutes.pdf")},
                 {"f3", write("memo.wav", toneWAV())},
                 {"f4", write("notes.txt", "Line <b>one</b>\nLine two\n")},
                 {"f5", write("backup.bin", QByteArray(64, '\x7f'))}};
    show("t1");
    ASSERT_TRUE(spinUntil([&] { return controller->count() == 5; }));
  }

  QString write(const QString& name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
  }
  QQuickItem* previewItem(const char* name) {
    QQuickWindow* w = previewWindow();
    return w ? findItem(w->contentItem(), name) : nullptr;
  }
  // The window goes with its loader's item, deleted later: a running event
  // loop would delete it, processEvents() alone does not.
  bool previewClosed() {
    return spinUntil([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return previewWindow() == nullptr;
    });
  }
  bool closePreview() {
    controller->actions()->closePreview();
    return previewClosed();
  }

  QTemporaryDir dir;
};

TEST_F(FilePreviewTest, PreviewShowsEachKindInItsViewerAndATonePlaysToItsEnd) {

  // A picture: the image viewer with the picture loaded.
  controller->quickLook(controller->target("f1"));
  ASSERT_TRUE(spinUntil([&] {
    QQuickItem* img = previewItem("files.previewImage");
    return img && img->isVisible() && img->property("status").toInt() == 1;
  }, kPictureWaitMs));
  EXPECT_EQ(previewItem("files.previewImage")->property("implicitWidth").toInt(), 480);
  EXPECT_EQ(previewWindow()->title(), "Holiday <b>photo</b>.jpg");
  EXPECT_TRUE(testing::saveScreenshot(previewWindow(), "files-preview-image"));
  ASSERT_TRUE(closePreview());

  // A PDF: its pages, the first one drawn.
  controller->quickLook(controller->target("f2"));
  ASSERT_TRUE(spinUntil([&] {
    QQuickItem* page = previewItem("files.previewPdfPage");
    return page && page->isVisible() && page->property("status").toInt() == 1;
  }, kPictureWaitMs));
  EXPECT_EQ(previewItem("files.previewPdf")->property("count").toInt(), 3);
  {
    // The first page on top, with its own short bar (the third page's runs on).
    QQuickItem* page = previewItem("files.previewPdfPage");
    const double scale = page->width() / 595.0;  // an A4 page, in points
    const QPointF past = page->mapToScene(QPointF((60 + 200) * scale, 114 * scale));
    const QPointF in = page->mapToScene(QPointF((60 + 50) * scale, 114 * scale));
    const QImage shot = previewWindow()->grabWindow();
    EXPECT_EQ(shot.pixelColor(in.toPoint()).blue(), 0xde) << "no bar at all";
    EXPECT_NE(shot.pixelColor(past.toPoint()).blue(), 0xde) << "another page's bar";
  }
  EXPECT_FALSE(previewItem("files.previewImage")->isVisible());
  EXPECT_TRUE(testing::saveScreenshot(previewWindow(), "files-preview-pdf"));
  ASSERT_TRUE(closePreview());

  // Plain text: shown as it is, never as markup.
  controller->quickLook(controller->target("f4"));
  ASSERT_TRUE(spinUntil([&] {
    QQuickItem* text = previewItem("files.previewText");
    return text && text->isVisible() && !text->property("text").toString().isEmpty();
  }));
  EXPECT_EQ(previewItem("files.previewText")->property("text").toString(), "Line <b>one</b>\nLine two\n");
  EXPECT_EQ(previewItem("files.previewText")->property("textFormat").toInt(), Qt::PlainText);
  ASSERT_TRUE(closePreview());

  // The player: its sheet says "Can't play this file" until the address of
  // the local copy arrives, then the player takes its place and leaves the
  // loading state once the media is known. (A wider window for its picture.)
  window->resize(640, 440);
  fc.held.insert("file.rendition");
  controller->play(controller->target("f3"));
  QObject* player = nullptr;  // a popup: an object, not an item
  ASSERT_TRUE(spinUntil([&] {
    player = root->findChild<QObject*>("files.player");
    return player && player->property("opened").toBool();
  }));
  ASSERT_TRUE(spinUntil([&] { return fc.sc.bridge->firstPending("file.rendition") >= 0; }));
  EXPECT_TRUE(shown("files.playerUnavailable"));
  EXPECT_EQ(findItem(findItem(root.get(), "files.playerUnavailable"), "emptyTitle")->property("text").toString(),
            "Can't play this file");
  EXPECT_FALSE(shown("files.playPause"));
  EXPECT_TRUE(testing::saveScreenshot(window, "files-player-waiting"));
  fc.held.erase("file.rendition");
  fc.release("file.rendition");
  ASSERT_TRUE(spinUntil([&] { return shown("files.playPause"); }));
  EXPECT_FALSE(shown("files.playerUnavailable"));
  ASSERT_TRUE(spinUntil([&] {
    const QString phase = player->property("phase").toString();
    return phase == "ready" || phase == "failed";
  }, 10000));
  EXPECT_EQ(player->property("phase").toString(), "ready");
  // The half-second tone plays to its end.
  QObject* media = player->findChild<QObject*>("files.mediaPlayer");
  ASSERT_NE(media, nullptr);
  ASSERT_TRUE(spinUntil([&] {
    const qint64 duration = media->property("duration").toLongLong();
    return duration > 0 && media->property("position").toLongLong() >= duration;
  }, 10000)) << media->property("position").toLongLong() << " of " << media->property("duration").toLongLong();
  EXPECT_NEAR(media->property("duration").toLongLong(), 500, 50);
  EXPECT_TRUE(testing::saveScreenshot(window, "files-player"));
  const testing::AccessibleTree tree = testing::AccessibleTree::of(window);
  EXPECT_THAT(tree.unnamedInteractive(), IsEmpty()) << tree.dump().toStdString();

  // Playing again, then the sheet closes: the sound pauses with it.
  // (PlaybackState: 1 playing, 2 paused.)
  const QMetaObject* meta = media->metaObject();
  QSignalSpy states(media, meta->property(meta->indexOfProperty("playbackState")).notifySignal());
  ASSERT_TRUE(QMetaObject::invokeMethod(media, "play"));
  ASSERT_TRUE(spinUntil([&] { return media->property("playbackState").toInt() == 1; }, 5000));
  ASSERT_TRUE(QMetaObject::invokeMethod(player, "close"));
  ASSERT_TRUE(spinUntil([&] { return !states.isEmpty() && states.last().first().toInt() == 2; }, 5000))
      << states.size() << " changes, the last " << (states.isEmpty() ? -1 : states.last().first().toInt());
  ASSERT_TRUE(spinUntil([&] {
    QObject* sheet = root->findChild<QObject*>("files.player");
    return sheet == nullptr || !sheet->property("visible").toBool();
  }));
}

// Escape and Ctrl+W close every preview (a picture, a PDF, a text, a card)
// with the keyboard focus inside it, in the text too after a click there;
// Space closes it where the focus is not in the text.
TEST_F(FilePreviewTest, KeysCloseEveryPreviewWithTheFocusInside) {
  const struct {
    const char* file;
    const char* content;
  } kinds[] = {{"f1", "files.previewImage"},
               {"f2", "files.previewPdfPage"},
               {"f4", "files.previewText"},
               {"f5", "files.previewCard"}};
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* name;
  } keys[] = {{Qt::Key_Escape, Qt::NoModifier, "Escape"},
              {Qt::Key_W, Qt::ControlModifier, "Ctrl+W"},
              {Qt::Key_Space, Qt::NoModifier, "Space"}};
  for (const auto& kind : kinds) {
    for (const auto& key : keys) {
      SCOPED_TRACE(std::string(kind.content) + ", " + key.name);
      controller->quickLook(controller->target(kind.file));
      QQuickItem* content = nullptr;
      ASSERT_TRUE(spinUntil([&] {
        content = previewItem(kind.content);
        return content && content->isVisible() && content->width() > 0 &&
               (!content->property("status").isValid() || content->property("status").toInt() == 1);
      }, kPictureWaitMs));
      QQuickWindow* w = previewWindow();
      w->requestActivate();
      ASSERT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == w; }));
      // A click into the content.
      QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier,
                        content->mapToScene(QPointF(content->width() / 2, std::min(content->height() / 2, 20.0))).toPoint());
      const bool inText = QLatin1String(kind.content) == QLatin1String("files.previewText");
      if (inText) {
        ASSERT_TRUE(content->hasActiveFocus());
      }
      QTest::keyClick(w, key.key, key.mods);
      if (inText && key.key == Qt::Key_Space) {
        testing::spinFor(30);
        ASSERT_NE(previewWindow(), nullptr) << "Space closed the preview from inside its text";
        EXPECT_TRUE(content->hasActiveFocus());
        ASSERT_TRUE(closePreview());
        continue;
      }
      ASSERT_TRUE(previewClosed());
      EXPECT_FALSE(controller->actions()->isPreviewing());
    }
  }
}

// "Add Files…" opens a dialog titled "Add Files" in the home folder that
// takes several files at once, all sent in one "files.add"; the next time it
// opens in the folder they came from.
TEST_F(FilesSectionViewTest, AddFilesTakesSeveralFilesAndReturnsToTheirFolder) {
  QTemporaryDir home;
  const QByteArray oldHome = qgetenv("HOME");
  qputenv("HOME", home.path().toUtf8());
  const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });
  QDir(home.path()).mkpath("scans");
  for (const char* name : {"scans/one.txt", "scans/two.txt"}) {
    QFile f(home.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(name);
  }
  show("t1");
  ASSERT_TRUE(spinUntil([&] { return controller->count() == 3; }));

  testing::clickItem(window, findItem(root.get(), "files.addFiles"));
  QFileDialog* dialog = testing::waitForFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Add Files");
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(home.path()).absolutePath());
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
  ASSERT_TRUE(testing::enterFolder(dialog, "scans"));
  testing::typeFileName(dialog, "\"one.txt\" \"two.txt\"");
  testing::pressAccept(dialog);
  ASSERT_TRUE(spinUntil([&] { return fc.count("files.add") == 1; }));
  QStringList paths;
  for (const Json& p : fc.body("files.add")["paths"]) paths << json::qstr(p);
  paths.sort();
  EXPECT_EQ(paths, (QStringList{home.filePath("scans/one.txt"), home.filePath("scans/two.txt")}));

  testing::clickItem(window, findItem(root.get(), "files.addFiles"));
  dialog = testing::waitForFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(home.filePath("scans")).absolutePath());
  dialog->reject();
  testing::spinFor(20);
  EXPECT_EQ(fc.count("files.add"), 1);
}

// Every action of a tile's menu acts on the file right-clicked, while files
// arrive and go under the open menu, dialog and sheet; on a file gone by
// then, nothing happens and the user is told.
TEST_F(FilesSectionViewTest, MenuActionsActOnTheFileRightClicked) {
  fc.taskFiles["t1"] = {FilesCore::file("f1", "Holiday <b>photo</b>.jpg"), FilesCore::file("f4", "Notes.txt"),
                        FilesCore::file("f2", "Minutes.pdf"), FilesCore::file("f3", "Voice memo.m4a", false)};
  show("t1");
  ASSERT_TRUE(spinUntil([&] { return tileNames().size() == 4; }));
  testing::FileMenuFlow flow;
  flow.window = window;
  flow.root = root.get();
  flow.fc = &fc;
  flow.menuName = "files.tileMenu";
  flow.itemOf = [&](const QString& name) -> QQuickItem* {
    for (QQuickItem* t : findItems(window->contentItem(), "files.tile")) {
      if (t->property("fileName").toString() == name) return t;
    }
    return nullptr;
  };
  flow.listsOf = [&] { return QList<QList<FileItem>*>{&fc.taskFiles["t1"]}; };
  flow.id = "f4";
  flow.name = "Notes.txt";
  flow.bytes = "The notes of Notes.txt\n";
  flow.actOnTheFileRightClicked();
  flow.nothingHappensToAFileGone();
}

// A page of 20 × 14,400 points in 193 bytes: the preview shows it in its
// shape, at most 16,384 pixels long, and draws a picture within the bounds
// (at the width of the window it would take 900 × 648,000 pixels, 2.3 GB).
// Every page lies on white paper.
TEST_F(FilesSectionViewTest, APDFPageOfAnySizeDrawsABoundedPictureOnWhitePaper) {
  QTemporaryDir dir;
  const QString path = dir.filePath("ribbon.pdf");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
            "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
            "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 20 14400]>>endobj\n"
            "trailer<</Root 1 0 R>>\n%%EOF\n");
  }
  fc.copies = {{"f2", path}};
  show("t1");
  ASSERT_TRUE(spinUntil([&] { return controller->count() == 3; }));
  resetPeak();
  const long before = peakKiB();
  controller->quickLook(controller->target("f2"));
  QQuickItem* page = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    QQuickWindow* w = previewWindow();
    page = w ? findItem(w->contentItem(), "files.previewPdfPage") : nullptr;
    return page && page->property("status").toInt() == 1;
  }, kPictureWaitMs));
  const long grown = peakKiB() - before;
  EXPECT_LT(grown, 200 * 1024) << "KiB more at the peak while showing the page";
  EXPECT_NEAR(page->height(), 16384, 0.5);
  EXPECT_NEAR(page->width(), 20 * 16384 / 14400.0, 0.5);
  const QSizeF drawn(page->implicitWidth(), page->implicitHeight());
  EXPECT_LE(std::max(drawn.width(), drawn.height()), FileActions::kPreviewPageMaxSide);
  EXPECT_LE(drawn.width() * drawn.height(), FileActions::kPreviewPageMaxPixels);
  // The page's top, on white.
  QQuickWindow* w = previewWindow();
  const QImage shot = w->grabWindow();
  const QPoint top = page->mapToScene(QPointF(page->width() / 2, 4)).toPoint();
  EXPECT_EQ(shot.pixelColor(top), QColor(Qt::white));
  EXPECT_NE(shot.pixelColor(top.x() + qRound(page->width()) + 6, top.y()), QColor(Qt::white)) << "no page edge";
  controller->actions()->closePreview();
}

// An SVG drawing is previewed through a picture worker: drawn when it is an
// ordinary one; one that inflates past the bound (64 MB of blanks,
// compressed to 64 KB, under an .svg name) is refused, and the preview says
// "nimbrel couldn't show this file" and still offers to open it with
// another application; the app's own memory is not what it would inflate to.
TEST_F(FilesSectionViewTest, ADrawingIsPreviewedWithinItsBounds) {
  QTemporaryDir dir;
  const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'>";
  const QByteArray bomb = testing::gzip(svg, QByteArray(1024 * 1024, ' '), 64, "</svg>");
  ASSERT_LT(bomb.size(), 128 * 1024);
  for (const auto& [name, bytes] : {std::pair<const char*, QByteArray>{"logo.svg", svg + "<rect width='40' height='20'/></svg>"},
                                    {"bomb.svg", bomb}}) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  fc.taskFiles["t1"] = {FilesCore::file("f1", "Logo.svg"), FilesCore::file("f2", "Bomb.svg")};
  fc.copies = {{"f1", dir.filePath("logo.svg")}, {"f2", dir.filePath("bomb.svg")}};
  show("t1");
  ASSERT_TRUE(spinUntil([&] { return controller->count() == 2; }));
  // The preview's image once it has loaded the file, or failed to.
  auto previewed = [&](const char* id, const char* file) {
    controller->quickLook(controller->target(id));
    QQuickItem* image = nullptr;
    EXPECT_TRUE(spinUntil([&] {
      QQuickWindow* w = previewWindow();
      image = w ? findItem(w->contentItem(), "files.previewImage") : nullptr;
      if (!image || !image->property("source").toUrl().toString().endsWith(file)) return false;
      const int status = image->property("status").toInt();
      return status == 1 || status == 3;  // ready, or an error
    }, 20000));
    return image;
  };
  QQuickItem* logo = previewed("f1", "logo.svg");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->property("status").toInt(), 1);
  EXPECT_EQ(logo->property("implicitWidth").toInt(), 40);

  resetPeak();
  const long before = peakKiB();
  controller->actions()->closePreview();
  ASSERT_TRUE(spinUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return previewWindow() == nullptr;
  }));
  controller->quickLook(controller->target("f2"));
  QQuickItem* problem = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    QQuickWindow* w = previewWindow();
    problem = w ? findItem(w->contentItem(), "files.previewProblem") : nullptr;
    return problem && problem->isVisible();
  }, 20000));
  EXPECT_EQ(problem->property("text").toString(), "nimbrel couldn't show this file");
  EXPECT_EQ(controller->actions()->previewMode(), "failed");
  QQuickItem* open = findItem(previewWindow()->contentItem(), "files.previewOpen");
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->isVisible());
  EXPECT_FALSE(findItem(previewWindow()->contentItem(), "files.previewImage")->isVisible());
  EXPECT_LT(peakKiB() - before, 48 * 1024) << "KiB more at the peak while previewing it";
  EXPECT_TRUE(testing::saveScreenshot(previewWindow(), "files-preview-failed"));
  controller->actions()->closePreview();
}

}  // namespace
}  // namespace nimbrel::ui
