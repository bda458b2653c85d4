// For the view tests of the files section and the gallery: the file menu's
// actions, each started on one file by a right-click, with the view's list
// changed under the open menu, dialog or sheet (rows shift), must act on
// that file; and on a file deleted meanwhile they do nothing and say so.
// The view gives its window and how to find the item that shows a file; the
// FilesCore's lists change (listsOf gives those that hold the task's
// files), and the flow checks the requests the FilesCore receives.
// Main thread only.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include "kit/testing/file_dialogs.h"
#include "kit/testing/qt_test_main.h"
#include "kit/testing/scene.h"
#include "testing/files_core.h"

namespace nimbrel::ui::testing {

struct FileMenuFlow {
  QQuickWindow* window = nullptr;
  QObject* root = nullptr;
  FilesCore* fc = nullptr;
  // The view's menu (a popup, found by its objectName).
  QString menuName;
  // The item that shows the file of that name, or null.
  std::function<QQuickItem*(const QString& name)> itemOf;

  // The file under test, its bytes (a local copy the core answers).
  QString id, name;
  QByteArray bytes;

  // The FilesCore's lists that hold the file under test, the one the view
  // shows first (the gallery's, the task's files), each changed alike.
  std::function<QList<QList<FileItem>*>()> listsOf;
  int arrived = 0;

  // A new file arrives in front of every list, and the last file other
  // than the one under test goes: the file under test moves one row down.
  void shiftRowsOnce() {
    const QString newName = QStringLiteral("Arrived %1.txt").arg(++arrived);
    const QList<QList<FileItem>*> lists = listsOf();
    // The first list (the one the view shows) picks the file that goes.
    QString goneID, goneName;
    const QList<FileItem>& shown = *lists.first();
    for (qsizetype i = shown.size() - 1; i > 0 && shown.size() >= 4; --i) {
      if (shown.at(i).id != id) {
        goneID = shown.at(i).id;
        goneName = shown.at(i).name;
        break;
      }
    }
    for (QList<FileItem>* list : lists) {
      list->prepend(FilesCore::file(QStringLiteral("n%1").arg(arrived), newName));
      list->removeIf([&](const FileItem& f) { return f.id == goneID; });
    }
    fc->sc.bumpRevision();
    ASSERT_TRUE(spinUntil([&] { return itemOf(newName) && (goneName.isEmpty() || !itemOf(goneName)); }));
  }
  void removeTargetOnce() {
    held.clear();
    for (QList<FileItem>* list : listsOf()) {
      for (qsizetype i = 0; i < list->size(); ++i) {
        if (list->at(i).id == id) held << qMakePair(list, list->takeAt(i--));
      }
    }
    fc->sc.bumpRevision();
    ASSERT_TRUE(spinUntil([&] { return !itemOf(name); }));
  }
  void restoreTargetOnce() {
    for (auto& [list, f] : held) list->insert(1, f);
    held.clear();
    fc->sc.bumpRevision();
    ASSERT_TRUE(spinUntil([&] { return itemOf(name) != nullptr; }));
  }
  QList<QPair<QList<FileItem>*, FileItem>> held;

  QObject* menu() const { return root->findChild<QObject*>(menuName); }

  // A right-click on the file's item; true once its menu is open.
  bool rightClick() {
    QQuickItem* item = itemOf(name);
    if (item == nullptr) return false;
    clickItem(window, item, Qt::RightButton);
    return spinUntil([&] { return menu() && menu()->property("opened").toBool(); });
  }
  // Chooses the menu's item of that objectName; true once the menu closed.
  bool choose(const char* itemName) {
    QQuickItem* item = findItem(root, QString::fromLatin1(itemName));
    if (item == nullptr || !item->isVisible()) return false;
    clickItem(window, item);
    return spinUntil([&] { return !menu()->property("visible").toBool(); });
  }
  QQuickWindow* preview() const {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (w->objectName() == u"files.preview" && w->isVisible()) return qobject_cast<QQuickWindow*>(w);
    }
    return nullptr;
  }
  QString fileProblem() const {
    QQuickItem* text = findItem(root, QStringLiteral("files.problemText"));
    return text && text->isVisible() ? text->property("text").toString() : QString();
  }
  void dismissFileProblem() {
    clickItem(window, findItem(root, QStringLiteral("files.problemOK")));
    spinUntil([&] { return fileProblem().isEmpty(); });
  }
  QString ids(const char* request, int nth) const {
    const Json& body = fc->body(QString::fromLatin1(request), nth);
    if (body.contains("ids")) return QString::fromStdString(body["ids"].dump());
    return json::qstr(body.value("id", std::string()));
  }

  // Delete, Save As (into a folder chosen in the dialog with a typed name,
  // and to a typed absolute path), Rename and Preview, each on the file
  // right-clicked while its row moved.
  void actOnTheFileRightClicked() {
    // The save dialog starts in a home of its own.
    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });
    QDir(home.path()).mkpath("chosen");
    {
      QFile copy(home.filePath("copy.bin"));
      ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
      copy.write(bytes);
    }
    fc->copies[id] = home.filePath("copy.bin");

    {
      SCOPED_TRACE("Delete");
      const int before = fc->count("files.delete");
      ASSERT_TRUE(rightClick());
      // The menu, "Delete" in the destructive colour (files-cellMenu.png …).
      EXPECT_TRUE(saveScreenshot(window, QString(menuName).replace(u'.', u'-')));
      shiftRowsOnce();
      ASSERT_TRUE(choose("files.menuDelete"));
      ASSERT_TRUE(spinUntil([&] { return fc->count("files.delete") == before + 1; }));
      EXPECT_EQ(ids("files.delete", before), "[\"" + id + "\"]");
    }
    for (bool typedPath : {false, true}) {
      SCOPED_TRACE(typedPath ? "Save As, a typed path" : "Save As, a folder chosen and a name typed");
      ASSERT_TRUE(rightClick());
      ASSERT_TRUE(choose("files.menuSaveAs"));
      QFileDialog* dialog = waitForFileDialog();
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(acceptText(dialog), "Save");
      EXPECT_EQ(fileNameText(dialog), name);
      // The list changes while the dialog is open.
      shiftRowsOnce();
      const QString saved = home.filePath(typedPath ? "typed copy.bin" : "chosen/named copy.bin");
      if (typedPath) {
        typeFileName(dialog, saved);
      } else {
        ASSERT_TRUE(enterFolder(dialog, "chosen"));
        EXPECT_EQ(fileNameText(dialog), name) << "the suggested name went with the folder";
        typeFileName(dialog, "named copy.bin");
      }
      pressAccept(dialog);
      ASSERT_TRUE(spinUntil([&] { return QFile::exists(saved); })) << fileProblem().toStdString();
      QFile f(saved);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), bytes);
    }
    {
      SCOPED_TRACE("Rename");
      const int before = fc->count("file.rename");
      ASSERT_TRUE(rightClick());
      shiftRowsOnce();
      ASSERT_TRUE(choose("files.menuRename"));
      QQuickItem* field = renameField();
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->property("text").toString(), name);
      // And again while the sheet is open.
      shiftRowsOnce();
      field->setProperty("text", "Renamed");
      clickItem(window, findItem(root, QStringLiteral("files.renameConfirm")));
      ASSERT_TRUE(spinUntil([&] { return fc->count("file.rename") == before + 1; }));
      EXPECT_EQ(ids("file.rename", before), id);
    }
    {
      SCOPED_TRACE("Preview");
      ASSERT_TRUE(rightClick());
      shiftRowsOnce();
      ASSERT_TRUE(choose("files.menuPreview"));
      ASSERT_TRUE(spinUntil([&] { return preview() != nullptr; })) << fileProblem().toStdString();
      EXPECT_EQ(preview()->title(), name);
      closePreview();
    }
  }

  // The file right-clicked is gone before its action runs: nothing is sent
  // for it and the user is told, where the view tells of that action's
  // failures (the main window's problem for Delete and Rename, the "File
  // problem" for Preview).
  void nothingHappensToAFileGone() {
    Core* core = fc->core();
    const QString gone = QStringLiteral(": that file no longer exists");
    {
      SCOPED_TRACE("Delete");
      const int before = fc->count("files.delete");
      ASSERT_TRUE(rightClick());
      removeTargetOnce();
      ASSERT_TRUE(choose("files.menuDelete"));
      ASSERT_TRUE(spinUntil([&] { return core->hasProblem(); }));
      EXPECT_EQ(core->problemText(), "Couldn't delete " + name + gone);
      EXPECT_EQ(fc->count("files.delete"), before);
      core->dismissProblem();
    }
    {
      SCOPED_TRACE("Preview");
      restoreTargetOnce();
      ASSERT_TRUE(rightClick());
      removeTargetOnce();
      ASSERT_TRUE(choose("files.menuPreview"));
      ASSERT_TRUE(spinUntil([&] { return !fileProblem().isEmpty(); }));
      EXPECT_EQ(fileProblem(), "Couldn't open " + name + gone);
      EXPECT_EQ(preview(), nullptr);
      dismissFileProblem();
    }
    {
      SCOPED_TRACE("Rename, the sheet open");
      const int before = fc->count("file.rename");
      restoreTargetOnce();
      ASSERT_TRUE(rightClick());
      ASSERT_TRUE(choose("files.menuRename"));
      QQuickItem* field = renameField();
      ASSERT_NE(field, nullptr);
      removeTargetOnce();
      field->setProperty("text", "Renamed");
      clickItem(window, findItem(root, QStringLiteral("files.renameConfirm")));
      ASSERT_TRUE(spinUntil([&] { return core->hasProblem(); }));
      EXPECT_EQ(core->problemText(), "Couldn't rename " + name + gone);
      EXPECT_EQ(fc->count("file.rename"), before);
      core->dismissProblem();
    }
  }

  // The rename sheet's field once the sheet shows, or null.
  QQuickItem* renameField() const {
    QQuickItem* field = nullptr;
    spinUntil([&] {
      field = findItem(root, QStringLiteral("files.renameField"));
      return field && field->isVisible();
    });
    return field && field->isVisible() ? field : nullptr;
  }
  void closePreview() {
    if (QQuickWindow* w = preview()) w->close();
    // The window goes with its loader's item, deleted later.
    spinUntil([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return preview() == nullptr;
    });
  }
};

}  // namespace nimbrel::ui::testing
