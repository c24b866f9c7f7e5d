#include <gtest/gtest.h>

#include "proto/testdata/test.pb.h"

namespace ost::test {
namespace {

TEST(Records, Compiles) {
  Node n;
  n.block_store_id = "x";
  EXPECT_EQ(n.MarshalVT(), std::string("\x0a\x01x", 3));
}

}  // namespace
}  // namespace ost::test
