#include "db/world/block/engine/controller.h"

#include "db/block/blockref.h"
#include "db/block/retention.h"
#include "db/bucket/objectref.h"
#include "db/block/transform/all/all.h"
#include "db/coord/coord.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/volume/volume.h"

namespace db::world::block::engine {

namespace errors = base::errors;

const Error& ErrBucketIDUnset() {
  static const Error e = errors::New("head ref bucket id required but was unset");
  return e;
}

std::string HeadKey(const Config& conf) {
  return conf.object_store_head_key.empty() ? std::string(kDefaultHeadKey)
                                            : conf.object_store_head_key;
}

std::string FullHeadKey(const Config& conf) { return conf.object_store_prefix + HeadKey(conf); }

bool HeadRefsEqual(const ObjectRef* a, const ObjectRef* b) {
  if (!a || !b) return !a && !b;
  return bucket::EqualsRef(a, b);
}

namespace {

bool HasRootRef(const ObjectRef* ref) {
  return ref && ref->root_ref && ref->root_ref->hash && !ref->root_ref->hash->hash.empty() &&
         ref->root_ref->hash->hash_type != 0;
}

}  // namespace

namespace {

bool HasSteps(const bk::transform::Transformer* xfrm) {
  return xfrm && !xfrm->Steps().empty();
}

Result<HeadState> DecodeHeadState(std::string_view stored,
                                  const bk::transform::Transformer* xfrm) {
  std::string plain;
  if (HasSteps(xfrm)) {
    auto d = xfrm->Decode(stored);
    if (!d) return errors::Fail(d.error());
    plain = std::move(*d);
    stored = plain;
  }
  HeadState st;
  if (Error e = st.UnmarshalVT(stored)) return errors::Fail(e);
  return st;
}

}  // namespace

Result<std::optional<HeadState>> LoadHeadState(const Context& ctx, kvtx::Store& store,
                                               std::string_view key,
                                               const bk::transform::Transformer* xfrm) {
  auto tx = store.NewTransaction(ctx, false);
  if (!tx) return errors::Fail(tx.error());
  auto got = (*tx)->Get(ctx, key);
  (*tx)->Discard();
  if (!got) return errors::Fail(got.error());
  if (!*got) return std::optional<HeadState>();
  auto st = DecodeHeadState(**got, xfrm);
  if (!st) return errors::Fail(st.error());
  return std::optional<HeadState>(std::move(*st));
}

Result<std::string> ReplaceHeadState(const std::optional<std::string>& stored,
                                     const ObjectRef* expected, const ObjectRef& next,
                                     const bk::transform::Transformer* xfrm) {
  if (stored) {
    auto st = DecodeHeadState(*stored, xfrm);
    if (!st) return errors::Fail(st.error());
    if (!HeadRefsEqual(st->head_ref.get(), expected)) {
      return errors::Fail(coord::ErrStaleGeneration());
    }
  } else if (HasRootRef(expected)) {
    return errors::Fail(coord::ErrStaleGeneration());
  }
  HeadState out;
  out.head_ref = next;
  std::string bytes = out.MarshalVT();
  if (HasSteps(xfrm)) return xfrm->Encode(bytes);
  return bytes;
}

Error WriteHeadState(const Context& ctx, kvtx::Store& store, std::string_view key,
                     const ObjectRef* expected, const ObjectRef& next,
                     const bk::transform::Transformer* xfrm) {
  if (auto* r = dynamic_cast<kvtx::CoordinationRefreshStore*>(&store)) {
    if (Error e = r->RefreshForCoordinationLock()) return e;
  }
  auto tx = store.NewTransaction(ctx, true);
  if (!tx) return tx.error();
  struct Discard {
    kvtx::Tx& tx;
    ~Discard() { tx.Discard(); }
  } discard{**tx};
  auto got = (*tx)->Get(ctx, key);
  if (!got) return got.error();
  auto bytes = ReplaceHeadState(*got, expected, next, xfrm);
  if (!bytes) return bytes.error();
  if (Error e = (*tx)->Set(ctx, key, *bytes)) return e;
  return (*tx)->Commit(ctx);
}

// ---- RunningWorld ----

Result<std::unique_ptr<RunningWorld>> RunningWorld::Open(const Context& ctx, WorldParams p) {
  const Config& conf = p.conf;
  const std::string head_key = HeadKey(conf);
  std::optional<ObjectRef> working;
  if (conf.init_head_ref) working = *conf.init_head_ref;
  std::optional<ObjectRef> persisted;
  bool found_state = false;
  if (p.store) {
    auto st = LoadHeadState(ctx, *p.store, head_key, p.state_xfrm.get());
    if (!st) return errors::Fail(st.error());
    if (*st) {
      found_state = true;
      working = (*st)->head_ref ? std::optional<ObjectRef>(*(*st)->head_ref) : std::nullopt;
      persisted = working;
    }
  } else {
    p.le.Debug("state store is not configured, changes will not be persisted");
  }
  const bool read_only = !p.store && HasRootRef(conf.init_head_ref.get());
  auto fix_bucket = [&](ObjectRef r) {
    if (!conf.bucket_id.empty()) r.bucket_id = conf.bucket_id;
    return r;
  };
  ObjectRef head = fix_bucket(working.value_or(ObjectRef()));
  if (head.bucket_id.empty()) return errors::Fail(ErrBucketIDUnset());

  // An expected previous head other than the one loaded: set by a recovery.
  std::optional<ObjectRef> expected = persisted;
  bool expected_pending = false;
  bool recovered = false;
  auto recover = [&](const Error& err) {
    if (!err || !errors::Is(err, bk::ErrNotFound) || !found_state || recovered ||
        !conf.recover_missing_persisted_head) {
      return false;
    }
    recovered = true;
    expected = persisted;
    expected_pending = true;
    head = fix_bucket(conf.init_head_ref ? *conf.init_head_ref : ObjectRef());
    p.le.WithField("error", err.Message())
        .Warn("persisted world head is missing blocks; rebuilding world");
    return true;
  };
  (void)found_state;

  for (;;) {
    p.le.Debug("building world engine");
    auto cursor = p.open_cursor(ctx, head);
    if (!cursor) {
      if (recover(cursor.error())) continue;
      return errors::Fail(cursor.error());
    }
    if (read_only) {
      // A read-only world's fixed head must be there: say so to every caller.
      bk::StorePtr bs = cursor->GetBlockStore();
      auto has = bs ? bs->GetBlockExists(ctx, *head.root_ref) : Result<bool>(false);
      if (!has) return errors::Fail(has.error());
      if (!*has) {
        return errors::Fail(errors::Wrap(bk::ErrNotFound, bk::MarshalString(head.root_ref.get())));
      }
    }
    if (!HasRootRef(&head)) {
      p.le.Debug("no initial head reference provided, building new world");
      auto made = BuildNewWorld(ctx, *cursor, conf.disable_changelog, conf.graph_settings.get());
      if (!made) return errors::Fail(made.error());
      head = *made;
      if (p.store) {
        const ObjectRef* exp = expected ? &*expected : nullptr;
        if (Error e = WriteHeadState(ctx, *p.store, head_key, exp, head, p.state_xfrm.get())) {
          return errors::Fail(e);
        }
        expected = head;
        expected_pending = false;
      }
    }
    // The commit callback stores each durable head and retains its root under the world's name.
    bk::StorePtr bucket_store = cursor->GetBlockStore();
    const std::string root_name = RetainedRootName(p.store_id, FullHeadKey(conf));
    auto store = p.store;
    auto xfrm = p.state_xfrm;
    auto le = p.le;
    const bool verbose = conf.verbose;
    CommitFn commit = [store, xfrm, head_key, bucket_store, root_name, le, verbose](
                          const Context& c, const ObjectRef* prev, const ObjectRef& next) -> Error {
      if (verbose) le.WithField("world-root", bucket::MarshalB58(&next)).Debug("updated root");
      if (!store) return nullptr;
      if (Error e = WriteHeadState(c, *store, head_key, prev, next, xfrm.get())) return e;
      if (!next.root_ref) return nullptr;
      const bk::NamedRoot roots[] = {{root_name, *next.root_ref}};
      return bk::SetRetainedRoots(c, bucket_store.get(), {}, roots);
    };
    auto eng = Engine::New(ctx, p.le, std::move(*cursor), p.lookup, commit, conf.verbose,
                           {WithDeferredDurability()});
    if (!eng) {
      if (recover(eng.error())) continue;
      return errors::Fail(eng.error());
    }
    if (expected_pending && p.store) {
      const ObjectRef* exp = expected ? &*expected : nullptr;
      if (Error e = WriteHeadState(ctx, *p.store, head_key, exp, head, p.state_xfrm.get())) {
        (*eng)->Close();
        return errors::Fail(e);
      }
      expected_pending = false;
    }
    auto seqno = (*eng)->GetSeqno(ctx);
    if (!seqno) {
      (*eng)->Close();
      if (recover(seqno.error())) continue;
      return errors::Fail(seqno.error());
    }
    if (!read_only) {
      if (Error e = (*eng)->SetChangelogDisabled(ctx, conf.disable_changelog)) {
        (*eng)->Close();
        return errors::Fail(e);
      }
      // The switch may have committed a head: store it before anyone relies on it.
      if (auto s = (*eng)->Sync(ctx); !s) {
        (*eng)->Close();
        return errors::Fail(s.error());
      }
    }
    p.le.WithField("world-seqno", std::to_string(*seqno)).Info("world engine ready");
    std::unique_ptr<RunningWorld> w(new RunningWorld());
    w->le_ = p.le;
    w->engine_ = *eng;
    auto [sctx, cancel] = base::context::WithCancel(base::context::WithoutCancel(ctx));
    w->cancel_ = std::move(cancel);
    w->syncer_ = std::thread([raw = w.get(), sctx = sctx] { raw->SyncLoop(sctx); });
    return w;
  }
}

void RunningWorld::SyncLoop(const Context& ctx) {
  uint64_t durable = 0;
  if (auto s = engine_->GetSeqno(ctx)) durable = *s;
  auto publish = [&](uint64_t d, bool stop) {
    auto l = bcast_.Lock();
    durable_ = std::max(durable_, d);
    stopped_ = stopped_ || stop;
    l.Broadcast();
  };
  publish(durable, false);
  uint64_t tried = durable;
  for (;;) {
    auto next = engine_->WaitSeqno(ctx, tried + 1);
    if (!next) break;  // cancelled or closed
    auto synced = engine_->SyncThrough(ctx, *next);
    if (!synced) {
      if (ctx.Err()) break;
      // The failed head is tried again with the next one; the shutdown sync tries once more.
      le_.WithField("error", synced.error().Message()).Warn("world engine sync failed");
      tried = *next;
      continue;
    }
    tried = *synced;
    publish(*synced, false);
  }
  publish(0, true);
}

Result<uint64_t> RunningWorld::WaitDurable(const Context& ctx, uint64_t seqno) {
  for (;;) {
    auto l = bcast_.Lock();
    if (durable_ >= seqno) return durable_;
    if (stopped_) return errors::Fail(ErrEngineClosed());
    auto ch = l.WaitCh();
    l.Unlock();
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
      return errors::Fail(base::context::Canceled());
    }
  }
}

Result<uint64_t> SyncThroughHead(const Context& ctx, world::Engine& engine) {
  auto seqno = engine.GetSeqno(ctx);
  if (!seqno) return seqno;
  return engine.SyncThrough(ctx, *seqno);
}

Error RunningWorld::Close() {
  if (closed_) return nullptr;
  closed_ = true;
  cancel_();
  if (syncer_.joinable()) syncer_.join();
  Error err;
  if (auto s = SyncThroughHead(base::context::Background(), *engine_); !s) {
    err = s.error();
    le_.WithField("error", err.Message()).Warn("world engine shutdown sync failed");
  }
  engine_->Close();
  return err;
}

RunningWorld::~RunningWorld() { Close(); }

}  // namespace db::world::block::engine

// ---- the controller on the bus ----

namespace db::world::block::engine {

namespace {

const bus::controller::Version& ControllerVersion() {
  static const bus::controller::Version v = bus::controller::MustParseVersion(kVersionText);
  return v;
}

void ReleaseStoreRef(bus::directive::ReferencePtr& ref) {
  if (ref) ref->Release();
  ref.reset();
}

}  // namespace

bool IsReadOnlyWorld(const Config& conf) {
  return conf.object_store_id.empty() && HasRootRef(conf.init_head_ref.get());
}

Error ValidateConfig(const Config& conf) {
  if (!bucket::GetEmpty(conf.init_head_ref.get())) {
    if (Error e = bucket::Validate(conf.init_head_ref.get())) return errors::Wrap(e, "init_head_ref");
  }
  if (Error e = bk::transform::Validate(conf.state_transform_conf.get())) {
    return errors::Wrap(e, "state_transform_conf");
  }
  return nullptr;
}

bool ControllerConfig::EqualsConfig(const bus::config::Config* other) const {
  auto* o = dynamic_cast<const ControllerConfig*>(other);
  return o && o->rec.EqualVT(rec);
}

Result<std::shared_ptr<Controller>> Controller::New(Logger le,
                                                    std::shared_ptr<DirectiveController> bus,
                                                    Config conf,
                                                    bk::transform::StepFactorySetPtr sfs) {
  auto xfrm = bk::transform::NewTransformer(le, sfs.get(), conf.state_transform_conf.get());
  if (!xfrm) return errors::Fail(xfrm.error());
  std::shared_ptr<Controller> c(new Controller());
  c->le_ = le.WithField("engine-id", conf.engine_id);
  c->bus_ = std::move(bus);
  c->conf_ = std::move(conf);
  c->sfs_ = std::move(sfs);
  c->state_xfrm_ = std::move(*xfrm);
  c->decoded_ = bk::NewDecodedBlockCache();
  return c;
}

Controller::~Controller() { Close(); }

bus::controller::Info Controller::GetControllerInfo() const {
  return bus::controller::NewInfo(std::string(kConfigID), ControllerVersion(),
                                  "block world engine controller: " + conf_.engine_id);
}

void Controller::SetResult(std::shared_ptr<const Result_> r) {
  auto l = result_bcast_.Lock();
  result_ = std::move(r);
  l.Broadcast();
}

Result<world::EnginePtr> Controller::GetWorldEngine(const Context& ctx) {
  for (;;) {
    auto l = result_bcast_.Lock();
    if (result_) {
      if (result_->err) return errors::Fail(result_->err);
      return result_->engine;
    }
    auto ch = l.WaitCh();
    l.Unlock();
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
      return errors::Fail(base::context::Canceled());
    }
  }
}

Result<std::vector<bus::directive::ResolverPtr>> Controller::HandleDirective(
    const Context&, const InstancePtr& inst) {
  std::vector<bus::directive::ResolverPtr> out;
  auto* d = dynamic_cast<const world::LookupWorldEngine*>(inst->GetDirective().get());
  if (d && !conf_.engine_id.empty() &&
      (d->LookupWorldEngineID().empty() || d->LookupWorldEngineID() == conf_.engine_id)) {
    out.push_back(world::NewWorldEngineResolver(shared_from_this()));
  }
  return out;
}

Error Controller::Execute(const Context& parent) {
  auto [ctx, cancel] = base::context::WithCancel(parent);
  auto ex = std::make_shared<Execution>(Execution{std::move(cancel), base::wait::WaitCh::Make()});
  {
    std::lock_guard lk(mtx_);
    if (closed_) {
      ex->cancel();
      return nullptr;
    }
    executions_.push_back(ex);
  }
  struct Finish {
    Controller* c;
    std::shared_ptr<Execution> ex;
    ~Finish() {
      ex->cancel();
      std::lock_guard lk(c->mtx_);
      std::erase(c->executions_, ex);
      ex->done.Close();
    }
  } finish{this, ex};

  WorldParams p;
  p.le = le_;
  p.conf = conf_;
  p.state_xfrm = state_xfrm_;
  if (!conf_.disable_lookup) p.lookup = world::BuildLookupWorldOpFunc(bus_, conf_.engine_id);
  if (conf_.volume_id.empty()) le_.Debug("no volume id set, using any available volume");
  bus::directive::ReferencePtr store_ref;
  if (!conf_.object_store_id.empty()) {
    auto built = volume::ExBuildObjectStoreAPI(ctx, *bus_, false, conf_.object_store_id,
                                               conf_.volume_id, nullptr);
    if (!built) return built.error();
    store_ref = built->reference;
    if (!built->handle) {
      ReleaseStoreRef(store_ref);
      return ctx.Err() ? base::context::Canceled() : volume::ErrObjectStoreIDEmpty;
    }
    p.store = built->handle->GetObjectStore();
    p.store_id = built->handle->GetID();
    if (!conf_.object_store_prefix.empty()) {
      p.store = std::make_shared<kvtx::prefixer::Prefixer>(p.store, conf_.object_store_prefix);
    }
  }
  p.open_cursor = [this](const Context& c, const ObjectRef& ref) {
    auto cur = bucket::lookup::BuildCursor(c, bus_, le_, sfs_, conf_.volume_id, &ref, nullptr);
    if (cur) cur->SetDecodedBlockCache(decoded_);
    return cur;
  };
  auto w = RunningWorld::Open(ctx, std::move(p));
  if (!w) {
    ReleaseStoreRef(store_ref);
    if (IsReadOnlyWorld(conf_) && errors::Is(w.error(), bk::ErrNotFound)) {
      SetResult(std::make_shared<Result_>(Result_{nullptr, w.error()}));
      le_.WithField("error", w.error().Message()).Warn("read-only world engine init head is missing");
      return nullptr;
    }
    return w.error();
  }
  world::EnginePtr engine = (*w)->Engine();
  {
    std::lock_guard lk(mtx_);
    if (closed_) {
      (*w)->Close();
      ReleaseStoreRef(store_ref);
      return nullptr;
    }
    resources_.push_back(Resource{std::move(*w), store_ref});
    SetResult(std::make_shared<Result_>(Result_{engine, nullptr}));
  }
  base::wait::Select({ctx.OnDone()});
  le_.Debug("shutting down");
  if (auto s = SyncThroughHead(base::context::WithoutCancel(ctx), *engine); !s) {
    le_.WithField("error", s.error().Message()).Warn("world engine shutdown sync failed");
  }
  SetResult(nullptr);
  return nullptr;
}

Error Controller::Close() {
  std::vector<std::shared_ptr<Execution>> exs;
  std::vector<Resource> res;
  {
    std::unique_lock lk(mtx_);
    if (closed_) {
      auto done = close_done_;
      lk.unlock();
      done.Wait();
      std::lock_guard again(mtx_);
      return close_err_;
    }
    closed_ = true;
    exs = executions_;
    res = std::move(resources_);
    resources_.clear();
    SetResult(nullptr);
  }
  for (auto& ex : exs) ex->cancel();
  for (auto& ex : exs) ex->done.Wait();
  Error first;
  for (auto& r : res) {
    if (Error e = r.world->Close(); e && !first) first = e;
    ReleaseStoreRef(r.store_ref);
  }
  if (decoded_) decoded_->Close();
  std::lock_guard lk(mtx_);
  close_err_ = first;
  close_done_.Close();
  return first;
}

Result<bus::controller::ControllerPtr> Factory::Construct(
    const Context&, const bus::config::ConfigPtr& conf,
    const bus::controller::ConstructOpts& opts) {
  auto* c = dynamic_cast<const ControllerConfig*>(conf.get());
  if (!c) return errors::Fail(errors::New("config must be a " + std::string(kConfigID)));
  auto ctrl = Controller::New(opts.GetLogger(), bus_, c->rec, bk::transform::all::BuildFactorySet());
  if (!ctrl) return errors::Fail(ctrl.error());
  return bus::controller::ControllerPtr(std::move(*ctrl));
}

bus::controller::Version Factory::GetVersion() const { return ControllerVersion(); }

}  // namespace db::world::block::engine
