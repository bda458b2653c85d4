// A worker program for the host tests: what a handler prints to standard
// output or standard error must reach the host's standard error, never the
// envelope stream.
//
//   "say"  prints "stray" to standard output and "note" to standard error
//   "pid"  answers this process's number
//   "nap"  answers after as many milliseconds as its payload says
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ruvel/worker.h"

int main() {
  namespace base = nimbrel::base;
  auto w = ruvel::NewWorker({});
  w->HandleRaw("say", [](const base::Context&, std::string_view) {
    std::printf("stray\n");
    std::fflush(stdout);
    std::fprintf(stderr, "note\n");
    return ruvel::Outcome::None();
  });
  w->HandleRaw("pid", [](const base::Context&, std::string_view) {
    return ruvel::Outcome::Value(std::to_string(::getpid()));
  });
  w->HandleRaw("nap", [](const base::Context&, std::string_view p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(std::string(p).c_str())));
    return ruvel::Outcome::None();
  });
  return w->Serve() ? 1 : 0;
}
