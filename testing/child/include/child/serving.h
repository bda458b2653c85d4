// Starting the core program as a worker on its standard streams, for tests
// that drive it as a separate process (a second device, a crash loop).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel::testing {

// A started child: its process and our ends of its standard input and output.
struct ServingChild {
  pid_t pid = -1;
  int in = -1;   // write requests here
  int out = -1;  // read replies and events here
};

// Starts program with RUVEL_SERVE=1 in the caller's environment (other RUVEL_
// settings left out, so a host's settings never leak into the child), its
// standard error going to stderrPath (appended to, or truncated first). Both
// our ends are close-on-exec. On failure nothing is left open.
base::Result<ServingChild> StartServing(const std::string& program, const std::string& stderrPath, bool truncate);

// Reads fd to its end (or a read error), handing each complete line to
// onLine without its line feed; an unfinished last line is dropped.
void ReadLines(int fd, const std::function<void(std::string_view line)>& onLine);

}  // namespace nimbrel::testing
