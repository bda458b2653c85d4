// The app's file dialog (FileChooser.qml), Qt's own here as where the
// desktop offers none: a path typed into its name field, with its
// completion list showing, and taken by Return leaves nothing of the dialog
// on screen, and the next click lands where it is aimed. Offscreen, and
// under Xvfb, without a window manager (ui_file_chooser_xcb) and with one
// (ui_file_chooser_wm), where the windows mapped on the X
// server are read and the click is the X server's own (XTEST), so that a
// pop-up left holding the pointer would take it. Asked again, it takes the
// next path typed key by key as typed.
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <functional>

#include "kit/testing/file_dialogs.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"

namespace nimbrel::ui {
namespace {

using testing::spinFor;
using testing::spinUntil;

const char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import Qt.labs.platform as Platform
import Nimbrel.Kit

Window {
    id: w
    width: 420
    height: 320
    visible: true
    property string chosen: ""
    property int clicks: 0

    function ask(save) {
        chooser.fileMode = save ? Platform.FileDialog.SaveFile : Platform.FileDialog.OpenFile
        chooser.ask(file => w.chosen = file.toString())
    }
    // As Add Files asks (several files), and as Save a Copy and Export do
    // (a suggested file).
    function askForFiles() {
        chooser.fileMode = Platform.FileDialog.OpenFiles
        chooser.ask(files => w.chosen = files.map(f => f.toString()).join(" "))
    }
    function askToSave(file) {
        chooser.fileMode = Platform.FileDialog.SaveFile
        chooser.askToSave(file, f => w.chosen = f.toString())
    }

    FileChooser {
        id: chooser
        title: "Choose"
    }
    Button {
        objectName: "target"
        anchors.fill: parent
        anchors.margins: 40
        text: "Target"
        onClicked: w.clicks++
    }
}
)";

bool onX() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

xcb_connection_t* xConnection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_window_t xRoot(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// The program's top-level windows the X server shows (mapped and viewable),
// the root's children: without a window manager all of them, under one
// (ui_file_chooser_wm), which puts the others in frames of its own, the
// pop-ups it leaves alone (override-redirect).
QList<WId> mappedWindows(bool popupsOnly) {
  QList<WId> out;
  xcb_connection_t* c = xConnection();
  if (c == nullptr) return out;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, xRoot(c)), nullptr);
  if (tree == nullptr) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    // The program's own: made through its connection to the server.
    if ((children[i] & ~setup->resource_id_mask) != setup->resource_id_base) continue;
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
    if (a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE && (!popupsOnly || a->override_redirect)) {
      out << children[i];
    }
    std::free(a);
  }
  std::free(tree);
  return out;
}

// A click of the first button at a point of the screen, made by the X
// server as a person's would be (through any pointer grab).
void xClick(QPoint global) {
  xcb_connection_t* c = xConnection();
  ASSERT_NE(c, nullptr);
  const xcb_window_t root = xRoot(c);
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<int16_t>(global.x()),
                      static_cast<int16_t>(global.y()), 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c);
}

// Every window of this program on screen besides the scene's, by name.
QStringList otherWindowsShown(QWindow* scene) {
  QStringList out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible()) out << QStringLiteral("widget %1 (%2)").arg(w->metaObject()->className(), w->objectName());
  }
  for (QWindow* w : QGuiApplication::allWindows()) {
    if (w != scene && w->isVisible()) out << QStringLiteral("window %1").arg(w->metaObject()->className());
  }
  if (onX()) {
    for (WId id : mappedWindows(qEnvironmentVariableIsSet("NIMBREL_TEST_WINDOW_MANAGER"))) {
      if (id != scene->winId()) out << QStringLiteral("X window %1 mapped").arg(id);
    }
  }
  return out;
}

class FileChooserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    QDir(home.path()).mkpath("papers");
    for (const char* name : {"papers/report.txt", "papers/receipt.txt", "papers/minutes.txt"}) {
      QFile f(home.filePath(name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(name);
    }
    engine.addImportPath(QStringLiteral("qrc:/"));
    root = testing::showWindow(&engine, kScene, {});
    ASSERT_TRUE(root);
    window = qobject_cast<QQuickWindow*>(root.get());
    ASSERT_NE(window, nullptr);
    target = testing::findItem(window->contentItem(), "target");
    ASSERT_NE(target, nullptr);
  }
  void TearDown() override {
    root.reset();
    qputenv("HOME", oldHome);
  }

  QTemporaryDir home;
  QByteArray oldHome;
  QQmlEngine engine;
  std::unique_ptr<QObject> root;
  QQuickWindow* window = nullptr;
  QQuickItem* target = nullptr;
};

TEST_F(FileChooserTest, ATypedPathTakenByReturnLeavesNothingBehindAndTheNextClickLands) {
  struct Case {
    const char* what;
    bool save;
    QString typed;  // key by key, as a person types; the dialog answers it
  } cases[] = {
      {"open", false, home.filePath("papers/report.txt")},
      // A new file whose name begins another's: the list offers that one.
      {"save", true, home.filePath("papers/rec")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window->setProperty("chosen", QString());
    const int clicks = window->property("clicks").toInt();
    QMetaObject::invokeMethod(window, "ask", Q_ARG(QVariant, c.save));
    QFileDialog* dialog = testing::waitForFileDialog();
    ASSERT_NE(dialog, nullptr);
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    ASSERT_NE(edit->completer(), nullptr);
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    edit->setFocus();
    ASSERT_TRUE(spinUntil([&] { return edit->hasFocus(); }));
    // In place of what the field holds (the name of the last file chosen).
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, c.typed);
    // The completion list shows the file typed (once the folder's entries
    // have come from their thread).
    ASSERT_TRUE(spinUntil([&] { return edit->completer()->popup()->isVisible(); }, 10000))
        << edit->text().toStdString() << " " << edit->completer()->completionCount() << " "
        << edit->completer()->completionPrefix().toStdString();
    // Return, to what has the keyboard: the list, which hands it on to the
    // field.
    QWidget* keys = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : QApplication::focusWidget();
    ASSERT_NE(keys, nullptr);
    QTest::keyClick(keys, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return !window->property("chosen").toString().isEmpty(); }))
        << "the dialog took the path: " << edit->text().toStdString();
    EXPECT_EQ(window->property("chosen").toString(), QUrl::fromLocalFile(c.typed).toString());

    // Nothing of the dialog stays on screen, not even a moment later (the
    // folder's entries keep arriving on their thread), and nothing holds
    // the pointer.
    EXPECT_TRUE(spinUntil([&] { return otherWindowsShown(window).isEmpty(); }))
        << otherWindowsShown(window).join(", ").toStdString();
    spinFor(300);
    EXPECT_TRUE(otherWindowsShown(window).isEmpty()) << otherWindowsShown(window).join(", ").toStdString();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    // The next click lands on what it is aimed at.
    const QPoint middle = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    if (onX()) {
      xClick(window->mapToGlobal(middle));
    } else {
      QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, middle);
    }
    EXPECT_TRUE(spinUntil([&] { return window->property("clicks").toInt() == clicks + 1; }))
        << "the click was taken by: " << otherWindowsShown(window).join(", ").toStdString();
  }
}

// The dialog is made once and shown for every file asked: the second time
// its name field starts empty (or with the name suggested), so a path typed
// key by key, as a person types it, is taken as typed and not after the
// first one ("…/report.txt/…/minutes.txt", "File not found").
TEST_F(FileChooserTest, AskedAgainItTakesTheNextPathAsTyped) {
  // Opens the dialog with ask, types into its name field key by key and
  // presses Return; what the dialog answered, or why it answered nothing.
  // shownFirst: what the field held as it opened.
  auto askAndType = [&](const std::function<void()>& ask, const QString& typed, QString* shownFirst) -> QString {
    window->setProperty("chosen", QString());
    ask();
    QFileDialog* dialog = testing::waitForFileDialog();
    if (dialog == nullptr) return "<no dialog>";
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (edit == nullptr) return "<no name field>";
    dialog->activateWindow();
    if (!QTest::qWaitForWindowActive(dialog)) return "<dialog not active>";
    edit->setFocus();
    if (!spinUntil([&] { return edit->hasFocus(); })) return "<no focus>";
    *shownFirst = edit->text();
    QTest::keyClicks(edit, typed);
    // Onto what the field held, a path is no file: the dialog would only
    // say so in a box of its own.
    if (!typed.isEmpty() && edit->text() != typed) {
      const QString field = edit->text();
      dialog->reject();
      spinUntil([&] { return !dialog->isVisible(); });
      return "<typed into a field holding " + *shownFirst + ": " + field + ">";
    }
    QTest::keyClick(edit, Qt::Key_Return);
    if (!spinUntil([&] { return !window->property("chosen").toString().isEmpty(); })) {
      const QString left = edit->text();
      dialog->reject();
      spinUntil([&] { return !dialog->isVisible(); });
      return "<not taken: " + left + ">";
    }
    spinUntil([&] { return !dialog->isVisible(); });
    return window->property("chosen").toString();
  };
  auto url = [](const QString& path) { return QUrl::fromLocalFile(path).toString(); };
  const QString report = home.filePath("papers/report.txt");
  const QString minutes = home.filePath("papers/minutes.txt");
  const QString receipt = home.filePath("papers/receipt.txt");
  QString shown;

  // Import: one file, twice.
  auto ask = [&](bool save) {
    return [this, save] { QMetaObject::invokeMethod(window, "ask", Q_ARG(QVariant, save)); };
  };
  EXPECT_EQ(askAndType(ask(false), report, &shown).toStdString(), url(report).toStdString());
  EXPECT_EQ(askAndType(ask(false), minutes, &shown).toStdString(), url(minutes).toStdString());
  EXPECT_EQ(shown.toStdString(), "");

  // Add Files: several at once, a typed path each time.
  auto askForFiles = [&] { QMetaObject::invokeMethod(window, "askForFiles"); };
  EXPECT_EQ(askAndType(askForFiles, receipt, &shown).toStdString(), url(receipt).toStdString());
  EXPECT_EQ(askAndType(askForFiles, report, &shown).toStdString(), url(report).toStdString());
  EXPECT_EQ(shown.toStdString(), "");

  // Saving: a path typed whole, then a suggested file (Save a Copy, Export),
  // whose name alone shows, taken as it is.
  const QString drafted = home.filePath("papers/draft.txt");
  EXPECT_EQ(askAndType(ask(true), drafted, &shown).toStdString(), url(drafted).toStdString());
  const QString copy = home.filePath("papers/copy of minutes.txt");
  auto askToSave = [&] { QMetaObject::invokeMethod(window, "askToSave", Q_ARG(QVariant, QUrl::fromLocalFile(copy))); };
  EXPECT_EQ(askAndType(askToSave, "", &shown).toStdString(), url(copy).toStdString());
  EXPECT_EQ(shown.toStdString(), "copy of minutes.txt");
}

}  // namespace
}  // namespace nimbrel::ui
