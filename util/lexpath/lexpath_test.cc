#include "util/lexpath/lexpath.h"

#include <gtest/gtest.h>

namespace util::lexpath {
namespace {

TEST(Lexpath, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},         {"a//b/", "a/b"},   {"/a/./b/../c", "/a/c"},
      {"../../a", "../../a"}, {"/../a", "/a"}, {"a/..", "."},   {"a/../../b", "../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  EXPECT_EQ(Join("/a/", "b/c/"), "/a/b/c");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_TRUE(IsLocal("a/../b"));
  EXPECT_FALSE(IsLocal("a/../../b"));
  EXPECT_FALSE(IsLocal("/a"));
  EXPECT_FALSE(IsLocal(""));
}

}  // namespace
}  // namespace util::lexpath
