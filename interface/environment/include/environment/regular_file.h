// Opening a file the app reads from a place others can write (the shared
// thumbnail cache, a thumbnailer's output, a downloaded copy, the desktop's
// application entries) only when it is a regular file. A FIFO would block the
// open until someone writes to it, and then every read; a device or a socket
// has no end. The open does not wait (O_NONBLOCK), the kind is checked on
// what was opened (fstat, so a swap after a check by name cannot slip
// through), and reads then block as usual. Any thread.
#pragma once

#include <QFile>
#include <QString>

namespace nimbrel::ui {

// Opens file for reading on the regular file at path (links followed);
// false, with file closed, when path is missing, unreadable or not a
// regular file. REQUIRES: file is not open.
bool openRegularFile(QFile& file, const QString& path);

// The most bytes a settings file of the app's own may hold: far more than
// any holds, little to read.
inline constexpr qint64 kMaxSettingsBytes = 1024 * 1024;

// Whether a settings file in the user's folders (read and written by
// QSettings, which opens it blocking and reads it whole) may be handed to
// QSettings: nothing is there yet (it would make a regular file), or a
// regular file of at most maxBytes. Else the caller goes on as without it.
bool usableSettingsFile(const QString& path, qint64 maxBytes = kMaxSettingsBytes);

}  // namespace nimbrel::ui
