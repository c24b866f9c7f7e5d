// The publication writer of the block volume: a bounded queue of atomic publications and one
// task that applies them in groups of up to 16 per store transaction, in queue order, and
// resolves their receipts. Queued blocks are visible to the volume's reads before they commit.
#include <deque>
#include <set>

#include "base/task/task.h"
#include "db/block/decoded_cache.h"
#include "db/block/gc/gcstore.h"
#include "db/block/gc/keys.h"
#include "db/volume/common/kvtx/internal.h"

namespace db::volume::common::kvtx {

namespace errors = base::errors;
namespace gc = block::gc;
using block::BlockRef;
using block::PutBatchEntry;

namespace {

constexpr size_t kGroupMembers = 16;
constexpr int64_t kMaxPending = 64;
constexpr int64_t kMaxPendingBytes = int64_t{32} << 20;
constexpr int64_t kMaxPendingEntries = 32768;

int64_t RefSize(const BlockRef* r) { return r ? static_cast<int64_t>(r->SizeVT()) : 0; }

}  // namespace

// One queued publication.
struct PublicationRequest {
  Context ctx;
  block::AtomicPublication pub;
  std::unordered_map<std::string, size_t> entries;  // encoded ref -> index of its last entry
  bool failed = false, committed = false;           // guarded by the writer's lock
  block::ReceiptPtr receipt;
  int64_t bytes = 0;
  std::string root_owner;
  std::vector<bool> existed;
  bool counting = false;
  std::vector<std::pair<std::string, std::string>> heads;  // key, new value (from preflight)
  Error result;
};

class PublicationWriter {
 public:
  explicit PublicationWriter(Volume* v) : v_(v) {}

  void Start();
  Result<block::ReceiptPtr> Submit(const Context& ctx, block::AtomicPublication pub,
                                   std::string root_owner, block::ReleaseFunc unpin);
  Error Fence(const Context& ctx);
  void Close();
  PublicationStats Stats();
  // The newest pending, not failed entry for ref: found tells whether one answers, and entry is
  // that entry (a tombstone reads as absent).
  bool Find(const BlockRef& ref, PutBatchEntry* entry);

 private:
  using RequestPtr = std::shared_ptr<PublicationRequest>;
  void Run();
  RequestPtr TakeReadyLocked();
  void ApplyGroup(RequestPtr first);
  Error Preflight(PublicationRequest& r, Volume::PhysicalTx& p,
                  const std::vector<RequestPtr>& group,
                  const std::map<const block::PublicationReceipt*, Error>& pre);
  Error Apply(PublicationRequest& r, Volume::PhysicalTx& p);
  bool AfterFailedLocked(const block::PublicationReceipt* after);
  void FailDependentsLocked();

  Volume* v_;
  util::broadcast::Broadcast bcast_;
  std::deque<RequestPtr> queue_;
  size_t next_ = 0;
  bool closing_ = false, finished_ = false;
  PublicationStats stats_;
  base::wait::WaitCh done_ = base::wait::WaitCh::Make();
};

void StartPublicationWriter(Volume& v, std::shared_ptr<PublicationWriter>& out) {
  out = std::make_shared<PublicationWriter>(&v);
  out->Start();
}

void PublicationWriter::Start() {
  base::task::Start([this] {
    Run();
    done_.Close();
  });
}

// ---- admission --------------------------------------------------------------------------------

namespace {

Result<int64_t> PublicationSize(const block::AtomicPublication& pub) {
  static const Error invalid = errors::New("invalid atomic publication");
  static const Error budget = errors::New("publication exceeds bounded admission budget");
  if (pub.Heads.empty() || (pub.TrackGC && pub.BucketID.empty())) return errors::Fail(invalid);
  if (static_cast<int64_t>(pub.Entries.size()) > kMaxPendingEntries) return errors::Fail(budget);
  std::set<std::string> seen;
  int64_t size = static_cast<int64_t>(pub.BucketID.size() + pub.RootName.size()) +
                 RefSize(pub.Root.get()) + 128;
  for (const auto& h : pub.Heads) {
    if (!h.Replace || h.ObjectStoreID.empty() || h.Key.empty()) return errors::Fail(invalid);
    if (!seen.insert(h.ObjectStoreID + std::string(1, '\0') + h.Key).second) {
      return errors::Fail(invalid);
    }
    size += static_cast<int64_t>(h.Key.size() + h.ObjectStoreID.size()) + 64;
  }
  for (const auto& r : pub.Roots) size += static_cast<int64_t>(r.Name.size()) + RefSize(&r.Ref) + 64;
  for (const auto& e : pub.Entries) {
    size += static_cast<int64_t>(e.Data.size()) + RefSize(&e.Ref) + 64;
    for (const auto& c : e.Refs) size += RefSize(c.get()) + 16;
    if (size > kMaxPendingBytes) return errors::Fail(budget);
  }
  return size;
}

Error IndexEntries(const block::AtomicPublication& pub,
                   std::unordered_map<std::string, size_t>* index) {
  for (size_t i = 0; i < pub.Entries.size(); ++i) {
    const auto& e = pub.Entries[i];
    if (!RefUsable(&e.Ref)) return block::ErrEmptyBlockRef;
    if (!e.Tombstone) {
      if (e.Data.empty()) return block::ErrNilBlockData;
      if (Error err = block::VerifyData(&e.Ref, e.Data, true)) return err;
    }
    (*index)[e.Ref.MarshalVT()] = i;
  }
  return nullptr;
}

}  // namespace

Result<block::ReceiptPtr> PublicationWriter::Submit(const Context& ctx,
                                                    block::AtomicPublication pub,
                                                    std::string root_owner,
                                                    block::ReleaseFunc unpin) {
  auto size = PublicationSize(pub);
  if (!size) return errors::Fail(size.error());
  auto req = std::make_shared<PublicationRequest>();
  if (Error e = IndexEntries(pub, &req->entries)) return errors::Fail(e);
  req->ctx = base::context::WithoutCancel(ctx);
  req->bytes = *size;
  req->root_owner = std::move(root_owner);
  req->receipt = std::make_shared<block::PublicationReceipt>(std::move(unpin));
  req->pub = std::move(pub);
  auto n_entries = static_cast<int64_t>(req->pub.Entries.size());
  for (;;) {
    Error err;
    bool admitted = false;
    base::wait::WaitCh wait;
    bcast_.HoldLock([&](auto broadcast, auto get_wait) {
      if (Error e = ctx.Err()) {
        err = e;
        return;
      }
      if (closing_) {
        err = block::ErrPublicationWriterClosed;
        return;
      }
      if (stats_.Pending >= kMaxPending || req->bytes + stats_.PendingBytes > kMaxPendingBytes ||
          stats_.PendingEntries + n_entries > kMaxPendingEntries) {
        wait = get_wait();
        return;
      }
      req->failed = AfterFailedLocked(req->pub.After.get());
      queue_.push_back(req);
      ++stats_.Accepted;
      ++stats_.Pending;
      stats_.PendingBytes += req->bytes;
      stats_.PendingEntries += n_entries;
      admitted = true;
      broadcast();
    });
    if (err) return errors::Fail(err);
    if (admitted) return req->receipt;
    if (Error e = util::broadcast::WaitAny(ctx, {wait})) return errors::Fail(ctx.Err());
  }
}

bool PublicationWriter::AfterFailedLocked(const block::PublicationReceipt* after) {
  if (!after) return false;
  if (after->Done().Closed()) return const_cast<block::PublicationReceipt*>(after)->Err() != nullptr;
  for (const auto& r : queue_) {
    if (r->receipt.get() == after) return r->failed;
  }
  return false;
}

void PublicationWriter::FailDependentsLocked() {
  // Predecessors stand earlier in the queue, so one pass in order reaches every dependent.
  for (const auto& r : queue_) {
    if (!r->failed && AfterFailedLocked(r->pub.After.get())) r->failed = true;
  }
}

Error PublicationWriter::Fence(const Context& ctx) {
  uint64_t until = 0;
  bcast_.HoldLock([&](auto, auto) { until = stats_.Accepted; });
  for (;;) {
    base::wait::WaitCh wait;
    bool done = false;
    bcast_.HoldLock([&](auto, auto get_wait) {
      done = stats_.Completed >= until;
      if (!done) wait = get_wait();
    });
    if (done) return nullptr;
    if (util::broadcast::WaitAny(ctx, {wait})) return ctx.Err();
  }
}

void PublicationWriter::Close() {
  bcast_.HoldLock([&](auto broadcast, auto) {
    closing_ = true;
    broadcast();
  });
  done_.Wait();
}

PublicationStats PublicationWriter::Stats() {
  PublicationStats out;
  bcast_.HoldLock([&](auto, auto) { out = stats_; });
  return out;
}

bool PublicationWriter::Find(const BlockRef& ref, PutBatchEntry* entry) {
  std::string key = ref.MarshalVT();
  bool found = false;
  bcast_.HoldLock([&](auto, auto) {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
      const auto& r = **it;
      if (r.failed) continue;
      auto e = r.entries.find(key);
      if (e == r.entries.end()) continue;
      *entry = r.pub.Entries[e->second];
      found = true;
      return;
    }
  });
  return found;
}

// ---- the writer task --------------------------------------------------------------------------

PublicationWriter::RequestPtr PublicationWriter::TakeReadyLocked() {
  if (next_ >= queue_.size()) return nullptr;
  const auto& r = queue_[next_];
  if (!r->pub.Ready.IsNull() && !r->pub.Ready.Closed()) return nullptr;
  ++next_;
  return r;
}

void PublicationWriter::Run() {
  for (;;) {
    RequestPtr req;
    base::wait::WaitCh ready, wake;
    bool stop = false;
    bcast_.HoldLock([&](auto broadcast, auto get_wait) {
      req = TakeReadyLocked();
      if (req) return;
      if (closing_ && queue_.empty()) {
        finished_ = true;
        stop = true;
        broadcast();
        return;
      }
      if (next_ < queue_.size()) ready = queue_[next_]->pub.Ready;
      wake = get_wait();
    });
    if (stop) return;
    if (req) {
      ApplyGroup(std::move(req));
      continue;
    }
    if (ready.IsNull()) {
      base::wait::Select({wake.OnClosed()});
    } else {
      base::wait::Select({wake.OnClosed(), ready.OnClosed()});
    }
  }
}

Error PublicationWriter::Preflight(PublicationRequest& r, Volume::PhysicalTx& p,
                                   const std::vector<RequestPtr>& group,
                                   const std::map<const block::PublicationReceipt*, Error>& pre) {
  const Context& ctx = r.ctx;
  if (const auto* after = r.pub.After.get()) {
    bool member = false;
    for (const auto& g : group) member = member || g->receipt.get() == after;
    if (member) {
      auto it = pre.find(after);
      if (it != pre.end() && it->second) return block::NewPublicationDependencyError(it->second);
    } else if (after->Done().Closed()) {
      if (Error e = r.pub.After->Err()) return block::NewPublicationDependencyError(e);
    } else {
      bool committed = false;
      bcast_.HoldLock([&](auto, auto) {
        for (const auto& q : queue_) {
          if (q->receipt.get() == after) committed = q->committed && !q->failed;
        }
      });
      if (!committed) return block::ErrPublicationPredecessor;
    }
  }
  if (Error e = RequireRefsKnownIn(ctx, *p.blocks, r.pub.Entries)) {
    if (errors::Is(e, block::ErrRefsUnknown)) v_->CountRefused(kPathPublication);
    return e;
  }
  r.heads.clear();
  if (!r.pub.Heads.empty()) {
    auto htx = p.store->NewTransaction(ctx, false);
    if (!htx) return htx.error();
    for (const auto& h : r.pub.Heads) {
      std::string key = v_->GetKvKey().GetObjectStorePrefixByID(h.ObjectStoreID) + h.Key;
      auto cur = (*htx)->Get(ctx, key);
      if (!cur) {
        (*htx)->Discard();
        return cur.error();
      }
      std::optional<std::string> old = *cur;
      auto next = h.Replace(ctx, old ? &*old : nullptr, old.has_value());
      if (!next) {
        (*htx)->Discard();
        return next.error();
      }
      r.heads.emplace_back(std::move(key), std::move(*next));
    }
    (*htx)->Discard();
  }
  if (r.pub.Validate) {
    PublicationOverlay overlay(p.blocks.get(), &r.pub.Entries, &r.entries);
    if (Error e = r.pub.Validate(ctx, overlay)) return e;
  }
  return nullptr;
}

Error PublicationWriter::Apply(PublicationRequest& r, Volume::PhysicalTx& p) {
  const Context& ctx = r.ctx;
  const auto& pub = r.pub;
  if (pub.TrackGC) {
    if (pub.Recount && v_->KeepsHoldCounts()) {
      // A fresh walk of the shared counts; one already in progress is left alone.
      if (auto rs = p.rg->RecountSharing(ctx); !rs) return rs.error();
    }
    std::string owner = "bucket:" + pub.BucketID;
    if (Error e = p.rg->AddRef(ctx, std::string(gc::kGCRoot), owner)) return e;
    gc::GCStoreOps gcs(p.blocks, p.rg, owner, "mirel/block-gc/store/flush-pending/bucket");
    if (!pub.Entries.empty()) {
      auto put = gcs.PutBlockBatch(ctx, pub.Entries);
      if (!put) return put.error();
      r.existed = std::move(*put);
      if (Error e = v_->AddExistedHolds(ctx, *p.blocks, *p.rg, pub.Entries, r.existed)) return e;
    }
    if (Error e = gcs.FlushPending(ctx)) return e;
    if (v_->KeepsHoldCounts()) {
      auto sharing = p.rg->GetSharing(ctx);
      if (!sharing) return sharing.error();
      r.counting = gc::Counting(sharing->Phase);
    }
    if (!pub.RootName.empty()) {
      if (Error e =
              v_->SetBucketRoot(ctx, *p.blocks, *p.rg, pub.BucketID, pub.Root.get(), pub.RootName)) {
        return e;
      }
      if (RefUsable(pub.Root.get())) {
        std::string iri = gc::BlockIRI(pub.Root.get());
        std::vector<gc::RefEdge> adds;
        if (!r.root_owner.empty()) {
          adds.push_back({std::string(gc::kGCRoot), r.root_owner, false});
          adds.push_back({r.root_owner, iri, false});
        }
        adds.push_back({iri, std::string(kCompleteNode), false});
        if (Error e = p.rg->ApplyRefBatch(ctx, adds, {})) return e;
      }
    }
    for (const auto& nr : pub.Roots) {
      if (Error e = v_->SetBucketRoot(ctx, *p.blocks, *p.rg, pub.BucketID, &nr.Ref, nr.Name)) {
        return e;
      }
    }
  } else if (!pub.Entries.empty()) {
    auto put = p.blocks->PutBlockBatch(ctx, pub.Entries);
    if (!put) return put.error();
    r.existed = std::move(*put);
  }
  if (r.heads.empty()) return nullptr;
  auto htx = p.store->NewTransaction(ctx, true);
  if (!htx) return htx.error();
  for (const auto& [key, value] : r.heads) {
    if (Error e = (*htx)->Set(ctx, key, value)) {
      (*htx)->Discard();
      return e;
    }
  }
  return (*htx)->Commit(ctx);
}

void PublicationWriter::ApplyGroup(RequestPtr first) {
  std::vector<RequestPtr> group = {first};
  std::vector<bool> has_result(1, false);
  Error group_err;
  bool committed = false;
  {
    auto opened = v_->OpenPhysical(first->ctx);
    if (!opened) {
      first->result = opened.error();
      has_result[0] = true;
    } else {
      auto& p = **opened;
      std::map<const block::PublicationReceipt*, Error> pre;
      bool applied = false, ordered = true;
      for (size_t i = 0; i < group.size(); ++i) {
        auto& r = *group[i];
        Error pe = Preflight(r, p, group, pre);
        pre[r.receipt.get()] = pe;
        if (pe) {
          r.result = pe;
          has_result[i] = true;
          bcast_.HoldLock([&](auto, auto) {
            r.failed = true;
            FailDependentsLocked();
          });
        } else if (Error ae = Apply(r, p)) {
          r.result = ae;
          has_result[i] = true;
          group_err = ae;
          break;
        } else {
          applied = true;
          ordered = ordered && r.pub.Ordered;
        }
        if (group.size() < kGroupMembers) {
          RequestPtr more;
          bcast_.HoldLock([&](auto, auto) { more = TakeReadyLocked(); });
          if (more) {
            group.push_back(std::move(more));
            has_result.push_back(false);
          }
        }
      }
      Volume::Deferred deferred;
      const Context& ctx = first->ctx;
      if (!group_err && applied) {
        group_err = v_->ApplyDeferred(ctx, *p.blocks, *p.rg, &deferred);
        if (!group_err && v_->KeepsHoldCounts()) group_err = p.rg->SettleOwnerCounts(ctx);
        if (!group_err) {
          group_err = ordered && v_->ordered_ ? ::db::kvtx::CommitOrdered(ctx, *p.tx)
                                              : p.tx->Commit(ctx);
          committed = !group_err;
        }
      }
      v_->SettleDeferred(deferred, committed);
      opened->reset();
      if (committed) v_->WakeStats();
    }
  }
  if (group_err) {
    for (size_t i = 0; i < group.size(); ++i) {
      if (has_result[i]) continue;
      bool member_after = false;
      for (const auto& g : group) {
        member_after = member_after || (group[i]->pub.After && g->receipt == group[i]->pub.After);
      }
      group[i]->result = member_after ? block::NewPublicationDependencyError(group_err) : group_err;
    }
  }
  bcast_.HoldLock([&](auto broadcast, auto) {
    if (committed) ++stats_.PhysicalCommits;
    for (const auto& r : group) {
      r->failed = r->result != nullptr;
      r->committed = committed && !r->result;
    }
    FailDependentsLocked();
    for (const auto& r : group) {
      if (r->result) ++stats_.Rejected;
      ++stats_.Completed;
      --stats_.Pending;
      stats_.PendingBytes -= r->bytes;
      stats_.PendingEntries -= static_cast<int64_t>(r->pub.Entries.size());
      if (!r->result) v_->CountPut(kPathPublication, r->pub.Entries, r->existed);
      r->receipt->ResolveExisted(r->result, r->existed, r->counting);
    }
    FailDependentsLocked();
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(group.size()));
    next_ -= group.size();
    broadcast();
  });
}

// ---- the validation overlay -------------------------------------------------------------------

const Error& ErrOverlayReadOnly() {
  static const Error e = errors::New("publication validation store is read-only");
  return e;
}

const PutBatchEntry* PublicationOverlay::Entry(const BlockRef& ref) const {
  auto it = index_->find(ref.MarshalVT());
  return it == index_->end() ? nullptr : &(*entries_)[it->second];
}

Result<std::optional<std::string>> PublicationOverlay::GetBlock(const Context& ctx,
                                                                const BlockRef& ref) {
  block::MarkStagedRead(ctx);
  if (const auto* e = Entry(ref)) {
    if (e->Tombstone) return std::optional<std::string>();
    return std::optional<std::string>(e->Data);
  }
  return inner_->GetBlock(ctx, ref);
}

Result<bool> PublicationOverlay::GetBlockExists(const Context& ctx, const BlockRef& ref) {
  if (const auto* e = Entry(ref)) return !e->Tombstone;
  return inner_->GetBlockExists(ctx, ref);
}

Result<std::vector<bool>> PublicationOverlay::GetBlockExistsBatch(
    const Context& ctx, std::span<const BlockRef> refs) {
  return ExistsOverLocal(
      refs,
      [&](const BlockRef& ref) -> std::optional<bool> {
        const auto* e = Entry(ref);
        if (!e) return std::nullopt;
        return !e->Tombstone;
      },
      [&](std::span<const BlockRef> ask) { return inner_->GetBlockExistsBatch(ctx, ask); });
}

Result<std::optional<block::BlockStat>> PublicationOverlay::StatBlock(const Context& ctx,
                                                                      const BlockRef& ref) {
  if (const auto* e = Entry(ref)) {
    if (e->Tombstone) return std::optional<block::BlockStat>();
    block::BlockStat st;
    st.Ref = e->Ref;
    st.Size = static_cast<int64_t>(e->Data.size());
    return std::optional<block::BlockStat>(std::move(st));
  }
  return inner_->StatBlock(ctx, ref);
}

Result<block::PutResult> PublicationOverlay::PutBlock(const Context&, std::string_view,
                                                      const block::PutOpts*) {
  return errors::Fail(ErrOverlayReadOnly());
}
Result<std::vector<bool>> PublicationOverlay::PutBlockBatch(const Context&,
                                                            std::span<const PutBatchEntry>) {
  return errors::Fail(ErrOverlayReadOnly());
}
Error PublicationOverlay::RmBlock(const Context&, const BlockRef&) { return ErrOverlayReadOnly(); }
Result<bool> PublicationOverlay::Sync(const Context&) {
  return errors::Fail(ErrOverlayReadOnly());
}

// ---- the volume's side ------------------------------------------------------------------------

bool Volume::FindPending(const BlockRef& ref, PutBatchEntry* entry) {
  return publications_ && publications_->Find(ref, entry);
}

PublicationStats Volume::GetPublicationStats() {
  return publications_ ? publications_->Stats() : PublicationStats{};
}

Error Volume::FencePublications(const Context& ctx) {
  return publications_ ? publications_->Fence(ctx) : nullptr;
}

void Volume::ClosePublications() {
  if (publications_) publications_->Close();
}

void Volume::StartPublications() { StartPublicationWriter(*this, publications_); }

Result<block::ReceiptPtr> Volume::SubmitAtomic(const Context& ctx, block::AtomicPublication pub) {
  if (!publications_) return errors::Fail(block::ErrAtomicPublicationUnsupported);
  if (Error e = CheckReserve(ctx, 0)) return errors::Fail(e);
  for (const auto& e : pub.Entries) {
    if (!e.Tombstone && !e.RefsKnown && !e.Data.empty()) {
      LogCaller(kPathPublication);
      break;
    }
  }
  // A reader of the new root holds it from submission on; the pin's edges are written with the
  // publication and the receipt's release ends the pin.
  std::string pin_owner;
  block::ReleaseFunc unpin;
  if (pub.TrackGC && !pub.RootName.empty() && RefUsable(pub.Root.get())) {
    auto pinned = PinRoot(ctx, *pub.Root, true);
    if (!pinned) return errors::Fail(pinned.error());
    pin_owner = std::move(pinned->first);
    unpin = std::move(pinned->second);
  }
  auto receipt = publications_->Submit(ctx, std::move(pub), pin_owner, unpin);
  if (!receipt && unpin) unpin();
  return receipt;
}

Error Volume::PublishAtomic(const Context& ctx, block::AtomicPublication pub) {
  return block::PublishBySubmit(ctx, *this, std::move(pub));
}

}  // namespace db::volume::common::kvtx
