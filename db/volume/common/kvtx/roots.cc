// Bucket roots, root pins, stages and root proofs of the block volume.
//
// Holds are owner edges of the reference graph: a bucket holds its root owners ("head:" nodes),
// each of which holds its current root block; this process's pin owner ("reader:" + ULID, guarded
// by a write lease of the coordinator) holds pinned roots and open stages, and a stage holds the
// blocks put under it. Releasing a pin or a stage is deferred to the next transaction that
// writes, together with pending root proofs (edges block -> "world:complete").
#include "db/block/gc/gcstore.h"
#include "db/block/gc/keys.h"
#include "db/volume/common/kvtx/internal.h"
#include "util/ulid/ulid.h"

namespace db::volume::common::kvtx {

namespace errors = base::errors;
namespace gc = block::gc;
using block::BlockRef;
using block::PutBatchEntry;

namespace {

constexpr std::string_view kRootPinOwnerPrefix = "reader:";
constexpr std::string_view kStagePrefix = "stage:";
constexpr std::string_view kRootOwnerPrefix = "head:";
// Pending proofs written per transaction, and the backlog bounds that make a recording call
// write some of them itself.
constexpr size_t kProofsPerTx = 256;
constexpr size_t kProofBacklogHigh = 1280;
constexpr size_t kProofBacklogLow = 1024;

constexpr char kRootB64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string RootB64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kRootB64Alphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kRootB64Alphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::optional<std::string> RootB64Decode(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string BucketNode(std::string_view bucket_id) { return "bucket:" + std::string(bucket_id); }

}  // namespace

std::string RootOwnerIRI(std::string_view bucket_id, std::string_view name) {
  return std::string(kRootOwnerPrefix) + RootB64Encode(bucket_id) + "/" + RootB64Encode(name);
}

std::optional<RootOwner> ParseRootOwnerIRI(std::string_view iri) {
  if (!iri.starts_with(kRootOwnerPrefix)) return std::nullopt;
  iri.remove_prefix(kRootOwnerPrefix.size());
  size_t slash = iri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto bucket = RootB64Decode(iri.substr(0, slash));
  auto name = RootB64Decode(iri.substr(slash + 1));
  if (!bucket || !name) return std::nullopt;
  return RootOwner{std::move(*bucket), std::move(*name)};
}

// ---- named roots ------------------------------------------------------------------------------

Error Volume::SetBucketRoot(const Context& ctx, block::StoreOps& blocks, gc::RefGraph& rg,
                            const std::string& bucket_id, const BlockRef* ref,
                            const std::string& name) {
  std::string owner = RootOwnerIRI(bucket_id, name);
  std::string bucket = BucketNode(bucket_id);
  auto old = rg.GetOutgoingRefs(ctx, owner);
  if (!old) return old.error();
  std::vector<gc::RefEdge> adds, removes;
  std::string target;
  if (RefUsable(ref)) {
    auto exists = blocks.GetBlockExists(ctx, *ref);
    if (!exists) return exists.error();
    if (!*exists) {
      return errors::Wrap(block::NotFoundError(ref),
                          "named root " + name + " of bucket " + bucket_id);
    }
    target = gc::BlockIRI(ref);
    adds.push_back({std::string(gc::kGCRoot), bucket, false});
    adds.push_back({bucket, owner, false});
    adds.push_back({owner, target, false});
    // The owner's hold replaces a direct bucket hold on the root block.
    removes.push_back({bucket, target, false});
  } else {
    removes.push_back({bucket, owner, false});
  }
  bool was_target = false;
  for (const auto& t : *old) {
    if (t != target) {
      removes.push_back({owner, t, false});
    } else {
      was_target = true;
    }
  }
  if (Error e = rg.ApplyRefBatch(ctx, adds, removes)) return e;
  if (!hold_counts_ || target.empty() || was_target) return nullptr;
  // A deadlist record's holds are counted once, when the first root naming it is set.
  auto counted = HeldCounted(ctx, rg, bucket_id, name, target);
  if (!counted) return counted.error();
  if (*counted) return nullptr;
  return AddDeadlistHolds(ctx, blocks, rg, *ref);
}

Error Volume::SetBucketRoots(const Context& ctx, const std::string& bucket_id,
                             std::span<const PutBatchEntry> entries,
                             std::span<const block::NamedRoot> roots) {
  if (!atomic_) return block::ErrAtomicPublicationUnsupported;
  if (!entries.empty()) {
    uint64_t total = 0;
    for (const auto& e : entries) total += e.Data.size();
    if (Error e = CheckReserve(ctx, total)) return e;
  }
  for (const auto& e : entries) {
    if (!e.Tombstone && !e.RefsKnown && !e.Data.empty()) {
      LogCaller(kPathRoots);
      break;
    }
  }
  std::vector<bool> existed;
  Error err = WithDirectAtomic(ctx, [&](block::StoreOps& blocks, gc::RefGraph& rg) -> Error {
    if (!entries.empty()) {
      std::string owner = BucketNode(bucket_id);
      if (Error e = rg.AddRef(ctx, std::string(gc::kGCRoot), owner)) return e;
      gc::RefGraphPtr graph(&rg, [](gc::RefGraphOps*) {});
      block::StorePtr inner(&blocks, [](block::StoreOps*) {});
      gc::GCStoreOps gcs(inner, graph, owner, "mirel/block-gc/store/flush-pending/bucket");
      auto put = gcs.PutBlockBatch(ctx, entries);
      if (!put) return put.error();
      existed = std::move(*put);
      if (Error e = AddExistedHolds(ctx, blocks, rg, entries, existed)) return e;
      if (Error e = gcs.FlushPending(ctx)) return e;
    }
    for (const auto& r : roots) {
      if (Error e = SetBucketRoot(ctx, blocks, rg, bucket_id, &r.Ref, r.Name)) return e;
    }
    return nullptr;
  });
  if (err) {
    if (errors::Is(err, block::ErrRefsUnknown)) ++puts_[kPathRoots].refused;
    return err;
  }
  CountPut(kPathRoots, entries, existed);
  return nullptr;
}

namespace {

Error ReleaseOwned(Volume& v, const Context& ctx, const std::string& owner,
                   std::span<const BlockRef> refs) {
  std::vector<gc::RefEdge> removes;
  for (const auto& r : refs) {
    if (RefUsable(&r)) removes.push_back({owner, gc::BlockIRI(&r), false});
  }
  if (removes.empty()) return nullptr;
  return v.WithDirectAtomic(ctx, [&](block::StoreOps&, gc::RefGraph& rg) {
    return rg.ApplyRefBatch(ctx, {}, removes);
  });
}

}  // namespace

Error Volume::ReleaseBucketRoots(const Context& ctx, const std::string& bucket_id,
                                 std::span<const BlockRef> refs) {
  return ReleaseOwned(*this, ctx, BucketNode(bucket_id), refs);
}

Error Volume::ReleaseStageRoots(const Context& ctx, const std::string& stage,
                                std::span<const BlockRef> refs) {
  return ReleaseOwned(*this, ctx, stage, refs);
}

// ---- root pins --------------------------------------------------------------------------------

Result<std::string> Volume::RootPinOwnerLocked(const Context& ctx) {
  if (root_pins_closed_) return errors::Fail(block::ErrPublicationWriterClosed);
  if (!root_pin_owner_.empty()) return root_pin_owner_;
  std::string owner = std::string(kRootPinOwnerPrefix) + util::ulid::NewULID();
  coord::Scope scope;
  scope.volume_id = volume_id_;
  scope.key = owner;
  auto lease = coord_->WaitAcquireWriteLease(ctx, scope);
  if (!lease) return errors::Fail(lease.error());
  root_pin_owner_ = owner;
  root_pin_lease_ = std::move(*lease);
  root_pins_.clear();
  stages_.clear();
  return owner;
}

std::string Volume::RootPinOwner() {
  auto lk = root_pin_mu_.Lock(base::context::Background());
  return root_pin_owner_;
}

namespace {
// A release that runs fn once, over any number of calls from any task.
block::ReleaseFunc ReleaseOnce(std::function<void()> fn) {
  auto once = std::make_shared<std::once_flag>();
  return [once, fn = std::move(fn)] { std::call_once(*once, fn); };
}
}  // namespace

Result<std::pair<std::string, block::ReleaseFunc>> Volume::PinRoot(const Context& ctx,
                                                                   const BlockRef& ref,
                                                                   bool deferred) {
  std::string iri = gc::BlockIRI(&ref);
  std::weak_ptr<Volume> weak = std::static_pointer_cast<Volume>(shared_from_this());
  auto release = ReleaseOnce([weak, iri] {
    if (auto v = weak.lock()) v->UnpinRoot(iri);
  });
  for (;;) {
    auto lk = root_pin_mu_.Lock(ctx);
    if (!lk) return errors::Fail(lk.error());
    auto owner = RootPinOwnerLocked(ctx);
    if (!owner) return errors::Fail(owner.error());
    auto it = root_pins_.find(iri);
    if (it != root_pins_.end() && !it->second->settled.IsNull()) {
      base::wait::WaitCh settled = it->second->settled;
      (*lk)();
      if (base::wait::Select({settled.OnClosed(), ctx.OnDone()}) == 1) {
        return errors::Fail(ctx.Cause());
      }
      continue;
    }
    if (it != root_pins_.end()) {
      ++it->second->count;
      return std::pair{*owner, release};
    }
    auto pin = std::make_shared<RootPin>();
    pin->count = 1;
    if (deferred) {
      root_pins_[iri] = pin;
      return std::pair{*owner, release};
    }
    pin->settled = base::wait::WaitCh::Make();
    root_pins_[iri] = pin;
    (*lk)();
    Error err = WithDirectAtomic(ctx, [&](block::StoreOps& blocks, gc::RefGraph& rg) -> Error {
      auto exists = blocks.GetBlockExists(ctx, ref);
      if (!exists) return exists.error();
      if (!*exists) return errors::Wrap(block::NotFoundError(&ref), "reader root pin");
      std::vector<gc::RefEdge> adds = {{std::string(gc::kGCRoot), *owner, false},
                                       {*owner, iri, false}};
      return rg.ApplyRefBatch(ctx, adds, {});
    });
    SettleRootPin(iri, pin, err != nullptr);
    if (err) return errors::Fail(err);
    return std::pair{*owner, release};
  }
}

Result<block::ReleaseFunc> Volume::PinBucketRoot(const Context& ctx, const BlockRef& ref) {
  auto pinned = PinRoot(ctx, ref, false);
  if (!pinned) return errors::Fail(pinned.error());
  return std::move(pinned->second);
}

void Volume::UnpinRoot(const std::string& iri) {
  auto lk = root_pin_mu_.Lock(base::context::Background());
  if (root_pins_closed_) return;
  auto it = root_pins_.find(iri);
  if (it != root_pins_.end() && it->second->count > 0) --it->second->count;
}

void Volume::SettleRootPin(const std::string& iri, const RootPinPtr& pin, bool remove) {
  auto lk = root_pin_mu_.Lock(base::context::Background());
  if (remove) {
    auto it = root_pins_.find(iri);
    if (it != root_pins_.end() && it->second == pin) root_pins_.erase(it);
  }
  pin->settled.Close();
  pin->settled = base::wait::WaitCh();
}

// ---- deferred root changes --------------------------------------------------------------------

Error Volume::ApplyDeferred(const Context& ctx, block::StoreOps& blocks, gc::RefGraph& rg,
                            Deferred* out) {
  std::vector<gc::RefEdge> adds, removes;
  {
    auto lk = root_pin_mu_.Lock(ctx);
    if (!lk) return lk.error();
    for (auto& [iri, pin] : root_pins_) {
      if (pin->count != 0 || !pin->settled.IsNull()) continue;
      pin->settled = base::wait::WaitCh::Make();
      out->pins.emplace(iri, pin);
      removes.push_back({root_pin_owner_, iri, false});
    }
    for (const auto& [id, st] : stages_) {
      if (!st.released) continue;
      out->stages.push_back(id);
      removes.push_back({root_pin_owner_, id, false});
    }
  }
  std::vector<std::pair<std::string, BlockRef>> proofs;
  {
    std::lock_guard lk(proof_mu_);
    for (const auto& [iri, ref] : root_proofs_) {
      if (proofs.size() >= kProofsPerTx) break;
      proofs.emplace_back(iri, ref);
    }
  }
  for (const auto& [iri, ref] : proofs) {
    out->proofs.push_back(iri);
    auto exists = blocks.GetBlockExists(ctx, ref);
    if (!exists) return exists.error();
    if (*exists) adds.push_back({iri, std::string(kCompleteNode), false});
  }
  if (adds.empty() && removes.empty()) return nullptr;
  return rg.ApplyRefBatch(ctx, adds, removes);
}

void Volume::SettleDeferred(const Deferred& d, bool committed) {
  for (const auto& [iri, pin] : d.pins) SettleRootPin(iri, pin, committed);
  if (!committed) return;
  if (!d.stages.empty()) {
    auto lk = root_pin_mu_.Lock(base::context::Background());
    for (const auto& id : d.stages) stages_.erase(id);
  }
  if (!d.proofs.empty()) {
    std::lock_guard lk(proof_mu_);
    for (const auto& iri : d.proofs) root_proofs_.erase(iri);
  }
}

Error Volume::ApplyDeferredAlone(const Context& ctx) {
  return WithDirectTx(ctx, [](PhysicalTx&) -> Error { return nullptr; }, true);
}

Error Volume::RemoveOwner(const Context& ctx, const std::string& owner) {
  return WithDirectAtomic(ctx, [&](block::StoreOps&, gc::RefGraph& rg) -> Error {
    if (auto rm = rg.RemoveNodeRefs(ctx, owner, true); !rm) return rm.error();
    std::vector<gc::RefEdge> removes = {{std::string(gc::kGCRoot), owner, false}};
    return rg.ApplyRefBatch(ctx, {}, removes);
  });
}

Error Volume::CloseRootPins() {
  std::string owner;
  coord::LeasePtr lease;
  {
    auto lk = root_pin_mu_.Lock(base::context::Background());
    root_pins_closed_ = true;
    owner = std::exchange(root_pin_owner_, {});
    lease = std::exchange(root_pin_lease_, nullptr);
    root_pins_.clear();
    stages_.clear();
  }
  if (!lease) return nullptr;
  Error err = RemoveOwner(base::context::Background(), owner);
  Error rel = lease->Release(base::context::Background());
  return err ? err : rel;
}

Error Volume::ReapRootPins(const Context& ctx) {
  if (!atomic_) return nullptr;
  if (Error e = ApplyDeferredAlone(ctx)) return e;
  auto owners = ref_graph_->GetOutgoingRefs(ctx, std::string(gc::kGCRoot));
  if (!owners) return owners.error();
  for (const auto& target : *owners) {
    if (!target.starts_with(kRootPinOwnerPrefix)) continue;
    coord::Scope scope;
    scope.volume_id = volume_id_;
    scope.key = target;
    auto lease = coord_->TryAcquireWriteLease(ctx, scope);
    if (!lease) return lease.error();
    if (!*lease) continue;  // a live process holds this owner
    Error err = RemoveOwner(ctx, target);
    Error rel = (*lease)->Release(base::context::WithoutCancel(ctx));
    if (err) return err;
    if (rel) return rel;
  }
  return nullptr;
}

// ---- stages -----------------------------------------------------------------------------------

Result<BucketRootVolume::OpenedStage> Volume::OpenStage(const Context& ctx) {
  auto lk = root_pin_mu_.Lock(ctx);
  if (!lk) return errors::Fail(lk.error());
  auto owner = RootPinOwnerLocked(ctx);
  if (!owner) return errors::Fail(owner.error());
  std::string id = std::string(kStagePrefix) + util::ulid::NewULID();
  stages_[id] = OpenStageRec{};
  std::weak_ptr<Volume> weak = std::static_pointer_cast<Volume>(shared_from_this());
  return OpenedStage{id, ReleaseOnce([weak, id] {
                       if (auto v = weak.lock()) v->ReleaseStage(id);
                     })};
}

void Volume::ReleaseStage(const std::string& id) {
  auto lk = root_pin_mu_.Lock(base::context::Background());
  auto it = stages_.find(id);
  if (it == stages_.end()) return;
  if (it->second.written) {
    it->second.released = true;
  } else {
    stages_.erase(it);
  }
}

Result<std::string> Volume::UseStage(const Context& ctx, const std::string& id, bool write) {
  auto lk = root_pin_mu_.Lock(ctx);
  if (!lk) return errors::Fail(lk.error());
  auto it = stages_.find(id);
  if (it == stages_.end() || it->second.released) return errors::Fail(block::ErrStageReleased);
  if (write) it->second.written = true;
  return root_pin_owner_;
}

Error Volume::ClaimStage(const Context& ctx, gc::RefGraph& rg, const std::string& id) {
  auto owner = UseStage(ctx, id, true);
  if (!owner) return owner.error();
  auto held = rg.HasIncomingRefsExcluding(ctx, id, {});
  if (!held) return held.error();
  if (*held) return nullptr;
  std::vector<gc::RefEdge> adds = {{std::string(gc::kGCRoot), *owner, false},
                                   {*owner, id, false}};
  return rg.ApplyRefBatch(ctx, adds, {});
}

Result<block::PutResult> Volume::PrepareStagedBlock(const Context& ctx, const std::string& stage,
                                                    std::string_view data,
                                                    const block::PutOpts* opts) {
  block::PutOpts scratch;
  auto plain = block::PutOptsWithoutSync(opts, scratch).first;
  if (!data.empty() && (!plain || !plain->refs_known)) LogCaller(kPathStaged);
  return PrepareOwnedSingle(ctx, stage, data, plain, kPathStaged,
                            [&](gc::RefGraph& rg) { return ClaimStage(ctx, rg, stage); });
}

Result<std::vector<bool>> Volume::PrepareStagedBlockBatch(const Context& ctx,
                                                          const std::string& stage,
                                                          std::span<const PutBatchEntry> entries) {
  if (entries.empty()) return std::vector<bool>();
  uint64_t total = 0;
  bool log = false;
  for (const auto& e : entries) {
    total += e.Data.size();
    log = log || (!e.Tombstone && !e.RefsKnown && !e.Data.empty());
  }
  if (log) LogCaller(kPathStaged);
  return PrepareOwnedMany(ctx, stage, total, entries, kPathStaged,
                          [&](gc::RefGraph& rg) { return ClaimStage(ctx, rg, stage); });
}

Result<std::vector<bool>> Volume::HoldStageCompleteRoots(const Context& ctx,
                                                         const std::string& stage,
                                                         std::span<const BlockRef> refs) {
  std::vector<bool> held(refs.size(), false);
  Error err = WithDirectAtomic(ctx, [&](block::StoreOps& blocks, gc::RefGraph& rg) -> Error {
    held.assign(refs.size(), false);
    if (auto owner = UseStage(ctx, stage, false); !owner) return owner.error();
    std::vector<gc::RefEdge> adds;
    for (size_t i = 0; i < refs.size(); ++i) {
      if (!RefUsable(&refs[i])) continue;
      auto complete = RootCompleteTx(ctx, blocks, rg, refs[i]);
      if (!complete) return complete.error();
      if (!*complete) continue;
      held[i] = true;
      adds.push_back({stage, gc::BlockIRI(&refs[i]), false});
    }
    if (adds.empty()) return nullptr;
    if (Error e = ClaimStage(ctx, rg, stage)) return e;
    return rg.ApplyRefBatch(ctx, adds, {});
  });
  if (err) return errors::Fail(err);
  return held;
}

// ---- root proofs ------------------------------------------------------------------------------

Error Volume::MarkRootsComplete(const Context& ctx, std::span<const BlockRef> refs) {
  std::vector<std::pair<std::string, BlockRef>> valid;
  for (const auto& r : refs) {
    if (RefUsable(&r)) valid.emplace_back(gc::BlockIRI(&r), r);
  }
  for (;;) {
    uint64_t sweeps;
    {
      std::lock_guard lk(proof_mu_);
      sweeps = proof_sweeps_;
    }
    for (const auto& [iri, ref] : valid) {
      auto exists = store_->GetBlockExists(ctx, ref);
      if (!exists) return exists.error();
      if (!*exists) return errors::Wrap(block::NotFoundError(&ref), "root proof");
    }
    std::lock_guard lk(proof_mu_);
    if (proof_sweeps_ != sweeps) continue;  // a sweep may have removed a tested block
    for (const auto& [iri, ref] : valid) root_proofs_.insert_or_assign(iri, ref);
    break;
  }
  if (!atomic_) return nullptr;
  // Carry a long backlog down a little, so that recording never runs far ahead of writing.
  if (PendingRootProofs() <= kProofBacklogHigh) return nullptr;
  for (;;) {
    size_t before = PendingRootProofs();
    if (before <= kProofBacklogLow) return nullptr;
    if (Error e = ApplyDeferredAlone(ctx)) return e;
    if (PendingRootProofs() >= before) return nullptr;
  }
}

size_t Volume::PendingRootProofs() {
  std::lock_guard lk(proof_mu_);
  return root_proofs_.size();
}

Result<std::vector<bool>> Volume::RootsComplete(const Context& ctx,
                                                std::span<const BlockRef> refs) {
  std::vector<bool> out(refs.size(), false);
  std::vector<size_t> lookup;
  {
    std::lock_guard lk(proof_mu_);
    for (size_t i = 0; i < refs.size(); ++i) {
      if (!RefUsable(&refs[i])) continue;
      if (root_proofs_.contains(gc::BlockIRI(&refs[i]))) {
        out[i] = true;
      } else {
        lookup.push_back(i);
      }
    }
  }
  if (lookup.empty()) return out;
  auto read = [&](gc::RefGraph& g) -> Error {
    for (size_t i : lookup) {
      auto has = g.HasRef(ctx, gc::BlockIRI(&refs[i]), std::string(kCompleteNode));
      if (!has) return has.error();
      out[i] = *has;
    }
    return nullptr;
  };
  Error err;
  if (auto* tg = dynamic_cast<TxRefGraph*>(ref_graph_.get())) {
    err = tg->Read(ctx, read);
  } else {
    err = read(*plain_graph_);
  }
  if (err) return errors::Fail(err);
  return out;
}

Result<bool> Volume::RootCompleteTx(const Context& ctx, block::StoreOps& blocks, gc::RefGraph& rg,
                                    const BlockRef& ref) {
  std::string iri = gc::BlockIRI(&ref);
  bool pending;
  {
    std::lock_guard lk(proof_mu_);
    pending = root_proofs_.contains(iri);
  }
  if (pending) return blocks.GetBlockExists(ctx, ref);
  return rg.HasRef(ctx, iri, std::string(kCompleteNode));
}

void Volume::ForgetSweptProofs(const std::vector<std::string>& swept) {
  if (swept.empty()) return;
  std::lock_guard lk(proof_mu_);
  ++proof_sweeps_;
  for (const auto& iri : swept) root_proofs_.erase(iri);
}

}  // namespace db::volume::common::kvtx
