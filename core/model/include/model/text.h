// Small text helpers shared by the records and the settings.
#pragma once

#include <string_view>

namespace nimbrel::model {

// s without leading and trailing white space: the ASCII spaces (tab, line
// feed, vertical tab, form feed, carriage return, space) and the Unicode
// white space of UTF-8 text (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Other bytes, invalid UTF-8 included, stay.
std::string_view TrimSpace(std::string_view s);

// True when s is empty or only white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// True when a and b are equal after mapping ASCII upper-case letters to
// lower case (other bytes compare as they are).
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace nimbrel::model
