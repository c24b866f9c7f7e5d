#include "db/bucket/lookup/concurrent/concurrent.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "base/wait/wait.h"
#include "bus/bus/exec.h"
#include "db/block/store/store.h"
#include "db/dex/dex.h"
#include "net/util/confparse/confparse.h"
#include "util/conc/conc.h"
#include "util/refcount/refcount.h"

namespace db::bucket::lookup::concurrent {

namespace errors = base::errors;
namespace context = base::context;
using block::PutOpts;

const Error& ErrReadOnly = block::store::ErrReadOnly;

const bus::controller::Version& Version() {
  static const bus::controller::Version v = bus::controller::MustParseVersion(kVersionText);
  return v;
}

Result<std::chrono::nanoseconds> ParseLookupTimeoutDur(const Config& conf) {
  if (conf.lookup_timeout_dur.empty()) return std::chrono::nanoseconds(0);
  return net::util::confparse::ParseDuration(conf.lookup_timeout_dur);
}

Error LookupConfig::Validate() const {
  if (Error err = bucket::Validate(rec.bucket_conf.get())) return err;
  if (rec.put_block_behavior != PutBlockBehavior_NONE &&
      rec.put_block_behavior != PutBlockBehavior_ALL) {
    return errors::Errorf("unknown put block behavior: {}", String(rec.put_block_behavior));
  }
  if (rec.not_found_behavior != NotFoundBehavior_NONE &&
      rec.not_found_behavior != NotFoundBehavior_LOOKUP_DIRECTIVE &&
      rec.not_found_behavior != NotFoundBehavior_LOOKUP_DIRECTIVE_WAIT) {
    return errors::Errorf("unknown not found behavior: {}", String(rec.not_found_behavior));
  }
  if (auto d = ParseLookupTimeoutDur(rec); !d) {
    return errors::Wrap(d.error(), "lookup_timeout_dur");
  }
  return nullptr;
}

namespace {

using Handles = std::shared_ptr<const std::vector<BucketHandlePtr>>;
using FallbackPtr = std::shared_ptr<util::refcount::RefCount<block::store::NamedStorePtr>>;

// The fallback block store as a shared value: looked up on the bus once and kept, also while
// nobody uses it, until the store goes away; then it is looked up again on the next use.
FallbackPtr NewFallback(bus::directive::DirectiveController* bus, const std::string& id) {
  if (!bus || id.empty()) return nullptr;
  auto access = block::store::NewAccessBlockStoreViaBusFunc(*bus, id, false);
  return util::refcount::NewRefCount<block::store::NamedStorePtr>(
      std::nullopt, true, nullptr, nullptr,
      [access](const Context& ctx, util::refcount::ReleaseFn released)
          -> std::tuple<block::store::NamedStorePtr, util::refcount::ReleaseFn, Error> {
        auto got = access(ctx, std::move(released));
        if (!got) return {nullptr, nullptr, got.error()};
        return {std::move(got->store), std::move(got->release), nullptr};
      });
}

// The current handles; waiters sleep until the first push.
class HandleSet {
 public:
  HandleSet() : ready_(base::wait::WaitCh::Make()) {}
  explicit HandleSet(std::vector<BucketHandlePtr> initial) : HandleSet() {
    Push(std::move(initial));
  }

  void Push(std::vector<BucketHandlePtr> handles) {
    {
      std::lock_guard lock(mu_);
      list_ = std::make_shared<const std::vector<BucketHandlePtr>>(std::move(handles));
    }
    ready_.Close();
  }

  Result<Handles> Wait(const Context& ctx) const {
    if (!ready_.Closed() && base::wait::Select({ready_.OnClosed(), ctx.OnDone()}) != 0)
      return errors::Fail(ctx.Err());
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  base::wait::WaitCh ready_;
  mutable std::mutex mu_;
  Handles list_;
};

// A bucket over one open read operation of one bucket.
class ReadScopeBucket final : public Bucket {
 public:
  ReadScopeBucket(block::StorePtr ops, ConfigPtr conf)
      : ops_(std::move(ops)), conf_(std::move(conf)) {}
  ConfigPtr GetBucketConfig() const override { return conf_; }
  Result<block::ReadOperation> BeginReadOperation(const Context& ctx) override {
    return ops_->BeginReadOperation(ctx);
  }
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    return ops_->GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    return ops_->GetBlockExists(ctx, ref);
  }
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override {
    return ops_->GetBlockExistsBatch(ctx, refs);
  }
  block::HashType GetHashType() const override { return ops_->GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    return ops_->GetStoredBlock(ctx, ref);
  }
  block::StoreFeature GetSupportedFeatures() const override { return ops_->GetSupportedFeatures(); }
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const PutOpts* opts) override {
    return ops_->PutBlock(ctx, data, opts);
  }
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> e) override {
    return ops_->PutBlockBatch(ctx, e);
  }
  Error RmBlock(const Context& ctx, const BlockRef& ref) override {
    return ops_->RmBlock(ctx, ref);
  }
  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    return ops_->StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context& ctx) override { return ops_->Sync(ctx); }

 private:
  block::StorePtr ops_;
  ConfigPtr conf_;
};

// One read of one bucket: the block with its refs, or its data alone.
Result<std::optional<StoredBlock>> ReadOne(const Context& ctx, Bucket& b, const BlockRef& ref,
                                           bool with_refs) {
  if (with_refs) return b.GetStoredBlock(ctx, ref);
  auto data = b.GetBlock(ctx, ref);
  if (!data) return errors::Fail(data.error());
  if (!*data) return std::optional<StoredBlock>();
  StoredBlock out;
  out.Data = std::move(**data);
  return std::optional<StoredBlock>(std::move(out));
}

// The shared state of one read over several volumes. Guarded by mu; done closes when every read
// has answered, an error was stored or a block was.
struct FanIn {
  std::mutex mu;
  int pending = 0;
  Error err;
  std::optional<StoredBlock> blk;
  base::wait::WaitCh done = base::wait::WaitCh::Make();
};

class LookupController final : public lookup::Controller,
                               public std::enable_shared_from_this<LookupController> {
 public:
  LookupController(base::log::Logger le, bus::directive::DirectiveController* bus, Config conf,
                   std::shared_ptr<HandleSet> handles, FallbackPtr fallback)
      : le_(std::move(le)),
        bus_(bus),
        conf_(std::move(conf)),
        handles_(std::move(handles)),
        fallback_(std::move(fallback)),
        bucket_id_(conf_.bucket_conf ? conf_.bucket_conf->id : std::string()) {
    auto d = ParseLookupTimeoutDur(conf_);
    timeout_ = d ? *d : std::chrono::nanoseconds(0);
  }

  bus::controller::Info GetControllerInfo() const override {
    return bus::controller::NewInfo(std::string(kConfigID), Version(),
                                    "bucket lookup " + bucket_id_);
  }
  // The fallback store resolves only under the controller's context.
  Error Execute(const Context& ctx) override {
    if (fallback_) fallback_->SetContext(ctx);
    return nullptr;
  }
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context&, const bus::directive::InstancePtr&) override {
    return std::vector<bus::directive::ResolverPtr>{};
  }
  Error Close() override { return nullptr; }

  void PushBucketHandles(const Context&, std::vector<BucketHandlePtr> handles) override {
    handles_->Push(std::move(handles));
  }

  Result<std::optional<std::string>> LookupBlock(const Context& ctx, const BlockRef& ref,
                                                 LookupOptions opts) override {
    auto got = Read(ctx, ref, BuildLookupBlockOpts(opts), false);
    if (!got) return errors::Fail(got.error());
    if (!*got) return std::optional<std::string>();
    return std::optional<std::string>(std::move((*got)->Data));
  }

  Result<std::optional<StoredBlock>> LookupStoredBlock(const Context& ctx, const BlockRef& ref,
                                                       LookupOptions opts) override {
    return Read(ctx, ref, BuildLookupBlockOpts(opts), true);
  }

  Result<std::vector<bool>> LookupBlockExistsBatch(const Context& ctx,
                                                   std::span<const BlockRef> refs,
                                                   LookupOptions opts) override;
  LookupPut PutBlock(const Context& ctx, std::string_view data, const PutOpts* opts) override;
  Result<LookupReadOperation> BeginReadOperation(const Context& ctx) override;

 private:
  // A child context with the call's time limit, cancelled when the call returns.
  std::pair<Context, context::CancelFunc> Limit(const Context& ctx,
                                                const LookupBlockOpts& o) const {
    auto limit = o.Timeout != std::chrono::nanoseconds(0) ? o.Timeout : timeout_;
    if (limit > std::chrono::nanoseconds(0)) return context::WithTimeout(ctx, limit);
    return context::WithCancel(ctx);
  }

  Error NoHandles() const { return errors::Wrap(ErrBucketNotFound, bucket_id_); }

  Result<std::optional<StoredBlock>> Read(const Context& ctx, const BlockRef& ref,
                                          const LookupBlockOpts& o, bool with_refs) {
    if (block::GetEmpty(&ref)) return errors::Fail(block::ErrEmptyBlockRef);
    auto [cctx, cancel] = Limit(ctx, o);
    auto got = ReadLimited(cctx, ref, o, with_refs);
    cancel();
    if (!got && o.TimeoutNotFound && got.error() == context::DeadlineExceeded())
      return std::optional<StoredBlock>();
    return got;
  }

  Result<std::optional<StoredBlock>> ReadLimited(const Context& ctx, const BlockRef& ref,
                                                 const LookupBlockOpts& o, bool with_refs) {
    auto handles = handles_->Wait(ctx);
    if (!handles) return errors::Fail(handles.error());
    const auto& list = **handles;
    if (list.empty()) return errors::Fail(NoHandles());
    if (list.size() == 1) {
      BucketPtr b = list[0]->GetBucket();
      if (!b) return Missing(ctx, list, ref, o);
      auto got = ReadOne(ctx, *b, ref, with_refs);
      if (!got) {
        if (got.error() != context::Canceled()) {
          le_.WithField("ref", block::MarshalString(&ref))
              .WithError(got.error())
              .Warn("unable to lookup ref");
        }
        return got;
      }
      if (*got) return got;
      return Missing(ctx, list, ref, o);
    }

    auto fan = std::make_shared<FanIn>();
    std::vector<BucketPtr> buckets;
    for (const auto& h : list) {
      if (!h->GetExists()) continue;
      if (BucketPtr b = h->GetBucket()) buckets.push_back(std::move(b));
    }
    {
      std::lock_guard lock(fan->mu);
      fan->pending = static_cast<int>(buckets.size());
    }
    for (BucketPtr& b : buckets) {
      base::task::Start([ctx, fan, b = std::move(b), ref = block::CloneRef(ref), with_refs] {
        auto got = ReadOne(ctx, *b, ref, with_refs);
        std::lock_guard lock(fan->mu);
        if (!got) {
          if (!fan->err || got.error() != context::Canceled()) fan->err = got.error();
        } else if (*got && !fan->blk) {
          fan->blk = std::move(**got);
        }
        if (--fan->pending == 0 || fan->err || fan->blk) fan->done.Close();
      });
    }
    if (!buckets.empty() && base::wait::Select({fan->done.OnClosed(), ctx.OnDone()}) != 0) {
      return errors::Fail(context::Canceled());
    }
    {
      std::lock_guard lock(fan->mu);
      if (fan->err) return errors::Fail(fan->err);
      if (fan->blk) return std::optional<StoredBlock>(std::move(*fan->blk));
    }
    return Missing(ctx, list, ref, o);
  }

  // No volume has the block: the fallback block store, then the network as configured, and a
  // block found in either is written back into the volumes.
  Result<std::optional<StoredBlock>> Missing(const Context& ctx,
                                             const std::vector<BucketHandlePtr>& handles,
                                             const BlockRef& ref, const LookupBlockOpts& o) {
    if (conf_.verbose) {
      le_.WithField("ref", block::MarshalString(&ref))
          .Debugf("ref not found against {} handles", handles.size());
    }
    std::optional<StoredBlock> found;
    if (fallback_) {
      auto [store, release, err] = fallback_->Resolve(ctx);
      if (err) return errors::Fail(err);
      auto got = store->GetStoredBlock(ctx, ref);
      release();
      if (!got) return got;
      found = std::move(*got);
    }
    const bool ask_network = conf_.not_found_behavior == NotFoundBehavior_LOOKUP_DIRECTIVE ||
                             conf_.not_found_behavior == NotFoundBehavior_LOOKUP_DIRECTIVE_WAIT;
    if (!found && !o.LocalOnly && ask_network && bus_) {
      auto got =
          FromNetwork(ctx, ref, conf_.not_found_behavior == NotFoundBehavior_LOOKUP_DIRECTIVE_WAIT);
      if (!got) return got;
      found = std::move(*got);
    }
    if (found) {
      if (Error err = Writeback(ctx, handles, ref, *found)) {
        le_.WithField("ref", block::MarshalString(&ref))
            .WithError(err)
            .Warn("unable to write-back block");
      }
    }
    return found;
  }

  // Asks peers for the block. Without wait the lookup ends once the directive is idle; with it,
  // it waits through idle periods until data, a not-found answer, an error or the context's end.
  Result<std::optional<StoredBlock>> FromNetwork(const Context& ctx, const BlockRef& ref,
                                                 bool wait) {
    using Value = dex::LookupBlockFromNetworkValuePtr;
    auto not_found_seen = std::make_shared<std::atomic<bool>>(false);
    auto idle_seen = std::make_shared<std::atomic<bool>>(false);
    std::function<std::pair<bool, Error>(const Value&)> filter =
        [not_found_seen, idle_seen](const Value& v) -> std::pair<bool, Error> {
      if (!v) return {false, nullptr};
      if (v->GetError() && !errors::Is(v->GetError(), block::ErrNotFound))
        return {false, v->GetError()};
      if (!v->GetData().empty()) return {true, nullptr};
      not_found_seen->store(true);
      return {idle_seen->load(), nullptr};
    };
    bus::bus::ExecIdleCallback idle =
        [not_found_seen, idle_seen, wait](
            bool is_idle, const std::vector<Error>& errs) -> std::pair<bool, Error> {
      if (!is_idle) return {true, nullptr};
      idle_seen->store(true);
      if (!errs.empty()) return {false, errs.front()};
      if (!wait || not_found_seen->load()) return {false, nullptr};
      return {true, nullptr};
    };
    auto got =
        bus::bus::ExecWaitValue<Value>(ctx, *bus_, dex::NewLookupBlockFromNetwork(bucket_id_, ref),
                                       std::move(idle), nullptr, std::move(filter));
    if (!got) return errors::Fail(got.error());
    if (got->reference) got->reference->Release();
    if (!got->value || !*got->value) return std::optional<StoredBlock>();
    const Value& v = *got->value;
    if (v->GetError()) return errors::Fail(v->GetError());
    if (v->GetData().empty()) return std::optional<StoredBlock>();
    return std::optional<StoredBlock>(StoredBlock{v->GetData(), v->GetRefs(), v->GetRefsKnown()});
  }

  // Writes a block found outside the volumes into every volume, a bounded number at once.
  Error Writeback(const Context& ctx, const std::vector<BucketHandlePtr>& handles,
                  const BlockRef& ref, const StoredBlock& blk) {
    if (conf_.writeback_behavior != WritebackBehavior_ALL || !blk.RefsKnown) return nullptr;
    auto opts = std::make_shared<PutOpts>();
    opts->force_block_ref = block::CloneRef(ref);
    opts->refs = blk.Refs;
    opts->refs_known = true;
    opts->cache_fill = true;
    struct Outcome {
      std::mutex mu;
      Error err;
      std::atomic<int> written{0};
    };
    auto outcome = std::make_shared<Outcome>();
    auto data = std::make_shared<const std::string>(blk.Data);
    std::vector<util::conc::Job> jobs;
    for (const auto& h : handles) {
      BucketPtr b = h->GetExists() ? h->GetBucket() : nullptr;
      if (!b) continue;
      jobs.emplace_back([ctx, b, data, opts, outcome] {
        auto put = b->PutBlock(ctx, *data, opts.get());
        if (!put) {
          std::lock_guard lock(outcome->mu);
          outcome->err = put.error();
        } else if (!put->existed) {
          outcome->written.fetch_add(1);
        }
      });
    }
    if (jobs.empty()) return nullptr;
    int limit = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    util::conc::ConcurrentQueue queue(limit, jobs);
    if (Error err = queue.WaitIdle(ctx)) return err;
    {
      std::lock_guard lock(outcome->mu);
      if (outcome->err) return outcome->err;
    }
    if (conf_.verbose && outcome->written.load() > 0) {
      le_.WithField("ref", block::MarshalString(&ref))
          .Debugf("wrote-back block to {} handles", outcome->written.load());
    }
    return nullptr;
  }

  base::log::Logger le_;
  bus::directive::DirectiveController* bus_;
  Config conf_;
  std::shared_ptr<HandleSet> handles_;
  // The fallback block store, shared with the read scopes; null without one.
  FallbackPtr fallback_;
  std::string bucket_id_;
  std::chrono::nanoseconds timeout_{0};
};

Result<std::vector<bool>> LookupController::LookupBlockExistsBatch(const Context& ctx,
                                                                   std::span<const BlockRef> refs,
                                                                   LookupOptions opts) {
  LookupBlockOpts o = BuildLookupBlockOpts(opts);
  for (const BlockRef& r : refs) {
    if (block::GetEmpty(&r)) return errors::Fail(block::ErrEmptyBlockRef);
  }
  std::vector<bool> out(refs.size(), false);
  if (refs.empty()) return out;
  if (!o.LocalOnly) {
    for (size_t i = 0; i < refs.size(); ++i) {
      auto got = Read(ctx, refs[i], o, false);
      if (!got) return errors::Fail(got.error());
      out[i] = got->has_value();
    }
    return out;
  }
  auto [cctx, cancel] = Limit(ctx, o);
  auto batch = [&]() -> Result<std::vector<bool>> {
    auto handles = handles_->Wait(cctx);
    if (!handles) return errors::Fail(handles.error());
    if ((*handles)->empty()) return errors::Fail(NoHandles());
    for (const auto& h : **handles) {
      BucketPtr b = h->GetExists() ? h->GetBucket() : nullptr;
      if (!b) continue;
      auto got = b->GetBlockExistsBatch(cctx, refs);
      if (!got) return errors::Fail(got.error());
      if (got->size() != refs.size()) {
        return errors::Fail(errors::Errorf("bucket exists batch returned {} results for {} refs",
                                           got->size(), refs.size()));
      }
      for (size_t i = 0; i < out.size(); ++i) out[i] = out[i] || (*got)[i];
    }
    if (!fallback_) return out;
    // What no volume has is asked of the fallback store in one batch.
    std::vector<BlockRef> rest;
    std::vector<size_t> at;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i]) continue;
      rest.push_back(block::CloneRef(refs[i]));
      at.push_back(i);
    }
    if (rest.empty()) return out;
    auto [store, release, err] = fallback_->Resolve(cctx);
    if (err) return errors::Fail(err);
    auto got = store->GetBlockExistsBatch(cctx, rest);
    release();
    if (!got) return errors::Fail(got.error());
    if (got->size() != rest.size()) {
      return errors::Fail(errors::Errorf("fallback exists batch returned {} results for {} refs",
                                         got->size(), rest.size()));
    }
    for (size_t j = 0; j < at.size(); ++j) out[at[j]] = (*got)[j];
    return out;
  }();
  cancel();
  if (!batch && o.TimeoutNotFound && batch.error() == context::DeadlineExceeded())
    return std::vector<bool>(refs.size(), false);
  return batch;
}

LookupPut LookupController::PutBlock(const Context& ctx, std::string_view data,
                                     const PutOpts* opts) {
  if (conf_.put_block_behavior != PutBlockBehavior_ALL) return LookupPut{{}, false, ErrReadOnly};
  auto [cctx, cancel] = context::WithCancel(ctx);
  auto handles = handles_->Wait(cctx);
  if (!handles) {
    cancel();
    return LookupPut{{}, false, handles.error()};
  }
  struct Written {
    Error err;
    bool existed = false;
    BlockRef ref;
    std::string bucket_id;
  };
  std::vector<BucketHandlePtr> writers;
  for (const auto& h : **handles) {
    if (h->GetExists()) writers.push_back(h);
  }
  // Room for every result, so no writer waits to hand its result in.
  auto results = base::chan::Chan<Written>::Make(std::max<size_t>(writers.size(), 1));
  // The data and options stay valid until every writer has answered or the call gave up; a
  // writer that outlives the call works on its own copies.
  auto shared_data = std::make_shared<const std::string>(data);
  auto shared_opts = std::make_shared<const PutOpts>(opts ? *opts : PutOpts());
  for (const auto& h : writers) {
    base::task::Start([cctx = cctx, h, results, shared_data, shared_opts] {
      Written w;
      w.bucket_id = h->GetID();
      BucketPtr b = h->GetExists() ? h->GetBucket() : nullptr;
      if (b) {
        auto put = b->PutBlock(cctx, *shared_data, shared_opts.get());
        if (!put) {
          w.err = put.error();
        } else {
          w.existed = put->existed;
          w.ref = std::move(put->ref);
        }
      }
      results.Send(cctx, std::move(w));
    });
  }
  LookupPut out;
  out.existed = true;
  for (size_t i = 0; i < writers.size(); ++i) {
    auto got = results.Recv(cctx);
    if (!got) {
      cancel();
      return LookupPut{{}, false, got.error()};
    }
    Written& w = **got;
    if (w.err) {
      if (!out.err) out.err = w.err;
      continue;
    }
    if (block::GetEmpty(&w.ref)) continue;
    ObjectRef r;
    r.root_ref = std::move(w.ref);
    r.bucket_id = std::move(w.bucket_id);
    out.refs.push_back(std::move(r));
    out.existed = out.existed && w.existed;
  }
  cancel();
  return out;
}

Result<LookupReadOperation> LookupController::BeginReadOperation(const Context& ctx) {
  auto handles = handles_->Wait(ctx);
  if (!handles) return errors::Fail(handles.error());
  if ((*handles)->size() != 1 || conf_.writeback_behavior != WritebackBehavior_NONE)
    return LookupReadOperation{shared_from_this(), [] {}};
  const BucketHandlePtr& h = (**handles)[0];
  BucketPtr b = h->GetBucket();
  if (!b) return LookupReadOperation{shared_from_this(), [] {}};
  auto op = b->BeginReadOperation(ctx);
  if (!op) return errors::Fail(op.error());
  auto scope = std::make_shared<ReadScopeBucket>(op->store, b->GetBucketConfig());
  Config conf = conf_;
  conf.put_block_behavior = PutBlockBehavior_NONE;
  auto set =
      std::make_shared<HandleSet>(std::vector<BucketHandlePtr>{NewBucketHandle(h->GetID(), scope)});
  auto scoped =
      std::make_shared<LookupController>(le_, bus_, std::move(conf), std::move(set), fallback_);
  return LookupReadOperation{std::move(scoped), std::move(op->release)};
}

}  // namespace

ControllerPtr NewLookupController(base::log::Logger le, bus::directive::DirectiveController* bus,
                                  Config conf) {
  std::string id = conf.bucket_conf ? conf.bucket_conf->id : std::string();
  FallbackPtr fallback = NewFallback(bus, conf.fallback_block_store_id);
  return std::make_shared<LookupController>(le.WithField("bucket-id", id), bus, std::move(conf),
                                            std::make_shared<HandleSet>(), std::move(fallback));
}

Result<bus::controller::ControllerPtr> Factory::Construct(
    const Context&, const bus::config::ConfigPtr& conf,
    const bus::controller::ConstructOpts& opts) {
  auto* c = dynamic_cast<LookupConfig*>(conf.get());
  if (!c) return errors::Fail(errors::New("unexpected config type"));
  return NewLookupController(opts.GetLogger(), bus_, c->rec);
}

}  // namespace db::bucket::lookup::concurrent
