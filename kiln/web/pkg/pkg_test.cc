#include "kiln/web/pkg/pkg.h"

#include <gtest/gtest.h>

#include <string>

namespace web::pkg {
namespace {

TEST(WebPkgName, Pattern) {
  for (std::string ok : {"react", "@scope/react", "a.b_c-d~e", "0day", "-x", "~x", "@0-~/x",
                         "@s.c_o/n.a_me"}) {
    EXPECT_TRUE(IsValidWebPkgName(ok)) << ok;
  }
  for (std::string bad : {"React", "@Scope/x", ".x", "_x", "@.s/x", "@_s/x", "@s/.x", "@scope",
                          "@scope/", "@/x", "/x", "@s/x/y", "a b", " a", "a ", "", "react\n",
                          "@s\n/x"}) {
    EXPECT_FALSE(IsValidWebPkgName(bad)) << bad;
  }
}

}  // namespace
}  // namespace web::pkg
