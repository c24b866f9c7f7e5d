// Stream protocol identifiers, such as "quorl/so-sync/2".
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace net::protocol {

// "protocol id cannot be empty"
extern const base::errors::Error ErrEmptyProtocolID;
// "protocol id was invalid": not valid UTF-8.
extern const base::errors::Error ErrInvalidProtocolID;

// A stream protocol identifier: valid when it is not empty and is valid UTF-8. Nothing else
// about its form is checked.
class ProtocolID {
 public:
  ProtocolID() = default;
  explicit ProtocolID(std::string id) : id_(std::move(id)) {}

  const std::string& String() const { return id_; }
  bool empty() const { return id_.empty(); }
  base::errors::Error Validate() const;

  friend auto operator<=>(const ProtocolID&, const ProtocolID&) = default;
  friend bool operator==(const ProtocolID&, const ProtocolID&) = default;

 private:
  std::string id_;
};

// Whether s is well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsValidUtf8(std::string_view s);

}  // namespace net::protocol
