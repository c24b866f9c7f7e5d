#include "db/block/publish.h"

namespace db::block {

AtomicPublisher* SupportedPublisher(StoreOps* store) {
  auto* p = As<AtomicPublisher>(store);
  return p && p->SupportsAtomicPublication() ? p : nullptr;
}

Error PublishBySubmit(const Context& ctx, AtomicPublisher& publisher, AtomicPublication pub) {
  auto receipt = publisher.SubmitAtomic(ctx, std::move(pub));
  if (!receipt) return receipt.error();
  if (!*receipt) return nullptr;
  // Once queued the publication lands or fails on its own; the caller learns which.
  Error err = (*receipt)->Wait(base::context::Background());
  (*receipt)->Release();
  return err;
}

}  // namespace db::block
