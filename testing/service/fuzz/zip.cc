// The stand-in's ZIP reader (import archives come from outside), on archive
// files of any bytes. The input is written to an in-memory file and read
// through its path. Checks that what comes out respects the size limit and
// names only entries asked for.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../zip.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("zip-fuzz", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const std::set<std::string> names = {"tasks.json", "files.json"};
  const uint64_t maxSize = 4096;
  auto entries = nimbrel::testservice::ReadZipEntries(path, names, maxSize);
  if (entries) {
    for (const auto& [name, bytes] : *entries) {
      check(names.count(name) == 1);
      check(bytes.size() <= maxSize);
    }
  }
  return 0;
}
