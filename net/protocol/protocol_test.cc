#include "net/protocol/protocol.h"

#include <gtest/gtest.h>

namespace net::protocol {
namespace {

TEST(ProtocolID, Validate) {
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"quorl/so-sync/2", ""},
      {"x", ""},
      {"ünïcødé/€/𝄞", ""},
      {"", "protocol id cannot be empty"},
      {"bad\xff", "protocol id was invalid"},
      {"\xc0\xaf", "protocol id was invalid"},          // overlong '/'
      {"\xed\xa0\x80", "protocol id was invalid"},      // a surrogate
      {"\xf4\x90\x80\x80", "protocol id was invalid"},  // past U+10FFFF
      {"\xe2\x82", "protocol id was invalid"},          // cut short
  };
  for (const Case& c : cases) {
    ProtocolID id(c.id);
    EXPECT_EQ(id.Validate().Message(), c.want) << c.id;
    EXPECT_EQ(id.String(), c.id);
  }
}

}  // namespace
}  // namespace net::protocol
