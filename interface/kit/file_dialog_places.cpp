#include "kit/file_dialog_places.h"

#include <QDir>
#include <QFileInfo>

#include <optional>

#include "kit/chosen_path.h"

namespace nimbrel::ui {

namespace {

// The folder of the last file a file dialog chose in this run.
QString& lastFolder() {
  static QString folder;
  return folder;
}

}  // namespace

QString dialogFolder() {
  const QString& last = lastFolder();
  return !last.isEmpty() && QFileInfo(last).isDir() ? last : QDir::homePath();
}

void rememberDialogChoice(const QList<QUrl>& chosen) {
  for (const QUrl& url : chosen) {
    if (const std::optional<QString> path = chosenLocalPath(url)) {
      lastFolder() = QFileInfo(*path).absolutePath();
      return;
    }
  }
}

}  // namespace nimbrel::ui
