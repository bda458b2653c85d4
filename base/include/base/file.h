// Files that must not be torn, and small file helpers.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace nimbrel::base {

// Writes data to path atomically: into a temporary sibling of this write's
// own (path + ".tmp-" and a random suffix) with mode, flushed to disk, then
// renamed over path (and the directory flushed). A reader sees either the old
// or the new complete file, also while other writers write the same path at
// once: the last rename wins, and no write can tear another's. On failure the
// first failing step's error is returned, path is untouched and the
// temporary file is removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates dir and its missing parents with mode; an existing directory is fine.
Error MkdirAll(const std::string& dir, mode_t mode = 0755);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// Text of errno for messages ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace nimbrel::base
