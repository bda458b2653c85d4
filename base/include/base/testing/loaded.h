// Whether a shared library is mapped into this process, from /proc/self/maps:
// for tests of libraries that must be opened only when first needed.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace nimbrel::base::testing {

inline bool LibraryLoaded(std::string_view fileNamePart) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(fileNamePart) != std::string::npos) return true;
  }
  return false;
}

}  // namespace nimbrel::base::testing
