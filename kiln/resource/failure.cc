#include "kiln/resource/failure.h"

namespace kiln::resource {

bool FailureError::Matches(const Error& target) const {
  auto* other = dynamic_cast<const FailureError*>(target.value());
  return other && code_ != 0 && other->code_ == code_;
}

Error NewFailure(ResourceFailureCode code, std::string message) {
  return base::errors::Make<FailureError>(code, std::move(message));
}

const Error& ErrResourceNotFound() {
  static const Error e =
      NewFailure(::resource::RESOURCE_FAILURE_CODE_RESOURCE_NOT_FOUND, "resource not found");
  return e;
}

const Error& ErrClientReleased() {
  static const Error e =
      NewFailure(::resource::RESOURCE_FAILURE_CODE_CLIENT_RELEASED, "client was released");
  return e;
}

const Error& ErrInvalidResourceID() {
  static const Error e =
      NewFailure(::resource::RESOURCE_FAILURE_CODE_INVALID_RESOURCE_ID, "invalid resource id");
  return e;
}

const Error& ErrResourceOrClientReleased() {
  static const Error e = NewFailure(::resource::RESOURCE_FAILURE_CODE_RESOURCE_OR_CLIENT_RELEASED,
                                    "resource or client was released");
  return e;
}

ResourceFailureCode FailureCodeOf(const Error& err) {
  const FailureError* f = base::errors::As<FailureError>(err);
  return f ? f->code() : ResourceFailureCode(0);
}

proto::runtime::Owned<::resource::ResourceFailure> FailureFromError(const Error& err) {
  proto::runtime::Owned<::resource::ResourceFailure> out;
  if (!err) return out;
  auto& f = out.emplace();
  f.code = FailureCodeOf(err);
  f.message = err.Message();
  return out;
}

Error ErrorFromFailure(const ::resource::ResourceFailure* failure) {
  if (!failure) return nullptr;
  return NewFailure(failure->code, failure->message);
}

}  // namespace kiln::resource
