/*
 * Asks the file manager over D-Bus to select a file, and falls back to opening its folder when the
 * bus is not connected or the call fails. The short form only supplies the session bus and the
 * desktop's opener to the long one, where both can be replaced.
 */
#include "file_reveal.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>

#include "environment/desktop_opener.h"

namespace nimbrel::ui {

namespace {

// In milliseconds; no answer within 5 seconds counts as an error, so the folder opens.
constexpr int kTimeoutMs = 5000;

}  // namespace

void revealInFileManager(const QString& path) {
  revealInFileManager(path, QDBusConnection::sessionBus(), [](const QUrl& folder) { openOnDesktop(folder); });
}

void revealInFileManager(const QString& path, const QDBusConnection& bus, FolderOpener openFolder) {
  const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
  if (!bus.isConnected()) {
    openFolder(folder);
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                     QStringLiteral("/org/freedesktop/FileManager1"),
                                     QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // The file's URI, and no start-up notification of our own.
  call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
  // The watcher has no parent, so its own handler must delete it.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kTimeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [watcher, folder, openFolder = std::move(openFolder)] {
                     if (watcher->isError()) openFolder(folder);
                     watcher->deleteLater();
                   });
}

}  // namespace nimbrel::ui
