// nimbrel-bench-fixture PATH: makes the store benchmarks' fixture at PATH,
// unless a complete fixture of the current generator and schema is there.
#include <chrono>
#include <cstdio>

#include "fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nimbrel-bench-fixture PATH\n");
    return 2;
  }
  namespace fx = nimbrel::bench::fixture;
  const std::string path = argv[1];
  if (fx::Valid(path)) {
    std::printf("fixture %s is current\n", path.c_str());
    return 0;
  }
  std::printf("generating %d tasks and %d files into %s ...\n", fx::Tasks(), fx::Files(), path.c_str());
  std::fflush(stdout);
  auto t0 = std::chrono::steady_clock::now();
  if (nimbrel::base::Error err = fx::Generate(path)) {
    std::fprintf(stderr, "nimbrel-bench-fixture: %s\n", err.text().c_str());
    return 1;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("fixture written in %.1f s\n", s);
  return 0;
}
