// The local file a file dialog chose. Native dialogs answer a file: URL;
// others answer a path typed into them as an absolute path without a scheme
// (and a "#" or "?" in such a name then reads as a URL's fragment or query).
// Both name the same kind of place: a file on this computer.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace nimbrel::ui {

// The absolute local path chosen names: a file: URL of this computer (no
// host, or "localhost"), or an absolute path without a scheme, read back
// whole. Nothing for anything else (another scheme, a relative path, an
// empty answer).
std::optional<QString> chosenLocalPath(const QUrl& chosen);

}  // namespace nimbrel::ui
