#include "net/util/labels/labels.h"

#include <re2/re2.h>

namespace net::util::labels {

namespace {

constexpr std::string_view kLabelError =
    "a DNS-1123 label must consist of lower case alphanumeric characters or '-', and must start "
    "and end with an alphanumeric character";
constexpr std::string_view kSubdomainError =
    "a DNS-1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and "
    "must start and end with an alphanumeric character";

// Compiled once, at start-up.
const re2::RE2& LabelPattern() {
  static const re2::RE2 re("^[a-z0-9]([-a-z0-9]*[a-z0-9])?$");
  return re;
}

const re2::RE2& SubdomainPattern() {
  static const re2::RE2 re("^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$");
  return re;
}

[[maybe_unused]] const bool kCompiled = LabelPattern().ok() && SubdomainPattern().ok();

base::errors::Error Check(std::string_view value, size_t max, const re2::RE2& re,
                          std::string_view error) {
  if (value.size() > max) {
    return base::errors::Errorf("length {} cannot be greater than {}", value.size(), max);
  }
  if (!re2::RE2::PartialMatch(value, re)) return base::errors::New(std::string(error));
  return nullptr;
}

}  // namespace

base::errors::Error ValidateDNSLabel(std::string_view value) {
  return Check(value, kDNS1123LabelMaxLength, LabelPattern(), kLabelError);
}

base::errors::Error ValidateDNSSubdomain(std::string_view value) {
  return Check(value, kDNS1123SubdomainMaxLength, SubdomainPattern(), kSubdomainError);
}

}  // namespace net::util::labels
