#include "rpc/vrpc/errors.h"

#include "base/context/context.h"

namespace rpc::vrpc {

namespace errors = base::errors;

namespace {

class ClosedBeforeCompletion final : public errors::ErrorValue {
 public:
  std::string Message() const override {
    return "stream closed before the remote reported completion";
  }
  std::span<const Error> Unwrap() const override { return {&cause_, 1}; }
  bool Matches(const Error& target) const override {
    return target.value() != nullptr &&
           dynamic_cast<const ClosedBeforeCompletion*>(target.value()) != nullptr;
  }

 private:
  Error cause_ = base::context::Canceled();
};

}  // namespace

#define OST_VRPC_SENTINEL(fn, text)                         \
  const Error& fn() {                                       \
    static const Error* err = new Error(errors::New(text)); \
    return *err;                                            \
  }
OST_VRPC_SENTINEL(ErrStreamReset, "stream reset")
OST_VRPC_SENTINEL(ErrUnimplemented, "unimplemented")
OST_VRPC_SENTINEL(ErrAfterCompletion, "unexpected packet after rpc was completed")
OST_VRPC_SENTINEL(ErrUnrecognizedPacketType, "unrecognized packet type")
OST_VRPC_SENTINEL(ErrInvalidEmptyPacket, "invalid empty packet")
OST_VRPC_SENTINEL(ErrMethodIDEmpty, "method id empty")
OST_VRPC_SENTINEL(ErrServiceIDEmpty, "service id empty")
OST_VRPC_SENTINEL(ErrWriterNil, "writer cannot be nil")
OST_VRPC_SENTINEL(ErrMessageTooLarge, "message too large")
OST_VRPC_SENTINEL(ErrInvalidMessage, "invalid message")
OST_VRPC_SENTINEL(ErrNoAvailableRpcClients, "no available rpc clients")
#undef OST_VRPC_SENTINEL

const Error& ErrClosedBeforeCompletion() {
  static const Error* err = new Error(errors::Make<ClosedBeforeCompletion>());
  return *err;
}

TransportError::TransportError(int32_t code, std::string message)
    : code_(code), message_(std::move(message)) {
  if (code == kErrorCodeReset) cause_ = ErrStreamReset();
  if (code == kErrorCodeClosedBeforeCompletion) cause_ = ErrClosedBeforeCompletion();
}

std::span<const Error> TransportError::Unwrap() const {
  if (!cause_) return {};
  return {&cause_, 1};
}

Error NewTransportError(int32_t code, std::string message) {
  return errors::Make<TransportError>(code, std::move(message));
}

ConnResetError::ConnResetError(Error err) : causes_{ErrStreamReset(), std::move(err)} {}

int32_t ErrorCodeOf(const Error& err) {
  if (!err) return kErrorCodeUnknown;
  if (errors::Is(err, ErrClosedBeforeCompletion())) return kErrorCodeClosedBeforeCompletion;
  if (errors::Is(err, ErrStreamReset())) return kErrorCodeReset;
  return kErrorCodeUnknown;
}

}  // namespace rpc::vrpc
