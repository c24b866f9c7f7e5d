#include "kiln/resource/client_context.h"

namespace kiln::resource {

namespace {
const base::context::Key<std::shared_ptr<ResourceClientContext>> kMountedStreamContextKey{
    "resource-client-context"};
}  // namespace

base::context::Context WithResourceClientContext(const base::context::Context& ctx,
                                                 std::shared_ptr<ResourceClientContext> rc) {
  return base::context::WithValue(ctx, kMountedStreamContextKey, std::move(rc));
}

std::shared_ptr<ResourceClientContext> GetResourceClientContext(
    const base::context::Context& ctx) {
  const auto* rc = ctx.Value(kMountedStreamContextKey);
  return rc ? *rc : nullptr;
}

const Error& ErrNoResourceClientContext() {
  static const Error e = base::errors::New("no resource client context");
  return e;
}

Result<uint32_t> ConstructChildResource(const base::context::Context& ctx,
                                        const ConstructFunc& construct) {
  std::shared_ptr<ResourceClientContext> rc = GetResourceClientContext(ctx);
  if (!rc) return base::errors::Fail(ErrNoResourceClientContext());
  auto [child_ctx, cancel] = base::context::WithCancel(rc->Context());
  Result<ConstructedResource> built = construct(child_ctx);
  if (!built) {
    cancel();
    return base::errors::Fail(built.error());
  }
  ReleaseFunc combined = [release = std::move(built->release), cancel = cancel] {
    if (release) release();
    cancel();
  };
  Result<uint32_t> id = rc->AddResourceValue(std::move(built->invoker), std::move(built->value),
                                             combined);
  if (!id) combined();
  return id;
}

}  // namespace kiln::resource
