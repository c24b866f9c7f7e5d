#include "net/util/labels/labels.h"

#include <gtest/gtest.h>

namespace net::util::labels {
namespace {

constexpr const char* kLabelError =
    "a DNS-1123 label must consist of lower case alphanumeric characters or '-', and must start "
    "and end with an alphanumeric character";
constexpr const char* kSubdomainError =
    "a DNS-1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and "
    "must start and end with an alphanumeric character";

TEST(Labels, DNSLabel) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"a", ""},
      {"a-b", ""},
      {"0a", ""},
      {std::string(63, 'x'), ""},
      {"", kLabelError},
      {"-a", kLabelError},
      {"a-", kLabelError},
      {"A", kLabelError},
      {"a.b", kLabelError},
      {"a\n", kLabelError},
      {std::string(64, 'x'), "length 64 cannot be greater than 63"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateDNSLabel(c.value).Message(), c.want) << c.value;
}

TEST(Labels, DNSSubdomain) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"a.b-c.d", ""},
      {std::string(100, 'x') + "." + std::string(100, 'y'), ""},
      {"a..b", kSubdomainError},
      {".a", kSubdomainError},
      {"a.", kSubdomainError},
      {"", kSubdomainError},
      {std::string(254, 'x'), "length 254 cannot be greater than 253"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateDNSSubdomain(c.value).Message(), c.want) << c.value;
  }
}

}  // namespace
}  // namespace net::util::labels
