// Resource failures as error values. A failure matches another by its code alone, so a failure
// decoded from a peer's acknowledgement matches the shared values below wherever it sits in an
// error chain.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/errors.h"
#include "kiln/resource/resource.pb.h"

namespace kiln::resource {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using ::resource::ResourceFailureCode;

class FailureError final : public base::errors::ErrorValue {
 public:
  FailureError(ResourceFailureCode code, std::string message)
      : code_(code), message_(std::move(message)) {}
  // The message alone, without the code.
  std::string Message() const override { return message_; }
  // Same non-zero code; the message plays no part.
  bool Matches(const Error& target) const override;
  ResourceFailureCode code() const { return code_; }

 private:
  ResourceFailureCode code_;
  std::string message_;
};

Error NewFailure(ResourceFailureCode code, std::string message);

// "resource not found" (code 1)
const Error& ErrResourceNotFound();
// "client was released" (code 2)
const Error& ErrClientReleased();
// "invalid resource id" (code 3)
const Error& ErrInvalidResourceID();
// "resource or client was released" (code 5)
const Error& ErrResourceOrClientReleased();

// The failure to send for an error: none for no error; otherwise the code of the first failure
// in the chain (0 when there is none) with the error's full text.
proto::runtime::Owned<::resource::ResourceFailure> FailureFromError(const Error& err);
// The error a received failure stands for; none for an absent failure.
Error ErrorFromFailure(const ::resource::ResourceFailure* failure);
// The code of the first failure in the chain, or 0.
ResourceFailureCode FailureCodeOf(const Error& err);

}  // namespace kiln::resource
