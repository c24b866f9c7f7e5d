#include "db/node/controller/controller.h"

#include <map>
#include <mutex>
#include <optional>

#include "base/task/task.h"
#include "base/wait/wait.h"
#include "bus/controller/configset/proto/resolve.h"
#include "bus/controller/loader/loader.h"
#include "bus/controller/resolver/resolver.h"
#include "bus/directive/handlers.h"
#include "db/block/store/store.h"
#include "db/bucket/bucket.h"
#include "db/bucket/lookup/concurrent/concurrent.h"
#include "db/bucket/lookup/lookup.h"
#include "util/broadcast/broadcast.h"
#include "util/ccontainer/ccontainer.h"
#include "util/keyed/keyed.h"
#include "util/keyed/keyed_refcount.h"

namespace db::node::controller {

namespace errors = base::errors;
namespace context = base::context;
namespace directive = bus::directive;
namespace lookup = bucket::lookup;
using block::store::NamedStorePtr;
using util::broadcast::BroadcastFn;
using util::broadcast::WaitChFn;

const bus::controller::Version& Version() {
  static const bus::controller::Version v = bus::controller::MustParseVersion(kVersionText);
  return v;
}

const Error& ErrBucketReleased() {
  static const Error err = errors::Wrap(bucket::ErrBucketNotFound, "bucket released");
  return err;
}

namespace {

// What every tracker of one controller reads and never changes.
struct Env {
  base::log::Logger le;
  directive::DirectiveController* bus;
  Config cc;
};
using EnvPtr = std::shared_ptr<const Env>;

// One published state of a bucket tracker. Immutable.
struct BucketState {
  bool disposed = false;
  // The bucket configuration known; null while none is.
  std::shared_ptr<const bucket::BucketInfo> info;
  // Closed once tracking has ended.
  base::wait::WaitCh released;
};
using StatePtr = std::shared_ptr<const BucketState>;

bool SameConfig(const bucket::Config* a, const bucket::Config* b) {
  if (!a || !b) return !a && !b;
  return a->EqualVT(*b);
}

bool SameState(const BucketState* a, const BucketState* b) {
  if (!a || !b) return !a && !b;
  if (a->disposed != b->disposed || a->released != b->released) return false;
  if (!a->info || !b->info) return !a->info && !b->info;
  return a->info->EqualVT(*b->info);
}

const bucket::Config* StateConfig(const BucketState& s) {
  return s.info ? s.info->config.get() : nullptr;
}

class LoadedBucket;

// The tracker of one bucket in one block store: holds BuildBucketAPI for the pair and reports the
// handle it yields to the bucket. Its fields change only under the bucket's lock.
class LoadedBucketBlockStore final : public directive::ReferenceHandler,
                                     public std::enable_shared_from_this<LoadedBucketBlockStore> {
 public:
  LoadedBucketBlockStore(EnvPtr env, std::weak_ptr<LoadedBucket> b, std::string bucket_id,
                         std::string block_store_id, base::log::Logger le)
      : env_(std::move(env)),
        b_(std::move(b)),
        bucket_id_(std::move(bucket_id)),
        block_store_id_(std::move(block_store_id)),
        le_(std::move(le)) {}

  Error Execute(const Context& ctx) {
    auto added = env_->bus->AddDirective(
        ctx, bucket::NewBuildBucketAPI(bucket_id_, block_store_id_), shared_from_this());
    if (!added) return added.error();
    ctx.Done().Wait();
    added->reference->Release();
    return nullptr;
  }

  void HandleValueAdded(const directive::InstancePtr&,
                        const directive::AttachedValuePtr& v) override;
  void HandleValueRemoved(const directive::InstancePtr&,
                          const directive::AttachedValuePtr& v) override;
  void HandleInstanceDisposed(const directive::InstancePtr&) override;

  // The latest handle; guarded by the bucket's lock.
  bucket::BucketHandlePtr bh;

 private:
  EnvPtr env_;
  std::weak_ptr<LoadedBucket> b_;
  std::string bucket_id_;
  std::string block_store_id_;
  base::log::Logger le_;
};
using BlockStoreTrackerPtr = std::shared_ptr<LoadedBucketBlockStore>;
using BlockStoreSet = util::keyed::Keyed<std::string, BlockStoreTrackerPtr>;

// The tracker of one bucket: the newest configuration seen in any block store, the handles of the
// stores that hold the bucket, and the bucket's lookup controller. Every field below bcast changes
// only under its lock; the loop does all its work under it.
class LoadedBucket final : public std::enable_shared_from_this<LoadedBucket> {
 public:
  static std::shared_ptr<LoadedBucket> New(EnvPtr env, std::string bucket_id) {
    auto b = std::shared_ptr<LoadedBucket>(new LoadedBucket(env, bucket_id));
    std::weak_ptr<LoadedBucket> weak = b;
    base::log::Logger le = b->le_;
    b->block_stores_ = util::keyed::NewKeyed<std::string, BlockStoreTrackerPtr>(
        [env, weak, bucket_id, le](const std::string& id) {
          auto t = std::make_shared<LoadedBucketBlockStore>(env, weak, bucket_id, id,
                                                            le.WithField("block-store-id", id));
          util::keyed::Routine r = [t](const Context& ctx) { return t->Execute(ctx); };
          return std::make_pair(std::move(r), t);
        });
    return b;
  }

  Error Execute(const Context& ctx);

  const std::shared_ptr<util::ccontainer::CContainer<StatePtr>>& States() const {
    return state_ctr_;
  }

  // The current lookup: waits for one while released stays open and ctx lives.
  Result<lookup::LookupPtr> GetLookup(const Context& ctx, const base::wait::WaitCh& released);

  // Makes sure a tracker runs for the store; with restart a known one is replaced by a fresh one.
  void PushBlockStore(const std::string& id, bool restart) {
    bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
      auto [data, existed] = block_stores_->SetKey(id, false);
      if (existed && restart) block_stores_->ResetRoutine(id);
    });
  }

  void ClearBlockStore(const std::string& id) {
    bcast_.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
      if (!block_stores_->RemoveKey(id)) return;
      dirty_ = true;
      broadcast();
    });
  }

  // --- called by block-store trackers ---

  void HandleAdded(LoadedBucketBlockStore* t, const std::string& id, bucket::BucketHandlePtr h,
                   const base::log::Logger& le) {
    bcast_.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
      if (!Registered(id, t)) return;
      if (h->GetExists()) {
        bucket::ConfigPtr conf = h->GetBucketConfig();
        if (conf && (!bucket_conf_ || conf->rev > bucket_conf_->rev)) {
          le.WithField("bucket-rev", conf->rev).Debug("updated bucket config");
          bucket_conf_ = std::make_shared<const bucket::Config>(*conf);
        }
      } else {
        le.Debug("bucket not in block store");
      }
      if (h != t->bh) {
        t->bh = std::move(h);
        dirty_ = true;
      }
      broadcast();
    });
  }

  void HandleRemoved(LoadedBucketBlockStore* t, const std::string& id) {
    bcast_.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
      if (!Registered(id, t)) return;
      t->bh = nullptr;
      dirty_ = true;
      broadcast();
    });
  }

  void HandleDisposed(LoadedBucketBlockStore* t, const std::string& id) {
    bcast_.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
      util::keyed::Condition<std::string, BlockStoreTrackerPtr> mine =
          [t](const std::string&, BlockStoreTrackerPtr& d) { return d.get() == t; };
      auto [existed, reset] = block_stores_->ResetRoutine(id, {mine});
      if (!reset || !t->bh) return;
      t->bh = nullptr;
      dirty_ = true;
      broadcast();
    });
  }

 private:
  LoadedBucket(EnvPtr env, std::string bucket_id)
      : env_(std::move(env)),
        bucket_id_(std::move(bucket_id)),
        le_(env_->le.WithField("bucket-id", bucket_id_)),
        state_ctr_(std::make_shared<util::ccontainer::CContainer<StatePtr>>()),
        lookup_ctr_(std::make_shared<util::ccontainer::CContainer<lookup::LookupPtr>>()) {}

  // Under bcast's lock: whether t is the tracker registered for id.
  bool Registered(const std::string& id, LoadedBucketBlockStore* t) const {
    auto [data, ok] = block_stores_->GetKey(id);
    return ok && data.get() == t;
  }

  // Under bcast's lock.
  void PublishLocked(const BucketState& working) {
    if (SameState(last_state_.get(), &working)) return;
    // The working state's info is never changed in place, so the copy may share it.
    auto copy = std::make_shared<const BucketState>(working);
    last_state_ = copy;
    state_ctr_->SetValue(std::move(copy));
  }

  // Under bcast's lock.
  void StopLauncherLocked() {
    if (!launcher_) return;
    (*launcher_)();
    launcher_.reset();
  }

  void PushHandlesLocked(const Context& ctx) {
    std::vector<bucket::BucketHandlePtr> handles;
    for (const auto& kd : block_stores_->GetKeysWithData()) {
      const BlockStoreTrackerPtr& t = kd.Data;
      if (t && t->bh && t->bh->GetExists()) handles.push_back(t->bh);
    }
    // A controller never gets an empty set as its first one.
    if (handles.empty() && !handles_pushed_) return;
    handles_pushed_ = true;
    lookup_ctrl_->PushBucketHandles(ctx, std::move(handles));
  }

  Error ExecLookupController(const Context& ctx, std::shared_ptr<const bucket::Config> conf);
  Error RunLookupController(const Context& ctx, const base::log::Logger& le,
                            const std::shared_ptr<const bucket::Config>& conf);

  const EnvPtr env_;
  const std::string bucket_id_;
  const base::log::Logger le_;
  const std::shared_ptr<util::ccontainer::CContainer<StatePtr>> state_ctr_;
  const std::shared_ptr<util::ccontainer::CContainer<lookup::LookupPtr>> lookup_ctr_;
  std::shared_ptr<BlockStoreSet> block_stores_;

  util::broadcast::Broadcast bcast_;
  StatePtr last_state_;
  std::shared_ptr<const bucket::Config> bucket_conf_;
  lookup::ControllerPtr lookup_ctrl_;
  bool handles_pushed_ = false;
  bool dirty_ = false;
  // Cancels the running lookup controller launcher.
  std::optional<context::CancelFunc> launcher_;
};

void LoadedBucketBlockStore::HandleValueAdded(const directive::InstancePtr&,
                                              const directive::AttachedValuePtr& v) {
  auto h = directive::ValueAs<bucket::BucketHandle>(v->GetValue());
  if (!h) return;
  if (auto b = b_.lock()) b->HandleAdded(this, block_store_id_, std::move(h), le_);
}

void LoadedBucketBlockStore::HandleValueRemoved(const directive::InstancePtr&,
                                                const directive::AttachedValuePtr& v) {
  auto h = directive::ValueAs<bucket::BucketHandle>(v->GetValue());
  if (!h || !h->GetExists()) return;
  if (auto b = b_.lock()) b->HandleRemoved(this, block_store_id_);
}

void LoadedBucketBlockStore::HandleInstanceDisposed(const directive::InstancePtr&) {
  if (auto b = b_.lock()) b->HandleDisposed(this, block_store_id_);
}

Error LoadedBucket::Execute(const Context& ctx) {
  le_.Debug("starting bucket tracking");
  BucketState working;
  working.released = base::wait::WaitCh::Make();
  block_stores_->SetContext(ctx, true);

  for (;;) {
    base::wait::WaitCh wake;
    bcast_.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
      wake = get_wait_ch();
      bool publish = !last_state_;
      if (!SameConfig(StateConfig(working), bucket_conf_.get())) {
        publish = true;
        working.info = bucket_conf_ ? std::make_shared<const bucket::BucketInfo>(
                                          *bucket::NewBucketInfo(bucket_conf_.get()))
                                    : nullptr;
        if (launcher_) {
          lookup_ctrl_ = nullptr;
          StopLauncherLocked();
          lookup_ctr_->SetValue(nullptr);
        }
      }
      if (dirty_ && lookup_ctrl_) {
        PushHandlesLocked(ctx);
        dirty_ = false;
      }
      if (publish) PublishLocked(working);
      if (bucket_conf_ && !launcher_ && !(bucket_conf_->lookup && bucket_conf_->lookup->disable)) {
        auto [lctx, cancel] = context::WithCancel(ctx);
        launcher_ = cancel;
        base::task::Start([self = shared_from_this(), lctx = lctx, conf = bucket_conf_] {
          (void)self->ExecLookupController(lctx, conf);
        });
      }
    });
    if (base::wait::Select({wake.OnClosed(), ctx.OnDone()}) == 1) break;
  }

  bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
    StopLauncherLocked();
    working.disposed = true;
    PublishLocked(working);
    working.released.Close();
    le_.Debug("exited bucket tracking");
    block_stores_->SyncKeys(std::span<const std::string>(), false);
    lookup_ctrl_ = nullptr;
    handles_pushed_ = false;
    lookup_ctr_->SetValue(nullptr);
  });
  return ctx.Err();
}

Error LoadedBucket::ExecLookupController(const Context& ctx,
                                         std::shared_ptr<const bucket::Config> conf) {
  base::log::Logger le = le_.WithField("bucket-conf-rev", conf->rev);
  Error err = RunLookupController(ctx, le, conf);
  if (err && err != context::Canceled()) {
    le.WithError(err).Warn("lookup controller exited with error");
  }
  return err;
}

Error LoadedBucket::RunLookupController(const Context& ctx, const base::log::Logger& base_le,
                                        const std::shared_ptr<const bucket::Config>& conf) {
  using CC = bus::controller::configset::proto::ControllerConfig;
  const CC* chosen = nullptr;
  if (conf->lookup && conf->lookup->controller && !conf->lookup->controller->id.empty()) {
    chosen = conf->lookup->controller.get();
  } else if (env_->cc.disable_default_lookup) {
    return nullptr;
  } else {
    chosen = env_->cc.default_lookup.get();
  }

  bus::config::ConfigPtr lookup_conf;
  if (chosen && !chosen->id.empty()) {
    auto resolved = bus::controller::configset::proto::Resolve(chosen, ctx, *env_->bus);
    if (!resolved) return resolved.error();
    lookup_conf = (*resolved)->GetConfig();
    if (!lookup_conf || !dynamic_cast<lookup::Config*>(lookup_conf.get())) {
      return errors::Errorf("config {} is not a bucket_lookup.Config",
                            lookup_conf ? lookup_conf->GetConfigID() : std::string());
    }
  } else {
    lookup_conf = std::make_shared<lookup::concurrent::LookupConfig>();
  }
  dynamic_cast<lookup::Config*>(lookup_conf.get())->SetBucketConf(conf.get());
  base::log::Logger le = base_le.WithField("config-id", lookup_conf->GetConfigID());
  le.Debug("executing lookup controller");

  auto [cctx, cancel] = context::WithCancel(ctx);
  std::weak_ptr<LoadedBucket> weak = weak_from_this();
  // The last error seen by this launcher; guarded by the bucket's lock.
  auto last_err = std::make_shared<Error>();
  auto added_cb = [weak, conf, le, last_err](const directive::AttachedValuePtr& v) {
    auto val = directive::ValueAs<bus::controller::loader::ExecControllerValue>(v->GetValue());
    auto self = weak.lock();
    if (!val || !self) return;
    self->bcast_.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
      Error err = val->GetError();
      lookup::ControllerPtr ctrl;
      if (err) {
        if (*last_err && last_err->Message() == err.Message()) return;
        le.WithError(err).Warn("lookup controller failed");
        *last_err = err;
      } else {
        *last_err = nullptr;
        ctrl = std::dynamic_pointer_cast<lookup::Controller>(val->GetController());
      }
      if (self->bucket_conf_ != conf || ctrl == self->lookup_ctrl_) return;
      self->lookup_ctrl_ = ctrl;
      self->handles_pushed_ = false;
      if (ctrl) {
        le.Debug("lookup controller ready");
        self->dirty_ = true;
        self->lookup_ctr_->SetValue(ctrl);
      } else {
        le.Debug("lookup controller exited");
        self->lookup_ctr_->SetValue(nullptr);
      }
      broadcast();
    });
  };
  auto removed_cb = [weak, le](const directive::AttachedValuePtr& v) {
    auto val = directive::ValueAs<bus::controller::loader::ExecControllerValue>(v->GetValue());
    auto self = weak.lock();
    if (!val || !self) return;
    auto ctrl = std::dynamic_pointer_cast<lookup::Controller>(val->GetController());
    if (!ctrl) return;
    self->bcast_.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
      if (ctrl != self->lookup_ctrl_) return;
      le.Debug("lookup controller exited");
      self->lookup_ctrl_ = nullptr;
      self->lookup_ctr_->SetValue(nullptr);
      broadcast();
    });
  };
  auto handler = directive::NewCallbackHandler(std::move(added_cb), std::move(removed_cb),
                                               [cancel = cancel] { cancel(); });
  auto added = env_->bus->AddDirective(
      ctx, bus::controller::resolver::NewLoadControllerWithConfig(lookup_conf), handler);
  if (!added) {
    cancel();
    return added.error();
  }
  cctx.Done().Wait();
  added->reference->Release();
  return nullptr;
}

Result<lookup::LookupPtr> LoadedBucket::GetLookup(const Context& ctx,
                                                  const base::wait::WaitCh& released) {
  if (released.Closed()) return errors::Fail(ErrBucketReleased());
  if (lookup::LookupPtr l = lookup_ctr_->GetValue()) return l;
  // The wait also ends when tracking ends.
  auto [wctx, cancel] = context::WithCancel(ctx);
  base::task::Start([wctx = wctx, cancel = cancel, released] {
    base::wait::Select({wctx.OnDone(), released.OnClosed()});
    cancel();
  });
  auto got = lookup_ctr_->WaitValue(wctx);
  cancel();
  if (got) return got;
  if (ctx.Err()) return errors::Fail(ctx.Err());
  return errors::Fail(ErrBucketReleased());
}

// The value of BuildBucketLookup: one published state of one tracker.
class BucketLookupHandle final : public lookup::Handle {
 public:
  BucketLookupHandle(std::shared_ptr<LoadedBucket> b, StatePtr s)
      : b_(std::move(b)), s_(std::move(s)) {}

  bucket::ConfigPtr GetBucketConfig() const override {
    if (!s_->info || !s_->info->config) return nullptr;
    return bucket::ConfigPtr(s_->info, s_->info->config.get());
  }
  bool GetDisposed() const override { return s_->released.Closed(); }
  Result<lookup::LookupPtr> GetLookup(const Context& ctx) override {
    if (!s_->info) return lookup::LookupPtr();
    return b_->GetLookup(ctx, s_->released);
  }

 private:
  std::shared_ptr<LoadedBucket> b_;
  StatePtr s_;
};

class NodeController;

// Answers one BuildBucketLookup instance for as long as it runs.
class BuildBucketLookupResolver final : public directive::Resolver {
 public:
  BuildBucketLookupResolver(std::shared_ptr<NodeController> c, std::string bucket_id)
      : c_(std::move(c)), bucket_id_(std::move(bucket_id)) {}
  Error Resolve(const Context& ctx, const directive::ResolverHandlerPtr& handler) override;

 private:
  std::shared_ptr<NodeController> c_;
  std::string bucket_id_;
};

using BucketSet = util::keyed::KeyedRefCount<std::string, std::shared_ptr<LoadedBucket>>;

class NodeController final : public bus::controller::Controller,
                             public directive::ReferenceHandler,
                             public std::enable_shared_from_this<NodeController> {
 public:
  explicit NodeController(EnvPtr env) : env_(std::move(env)) {
    EnvPtr e = env_;
    buckets_ = util::keyed::NewKeyedRefCount<std::string, std::shared_ptr<LoadedBucket>>(
        [e](const std::string& id) {
          auto b = LoadedBucket::New(e, id);
          util::keyed::Routine r = [b](const Context& ctx) { return b->Execute(ctx); };
          return std::make_pair(std::move(r), b);
        });
  }

  bus::controller::Info GetControllerInfo() const override {
    return bus::controller::NewInfo(std::string(kConfigID), Version(), "node controller");
  }
  Error Close() override { return nullptr; }

  Error Execute(const Context& ctx) override {
    auto added =
        env_->bus->AddDirective(ctx, block::store::NewLookupBlockStore(""), shared_from_this());
    if (!added) return added.error();
    buckets_->SetContext(ctx, true);
    context::AfterFunc(ctx, [ref = added->reference] { ref->Release(); });
    return nullptr;
  }

  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context&, const directive::InstancePtr& inst) override {
    std::vector<directive::ResolverPtr> out;
    if (env_->cc.disable_lookup) return out;
    auto* d = dynamic_cast<const lookup::BuildBucketLookup*>(inst->GetDirective().get());
    if (!d) return out;
    out.push_back(std::make_shared<BuildBucketLookupResolver>(shared_from_this(),
                                                              d->BuildBucketLookupBucketID()));
    return out;
  }

  // --- the block stores of the bus ---

  void HandleValueAdded(const directive::InstancePtr&,
                        const directive::AttachedValuePtr& v) override {
    auto st = directive::ValueAs<NamedStorePtr>(v->GetValue());
    if (!st || !*st) {
      env_->le.Warn("ignoring invalid value for LookupBlockStore");
      return;
    }
    std::string id = (*st)->GetID();
    if (id.empty()) {
      env_->le.Warn("ignoring value for LookupBlockStore with empty block store id");
      return;
    }
    std::lock_guard lock(mtx_);
    auto it = block_stores_.find(id);
    if (it != block_stores_.end() && it->second == *st) return;
    env_->le.WithField("block-store-id", id).Debug("block store added");
    block_stores_[id] = *st;
    for (const auto& kd : buckets_->GetKeysWithData()) kd.Data->PushBlockStore(id, true);
  }

  void HandleValueRemoved(const directive::InstancePtr&,
                          const directive::AttachedValuePtr& v) override {
    auto st = directive::ValueAs<NamedStorePtr>(v->GetValue());
    if (!st || !*st) return;
    std::string id = (*st)->GetID();
    if (id.empty()) return;
    std::lock_guard lock(mtx_);
    auto it = block_stores_.find(id);
    if (it == block_stores_.end() || it->second != *st) return;
    env_->le.WithField("block-store-id", id).Debug("block store removed");
    block_stores_.erase(it);
    for (const auto& kd : buckets_->GetKeysWithData()) kd.Data->ClearBlockStore(id);
  }

  void HandleInstanceDisposed(const directive::InstancePtr&) override {
    std::lock_guard lock(mtx_);
    for (const auto& [id, st] : block_stores_) {
      for (const auto& kd : buckets_->GetKeysWithData()) kd.Data->ClearBlockStore(id);
    }
    block_stores_.clear();
  }

  // A reference on the bucket's tracker; a new tracker learns every known block store.
  std::pair<std::shared_ptr<BucketSet::Ref>, std::shared_ptr<LoadedBucket>> RefBucket(
      const std::string& id) {
    std::lock_guard lock(mtx_);
    auto [ref, b, existed] = buckets_->AddKeyRef(id);
    if (!existed) {
      for (const auto& [store_id, st] : block_stores_) b->PushBlockStore(store_id, false);
    }
    return {std::move(ref), std::move(b)};
  }

 private:
  const EnvPtr env_;
  std::mutex mtx_;
  std::map<std::string, NamedStorePtr> block_stores_;
  std::shared_ptr<BucketSet> buckets_;
};

Error BuildBucketLookupResolver::Resolve(const Context& ctx,
                                         const directive::ResolverHandlerPtr& handler) {
  std::shared_ptr<LoadedBucket> prev;
  StatePtr seen;
  while (!ctx.IsDone()) {
    auto [ref, b] = c_->RefBucket(bucket_id_);
    // A tracker that runs again starts from where this resolver left it.
    if (b != prev) seen = nullptr;
    prev = b;
    for (;;) {
      auto next = b->States()->WaitValueChange(ctx, seen);
      if (!next) break;
      seen = *next;
      handler->ClearValues();
      if (seen->disposed) break;
      if (seen->info) {
        handler->MarkIdle(false);
        handler->AddValue(directive::MakeValue(std::make_shared<BucketLookupHandle>(b, seen)));
      } else {
        handler->MarkIdle(true);
      }
    }
    handler->ClearValues();
    ref->Release();
  }
  return context::Canceled();
}

}  // namespace

bus::controller::ControllerPtr NewController(Config conf, base::log::Logger le,
                                             bus::directive::DirectiveController* bus) {
  auto env = std::make_shared<Env>(Env{std::move(le), bus, std::move(conf)});
  return std::make_shared<NodeController>(std::move(env));
}

Result<bus::controller::ControllerPtr> Factory::Construct(
    const Context&, const bus::config::ConfigPtr& conf,
    const bus::controller::ConstructOpts& opts) {
  auto* c = dynamic_cast<NodeConfig*>(conf.get());
  return NewController(c ? c->rec : Config(), opts.GetLogger(), bus_);
}

}  // namespace db::node::controller
