#include <gtest/gtest.h>

#include "proto/runtime/format.h"

namespace proto::runtime {
namespace {

TEST(Format, Placeholder) { EXPECT_EQ(Quote("a"), "\"a\""); }

}  // namespace
}  // namespace proto::runtime
