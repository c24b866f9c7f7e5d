#include "db/block/retention.h"

namespace db::block {

namespace errors = base::errors;

RootRetainer* SupportedRetainer(StoreOps* store) {
  auto* r = As<RootRetainer>(store);
  return r && r->SupportsRootRetention() ? r : nullptr;
}

namespace {
ReleaseFunc Nothing() {
  return [] {};
}
}  // namespace

bool KeepsHoldCounts(StoreOps* store) {
  auto* r = SupportedRetainer(store);
  return r && r->KeepsHoldCounts();
}

Error SetRetainedRoots(const Context& ctx, StoreOps* store, std::span<const PutBatchEntry> entries,
                       std::span<const NamedRoot> roots) {
  if (roots.empty()) return nullptr;
  auto* r = SupportedRetainer(store);
  return r ? r->SetRetainedRoots(ctx, entries, roots) : nullptr;
}

Result<ReleaseFunc> PinRoot(const Context& ctx, StoreOps* store, const BlockRef* ref) {
  if (GetEmpty(ref)) return Nothing();
  auto* r = SupportedRetainer(store);
  if (!r) return Nothing();
  return r->PinRoot(ctx, *ref);
}

Error ReleaseRoots(const Context& ctx, StoreOps* store, std::span<const BlockRef> refs) {
  if (refs.empty()) return nullptr;
  auto* r = SupportedRetainer(store);
  return r ? r->ReleaseRoots(ctx, refs) : nullptr;
}

Result<std::vector<bool>> RootsComplete(const Context& ctx, StoreOps* store,
                                        std::span<const BlockRef> refs) {
  if (refs.empty()) return std::vector<bool>();
  auto* r = SupportedRetainer(store);
  if (!r) return std::vector<bool>(refs.size(), false);
  return r->RootsComplete(ctx, refs);
}

Result<bool> RootComplete(const Context& ctx, StoreOps* store, const BlockRef& ref) {
  auto flags = RootsComplete(ctx, store, std::span<const BlockRef>(&ref, 1));
  if (!flags) return errors::Fail(flags.error());
  // A store that answers no flag at all has not vouched for the root.
  return !flags->empty() && (*flags)[0];
}

Error MarkRootsComplete(const Context& ctx, StoreOps* store, std::span<const BlockRef> refs) {
  if (refs.empty()) return nullptr;
  auto* r = SupportedRetainer(store);
  return r ? r->MarkRootsComplete(ctx, refs) : nullptr;
}

Error MarkDerivedRootsComplete(const Context& ctx, StoreOps* store, const BlockRef* base,
                               std::span<const BlockRef> refs) {
  if (!GetEmpty(base)) {
    auto complete = RootComplete(ctx, store, *base);
    if (!complete) return complete.error();
    if (!*complete) return nullptr;
  }
  return MarkRootsComplete(ctx, store, refs);
}

Result<std::vector<bool>> HoldCompleteRoots(const Context& ctx, StoreOps* store,
                                            std::span<const BlockRef> refs) {
  if (auto* h = As<CompleteRootHolder>(store)) return h->HoldCompleteRoots(ctx, refs);
  return std::vector<bool>(refs.size(), false);
}

Result<Stage> OpenStage(const Context& ctx, const StorePtr& store) {
  auto* r = SupportedRetainer(store.get());
  if (!r) return Stage{store, Nothing()};
  return r->OpenStage(ctx);
}

// --- publication receipts ---

void PublicationReceipt::ResolveExisted(Error err, std::vector<bool> existed, bool counting) {
  bcast_.HoldLock([&](auto broadcast, auto) {
    if (resolved_) return;
    resolved_ = true;
    err_ = std::move(err);
    if (!err_) {
      existed_ = std::move(existed);
      counting_ = counting;
    }
    done_.Close();
    broadcast();
  });
}

Error PublicationReceipt::Err() {
  Error out;
  bcast_.HoldLock([&](auto, auto) { out = err_; });
  return out;
}

std::vector<bool> PublicationReceipt::Existed() {
  std::vector<bool> out;
  bcast_.HoldLock([&](auto, auto) { out = existed_; });
  return out;
}

bool PublicationReceipt::Counting() {
  bool out = false;
  bcast_.HoldLock([&](auto, auto) { out = counting_; });
  return out;
}

Error PublicationReceipt::Wait(const Context& ctx) {
  base::wait::WaitCh ch;
  Error out;
  bool resolved = false;
  bcast_.HoldLock([&](auto, auto wait_ch) {
    resolved = resolved_;
    out = err_;
    if (!resolved) ch = wait_ch();
  });
  if (resolved) return out;
  if (base::wait::Select({ctx.OnDone(), ch.OnClosed()}) == 0) return ctx.Err();
  return Err();
}

void PublicationReceipt::Release() {
  done_.Wait();
  std::call_once(release_once_, [this] {
    if (release_) release_();
  });
}

// --- peer wait ---

void PeerWait::Skip(const BlockRef& ref) {
  std::lock_guard lock(mtx_);
  if (!ref_) ref_ = Clone(&ref);
}

RefPtr PeerWait::GetRef() const {
  std::lock_guard lock(mtx_);
  return ref_;
}

namespace {
const base::context::Key<std::shared_ptr<PeerWait>> kPeerWaitKey("block-peer-wait");
}  // namespace

Context WithPeerWait(const Context& ctx, std::shared_ptr<PeerWait> pw) {
  return base::context::WithValue(ctx, kPeerWaitKey, std::move(pw));
}

PeerWait* PeerWaitFromContext(const Context& ctx) {
  const auto* v = ctx.Value(kPeerWaitKey);
  return v ? v->get() : nullptr;
}

}  // namespace db::block
