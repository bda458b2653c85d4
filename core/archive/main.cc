// nimbrel-core: the core as a program.
//
//   RUVEL_SERVE=1 nimbrel-core   serves requests on standard input and output,
//                                one JSON envelope a line
//   RUVEL_HOST=1 nimbrel-core    hosts a supervised copy of itself and relays
//                                envelopes, with control requests
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "serve.h"

namespace {
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}
}  // namespace

int main() {
  if (!envSet("RUVEL_SERVE") && !envSet("RUVEL_HOST")) {
    std::fprintf(stderr,
                 "usage: RUVEL_SERVE=1 nimbrel-core  (serve requests on standard input and output)\n"
                 "       RUVEL_HOST=1 nimbrel-core   (host a supervised copy of the core)\n");
    return 2;
  }
  // The core is a long-lived server whose replies run to megabytes (a list
  // of 5,000 tasks is over 3 MB, built and copied a few times). By default
  // every such buffer is a fresh mmap, returned to the system when freed and
  // faulted in page by page on the next request, and the heap is trimmed
  // after every large free. Keep freed memory for the next request instead:
  // large buffers come from the heap (up to the largest threshold allowed)
  // and the heap is trimmed only when a quarter of a gigabyte lies unused at
  // its top.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  // A reader that went away is a write error, not a reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  nimbrel::base::Error err = nimbrel::archive::Serve(nullptr, nullptr);
  if (err) {
    std::fprintf(stderr, "nimbrel-core: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
