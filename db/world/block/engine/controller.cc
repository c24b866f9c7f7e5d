#include "db/world/block/engine/controller.h"

#include "db/block/retention.h"
#include "db/bucket/objectref.h"
#include "db/coord/coord.h"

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

bool HasRoot(const ObjectRef* ref) {
  return ref && ref->root_ref && ref->root_ref->hash && !ref->root_ref->hash->hash.empty() &&
         ref->root_ref->hash->hash_type != 0;
}

}  // namespace

Result<std::optional<HeadState>> LoadHeadState(const Context& ctx, kvtx::Store& store,
                                               std::string_view key) {
  auto tx = store.NewTransaction(ctx, false);
  if (!tx) return errors::Fail(tx.error());
  auto got = (*tx)->Get(ctx, key);
  (*tx)->Discard();
  if (!got) return errors::Fail(got.error());
  if (!*got) return std::optional<HeadState>();
  HeadState st;
  if (Error e = st.UnmarshalVT(**got)) return errors::Fail(e);
  return std::optional<HeadState>(std::move(st));
}

Result<std::string> ReplaceHeadState(const std::optional<std::string>& stored,
                                     const ObjectRef* expected, const ObjectRef& next) {
  if (stored) {
    HeadState st;
    if (Error e = st.UnmarshalVT(*stored)) return errors::Fail(e);
    if (!HeadRefsEqual(st.head_ref.get(), expected)) return errors::Fail(coord::ErrStaleGeneration());
  } else if (HasRoot(expected)) {
    return errors::Fail(coord::ErrStaleGeneration());
  }
  HeadState out;
  out.head_ref = next;
  return out.MarshalVT();
}

Error WriteHeadState(const Context& ctx, kvtx::Store& store, std::string_view key,
                     const ObjectRef* expected, const ObjectRef& next) {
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
  auto bytes = ReplaceHeadState(*got, expected, next);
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
    auto st = LoadHeadState(ctx, *p.store, head_key);
    if (!st) return errors::Fail(st.error());
    if (*st) {
      found_state = true;
      working = (*st)->head_ref ? std::optional<ObjectRef>(*(*st)->head_ref) : std::nullopt;
      persisted = working;
    }
  } else {
    p.le.Debug("state store is not configured, changes will not be persisted");
  }
  const bool read_only = !p.store && HasRoot(conf.init_head_ref.get());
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
    if (!HasRoot(&head)) {
      p.le.Debug("no initial head reference provided, building new world");
      auto made = BuildNewWorld(ctx, *cursor, conf.disable_changelog, conf.graph_settings.get());
      if (!made) return errors::Fail(made.error());
      head = *made;
      if (p.store) {
        const ObjectRef* exp = expected ? &*expected : nullptr;
        if (Error e = WriteHeadState(ctx, *p.store, head_key, exp, head)) {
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
    auto le = p.le;
    const bool verbose = conf.verbose;
    CommitFn commit = [store, head_key, bucket_store, root_name, le, verbose](
                          const Context& c, const ObjectRef* prev, const ObjectRef& next) -> Error {
      if (verbose) le.WithField("world-root", bucket::MarshalB58(&next)).Debug("updated root");
      if (!store) return nullptr;
      if (Error e = WriteHeadState(c, *store, head_key, prev, next)) return e;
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
      if (Error e = WriteHeadState(ctx, *p.store, head_key, exp, head)) {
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

Error RunningWorld::Close() {
  if (closed_) return nullptr;
  closed_ = true;
  cancel_();
  if (syncer_.joinable()) syncer_.join();
  Error err;
  if (auto s = engine_->Sync(base::context::Background()); !s) {
    err = s.error();
    le_.WithField("error", err.Message()).Warn("world engine shutdown sync failed");
  }
  engine_->Close();
  return err;
}

RunningWorld::~RunningWorld() { Close(); }

}  // namespace db::world::block::engine
