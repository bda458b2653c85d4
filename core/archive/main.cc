// nimbrel-core: the core as a program.
//
//   RUVEL_SERVE=1 nimbrel-core   serves requests on standard input and output,
//                                one JSON envelope a line
//   RUVEL_HOST=1 nimbrel-core    hosts a supervised copy of itself and relays
//                                envelopes, with control requests
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "base/heap.h"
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
  // The core is a long-lived server whose replies run to megabytes.
  nimbrel::base::KeepFreedMemory();
  // A reader that went away is a write error, not a reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  nimbrel::base::Error err = nimbrel::archive::Serve(nullptr, nullptr);
  if (err) {
    std::fprintf(stderr, "nimbrel-core: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
