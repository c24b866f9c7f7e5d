#include "db/volume/scoped/scoped.h"

#include <atomic>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "base/wait/wait.h"

namespace db::volume::scoped {

namespace errors = base::errors;

const Error ErrRefused = errors::New("volume view: operation refused");

namespace {

Error Refuse(std::string_view phrase) { return errors::Wrap(ErrRefused, phrase); }

// id without prefix when it begins with it, otherwise unchanged.
std::string Unscope(std::string_view prefix, std::string_view id) {
  if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  return std::string(id);
}

bucket::Config UnscopeConfig(std::string_view prefix, bucket::Config conf) {
  conf.id = Unscope(prefix, conf.id);
  return conf;
}

std::optional<bucket::Config> UnscopeConfig(std::string_view prefix,
                                            const std::optional<bucket::Config>& conf) {
  if (!conf) return std::nullopt;
  return UnscopeConfig(prefix, *conf);
}

// A new record holding only the configuration, unscoped.
bucket::BucketInfo UnscopeInfo(std::string_view prefix, const bucket::BucketInfo& info) {
  bucket::BucketInfo out;
  if (info.config) out.config = UnscopeConfig(prefix, *info.config);
  return out;
}

template <class T>
T UnscopeStoreID(std::string_view prefix, T v) {
  v.object_store_id = Unscope(prefix, v.object_store_id);
  return v;
}

// A lease of the view: publications name the owner's object store, snapshots come back in the
// view's terms.
class Lease final : public coord::WriteLease {
 public:
  Lease(coord::LeasePtr inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  const base::wait::WaitCh& Done() const override { return inner_->Done(); }
  Error Err() const override { return inner_->Err(); }
  Error Release(const Context& ctx) override { return inner_->Release(ctx); }
  Result<coord::Snapshot> Refresh(const Context& ctx) override {
    auto snap = inner_->Refresh(ctx);
    if (!snap) return snap;
    return UnscopeStoreID(prefix_, std::move(*snap));
  }
  Result<coord::Snapshot> Publish(const Context& ctx, const coord::Event& event) override {
    coord::Event scoped = event;
    scoped.object_store_id = prefix_ + scoped.object_store_id;
    auto snap = inner_->Publish(ctx, scoped);
    if (!snap) return snap;
    return UnscopeStoreID(prefix_, std::move(*snap));
  }

 private:
  const coord::LeasePtr inner_;
  const std::string prefix_;
};

// A watch of the view: a task passes on the inner watch's events of the owner's object stores,
// in the view's terms, and closes the view's channel when it stops.
class ViewWatch final : public coord::Watch {
 public:
  ViewWatch(coord::WatchPtr inner, std::string prefix)
      : inner_(std::move(inner)),
        events_(base::chan::Chan<coord::Event>::Make(1)),
        done_(base::wait::WaitCh::Make()) {
    base::task::Start([inner = inner_, events = events_, done = done_, prefix = std::move(prefix)] {
      Forward(*inner, events, done, prefix);
    });
  }
  ~ViewWatch() override { (void)Close(); }

  Error Close() override {
    if (closed_.exchange(true)) return nullptr;
    done_.Close();
    return inner_->Close();
  }
  const base::chan::Chan<coord::Event>& Events() const override { return events_; }

 private:
  static void Forward(coord::Watch& inner, const base::chan::Chan<coord::Event>& events,
                      const base::wait::WaitCh& done, const std::string& prefix) {
    for (;;) {
      std::optional<coord::Event> ev;
      if (base::wait::Select({inner.Events().OnRecv(ev), done.OnClosed()}) != 0 || !ev) break;
      if (!ev->object_store_id.starts_with(prefix)) continue;
      ev->object_store_id.erase(0, prefix.size());
      // Waits for the reader unless the watch is closed first.
      bool sent = false;
      if (base::wait::Select({events.OnSend(*ev, sent), done.OnClosed()}) != 0) break;
    }
    events.Close();
  }

  const coord::WatchPtr inner_;
  const base::chan::Chan<coord::Event> events_;
  const base::wait::WaitCh done_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// --- blocks ---------------------------------------------------------------------------------

Result<std::vector<bool>> BlockStore::PutBlockBatch(const Context& ctx,
                                                    std::span<const block::PutBatchEntry> entries) {
  for (const auto& e : entries) {
    if (e.Tombstone) return errors::Fail(Refuse("tombstone block"));
  }
  return ops_->PutBlockBatch(ctx, entries);
}

Error BlockStore::RmBlock(const Context&, const block::BlockRef&) { return Refuse("remove block"); }

Result<block::ReadOperation> BlockStore::BeginReadOperation(const Context& ctx) {
  auto op = ops_->BeginReadOperation(ctx);
  if (!op) return op;
  return block::ReadOperation{std::make_shared<BlockStore>(std::move(op->store)),
                              std::move(op->release)};
}

// --- the view -------------------------------------------------------------------------------

Volume::Volume(VolumePtr inner, std::string prefix)
    : inner_(std::move(inner)),
      prefix_(std::move(prefix)),
      block_store_(std::make_shared<BlockStore>(inner_)),
      ref_graph_([&]() -> block::gc::RefGraphPtr {
        auto g = inner_->GetRefGraph();
        return g ? NewRefGraph(std::move(g), prefix_) : nullptr;
      }()) {}

std::shared_ptr<Volume> NewVolume(VolumePtr inner, std::string prefix) {
  return std::make_shared<Volume>(std::move(inner), std::move(prefix));
}

Error Volume::Delete() { return Refuse("delete volume"); }

Result<net::peer::PeerPtr> Volume::GetPeer(const Context& ctx, bool with_priv) {
  if (with_priv) return errors::Fail(net::peer::ErrNoPrivKey);
  return inner_->GetPeer(ctx, false);
}

Result<net::crypto::PrivKeyPtr> Volume::LoadPeerPriv(const Context&) {
  return errors::Fail(net::peer::ErrNoPrivKey);
}

Error Volume::StorePeerPriv(const Context&, const net::crypto::PrivKey&) {
  return Refuse("store peer private key");
}

// --- buckets --------------------------------------------------------------------------------

Result<bucket::store::AppliedConfig> Volume::ApplyBucketConfig(const Context& ctx,
                                                               const bucket::Config& conf) {
  // A lookup controller would run with the rights of the whole node.
  if (conf.lookup && conf.lookup->controller)
    return errors::Fail(Refuse("bucket lookup controller"));
  // The caller's id is checked, not the scoped one: "" would pass as the prefix alone.
  if (Error err = bucket::Validate(&conf)) return errors::Fail(err);
  bucket::Config scoped = conf;
  scoped.id = Scoped(conf.id);
  auto applied = inner_->ApplyBucketConfig(ctx, scoped);
  if (!applied) return applied;
  return bucket::store::AppliedConfig{applied->updated, UnscopeConfig(prefix_, applied->previous),
                                      UnscopeConfig(prefix_, applied->current)};
}

Result<std::optional<bucket::Config>> Volume::GetBucketConfig(const Context& ctx,
                                                              std::string_view id) {
  auto conf = inner_->GetBucketConfig(ctx, Scoped(id));
  if (!conf) return conf;
  return UnscopeConfig(prefix_, *conf);
}

Result<std::optional<bucket::BucketInfo>> Volume::GetBucketInfo(const Context& ctx,
                                                                std::string_view id) {
  auto info = inner_->GetBucketInfo(ctx, Scoped(id));
  if (!info || !*info) return info;
  return std::optional<bucket::BucketInfo>(UnscopeInfo(prefix_, **info));
}

Result<std::vector<bucket::BucketInfo>> Volume::ListBucketInfo(const Context& ctx,
                                                               const re2::RE2* re) {
  const re2::RE2 own("^" + re2::RE2::QuoteMeta(prefix_));
  auto list = inner_->ListBucketInfo(ctx, &own);
  if (!list) return list;
  std::vector<bucket::BucketInfo> out;
  out.reserve(list->size());
  for (const auto& info : *list) {
    bucket::BucketInfo mine = UnscopeInfo(prefix_, info);
    if (re && !re2::RE2::PartialMatch(mine.config.value_or_default().id, *re)) continue;
    out.push_back(std::move(mine));
  }
  return out;
}

// --- object stores --------------------------------------------------------------------------

Result<object::store::Access> Volume::AccessObjectStore(const Context& ctx, std::string_view id,
                                                        std::function<void()> released) {
  return inner_->AccessObjectStore(ctx, Scoped(id), std::move(released));
}

Error Volume::DeleteObjectStore(const Context& ctx, std::string_view id) {
  return inner_->DeleteObjectStore(ctx, Scoped(id));
}

// --- write leases ---------------------------------------------------------------------------

coord::Scope Volume::ScopeOf(const coord::Scope& scope) const {
  coord::Scope out = scope;
  // An empty object store id becomes the prefix itself: the owner's volume-wide scope.
  out.object_store_id = Scoped(scope.object_store_id);
  if (!out.key.empty()) out.key = Scoped(scope.key);
  return out;
}

Result<coord::Capability> Volume::Capability(const Context& ctx, const coord::Scope& scope) {
  auto cap = inner_->Capability(ctx, ScopeOf(scope));
  if (!cap) return cap;
  return UnscopeStoreID(prefix_, std::move(*cap));
}

Result<coord::Snapshot> Volume::Snapshot(const Context& ctx, const coord::Scope& scope) {
  auto snap = inner_->Snapshot(ctx, ScopeOf(scope));
  if (!snap) return snap;
  return UnscopeStoreID(prefix_, std::move(*snap));
}

Result<coord::LeasePtr> Volume::TryAcquireWriteLease(const Context& ctx,
                                                     const coord::Scope& scope) {
  auto lease = inner_->TryAcquireWriteLease(ctx, ScopeOf(scope));
  if (!lease || !*lease) return lease;
  return coord::LeasePtr(std::make_shared<Lease>(std::move(*lease), prefix_));
}

Result<coord::LeasePtr> Volume::WaitAcquireWriteLease(const Context& ctx,
                                                      const coord::Scope& scope) {
  auto lease = inner_->WaitAcquireWriteLease(ctx, ScopeOf(scope));
  if (!lease || !*lease) return lease;
  return coord::LeasePtr(std::make_shared<Lease>(std::move(*lease), prefix_));
}

Result<coord::WatchPtr> Volume::Watch(const Context& ctx, const coord::Scope& scope,
                                      uint64_t since) {
  auto w = inner_->Watch(ctx, ScopeOf(scope), since);
  if (!w || !*w) return w;
  return coord::WatchPtr(std::make_shared<ViewWatch>(std::move(*w), prefix_));
}

}  // namespace db::volume::scoped
