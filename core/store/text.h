// Text helpers private to the store.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace nimbrel::store {

// Registers the LOCALIZED collation on a connection; a failure stops the
// process (every index and ordering by name depends on it).
void registerLocalized(sqlite3* db);

// Number of Unicode code points in a UTF-8 text.
size_t codePoints(std::string_view s);

// s without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// ASCII case-insensitive equality.
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace nimbrel::store
