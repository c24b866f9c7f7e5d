#include "db/coord/coord.h"

namespace db::coord {

namespace errors = base::errors;

const Error& ErrUnsupported() {
  static const Error e = errors::New("coord: unsupported");
  return e;
}
const Error& ErrLeaseReleased() {
  static const Error e = errors::New("coord: lease released");
  return e;
}
const Error& ErrStaleGeneration() {
  static const Error e = errors::New("coord: stale generation");
  return e;
}
const Error& ErrNoScope() {
  static const Error e = errors::New("coord: scope has no object store id and no key");
  return e;
}

Result<Capability> UnsupportedCoordinator::Capability(const Context& ctx, const Scope& scope) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  coord::Capability c;
  c.backend = backend_.empty() ? std::string(kBackendUnsupported) : backend_;
  c.volume_id = scope.volume_id;
  c.object_store_id = scope.object_store_id;
  c.fallback_reason = reason_.empty() ? std::string(kFallbackUnsupported) : reason_;
  return c;
}

Result<Snapshot> UnsupportedCoordinator::Snapshot(const Context& ctx, const Scope&) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  return errors::Fail(ErrUnsupported());
}

Result<LeasePtr> UnsupportedCoordinator::TryAcquireWriteLease(const Context& ctx, const Scope&) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  return errors::Fail(ErrUnsupported());
}

Result<LeasePtr> UnsupportedCoordinator::WaitAcquireWriteLease(const Context& ctx, const Scope&) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  return errors::Fail(ErrUnsupported());
}

Result<WatchPtr> UnsupportedCoordinator::Watch(const Context& ctx, const Scope&, uint64_t) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  return errors::Fail(ErrUnsupported());
}

}  // namespace db::coord
