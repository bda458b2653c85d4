// The process's peak resident memory, for tests whose point is a bound on
// what hostile input may make the core hold.
//
//   base::testing::ResetPeak();
//   const long before = base::testing::PeakKiB();
//   ... the work under test ...
//   EXPECT_LT(base::testing::PeakKiB() - before, 4 * 1024);
#pragma once

#include <fstream>
#include <string>

namespace nimbrel::base::testing {

// The peak resident memory so far (VmHWM), in KiB; -1 where /proc does not
// tell.
inline long PeakKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts the peak afresh from the memory resident now.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace nimbrel::base::testing
