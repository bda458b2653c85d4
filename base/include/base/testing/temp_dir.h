// One temporary folder per test, removed with everything in it when the
// TempDir goes out of scope. Shared by every module's tests.
//
//   base::testing::TempDir dir("store");
//   std::string db = dir.Path("nimbrel.sqlite");
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbrel::base::testing {

class TempDir {
 public:
  // Makes a fresh private (0700) folder under the system's temporary
  // directory, named nimbrel-<tag>-XXXXXX.
  explicit TempDir(std::string_view tag = "test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("nimbrel-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Folders a test made read-only must still go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The folder joined with a relative name.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace nimbrel::base::testing
