// Error values of the stream RPC library. Callers test for them with base::errors::Is, which
// looks through any wrapping.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/errors.h"

namespace rpc::vrpc {

using base::errors::Error;
using base::errors::Result;

// "stream reset": a multiplexed stream was reset.
const Error& ErrStreamReset();
// "unimplemented": no handler took the call.
const Error& ErrUnimplemented();
// "unexpected packet after rpc was completed".
const Error& ErrAfterCompletion();
// "unrecognized packet type".
const Error& ErrUnrecognizedPacketType();
// "invalid empty packet".
const Error& ErrInvalidEmptyPacket();
// "method id empty".
const Error& ErrMethodIDEmpty();
// "service id empty".
const Error& ErrServiceIDEmpty();
// "writer cannot be nil".
const Error& ErrWriterNil();
// "message too large" (always wrapped with the sizes).
const Error& ErrMessageTooLarge();
// "invalid message": a unary response that does not decode.
const Error& ErrInvalidMessage();
// "no available rpc clients".
const Error& ErrNoAvailableRpcClients();
// "stream closed before the remote reported completion"; its cause is "context canceled", and
// every value of its type tests equal to it.
const Error& ErrClosedBeforeCompletion();

// Class of an error that ends a call, so that the receiver can rebuild an equivalent one. The
// values are those of the ErrorCode record enumeration.
inline constexpr int32_t kErrorCodeUnknown = 0;
inline constexpr int32_t kErrorCodeReset = 1;
inline constexpr int32_t kErrorCodeClosedBeforeCompletion = 2;

// An error rebuilt from a remote completion: the remote's text, and for the codes of a reset or
// a close before completion, that error as its cause.
class TransportError : public base::errors::ErrorValue {
 public:
  TransportError(int32_t code, std::string message);
  std::string Message() const override { return message_; }
  std::span<const Error> Unwrap() const override;
  int32_t code() const { return code_; }

 private:
  int32_t code_;
  std::string message_;
  Error cause_;
};
Error NewTransportError(int32_t code, std::string message);

// A reset of a multiplexed stream that came wrapped: keeps the multiplexer's text, and tests as
// both ErrStreamReset() and the wrapped error.
class ConnResetError : public base::errors::ErrorValue {
 public:
  explicit ConnResetError(Error err);
  std::string Message() const override { return causes_[1].Message(); }
  std::span<const Error> Unwrap() const override { return causes_; }

 private:
  Error causes_[2];
};

// The code that a completion packet carries for err.
int32_t ErrorCodeOf(const Error& err);

}  // namespace rpc::vrpc
