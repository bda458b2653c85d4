#include "kit/file_dialog_popups.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>

namespace nimbrel::ui {

namespace {

// The app's file dialogs that no longer show.
QList<QFileDialog*> hiddenFileDialogs() {
  QList<QFileDialog*> out;
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    if (dialog != nullptr && !dialog->isVisible()) out << dialog;
  }
  return out;
}

}  // namespace

void closeFileDialogPopups() {
  for (QFileDialog* dialog : hiddenFileDialogs()) {
    for (QCompleter* completer : dialog->findChildren<QCompleter*>()) {
      // Hiding a pop-up also lets go of the pointer and the keyboard.
      if (QAbstractItemView* list = completer->popup(); list != nullptr && list->isVisible()) list->hide();
    }
  }
}

void clearFileDialogNames() {
  for (QFileDialog* dialog : hiddenFileDialogs()) {
    // Qt's dialog names its name field and its two views of the folder so
    // (the views share one selection).
    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->clear();
    for (const QString& view : {QStringLiteral("listView"), QStringLiteral("treeView")}) {
      auto* items = dialog->findChild<QAbstractItemView*>(view);
      if (items != nullptr && items->selectionModel() != nullptr) items->selectionModel()->clear();
    }
  }
}

}  // namespace nimbrel::ui
