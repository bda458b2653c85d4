// The trim's walk over a cache of 100,000 files laid out as the cache lays
// them out (50,000 files, two renditions each): once with nothing to delete,
// once with a fifth of the files to delete. The anchors are the limits the
// trim must keep: 1 s and 3 s.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "benchkit.h"
#include "files/cache.h"
#include "model/task.h"

namespace {

using namespace nimbrel;

const int kFiles = bench::Pick(100'000, 1'000);
constexpr off_t kFileSize = 4096;
const int kRounds = bench::Pick(3, 1);

struct Made {
  std::string path;
  int64_t used;
};

bool Make(const Made& m) {
  int fd = ::open(m.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Sparse: the size counts, no data is written.
  bool ok = ::ftruncate(fd, kFileSize) == 0;
  struct timespec ts[2] = {{m.used, 0}, {m.used, 0}};
  ok = ok && ::futimens(fd, ts) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main() {
  // The tree is kept between runs (it takes a while to make) and made again
  // when it is not complete.
  const std::string dir = bench::Dir() + "/files-trim";
  const std::string marker = dir + "/complete";
  std::error_code ec;
  const bool reuse = std::filesystem::exists(marker, ec);
  if (!reuse) std::filesystem::remove_all(dir, ec);
  const std::string root = dir + "/files";

  // Lay the files out with their times shuffled.
  std::mt19937_64 rng(7);
  std::vector<int64_t> times(kFiles);
  for (int i = 0; i < kFiles; ++i) times[i] = 1'700'000'000 + i;
  std::shuffle(times.begin(), times.end(), rng);
  std::vector<Made> made;
  {
    files::Cache layout(root, dir + "/Uploads", nullptr);
    for (int i = 0; i < kFiles; ++i) {
      model::File f;
      char id[40];
      std::snprintf(id, sizeof id, "0190a1b2-c3d4-7e5f-8a9b-%012d", i / 2);
      f.ID = id;
      f.Hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
      f.Name = "photo.jpg";
      made.push_back({layout.Path(i % 2 == 0 ? "jpeglowres" : "download", f), times[i]});
      if (reuse) continue;
      if (base::MkdirAll(std::filesystem::path(made.back().path).parent_path().string(), 0700) ||
          !Make(made.back())) {
        std::fprintf(stderr, "cannot make %s\n", made.back().path.c_str());
        return 1;
      }
    }
  }
  if (!reuse && base::WriteFileAtomic(marker, "")) return 1;
  const int64_t total = int64_t{kFiles} * kFileSize;

  // Nothing to delete: the bound is the whole size.
  std::vector<double> none;
  for (int r = 0; r < kRounds; ++r) {
    files::Cache cache(root, dir + "/Uploads", nullptr, files::Options{.maxBytes = total});
    none.push_back(bench::TimeSeconds([&] { cache.Trim(); }));
  }

  // A fifth to delete: nine tenths of the bound is four fifths of the files.
  const int64_t bound = (total * 8 / 10) * 10 / 9 + 1;
  std::vector<double> some;
  for (int r = 0; r < kRounds; ++r) {
    files::Cache cache(root, dir + "/Uploads", nullptr, files::Options{.maxBytes = bound});
    some.push_back(bench::TimeSeconds([&] { cache.Trim(); }));
    int left = 0;
    for (const Made& m : made) {
      struct stat st {};
      if (::stat(m.path.c_str(), &st) == 0) {
        ++left;
        continue;
      }
      // The oldest fifth must be the part that went; put it back.
      if (m.used >= 1'700'000'000 + kFiles / 5) {
        std::fprintf(stderr, "a newer file was deleted: %s\n", m.path.c_str());
        return 1;
      }
      if (!Make(m)) return 1;
    }
    if (left != kFiles - kFiles / 5) {
      std::fprintf(stderr, "%d files left, want %d\n", left, kFiles - kFiles / 5);
      return 1;
    }
  }
  bench::Record({"files.trim.100k", "s", bench::Percentile(none, 50), "limit", 1});
  bench::Record({"files.trim.100k.delete20", "s", bench::Percentile(some, 50), "limit", 3});
  return 0;
}
