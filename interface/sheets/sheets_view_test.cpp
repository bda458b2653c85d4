// The secondary windows' views on screen against a scripted core, as a
// screen reader reads them (every control named, nothing hidden read, user
// text as plain text), with what only the views decide: a settings field
// commits on Return, not per keystroke; the delete button waits for
// "DELETE"; Discard asks first. Under Xvfb each view is also saved as a
// picture into build/screenshots/.
#include <QClipboard>
#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "client/core.h"
#include "environment/app_environment.h"
#include "export_sheet_presenter.h"
#include "quick_add_presenter.h"
#include "kit/testing/accessibility.h"
#include "kit/testing/file_dialogs.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "kit/testing/scripted_core.h"
#include "windowmodel/window_model.h"

namespace nimbrel::ui {
namespace {

using testing::AccessibleTree;
using testing::findItem;
using testing::ScriptedCore;
using testing::spinUntil;

// A window holding one view; `extra` sets its other properties.
QByteArray scene(const char* view, const char* extra = "", int width = 560, int height = 600) {
  return QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import Nimbrel.Environment
import Nimbrel.WindowModel
import Nimbrel.Sheets

ApplicationWindow {
    id: w
    required property AppEnvironment env
    property WindowModel model: null
    width: %3
    height: %4
    visible: true
    %1 {
        id: view
        anchors.fill: parent
        env: w.env
        %2
    }
}
)")
      .arg(QLatin1String(view), QLatin1String(extra))
      .arg(width)
      .arg(height)
      .toUtf8();
}

struct ViewTest : ::testing::Test {
  ScriptedCore core;
  std::unique_ptr<WindowModel> model;
  QQmlEngine engine;
  std::unique_ptr<QObject> root;
  QQuickWindow* window = nullptr;
  QByteArray problemsJSON = "[]";

  static void SetUpTestSuite() { testing::activateAccessibility(); }

  void SetUp() override {
    engine.addImportPath(QStringLiteral("qrc:/"));
    model = std::make_unique<WindowModel>(core.env.get());
    auto scripted = core.bridge->autoReply;
    core.bridge->autoReply = [this, scripted](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
      if (core.held.count(name) > 0) return std::nullopt;
      if (name == u"problems") return Bridge::Reply(problemsJSON);
      if (name == u"calendarPassword") return Bridge::Reply(QByteArray(R"({"text":"kq7-x2m-99a"})"));
      if (name == u"intake.text") return Bridge::Reply(QByteArray(R"({"task":{"id":"n1","name":"<b>Buy</b> milk",)"
                                                                  R"("context":"Home","category":"Inbox","project":"Text"},)"
                                                                  R"("action":{"id":3,"name":"Add"}})"));
      if (name == u"suggestions") return Bridge::Reply(QByteArray(R"(["Errands","Garden"])"));
      return scripted(name, body);
    };
  }

  bool show(const QByteArray& qml) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("file:///sheets_view_test.qml")));
    root.reset(component.createWithInitialProperties({{QStringLiteral("env"), QVariant::fromValue(core.env.get())},
                                                      {QStringLiteral("model"), QVariant::fromValue(model.get())}}));
    if (!root) {
      ADD_FAILURE() << component.errorString().toStdString();
      return false;
    }
    window = qobject_cast<QQuickWindow*>(root.get());
    return window != nullptr && QTest::qWaitForWindowExposed(window);
  }
  // In the window's content or in its popups.
  QQuickItem* item(const char* name) {
    if (QQuickItem* found = findItem(window->contentItem(), QString::fromLatin1(name))) return found;
    return findItem(window, QString::fromLatin1(name));
  }

  // Every control named, nothing read that is not seen; the picture.
  void checkTree(const char* picture) {
    const AccessibleTree tree = AccessibleTree::of(window);
    EXPECT_TRUE(tree.unnamedInteractive().isEmpty())
        << tree.unnamedInteractive().join("\n").toStdString() << "\n" << tree.dump().toStdString();
    EXPECT_TRUE(tree.hiddenButShown().isEmpty())
        << tree.hiddenButShown().join("\n").toStdString() << "\n" << tree.dump().toStdString();
    EXPECT_TRUE(testing::saveScreenshot(window, QString::fromLatin1(picture)));
  }
};

TEST_F(ViewTest, QuickAddShowsTheConfirmationAsPlainText) {
  ASSERT_TRUE(show(scene("QuickAddView", "", 460, 140)));
  QMetaObject::invokeMethod(item("quickAddView"), "opened");
  QQuickItem* text = item("quickAddText");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(spinUntil([&] { return text->hasActiveFocus(); })) << "the field takes the keyboard focus";
  checkTree("quickadd-window");
  testing::typeText(window, "Buy milk");
  QTest::keyClick(window, Qt::Key_Return);
  QQuickItem* status = item("quickAddStatus");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(spinUntil([&] { return status->property("text").toString().startsWith("Added"); }));
  EXPECT_EQ(status->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(text->property("text").toString(), "");
}

// Ctrl+V of a text longer than the field lays out: the field shows its
// start with the cursor at the end of that, says so under it, and Return
// adds the whole text. A short paste is the field's own.
TEST_F(ViewTest, QuickAddTakesALongPasteWhole) {
  ASSERT_TRUE(show(scene("QuickAddView", "", 460, 200)));
  QMetaObject::invokeMethod(item("quickAddView"), "opened");
  QQuickItem* text = item("quickAddText");
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(spinUntil([&] { return text->hasActiveFocus(); }));
  auto* presenter = item("quickAddView")->property("presenter").value<QuickAddPresenter*>();
  ASSERT_NE(presenter, nullptr);
  QClipboard* clipboard = QGuiApplication::clipboard();

  testing::typeText(window, "Call ");
  clipboard->setText("Ann ");
  QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(text->property("text").toString(), "Call Ann ");

  const QString pasted = QStringLiteral("Lorem ipsum dolor sit amet ").repeated(400) + "end";
  clipboard->setText(pasted);
  QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier);
  const QString whole = "Call Ann " + pasted;
  EXPECT_EQ(presenter->text(), whole);
  const QString shown = text->property("text").toString();
  EXPECT_LE(shown.size(), QuickAddPresenter::kShownChars);
  EXPECT_TRUE(whole.startsWith(shown));
  EXPECT_EQ(text->property("cursorPosition").toInt(), shown.size());
  QQuickItem* note = item("quickAddNote");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->property("text").toString(), presenter->textNote());
  checkTree("quickadd-long-paste");

  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("intake.text") == 1; }));
  EXPECT_EQ(json::qstr(core.body("intake.text")["text"]), whole);
  EXPECT_EQ(text->property("text").toString(), "");
  EXPECT_FALSE(note->isVisible());
}

TEST_F(ViewTest, TheTrayPanelListsFlaggedTasks) {
  TaskItem t;
  t.id = "f1";
  t.name = "Renew passport";
  t.flagged = true;
  core.tasks = {t};
  // With the margins the tray's panel gives it.
  ASSERT_TRUE(show(scene("MenuBarQuickAdd", "anchors.margins: 12", 340, 300)));
  ASSERT_TRUE(spinUntil([&] { return item("menuBar.flaggedTask") != nullptr; }));
  const QList<testing::AccessibleRow> rows = AccessibleTree::of(window).rows();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].name, "Renew passport");
  EXPECT_EQ(core.body("tasks.list")["limit"].get<int>(), 6);
  checkTree("tray-panel");
}

TEST_F(ViewTest, SyncProblemsWithARefusedAndAFailingChangeAskBeforeDiscarding) {
  problemsJSON = R"([{"table":"tasks","id":"t1","name":"Plan trip","error":"names like that are not allowed","attempts":1,"blocked":true},)"
                 R"({"table":"files","id":"f1","name":"photo.jpg","error":"the connection was lost","attempts":3,"blocked":false}])";
  core.editState([](CoreState& s) { s.sync.storageFull = QStringLiteral("Your nimbrel storage is full."); });
  ASSERT_TRUE(show(scene("SyncProblemsView", "", 560, 560)));
  ASSERT_TRUE(spinUntil([&] { return testing::findItems(window->contentItem(), "syncProblemRow").size() == 2; }));
  EXPECT_NE(item("storageFullBox"), nullptr);
  checkTree("sync-problems");

  const QList<QQuickItem*> discards = testing::findItems(window->contentItem(), "syncProblemDiscard");
  ASSERT_EQ(discards.size(), 2);
  testing::clickItem(window, discards[0]);
  QObject* presenter = item("syncProblemsView")->property("presenter").value<QObject*>();
  ASSERT_TRUE(spinUntil([&] {
    return presenter->property("confirmingDiscard").toBool() && item("discardConfirmButton") &&
           item("discardConfirmButton")->isVisible();
  }));
  EXPECT_EQ(core.bridge->count("problems.discard"), 0);
  checkTree("sync-problems-discard");
  testing::clickItem(window, item("discardConfirmButton"));
  EXPECT_TRUE(spinUntil([&] { return core.bridge->count("problems.discard") == 1; }));
}

TEST_F(ViewTest, EachSheet) {
  core.tasks = ScriptedCore::makeTasks(2);
  model->setSelection({"t0", "t1"});
  const struct {
    const char* view;
    const char* extra;
    const char* picture;
  } sheets[] = {
      {"MoveSheet", "model: w.model", "move-sheet"},
      {"RenameSheet", R"(model: w.model; target: ({kind: "project", name: "Home", project: "Garden"}))", "rename-sheet"},
      {"ExportSheet", "", "export-sheet"},
      {"ImportSheet", "", "import-sheet"},
  };
  for (const auto& s : sheets) {
    SCOPED_TRACE(s.view);
    // With the padding of the dialog that hosts a sheet.
    const QByteArray extra = QByteArray(s.extra) + "\n        anchors.margins: 16";
    ASSERT_TRUE(show(scene(s.view, extra.constData(), 492, 352)));
    checkTree(s.picture);
  }
}

// Return presses the sheet's default button: "Export…" opens the save
// dialog, "Choose File…" the open dialog.
TEST_F(ViewTest, ReturnPressesTheSheetsDefaultButton) {
  const struct {
    const char* view;
    const char* dialog;
  } sheets[] = {{"ExportSheet", "exportDialog"}, {"ImportSheet", "importOpenDialog"}};
  for (const auto& s : sheets) {
    SCOPED_TRACE(s.view);
    ASSERT_TRUE(show(scene(s.view, "anchors.margins: 16", 492, 352)));
    window->requestActivate();
    ASSERT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == window; }));
    QObject* dialog = root->findChild<QObject*>(QString::fromLatin1(s.dialog));
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->property("visible").toBool());
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return dialog->property("visible").toBool(); }));
    QMetaObject::invokeMethod(dialog, "reject");
    EXPECT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
  }
}

// "Choose File…" opens the app's file dialog, the one of Add Files and
// Export: titled "Import", in the home folder (not the working folder), for
// one ZIP, with a name field that takes a whole path; the file typed there
// is the one imported. The next time it opens where that file was.
TEST_F(ViewTest, ImportTakesAPathTypedIntoTheDialog) {
  QTemporaryDir home;
  const QByteArray oldHome = qgetenv("HOME");
  qputenv("HOME", home.path().toUtf8());
  const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });
  QDir(home.path()).mkpath("archives");
  const QString archive = home.filePath("archives/backup.zip");
  {
    QFile f(archive);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'));
  }
  core.held.insert("import");

  ASSERT_TRUE(show(scene("ImportSheet", "anchors.margins: 16", 492, 352)));
  testing::clickItem(window, item("importButton"));
  QFileDialog* dialog = testing::waitForFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Import");
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(home.path()).absolutePath());
  EXPECT_NE(dialog->directory().absolutePath(), QDir::currentPath());
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
  EXPECT_EQ(dialog->nameFilters(), QStringList{"ZIP archives (*.zip)"});
  EXPECT_EQ(testing::acceptText(dialog), "&Open");
  testing::typeFileName(dialog, archive);
  testing::pressAccept(dialog);
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("import") == 1; }));
  EXPECT_EQ(json::qstr(core.body("import").value("text", std::string())), archive);
  EXPECT_EQ(item("importState")->property("text").toString(), "Uploading backup.zip…");
  EXPECT_FALSE(item("importButton")->isEnabled());
  core.held.erase("import");
  ASSERT_TRUE(core.release("import"));
  ASSERT_TRUE(spinUntil([&] { return item("importButton")->isEnabled(); }));

  testing::clickItem(window, item("importButton"));
  dialog = testing::waitForFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(home.filePath("archives")).absolutePath());
  dialog->reject();
  testing::spinFor(20);
  EXPECT_EQ(core.bridge->count("import"), 1);
}

TEST_F(ViewTest, SettingsPanesCommitOnReturnAndDeleteWaitsForTheWord) {
  // With the margins of the settings window.
  ASSERT_TRUE(show(scene("SettingsView", "anchors.margins: 20", 600, 800)));
  QMetaObject::invokeMethod(item("settingsView"), "shown");
  checkTree("settings-general");

  // Updates are the system's: the switch reads on and a click leaves it on.
  QQuickItem* updates = item("settings.automaticUpdates");
  ASSERT_NE(updates, nullptr);
  EXPECT_TRUE(updates->property("checked").toBool());
  testing::clickItem(window, updates);
  EXPECT_TRUE(updates->property("checked").toBool());

  // Typing sends nothing; Return sends the record once.
  QQuickItem* field = item("settings.defaultContext.field");
  ASSERT_NE(field, nullptr);
  field->forceActiveFocus();
  QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
  const int before = core.bridge->count("settings.update");
  testing::typeText(window, "Cabin");
  EXPECT_EQ(core.bridge->count("settings.update"), before);
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("settings.update") == before + 1; }));
  EXPECT_EQ(json::qstr(core.body("settings.update", before)["defaultContext"]), "Cabin");

  auto tab = [&](int i) {
    testing::clickItem(window, item(QStringLiteral("settingsTab.%1").arg(i).toLatin1().constData()));
    return spinUntil([&] { return item("settingsView")->property("currentPane").toInt() == i; });
  };
  ASSERT_TRUE(tab(1));
  checkTree("settings-inbox");
  ASSERT_TRUE(tab(2));
  ASSERT_TRUE(spinUntil([&] { return item("account.password") && item("account.password")->isVisible(); }));
  checkTree("settings-account");

  testing::clickItem(window, item("account.deleteButton"));
  ASSERT_TRUE(spinUntil([&] { return item("deleteAccountField") && item("deleteAccountField")->isVisible(); }));
  // A screen reader names the sheet as it opens.
  {
    const AccessibleTree tree = AccessibleTree::of(window);
    QStringList dialogs;
    for (int i : tree.shown(QAccessible::Dialog)) dialogs << tree.at(i).name;
    EXPECT_EQ(dialogs.join(" | ").toStdString(), "Delete your account?") << tree.dump().toStdString();
  }
  QQuickItem* confirm = item("deleteAccountConfirm");
  QQuickItem* word = item("deleteAccountField");
  ASSERT_TRUE(confirm && word);
  word->forceActiveFocus();
  for (const char* typed : {"delete", "DELET", "DELETE"}) {
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    testing::typeText(window, QString::fromLatin1(typed));
    EXPECT_EQ(word->property("text").toString(), typed);
    EXPECT_EQ(confirm->isEnabled(), QLatin1String(typed) == QLatin1String("DELETE")) << typed;
    // Red only while it can be pressed; greyed like any disabled button.
    auto* label = confirm->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->property("color").value<QColor>() == QColor("#c0392b"), confirm->isEnabled()) << typed;
  }
  checkTree("settings-delete-account");
}

// A log-out the core has not answered: the pane says so and its button is
// greyed; the answer brings both back.
TEST_F(ViewTest, ALogOutUnderWayShowsInTheAccountPane) {
  core.held = {"logout"};
  ASSERT_TRUE(show(scene("SettingsView", "anchors.margins: 20", 600, 800)));
  QMetaObject::invokeMethod(item("settingsView"), "shown");
  testing::clickItem(window, item("settingsTab.2"));
  ASSERT_TRUE(spinUntil([&] { return item("account.logOutButton") && item("account.logOutButton")->isVisible(); }));
  QQuickItem* button = item("account.logOutButton");
  testing::clickItem(window, button);
  ASSERT_TRUE(spinUntil([&] { return item("logoutConfirmButton") && item("logoutConfirmButton")->isVisible(); }));
  testing::clickItem(window, item("logoutConfirmButton"));
  ASSERT_TRUE(spinUntil([&] { return core.bridge->count("logout") == 1; }));
  QQuickItem* status = item("account.logoutStatus");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(spinUntil([&] { return status->isVisible(); }));
  EXPECT_EQ(status->property("text").toString(), QString::fromUtf8("Logging out…"));
  EXPECT_FALSE(button->isEnabled());
  checkTree("settings-logging-out");

  core.bridge->reply(core.bridge->firstPending("logout"), Bridge::Reply(CoreError::failed("timed out")));
  ASSERT_TRUE(spinUntil([&] { return !status->isVisible(); }));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(item("account.logoutError")->property("text").toString(), "Couldn't log out: timed out");
}

// The download address of an export, on 127.0.0.1: "/export.zip" answers
// the ZIP, any other path 404.
struct ExportServer {
  QTcpServer server;
  QByteArray zip = QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0');  // an empty archive

  ExportServer() {
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          const QByteArray request = socket->readAll();
          const bool found = request.startsWith("GET /export.zip ");
          const QByteArray body = found ? zip : QByteArray("no such export");
          socket->write((found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                        QByteArray("Content-Length: ") + QByteArray::number(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  QString url(const char* path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(QLatin1String(path));
  }
};

QByteArray contentOf(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// "Export…" asks with the save dialog, whose button reads "Save": into a
// folder chosen in it with a typed name (the suggested name stays while the
// user goes there), and into a typed absolute path. A new export never
// shows the last one's result: its progress replaces it, and so does its
// failure.
TEST_F(ViewTest, ExportSavesWhereTheDialogSays) {
  ExportServer web;
  QString link = web.url("/export.zip");
  auto scripted = core.bridge->autoReply;
  core.bridge->autoReply = [&, scripted](const QString& name, const Json& body) -> std::optional<Bridge::Reply> {
    if (name == u"export.url" && core.held.count(name) == 0) {
      return Bridge::Reply(dumpJson(Json{{"text", link.toStdString()}}));
    }
    return scripted(name, body);
  };
  // The dialog starts in a home of the test's own.
  QTemporaryDir home;
  const QByteArray oldHome = qgetenv("HOME");
  qputenv("HOME", home.path().toUtf8());
  const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });
  QDir(home.path()).mkpath("Backups");
  QDir(home.path()).mkpath("elsewhere");

  ASSERT_TRUE(show(scene("ExportSheet", "anchors.margins: 16", 492, 352)));
  auto* presenter = qobject_cast<ExportSheetPresenter*>(item("exportSheetView")->property("presenter").value<QObject*>());
  ASSERT_NE(presenter, nullptr);
  QStringList shown;
  presenter->setReveal([&](const QString& path) { shown << path; });
  auto state = [&] { return presenter->state(); };
  const QString suggested = presenter->property("exportFileName").toString();

  // A folder chosen in the dialog, and a name typed.
  testing::clickItem(window, item("exportButton"));
  QFileDialog* dialog = testing::waitForFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(home.path()).absolutePath());
  EXPECT_EQ(testing::acceptText(dialog), "Save");
  EXPECT_EQ(testing::fileNameText(dialog), suggested);
  ASSERT_TRUE(testing::enterFolder(dialog, "Backups"));
  EXPECT_EQ(testing::fileNameText(dialog), suggested) << "the name went with the folder";
  testing::typeFileName(dialog, "monday.zip");
  testing::pressAccept(dialog);
  ASSERT_TRUE(spinUntil([&] { return state() == "Saved to monday.zip."; }, 10000)) << state().toStdString();
  EXPECT_EQ(contentOf(home.filePath("Backups/monday.zip")), web.zip);
  EXPECT_EQ(shown, QStringList{home.filePath("Backups/monday.zip")});

  // A new export: its progress, not the last result.
  core.held.insert("export.url");
  testing::clickItem(window, item("exportButton"));
  dialog = testing::waitForFileDialog();
  ASSERT_NE(dialog, nullptr);
  // Where the last export went.
  EXPECT_EQ(dialog->directory().absolutePath(), QDir(home.filePath("Backups")).absolutePath());
  const QString typed = home.filePath("elsewhere/typed.zip");
  testing::typeFileName(dialog, typed);
  testing::pressAccept(dialog);
  ASSERT_TRUE(spinUntil([&] { return state() == "Preparing export…"; })) << state().toStdString();
  core.held.erase("export.url");
  const int waiting = core.bridge->firstPending("export.url");
  ASSERT_GE(waiting, 0);
  core.bridge->reply(waiting, Bridge::Reply(dumpJson(Json{{"text", link.toStdString()}})));
  ASSERT_TRUE(spinUntil([&] { return state() == "Saved to typed.zip."; }, 10000)) << state().toStdString();
  EXPECT_EQ(contentOf(typed), web.zip);

  // A failing one: its failure replaces the last result.
  link = web.url("/gone.zip");
  testing::clickItem(window, item("exportButton"));
  dialog = testing::waitForFileDialog();
  ASSERT_NE(dialog, nullptr);
  testing::typeFileName(dialog, home.filePath("elsewhere/failed.zip"));
  testing::pressAccept(dialog);
  ASSERT_TRUE(spinUntil([&] { return state().startsWith("Export failed: "); }, 10000)) << state().toStdString();
  EXPECT_FALSE(QFile::exists(home.filePath("elsewhere/failed.zip")));

  // A place the dialog answers without a scheme is a place too; anything
  // else fails with its line.
  const QString plain = home.filePath("elsewhere/plain.zip");
  link = web.url("/export.zip");
  presenter->exportTo(QUrl(plain));
  ASSERT_TRUE(spinUntil([&] { return state() == "Saved to plain.zip."; }, 10000)) << state().toStdString();
  presenter->exportTo(QUrl("https://example.org/x.zip"));
  EXPECT_EQ(state(), "Export failed: that is not a place on this computer");
}

}  // namespace
}  // namespace nimbrel::ui
