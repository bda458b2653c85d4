#include "kit/file_dialog_popups.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>

namespace nimbrel::ui {

void closeFileDialogPopups() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    if (dialog == nullptr || dialog->isVisible()) continue;
    for (QCompleter* completer : dialog->findChildren<QCompleter*>()) {
      // Hiding a pop-up also lets go of the pointer and the keyboard.
      if (QAbstractItemView* list = completer->popup(); list != nullptr && list->isVisible()) list->hide();
    }
  }
}

}  // namespace nimbrel::ui
