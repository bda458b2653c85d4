// Writing a copy of an attached file somewhere the user chose, and the file
// names the service hands us made safe to use as one name inside a folder.
#pragma once

#include <QString>

#include <optional>

namespace nimbrel::ui::files {

// A file name from the service as a single name inside the folder it is put
// in: path separators and NULs become "_", and a name that would still point
// elsewhere ("", ".", "..") becomes "file". Everything else is kept as is.
QString safeFileName(const QString& name);

// Copies source to destination. The bytes go to a temporary file beside the
// destination, which then replaces it in one rename: until the copy is
// complete an existing destination stays as it was, and a failed copy leaves
// it untouched. Nothing on success; otherwise the reason, for the user.
std::optional<QString> copyFile(const QString& source, const QString& destination);

}  // namespace nimbrel::ui::files
