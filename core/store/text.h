// Text helpers private to the store.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace nimbrel::store {

// Registers the LOCALIZED collation on a connection; a failure stops the
// process (every index and ordering by name depends on it).
void registerLocalized(sqlite3* db);

// Fold of a text the caller gives up: ASCII text is folded in place, with
// no copy (a task's search text may take megabytes).
std::string FoldOwned(std::string&& text);

// Number of Unicode code points in a UTF-8 text.
size_t codePoints(std::string_view s);

}  // namespace nimbrel::store
