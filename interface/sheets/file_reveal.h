// Shows a file selected in the desktop's file manager, through the
// freedesktop FileManager1 interface on the session bus (ShowItems); where no
// file manager answers there (no session bus, no such service, an error), it
// opens the file's folder with the desktop's handler instead.
//
// The call does not wait: the answer (or its failure) comes later on the
// main thread. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <functional>

namespace nimbrel::ui {

using FolderOpener = std::function<void(const QUrl& folder)>;

// On the session bus, with the desktop's handler as the fallback.
void revealInFileManager(const QString& path);
void revealInFileManager(const QString& path, const QDBusConnection& bus, FolderOpener openFolder);

}  // namespace nimbrel::ui
