// The process's peak resident memory, for tests whose point is a bound on
// what hostile input may make the app hold.
#pragma once

#include <fstream>
#include <string>

namespace nimbrel::ui::testing {

// The peak resident memory so far, in KiB; -1 where /proc does not tell.
inline long peakKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts the peak afresh from the memory resident now.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace nimbrel::ui::testing
