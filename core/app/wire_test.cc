#include "wire.h"

#include <gtest/gtest.h>

#include "records.h"

namespace nimbrel::app {
namespace {

TEST(WireTest, Smoke) {
  SetFlag f;
  ASSERT_FALSE(wire::Decode<SetFlag>(R"({"IDS":["a","b"],"value":true})", &f));
  EXPECT_EQ(f.IDs.size(), 2u);
  EXPECT_EQ(wire::Encode(f), R"({"ids":["a","b"],"value":true})");
}

}  // namespace
}  // namespace nimbrel::app
