// Case and blank handling of the stand-in's protocol texts (header names and
// values, addresses, media types), for its handlers and its readers alike.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::testservice {

// ASCII case-insensitive equality, as header names and tokens compare.
bool IEquals(std::string_view a, std::string_view b);
std::string Lower(std::string_view s);
// Without leading and trailing spaces, tabs and line breaks.
std::string TrimBlank(std::string_view s);

}  // namespace nimbrel::testservice
