#include <gtest/gtest.h>

#include "files/cache.h"

namespace nimbrel::files {
namespace {

TEST(Cache, PathStaysInsideRoot) {
  Cache c("/tmp/x/files", "/tmp/x/Uploads", nullptr);
  model::File f;
  f.ID = "..";
  f.Hash = "abc";
  f.Name = "a/b";
  EXPECT_EQ(c.Path("download", f).rfind("/tmp/x/files/", 0), 0u);
}

}  // namespace
}  // namespace nimbrel::files
