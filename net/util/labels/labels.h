// DNS-1123 names: how plugins, manifests, object keys and the like are named.
#pragma once

#include <string_view>

#include "base/errors/errors.h"

namespace net::util::labels {

inline constexpr size_t kDNS1123LabelMaxLength = 63;
inline constexpr size_t kDNS1123SubdomainMaxLength = 253;

// Lower-case letters, digits and '-', starting and ending with a letter or digit, at most 63
// bytes: "length %d cannot be greater than %d", or the label error.
base::errors::Error ValidateDNSLabel(std::string_view value);
// Such labels joined by '.', at most 253 bytes (the labels themselves are not limited to 63).
base::errors::Error ValidateDNSSubdomain(std::string_view value);

}  // namespace net::util::labels
