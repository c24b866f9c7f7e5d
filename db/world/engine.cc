#include "db/world/engine.h"

#include <atomic>

#include "bus/controller/loader/loader.h"
#include "bus/controller/resolver/resolver.h"
#include "db/block/retention.h"
#include "db/bucket/lookup/cursor.h"
#include "db/world/batch.h"
#include "db/world/forward.h"
#include "db/world/readset.h"
#include "util/refcount/refcount.h"
#include "util/refcount/refcount_access.h"

namespace db::world {

namespace errors = base::errors;
namespace refcount = util::refcount;

const Error& ErrEmptyEngineID() {
  static const Error e = errors::New("engine id cannot be empty");
  return e;
}

const Error& ErrStageReleased() {
  static const Error e = errors::New("block: stage released");
  return e;
}

using EngineRC = refcount::RefCount<EnginePtr>;

struct RefCountEngine::Impl {
  std::shared_ptr<EngineRC> rc;

  template <class F>
  Error Access(const Context& ctx, F&& fn) {
    return rc->Access(ctx, [&](const Context& c, const EnginePtr& e) -> Error {
      if (!e) return errors::New("world engine is absent");
      return fn(c, *e);
    });
  }
};

RefCountEngine::RefCountEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RefCountEngine::~RefCountEngine() = default;

namespace {

// Runs fn on the current engine and keeps its result.
template <class T, class F>
Result<T> Through(RefCountEngine::Impl& im, const Context& ctx, F&& fn) {
  std::optional<T> out;
  Error err = im.Access(ctx, [&](const Context& c, Engine& e) -> Error {
    auto got = fn(c, e);
    if (!got) return got.error();
    out = std::move(*got);
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return std::move(*out);
}

// A transaction that keeps its engine referenced until it is finished.
class RefCountTx final : public ForwardingTx,
                         public AdmitCommitter,
                         public ObjectBodyBatcher,
                         public ObjectBodyPageBatcher,
                         public ObjectBodyPageSeqnoBatcher,
                         public ObjectRootRefBatcher {
 public:
  RefCountTx(TxPtr tx, refcount::RefPtr<EnginePtr> ref)
      : ForwardingTx(*tx), tx_(std::move(tx)), ref_(std::move(ref)) {}

  Result<std::vector<ObjectBody>> GetObjectBodiesBatch(
      const Context& ctx, const std::vector<std::string>& keys) override {
    return world::GetObjectBodiesBatch(ctx, *tx_, keys);
  }
  Result<BodyPage> GetObjectBodiesBatchPage(const Context& ctx,
                                            const std::vector<std::string>& keys,
                                            int64_t budget) override {
    return world::GetObjectBodiesBatchPage(ctx, *tx_, keys, budget);
  }
  Result<BodyPage> GetObjectBodiesBatchPageWithSeqno(const Context& ctx,
                                                     const std::vector<std::string>& keys,
                                                     int64_t budget) override {
    return world::GetObjectBodiesBatchPageWithSeqno(ctx, *tx_, keys, budget);
  }
  Result<std::vector<ObjectRootRef>> GetObjectRootRefsBatch(
      const Context& ctx, const std::vector<std::string>& keys) override {
    return world::GetObjectRootRefsBatch(ctx, *tx_, keys);
  }

  Error Commit(const Context& ctx) override {
    Error err = tx_->Commit(ctx);
    ref_->Release();
    return err;
  }
  Result<AdmissionPtr> CommitAdmit(const Context& ctx) override;
  void Discard() override {
    if (admitted_.load()) return;
    tx_->Discard();
    ref_->Release();
  }

 private:
  TxPtr tx_;
  refcount::RefPtr<EnginePtr> ref_;
  std::atomic<bool> admitted_{false};
};

class ReleaseAdmission final : public Admission {
 public:
  ReleaseAdmission(AdmissionPtr inner, ReleaseFn release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  void Release() override {
    inner_->Release();
    if (release_) release_();
  }
  uint64_t Seqno() const override { return inner_->Seqno(); }
  Result<uint64_t> WaitDurable(const Context& ctx) override { return inner_->WaitDurable(ctx); }

 private:
  AdmissionPtr inner_;
  ReleaseFn release_;
};

Result<AdmissionPtr> RefCountTx::CommitAdmit(const Context& ctx) {
  auto adm = world::CommitAdmit(ctx, *tx_);
  if (!adm) {
    ref_->Release();
    return adm;
  }
  admitted_.store(true);
  auto ref = ref_;
  return AdmissionPtr(
      std::make_shared<ReleaseAdmission>(std::move(*adm), [ref] { ref->Release(); }));
}

class HeldStage final : public WorldStage {
 public:
  HeldStage(WorldStagePtr inner, ReleaseFn release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return inner_->AccessWorldState(ctx, ref, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return inner_->BuildStorageCursor(ctx);
  }
  void Release() override {
    inner_->Release();
    if (release_) release_();
  }
  Error ReleaseRoots(const Context& ctx, const std::vector<BlockRef>& roots) override {
    return inner_->ReleaseRoots(ctx, roots);
  }

 private:
  WorldStagePtr inner_;
  ReleaseFn release_;
};

}  // namespace

Error RefCountEngine::AccessWorldState(const Context& ctx, const ObjectRef* ref,
                                       const AccessFn& fn) {
  return impl_->Access(ctx,
                       [&](const Context& c, Engine& e) { return e.AccessWorldState(c, ref, fn); });
}

Result<StorageCursorPtr> RefCountEngine::BuildStorageCursor(const Context& ctx) {
  StorageCursorPtr built;
  Error err = impl_->Access(ctx, [&](const Context& c, Engine& e) -> Error {
    if (built) built->Release();
    auto got = e.BuildStorageCursor(c);
    if (!got) return got.error();
    built = std::move(*got);
    return nullptr;
  });
  if (err) {
    if (built) built->Release();
    return errors::Fail(err);
  }
  return built;
}

Result<uint64_t> RefCountEngine::GetSeqno(const Context& ctx) {
  return Through<uint64_t>(*impl_, ctx, [](const Context& c, Engine& e) { return e.GetSeqno(c); });
}

Result<uint64_t> RefCountEngine::WaitSeqno(const Context& ctx, uint64_t n) {
  return Through<uint64_t>(*impl_, ctx,
                           [n](const Context& c, Engine& e) { return e.WaitSeqno(c, n); });
}

Result<OperationAuthorInfo> RefCountEngine::OperationAuthor(const Context& ctx) {
  return Through<OperationAuthorInfo>(
      *impl_, ctx, [](const Context& c, Engine& e) { return e.OperationAuthor(c); });
}

Result<bool> RefCountEngine::Sync(const Context& ctx) {
  return Through<bool>(*impl_, ctx, [](const Context& c, Engine& e) { return e.Sync(c); });
}

Result<uint64_t> RefCountEngine::SyncThrough(const Context& ctx, uint64_t n) {
  return Through<uint64_t>(*impl_, ctx,
                           [n](const Context& c, Engine& e) { return e.SyncThrough(c, n); });
}

Result<uint64_t> RefCountEngine::WaitObjectRev(const Context& ctx, std::string_view key,
                                               uint64_t rev, bool wait_missing) {
  return Through<uint64_t>(*impl_, ctx, [&](const Context& c, Engine& e) {
    return e.WaitObjectRev(c, key, rev, wait_missing);
  });
}

Result<ReleaseFn> RefCountEngine::OnReinstall(const Context& ctx,
                                              std::function<void(uint64_t)> cb) {
  return Through<ReleaseFn>(
      *impl_, ctx, [&](const Context& c, Engine& e) { return world::OnReinstall(c, e, cb); });
}

Result<TxPtr> RefCountEngine::NewTransaction(const Context& ctx, bool write) {
  auto [eng, ref, err] = impl_->rc->Wait(ctx);
  if (err) return errors::Fail(err);
  auto tx = eng->NewTransaction(ctx, write);
  if (!tx) {
    ref->Release();
    return errors::Fail(tx.error());
  }
  return TxPtr(std::make_shared<RefCountTx>(std::move(*tx), std::move(ref)));
}

Result<WorldStagePtr> RefCountEngine::StageWorldState(const Context& ctx) {
  auto [eng, ref, err] = impl_->rc->Wait(ctx);
  if (err) return errors::Fail(err);
  auto st = eng->StageWorldState(ctx);
  if (!st) {
    ref->Release();
    return errors::Fail(st.error());
  }
  return WorldStagePtr(std::make_shared<HeldStage>(std::move(*st), [ref] { ref->Release(); }));
}

Error RefCountEngine::WatchChanges(const Context& ctx, uint64_t seqno, const ChangeFilter& filter,
                                   const ChangeFn& fn) {
  auto in = std::make_shared<ChangeInterest>(NewChangeInterest(filter));
  return WatchIndexedChanges(ctx, seqno, in, fn);
}

Error RefCountEngine::WatchIndexedChanges(const Context& ctx, uint64_t seqno,
                                          const std::shared_ptr<const ChangeInterest>& interest,
                                          const ChangeFn& fn) {
  uint64_t last = seqno;
  return impl_->Access(ctx, [&](const Context& c, Engine& e) {
    return WatchInterestedChanges(c, e, last, interest,
                                  [&](uint64_t n, const ChangeSetPtr& cs) -> Error {
                                    if (Error err = fn(n, cs)) return err;
                                    last = n;
                                    return nullptr;
                                  });
  });
}

void RefCountEngine::SetContext(const Context& ctx) { impl_->rc->SetContext(ctx); }
void RefCountEngine::ClearContext() { impl_->rc->ClearContext(); }

RefCountEnginePtr NewRefCountEngine(const Context& ctx, std::shared_ptr<DirectiveController> bus,
                                    std::string engine_id) {
  auto impl = std::make_unique<RefCountEngine::Impl>();
  refcount::RefCountResolver<EnginePtr> resolver =
      [bus, engine_id](
          const Context& c,
          refcount::ReleaseFn released) -> std::tuple<EnginePtr, refcount::ReleaseFn, Error> {
    auto found = ExLookupWorldEngine(c, *bus, false, engine_id, std::move(released));
    if (!found) return {nullptr, nullptr, found.error()};
    auto ref = found->reference;
    return {found->engine,
            [ref] {
              if (ref) ref->Release();
            },
            nullptr};
  };
  impl->rc = refcount::NewRefCount<EnginePtr>(ctx, true, nullptr, nullptr, std::move(resolver));
  return std::make_shared<RefCountEngine>(std::move(impl));
}

Result<StartedEngine> StartEngine(const Context& ctx, std::shared_ptr<DirectiveController> bus,
                                  std::shared_ptr<EngineConfig> conf,
                                  std::shared_ptr<bus::controller::Factory> factory) {
  if (!conf) return errors::Fail(errors::New("engine config cannot be empty"));
  if (Error err = conf->Validate()) return errors::Fail(err);
  const std::string id = conf->GetEngineId();
  if (id.empty()) return errors::Fail(ErrEmptyEngineID());
  bus::directive::DirectivePtr dir;
  if (factory) {
    dir = bus::controller::loader::NewExecController(factory, conf);
  } else {
    dir = bus::controller::resolver::NewLoadControllerWithConfig(conf);
  }
  auto added = bus->AddDirective(ctx, dir, nullptr);
  if (!added) return errors::Fail(added.error());
  auto eng = NewRefCountEngine(ctx, bus, id);
  auto seq = eng->GetSeqno(ctx);
  if (!seq) {
    added->reference->Release();
    return errors::Fail(seq.error());
  }
  return StartedEngine{std::move(eng), std::move(added->reference)};
}

Result<AdmissionPtr> CommitAdmit(const Context& ctx, Tx& tx) {
  if (auto* ac = dynamic_cast<AdmitCommitter*>(&tx)) return ac->CommitAdmit(ctx);
  auto n = tx.GetSeqno(ctx);
  if (!n) {
    tx.Discard();
    return errors::Fail(n.error());
  }
  if (Error err = tx.Commit(ctx)) return errors::Fail(err);
  return AdmissionPtr(std::make_shared<DurableAdmission>(*n));
}

Result<ReleaseFn> OnReinstall(const Context& ctx, Engine& engine,
                              std::function<void(uint64_t)> cb) {
  if (auto* rn = dynamic_cast<ReinstallNotifier*>(&engine))
    return rn->OnReinstall(ctx, std::move(cb));
  return ReleaseFn([] {});
}

// ---- storage stages ----

namespace {

class StorageStage final : public WorldStage, public std::enable_shared_from_this<StorageStage> {
 public:
  explicit StorageStage(std::shared_ptr<WorldStorage> storage) : storage_(std::move(storage)) {}

  Result<block::StorePtr> OpenStageStore(const Context& ctx, block::StorePtr store) {
    auto st = block::OpenStage(ctx, store);
    if (!st) return errors::Fail(st.error());
    {
      std::lock_guard l(mu_);
      if (!released_) {
        stores_.push_back(st->view);
        releases_.push_back(st->release);
        return st->view;
      }
    }
    if (st->release) st->release();
    return errors::Fail(ErrStageReleased());
  }

  bucket::lookup::StoreWrapper Wrapper() {
    auto self = shared_from_this();
    return [self](const Context& c, block::StorePtr s) {
      return self->OpenStageStore(c, std::move(s));
    };
  }

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return storage_->AccessWorldState(ctx, ref, [&](StorageCursor& cur) -> Error {
      if (Error err = cur.WrapTransactionStore(ctx, Wrapper())) return err;
      return fn(cur);
    });
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    auto cur = storage_->BuildStorageCursor(ctx);
    if (!cur) return cur;
    if (Error err = (*cur)->WrapTransactionStore(ctx, Wrapper())) {
      (*cur)->Release();
      return errors::Fail(err);
    }
    return cur;
  }
  Error ReleaseRoots(const Context& ctx, const std::vector<BlockRef>& roots) override {
    std::vector<block::StorePtr> stores;
    {
      std::lock_guard l(mu_);
      stores = stores_;
    }
    for (const auto& s : stores) {
      if (Error err = block::ReleaseRoots(ctx, s.get(), roots)) return err;
    }
    return nullptr;
  }
  void Release() override {
    std::vector<block::ReleaseFunc> rels;
    {
      std::lock_guard l(mu_);
      rels.swap(releases_);
      stores_.clear();
      released_ = true;
    }
    for (auto& r : rels) {
      if (r) r();
    }
  }

 private:
  std::shared_ptr<WorldStorage> storage_;
  std::mutex mu_;
  std::vector<block::StorePtr> stores_;
  std::vector<block::ReleaseFunc> releases_;
  bool released_ = false;
};

}  // namespace

WorldStagePtr NewStorageStage(std::shared_ptr<WorldStorage> storage) {
  return std::make_shared<StorageStage>(std::move(storage));
}

}  // namespace db::world
