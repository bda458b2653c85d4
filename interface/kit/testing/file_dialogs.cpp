#include "kit/testing/file_dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QTest>

#include "kit/testing/qt_test_main.h"

namespace nimbrel::ui::testing {

namespace {

QAbstractButton* acceptButton(QFileDialog* dialog) {
  auto* box = dialog ? dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox")) : nullptr;
  if (box == nullptr) return nullptr;
  for (QAbstractButton* b : box->buttons()) {
    if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) return b;
  }
  return nullptr;
}

}  // namespace

QFileDialog* waitForFileDialog(int timeoutMs) {
  QFileDialog* found = nullptr;
  spinUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* d = qobject_cast<QFileDialog*>(w);
          if (d != nullptr && d->isVisible()) found = d;
        }
        return found != nullptr;
      },
      timeoutMs);
  return found;
}

bool enterFolder(QFileDialog* dialog, const QString& name) {
  auto* list = dialog ? dialog->findChild<QListView*>(QStringLiteral("listView")) : nullptr;
  if (list == nullptr) return false;
  QModelIndex folder;
  // The folder's entries load on a thread of their own.
  if (!spinUntil([&] {
        const QModelIndex root = list->rootIndex();
        for (int i = 0; i < list->model()->rowCount(root); ++i) {
          const QModelIndex ix = list->model()->index(i, 0, root);
          if (ix.data().toString() == name) folder = ix;
        }
        return folder.isValid();
      })) {
    return false;
  }
  list->scrollTo(folder);
  const QPoint at = list->visualRect(folder).center();
  const QString before = dialog->directory().absolutePath();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
  return spinUntil([&] { return dialog->directory().absolutePath() != before; });
}

void typeFileName(QFileDialog* dialog, const QString& text) {
  auto* edit = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
  if (edit == nullptr) return;
  edit->setFocus();
  // Set, not typed key by key: typing opens the field's completer once the
  // folder's entries arrive from their thread, sometimes only after the last
  // key, and a click on "Save" then only closes that popup. The dialog reads
  // the field the same either way.
  edit->setText(text);
}

QString fileNameText(QFileDialog* dialog) {
  auto* edit = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
  return edit ? edit->text() : QString();
}

QString acceptText(QFileDialog* dialog) {
  QAbstractButton* b = acceptButton(dialog);
  return b ? b->text() : QString();
}

void pressAccept(QFileDialog* dialog) {
  if (QAbstractButton* b = acceptButton(dialog)) QTest::mouseClick(b, Qt::LeftButton);
}

}  // namespace nimbrel::ui::testing
