#include "db/world/block/engine.h"

#include <condition_variable>

#include "db/block/blockref.h"
#include "db/block/overlay.h"
#include "db/block/retention.h"
#include "db/bucket/objectref.h"
#include "db/world/access.h"
#include "db/world/engine.h"

namespace db::world::block {

namespace errors = base::errors;
using bucket::lookup::Cursor;

const Error& ErrEngineClosed() {
  static const Error e = errors::New("world block engine is closed");
  return e;
}

namespace {

constexpr size_t kWatchedHeads = 128;

std::string EngineBase64Url(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                       uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// The root block reference of an object reference, or none.
const bk::BlockRef* EngineRootOf(const ObjectRef& ref) { return ref.root_ref.get(); }

bool EngineSameRoot(const ObjectRef& a, const ObjectRef& b) { return bucket::EqualsRef(&a, &b); }

// Wraps a cursor so that every store built from it, and from cursors followed from it, refuses
// writes.
Error EngineSetReadOnlyCursor(const Context& ctx, Cursor& c) {
  bk::StorePtr inner = c.GetBlockStore();
  if (inner) c.SetTransactionStore(std::make_shared<bk::ReadOnlyStore>(inner));
  return c.WrapTransactionStore(ctx, [](const Context&, bk::StorePtr s) -> Result<bk::StorePtr> {
    if (std::dynamic_pointer_cast<bk::ReadOnlyStore>(s)) return s;
    return bk::StorePtr(std::make_shared<bk::ReadOnlyStore>(std::move(s)));
  });
}

}  // namespace

std::string RetainedRootName(std::string_view store_id, std::string_view key) {
  return "world/" + EngineBase64Url(store_id) + "/" + EngineBase64Url(key);
}

Result<ObjectRef> BuildNewWorld(const Context& ctx, Cursor& cursor, bool disable_changelog,
                                const GraphSettings* graph_settings) {
  auto [btx, root] = cursor.BuildTransactionWithStore(nullptr, nullptr);
  auto w = std::make_shared<WorldBlock>();
  w->last_change = std::make_shared<ChangeLogLLBlock>();
  w->rec.last_change_disable = disable_changelog;
  if (graph_settings) w->rec.graph_settings = *graph_settings;
  root.ClearAllRefs();
  root.SetBlock(w, true);
  auto res = btx->WriteAtRoot(ctx, true, nullptr);
  if (res.err) return errors::Fail(res.err);
  cursor.SetRootRef(res.ref.get());
  return cursor.GetRef();
}

EngineOption WithDeferredDurability() {
  return [](Engine& e) { e.defer_durability_ = true; };
}

EngineOption WithTransitions(TransitionSink sink) {
  return [sink = std::move(sink)](Engine& e) { e.transitions_ = sink; };
}

// ---- holders ----

// A root pinned in the write store while someone holds it.
struct Engine::RootPin {
  bk::ReleaseFunc unpin;
  ~RootPin() {
    if (unpin) unpin();
  }
};

struct Engine::Head {
  std::shared_ptr<Cursor> root;
  std::shared_ptr<RootPin> pin;
  std::shared_ptr<WorldTx> read_tx;  // may be absent
  std::shared_ptr<void> read_keep;
};

// The published head: readers take it with one atomic load.
struct Engine::Published {
  std::shared_ptr<Cursor> root;
  ObjectRef ref;
  std::shared_ptr<RootPin> pin;
  uint64_t seqno = 0;
};

struct Engine::Watched {
  uint64_t seqno = 0;
  std::shared_ptr<Cursor> root;
};

// What a state change took out of the engine, released after the engine lock is dropped.
struct Engine::Retirement {
  std::vector<std::shared_ptr<WorldTx>> discard;
  std::vector<std::shared_ptr<void>> release;
  util::csync::Release write_rel;
  bool counted = false;
  bool Empty() const { return discard.empty() && release.empty() && !write_rel; }
  void Merge(Retirement&& o) {
    for (auto& t : o.discard) discard.push_back(std::move(t));
    for (auto& r : o.release) release.push_back(std::move(r));
    if (o.write_rel) write_rel = std::move(o.write_rel);
  }
};

// The engine's storage view given to world states and stages.
class EngineStorage final : public WorldStorage {
 public:
  EngineStorage(std::weak_ptr<Engine> e, bool read_only) : e_(std::move(e)), ro_(read_only) {}
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    auto e = e_.lock();
    if (!e) return ErrEngineClosed();
    return e->AccessStorage(ctx, ref, ro_, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    auto e = e_.lock();
    if (!e) return errors::Fail(ErrEngineClosed());
    return e->BuildStorageCursorWith(ctx, ro_);
  }

 private:
  std::weak_ptr<Engine> e_;
  const bool ro_;
};

namespace {

// In deferred mode a stage's blocks may sit in the engine's buffer: its release flushes them
// first and keeps the stage when that fails.
class EngineDeferredStage final : public WorldStage {
 public:
  EngineDeferredStage(WorldStagePtr inner, bk::StorePtr store, Logger le)
      : inner_(std::move(inner)), store_(std::move(store)), le_(std::move(le)) {}
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return inner_->AccessWorldState(ctx, ref, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return inner_->BuildStorageCursor(ctx);
  }
  Error ReleaseRoots(const Context& ctx, const std::vector<BlockRef>& roots) override {
    return inner_->ReleaseRoots(ctx, roots);
  }
  void Release() override {
    auto synced = store_->Sync(base::context::Background());
    if (!synced) {
      le_.WithField("error", synced.error().Message())
          .Warn("keeping world stage after failed block flush");
      return;
    }
    inner_->Release();
  }

 private:
  WorldStagePtr inner_;
  bk::StorePtr store_;
  Logger le_;
};

}  // namespace

// ---- construction ----

Engine::Engine(Logger le, LookupOp lookup, CommitFn commit, bool verbose)
    : le_(std::move(le)),
      lookup_(std::move(lookup)),
      commit_fn_(std::move(commit)),
      verbose_(verbose) {}

Engine::~Engine() { Close(); }

Result<EnginePtr> Engine::New(const Context& ctx, Logger le, Cursor cursor, LookupOp lookup,
                              CommitFn commit, bool verbose, std::vector<EngineOption> opts) {
  EnginePtr e(new Engine(std::move(le), std::move(lookup), std::move(commit), verbose));
  e->read_storage_ = std::make_shared<EngineStorage>(e, true);
  e->write_storage_ = std::make_shared<EngineStorage>(e, false);
  for (auto& o : opts) {
    if (o) o(*e);
  }
  ObjectRef head_ref = cursor.GetRef();
  auto head_cursor = std::make_shared<Cursor>(cursor.Clone());
  e->durable_head_ref_ = head_ref;
  e->base_root_.emplace(std::move(cursor));

  bk::StorePtr store = head_cursor->GetBlockStore();
  if (!store) {
    e->Close();
    return errors::Fail(bk::ErrNoStore);
  }
  e->write_store_ = store;
  if (e->defer_durability_ &&
      (store->GetSupportedFeatures() & bk::STORE_FEATURE_SELF_BUFFERED) == 0) {
    e->deferred_store_ = std::make_shared<bk::BufferedStore>(store, nullptr);
    e->write_store_ = e->deferred_store_;
  }
  auto pin = bk::PinRoot(ctx, e->write_store_.get(), EngineRootOf(head_ref));
  if (!pin) {
    e->Close();
    return errors::Fail(pin.error());
  }
  auto l = e->bcast_.Lock();
  e->head_ = std::make_shared<Head>();
  e->head_->root = head_cursor;
  e->head_->pin = std::make_shared<RootPin>(RootPin{std::move(*pin)});
  Error err = e->InitializeHeadReadTx(ctx, l);
  uint64_t seqno = 0;
  if (!err) {
    auto s = e->head_->read_tx->State()->GetSeqno(ctx);
    if (!s) err = s.error();
    else seqno = *s;
  }
  if (err) {
    l.Unlock();
    e->Close();
    return errors::Fail(err);
  }
  e->RecordWatchedHeadLocked(*head_cursor, seqno);
  e->durable_seqno_ = seqno;
  e->PublishHeadLocked(seqno);
  return e;
}

// ---- world states ----

Result<Engine::BuiltState> Engine::NewWorldState(const Context& ctx, bool read_only,
                                                 const Cursor& cursor, bk::StorePtr store,
                                                 std::shared_ptr<void> keep) {
  bk::TxPtr btx;
  bk::Cursor bcs;
  if (!read_only && transitions_) {
    // A writable state with a transition sink records what its commits replace, from the root
    // it starts at.
    Cursor logged = cursor.Clone();
    ObjectRef at = cursor.GetRef();
    logged.SetReplacementLog(std::make_shared<bk::ReplacementLog>(at.root_ref.get()));
    std::tie(btx, bcs) = logged.BuildTransactionWithStore(nullptr, store);
  } else {
    std::tie(btx, bcs) = cursor.BuildTransactionWithStore(nullptr, store);
  }
  WorldStateOptions o;
  o.transitions = read_only ? TransitionSink() : transitions_;
  o.le = le_;
  o.write = !read_only;
  o.btx = read_only ? nullptr : btx;
  o.root = bcs;
  o.store = store;
  o.lookup = lookup_;
  o.storage = read_only ? read_storage_ : write_storage_;
  o.local_bucket_id = cursor.GetOpArgs().bucket_id;
  auto ws = WorldState::New(ctx, std::move(o));
  if (!ws) return errors::Fail(ws.error());
  return BuiltState{std::make_shared<WorldTx>(std::move(*ws)), std::move(keep), nullptr};
}

Error Engine::InitializeHeadReadTx(const Context& ctx, const Locked&) {
  if (head_->read_tx && !head_->read_tx->State()->IsDiscarded()) return nullptr;
  // A read state of the head shares the head's pin.
  auto built = NewWorldState(ctx, true, *head_->root, write_store_, head_->pin);
  if (!built) return built.error();
  auto next = std::make_shared<Head>(*head_);
  next->read_tx = built->tx;
  next->read_keep = built->keep;
  head_ = std::move(next);
  return nullptr;
}

Result<Engine::BuiltState> Engine::BuildWriteState(const Context& ctx, const Locked&) {
  bk::BufferedStoreSettings s;
  s.RecordWrites = true;
  auto buf = std::make_shared<bk::BufferedStore>(write_store_, &s);
  // The write state keeps the head's root pinned while it builds on it.
  struct Keep {
    std::shared_ptr<RootPin> pin;
    std::shared_ptr<bk::BufferedStore> buf;
  };
  auto keep = std::make_shared<Keep>(Keep{head_->pin, buf});
  auto built = NewWorldState(ctx, false, *head_->root, buf, keep);
  if (built) built->buf = buf;
  return built;
}

Result<uint64_t> Engine::SeqnoForRootRefLocked(const Context& ctx, const ObjectRef& ref) {
  if (Error e = bucket::Validate(&ref)) return errors::Fail(e);
  auto followed = base_root_->FollowRef(ctx, &ref);
  if (!followed) return errors::Fail(followed.error());
  auto built = NewWorldState(ctx, true, *followed, followed->GetBlockStore(), nullptr);
  if (!built) return errors::Fail(built.error());
  auto seqno = built->tx->State()->GetSeqno(ctx);
  built->tx->State()->Discard();
  return seqno;
}

Error Engine::ValidateRootRefLocked(const Context& ctx, const ObjectRef& ref) {
  if (Error e = bucket::Validate(&ref)) return e;
  auto followed = base_root_->FollowRef(ctx, &ref);
  if (!followed) return followed.error();
  auto built = NewWorldState(ctx, true, *followed, write_store_, nullptr);
  if (!built) return built.error();
  // Reading the object tree's first entry shows that the root and the tree root can be read.
  auto it = built->tx->State()->IterateObjects(ctx, "", false);
  it->Next();
  Error err = it->Err();
  it->Close();
  built->tx->State()->Discard();
  return err;
}

uint64_t Engine::HeadSeqnoLocked() const {
  return watched_heads_.empty() ? 0 : watched_heads_.back()->seqno;
}

std::shared_ptr<Engine::Watched> Engine::RecordWatchedHeadLocked(const Cursor& cursor,
                                                                 uint64_t seqno) {
  std::shared_ptr<Watched> dropped;
  if (watched_heads_.size() >= kWatchedHeads) {
    dropped = std::move(watched_heads_.front());
    watched_heads_.pop_front();
    watched_floor_ = std::max(watched_floor_, dropped->seqno + 1);
  }
  watched_heads_.push_back(
      std::make_shared<Watched>(Watched{seqno, std::make_shared<Cursor>(cursor.Clone())}));
  return dropped;
}

std::shared_ptr<Engine::Published> Engine::PublishHeadLocked(uint64_t seqno) {
  auto p = std::make_shared<Published>();
  p->root = std::make_shared<Cursor>(head_->root->Clone());
  p->ref = head_->root->GetRef();
  p->pin = head_->pin;
  p->seqno = seqno;
  return pub_.exchange(std::move(p));
}

Result<Engine::Retirement> Engine::InstallRootRefLocked(const Context& ctx, const Locked&,
                                                        const ObjectRef& ref, bool detach) {
  Retirement r;
  if (head_ && EngineSameRoot(head_->root->GetRef(), ref)) return r;
  if (Error e = bucket::Validate(&ref)) return errors::Fail(e);
  auto followed = base_root_->FollowRef(ctx, &ref);
  if (!followed) return errors::Fail(followed.error());
  auto cursor = std::make_shared<Cursor>(std::move(*followed));
  auto pin = bk::PinRoot(ctx, write_store_.get(), EngineRootOf(ref));
  if (!pin) return errors::Fail(pin.error());
  auto root_pin = std::make_shared<RootPin>(RootPin{std::move(*pin)});
  auto built = NewWorldState(ctx, true, *cursor, write_store_, root_pin);
  if (!built) return errors::Fail(built.error());
  auto seqno = built->tx->State()->GetSeqno(ctx);
  if (!seqno) {
    built->tx->State()->Discard();
    return errors::Fail(seqno.error());
  }
  if (auto dropped = RecordWatchedHeadLocked(*cursor, *seqno)) r.release.push_back(dropped);
  if (head_) {
    if (head_->read_tx) r.discard.push_back(head_->read_tx);
    r.release.push_back(head_);
  }
  if (detach && write_tx_) r.Merge(DetachLocked(*write_tx_));
  auto next = std::make_shared<Head>();
  next->root = cursor;
  next->pin = root_pin;
  next->read_tx = built->tx;
  next->read_keep = built->keep;
  head_ = std::move(next);
  if (auto prev = PublishHeadLocked(*seqno)) r.release.push_back(std::move(prev));
  if (!defer_durability_) durable_seqno_ = std::max(durable_seqno_, *seqno);
  return r;
}

void Engine::DrainRetirement(Retirement r) {
  if (r.Empty()) return;
  for (auto& t : r.discard) t->State()->Discard();
  r.discard.clear();
  r.release.clear();
  if (r.write_rel) r.write_rel();
  if (r.counted) {
    auto l = bcast_.Lock();
    --retiring_;
    l.Broadcast();
  }
}

void Engine::FinishCommit() {
  auto l = bcast_.Lock();
  --committing_;
  l.Broadcast();
}

// ---- durability ----

Result<bool> Engine::SyncHeadLocked(const Context& ctx) {
  auto synced = write_store_->Sync(ctx);
  if (!synced) return synced;
  const ObjectRef head_ref = head_->root->GetRef();
  if (commit_fn_ && (!durable_head_ref_ || !EngineSameRoot(*durable_head_ref_, head_ref))) {
    if (Error e = ValidateRootRefLocked(ctx, head_ref)) return errors::Fail(e);
    const ObjectRef* prev = durable_head_ref_ ? &*durable_head_ref_ : nullptr;
    if (Error e = commit_fn_(ctx, prev, head_ref)) return errors::Fail(e);
  }
  durable_head_ref_ = head_ref;
  durable_seqno_ = std::max(durable_seqno_, HeadSeqnoLocked());
  return synced;
}

Result<bool> Engine::Sync(const Context& ctx) {
  auto l = bcast_.Lock();
  if (closed_) return errors::Fail(ErrEngineClosed());
  return SyncHeadLocked(ctx);
}

Result<uint64_t> Engine::SyncThrough(const Context& ctx, uint64_t seqno) {
  for (;;) {
    {
      auto l = bcast_.Lock();
      if (closed_) return errors::Fail(ErrEngineClosed());
      if (durable_seqno_ >= seqno) return durable_seqno_;
      if (HeadSeqnoLocked() >= seqno) {
        auto s = SyncHeadLocked(ctx);
        if (!s) return errors::Fail(s.error());
        return durable_seqno_;
      }
    }
    auto w = WaitSeqno(ctx, seqno);
    if (!w) return errors::Fail(w.error());
  }
}

Result<uint64_t> Engine::GetSeqno(const Context&) {
  auto p = pub_.load();
  if (!p) return errors::Fail(ErrEngineClosed());
  return p->seqno;
}

Result<uint64_t> Engine::WaitSeqno(const Context& ctx, uint64_t seqno) {
  for (;;) {
    auto l = bcast_.Lock();
    if (closed_) return errors::Fail(ErrEngineClosed());
    const uint64_t cur = HeadSeqnoLocked();
    if (cur >= seqno) return cur;
    auto ch = l.WaitCh();
    l.Unlock();
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
      return errors::Fail(base::context::Canceled());
    }
  }
}

// ---- heads from outside ----

std::optional<ObjectRef> Engine::GetRootRef() const {
  auto p = pub_.load();
  if (!p) return std::nullopt;
  return p->ref;
}

Error Engine::SetRootRef(const Context& ctx, const ObjectRef& ref) {
  auto l = bcast_.Lock();
  if (closed_) return ErrEngineClosed();
  auto r = InstallRootRefLocked(ctx, l, ref, true);
  if (!r) return r.error();
  if (!r->Empty()) {
    ++retiring_;
    r->counted = true;
  }
  l.Broadcast();
  l.Unlock();
  DrainRetirement(std::move(*r));
  return nullptr;
}

// ---- storage ----

Error Engine::AccessStorage(const Context& ctx, const ObjectRef* ref, bool read_only,
                            const AccessFn& fn) {
  auto p = pub_.load();
  if (!p) return ErrEngineClosed();
  Cursor c = p->root->Clone();
  if (read_only) {
    if (Error e = EngineSetReadOnlyCursor(ctx, c)) return e;
  }
  if (!ref) return fn(c);
  auto [cctx, cancel] = base::context::WithCancel(ctx);
  auto followed = c.FollowRef(cctx, ref);
  if (!followed) {
    cancel();
    return followed.error();
  }
  Error err = fn(*followed);
  followed->Release();
  cancel();
  return err;
}

Error Engine::AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) {
  return AccessStorage(ctx, ref, true, fn);
}

Result<StorageCursorPtr> Engine::BuildStorageCursorWith(const Context& ctx, bool read_only) {
  std::shared_ptr<Cursor> c;
  {
    auto l = bcast_.Lock();
    if (closed_ || !base_root_) return errors::Fail(ErrEngineClosed());
    c = std::make_shared<Cursor>(base_root_->Clone());
  }
  c->SetRootRef(nullptr);
  if (read_only) {
    if (Error e = EngineSetReadOnlyCursor(ctx, *c)) return errors::Fail(e);
  }
  return StorageCursorPtr(std::move(c));
}

Result<StorageCursorPtr> Engine::BuildStorageCursor(const Context& ctx) {
  return BuildStorageCursorWith(ctx, true);
}

Result<WorldStagePtr> Engine::StageWorldState(const Context&) {
  {
    auto l = bcast_.Lock();
    if (closed_) return errors::Fail(ErrEngineClosed());
  }
  WorldStagePtr st = NewStorageStage(write_storage_);
  if (defer_durability_) st = std::make_shared<EngineDeferredStage>(st, write_store_, le_);
  return st;
}

// ---- transactions ----

Result<TxPtr> Engine::NewTransaction(const Context& ctx, bool write) {
  auto t = NewBlockEngineTransaction(ctx, write);
  if (!t) return errors::Fail(t.error());
  return TxPtr(std::move(*t));
}

Result<EngineTxPtr> Engine::NewBlockEngineTransaction(const Context& ctx, bool write) {
  return write ? OpenWriteTx(ctx) : OpenReadTx(ctx);
}

Result<EngineTxPtr> Engine::OpenReadTx(const Context& ctx) {
  {
    std::lock_guard lk(snap_mu_);
    if (snap_closed_) return errors::Fail(ErrEngineClosed());
    ++opening_;
  }
  auto p = pub_.load();
  Result<BuiltState> built = errors::Fail(ErrEngineClosed());
  std::shared_ptr<Cursor> clone;
  if (p) {
    clone = std::make_shared<Cursor>(p->root->Clone());
    // The snapshot holds the published head (and so its pin) and its own cursor clone.
    struct Keep {
      std::shared_ptr<Published> pub;
      std::shared_ptr<Cursor> cursor;
    };
    built = NewWorldState(ctx, true, *clone, write_store_,
                          std::make_shared<Keep>(Keep{p, clone}));
  }
  std::unique_lock lk(snap_mu_);
  --opening_;
  if (snap_closed_) snap_idle_.notify_all();
  if (built && !snap_closed_) {
    EngineTxPtr t(new EngineTx(shared_from_this(), false));
    t->tx_ = built->tx;
    t->keep_ = built->keep;
    t->base_head_ref_ = p->ref;
    snapshots_.insert(t.get());
    return t;
  }
  lk.unlock();
  if (built) {
    built->tx->State()->Discard();
    return errors::Fail(ErrEngineClosed());
  }
  return errors::Fail(built.error());
}

Result<EngineTxPtr> Engine::OpenWriteTx(const Context& ctx) {
  auto rel = wmtx_.Lock(ctx);
  if (!rel) return errors::Fail(rel.error());
  auto l = bcast_.Lock();
  if (closed_) {
    l.Unlock();
    (*rel)();
    return errors::Fail(ErrEngineClosed());
  }
  auto built = BuildWriteState(ctx, l);
  if (!built) {
    l.Unlock();
    (*rel)();
    return errors::Fail(built.error());
  }
  EngineTxPtr t(new EngineTx(shared_from_this(), true));
  t->tx_ = built->tx;
  t->keep_ = built->keep;
  t->buf_ = built->buf;
  t->base_head_ref_ = head_->root->GetRef();
  write_tx_ = t.get();
  write_tx_rel_ = std::move(*rel);
  return t;
}

Result<TxPtr> Engine::ForkBlockTransaction(const Context& ctx, bool write) {
  auto l = bcast_.Lock();
  if (closed_) return errors::Fail(ErrEngineClosed());
  Result<BuiltState> built = errors::Fail(ErrEngineClosed());
  if (write) {
    built = BuildWriteState(ctx, l);
  } else {
    built = NewWorldState(ctx, true, *head_->root, write_store_, head_->pin);
  }
  if (!built) return errors::Fail(built.error());
  // The fork owns its state: dropping it discards the state and lets go of the pin.
  // The fork owns its state: dropping it lets go of the pin.
  auto tx = built->tx;
  auto keep = built->keep;
  return TxPtr(tx.get(), [tx, keep](world::Tx*) mutable {
    tx->State()->Discard();
    tx.reset();
    keep.reset();
  });
}

Engine::Retirement Engine::DetachLocked(EngineTx& tx) {
  Retirement r;
  tx.rel_.store(true);
  {
    std::lock_guard lk(tx.mu_);
    if (tx.tx_) r.discard.push_back(std::move(tx.tx_));
    if (tx.keep_) r.release.push_back(std::move(tx.keep_));
  }
  if (write_tx_ == &tx) {
    write_tx_ = nullptr;
    r.write_rel = std::move(write_tx_rel_);
  }
  return r;
}

void Engine::DiscardSnapshot(EngineTx& tx) {
  Retirement r;
  {
    std::lock_guard lk(snap_mu_);
    tx.rel_.store(true);
    if (snapshots_.erase(&tx) == 0) return;
    std::lock_guard tl(tx.mu_);
    if (tx.tx_) r.discard.push_back(std::move(tx.tx_));
    if (tx.keep_) r.release.push_back(std::move(tx.keep_));
    ++snap_retiring_;
  }
  DrainRetirement(std::move(r));
  std::lock_guard lk(snap_mu_);
  --snap_retiring_;
  snap_idle_.notify_all();
}

Error Engine::SetChangelogDisabled(const Context& ctx, bool disabled) {
  auto t = NewBlockEngineTransaction(ctx, true);
  if (!t) return t.error();
  auto cur = (*t)->Current();
  Result<bool> changed = cur ? (*cur)->State()->SetChangelogDisabled(ctx, disabled)
                             : Result<bool>(errors::Fail(cur.error()));
  if (!changed || !*changed) {
    (*t)->Discard();
    return changed ? nullptr : changed.error();
  }
  auto c = (*t)->CommitBlockTransaction(ctx);
  (*t)->Discard();
  return c ? nullptr : c.error();
}

// ---- close ----

void Engine::Close() {
  Retirement r;
  {
    auto l = bcast_.Lock();
    if (closed_) {
      while (!close_done_) {
        auto ch = l.WaitCh();
        l.Unlock();
        ch.Wait();
        l = bcast_.Lock();
      }
      return;
    }
    closed_ = true;
    if (head_) {
      if (head_->read_tx) r.discard.push_back(head_->read_tx);
      r.release.push_back(std::move(head_));
    }
    if (auto p = pub_.exchange(nullptr)) r.release.push_back(std::move(p));
    for (auto& w : watched_heads_) r.release.push_back(std::move(w));
    watched_heads_.clear();
    if (write_tx_) r.Merge(DetachLocked(*write_tx_));
    if (change_watch_) CloseChangeWatchLocked();
    {
      std::lock_guard lk(snap_mu_);
      snap_closed_ = true;
      for (EngineTx* t : snapshots_) {
        t->rel_.store(true);
        std::lock_guard tl(t->mu_);
        if (t->tx_) r.discard.push_back(std::move(t->tx_));
        if (t->keep_) r.release.push_back(std::move(t->keep_));
      }
      snapshots_.clear();
    }
    if (!r.Empty()) {
      ++retiring_;
      r.counted = true;
    }
    l.Broadcast();
  }
  DrainRetirement(std::move(r));
  {
    auto l = bcast_.Lock();
    while (retiring_ > 0 || committing_ > 0 || change_watches_ > 0) {
      auto ch = l.WaitCh();
      l.Unlock();
      ch.Wait();
      l = bcast_.Lock();
    }
  }
  {
    std::unique_lock lk(snap_mu_);
    snap_idle_.wait(lk, [&] { return opening_ == 0 && snap_retiring_ == 0; });
  }
  std::optional<Cursor> base;
  {
    auto l = bcast_.Lock();
    base = std::move(base_root_);
    base_root_.reset();
  }
  // In deferred mode, blocks still buffered belong to heads nobody made durable: they go with the
  // buffer, as a crash would lose them.
  if (base) base->Release();
  auto l = bcast_.Lock();
  close_done_ = true;
  l.Broadcast();
}

// ---- EngineTx ----

EngineTx::~EngineTx() { Discard(); }

Result<std::shared_ptr<WorldTx>> EngineTx::Current() const {
  std::lock_guard lk(mu_);
  if (!tx_) return errors::Fail(ErrDiscarded());
  return tx_;
}

void EngineTx::Discard() {
  if (rel_.exchange(true)) return;
  if (!write_) {
    engine_->DiscardSnapshot(*this);
    return;
  }
  Engine::Retirement r;
  {
    auto l = engine_->bcast_.Lock();
    r = engine_->DetachLocked(*this);
    if (!r.Empty()) {
      ++engine_->retiring_;
      r.counted = true;
    }
  }
  engine_->DrainRetirement(std::move(r));
}

Result<ObjectRef> EngineTx::CommitBlockTransaction(const Context& ctx) {
  if (!write_) {
    Discard();
    return errors::Fail(ErrReadOnly());
  }
  if (rel_.exchange(true)) return errors::Fail(ErrDiscarded());
  Engine& e = *engine_;
  std::shared_ptr<WorldTx> wtx;
  std::shared_ptr<void> keep;
  {
    auto l = e.bcast_.Lock();
    if (e.write_tx_ != this) return errors::Fail(ErrDiscarded());
    std::lock_guard lk(mu_);
    wtx = tx_;
    keep = keep_;
    ++e.committing_;
  }
  struct Finish {
    Engine& e;
    ~Finish() { e.FinishCommit(); }
  } finish{e};

  Error err;
  bk::RefPtr root;
  auto committed = wtx->CommitBlockTransaction(ctx);
  if (!committed) {
    err = committed.error();
  } else {
    root = *committed;
    if (Error v = bk::Validate(root.get(), false)) err = v;
  }
  if (!err) {
    // Only the blocks the new root reaches go down to the engine's store.
    const bk::BlockRef roots[] = {*root};
    err = buf_->DrainReachable(ctx, roots);
  }

  Engine::Retirement r;
  ObjectRef next;
  {
    auto l = e.bcast_.Lock();
    if (e.write_tx_ != this) {
      if (!err) err = ErrDiscarded();
    } else {
      if (!err) {
        next = e.head_->root->GetRef();
        if (!next.root_ref || !next.root_ref->EqualVT(*root)) {
          next.root_ref = *root;
          if (!e.defer_durability_) {
            auto synced = e.write_store_->Sync(ctx);
            if (!synced) err = synced.error();
            if (!err) {
              const bk::BlockRef refs[] = {*root};
              err = bk::MarkDerivedRootsComplete(ctx, e.write_store_.get(),
                                                 EngineRootOf(base_head_ref_), refs);
            }
            if (!err) err = e.ValidateRootRefLocked(ctx, next);
            if (!err && e.commit_fn_) err = e.commit_fn_(ctx, &base_head_ref_, next);
            if (!err) e.durable_head_ref_ = next;
          }
          if (!err) {
            auto installed = e.InstallRootRefLocked(ctx, l, next, true);
            if (!installed) err = installed.error();
            else r = std::move(*installed);
          }
        }
      }
      if (e.write_tx_ == this) r.Merge(e.DetachLocked(*this));
      if (!r.Empty()) {
        ++e.retiring_;
        r.counted = true;
      }
      l.Broadcast();
    }
  }
  wtx.reset();
  keep.reset();
  e.DrainRetirement(std::move(r));
  if (err) return errors::Fail(err);
  return next;
}

Error EngineTx::Commit(const Context& ctx) {
  auto c = CommitBlockTransaction(ctx);
  return c ? nullptr : c.error();
}

#define ENGINE_TX_CALL(expr)                              \
  do {                                                    \
    auto cur = Current();                                 \
    if (!cur) return errors::Fail(cur.error());           \
    return (*cur)->expr;                                  \
  } while (0)
#define ENGINE_TX_CALL_ERR(expr)     \
  do {                               \
    auto cur = Current();            \
    if (!cur) return cur.error();    \
    return (*cur)->expr;             \
  } while (0)

Error EngineTx::AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) {
  ENGINE_TX_CALL_ERR(AccessCayleyGraph(ctx, write, fn));
}
Error EngineTx::AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) {
  if (write_) ENGINE_TX_CALL_ERR(AccessWorldState(ctx, ref, fn));
  return engine_->AccessWorldState(ctx, ref, fn);
}
ApplyOutcome EngineTx::ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) {
  auto cur = Current();
  if (!cur) return ApplyOutcome{0, false, cur.error()};
  return (*cur)->ApplyWorldOp(ctx, op, sender);
}
Result<StorageCursorPtr> EngineTx::BuildStorageCursor(const Context& ctx) {
  if (write_) ENGINE_TX_CALL(BuildStorageCursor(ctx));
  return engine_->BuildStorageCursor(ctx);
}
Result<ObjectStatePtr> EngineTx::CreateObject(const Context& ctx, std::string_view key,
                                              const ObjectRef* root) {
  ENGINE_TX_CALL(CreateObject(ctx, key, root));
}
Error EngineTx::DeleteGraphObject(const Context& ctx, std::string_view key) {
  ENGINE_TX_CALL_ERR(DeleteGraphObject(ctx, key));
}
Error EngineTx::DeleteGraphQuad(const Context& ctx, const GraphQuad& q) {
  ENGINE_TX_CALL_ERR(DeleteGraphQuad(ctx, q));
}
Result<bool> EngineTx::DeleteObject(const Context& ctx, std::string_view key) {
  ENGINE_TX_CALL(DeleteObject(ctx, key));
}
Result<ObjectStatePtr> EngineTx::GetObject(const Context& ctx, std::string_view key) {
  ENGINE_TX_CALL(GetObject(ctx, key));
}
Result<uint64_t> EngineTx::GetSeqno(const Context& ctx) { ENGINE_TX_CALL(GetSeqno(ctx)); }
Result<bool> EngineTx::HasObject(const Context& ctx, std::string_view key) {
  ENGINE_TX_CALL(HasObject(ctx, key));
}

namespace {
// An iterator whose every call fails with the error of the transaction it came from.
class EngineFailedIterator final : public ObjectIterator {
 public:
  explicit EngineFailedIterator(Error err) : err_(std::move(err)) {}
  void Close() override {}
  Error Err() const override { return err_; }
  std::string Key() const override { return {}; }
  bool Next() override { return false; }
  Error Seek(std::string_view) override { return err_; }
  bool Valid() const override { return false; }

 private:
  Error err_;
};
}  // namespace

ObjectIteratorPtr EngineTx::IterateObjects(const Context& ctx, std::string_view prefix,
                                           bool reversed) {
  auto cur = Current();
  if (!cur) return std::make_unique<EngineFailedIterator>(cur.error());
  return (*cur)->IterateObjects(ctx, prefix, reversed);
}
Result<ListedObjects> EngineTx::ListObjectsWithType(const Context& ctx, std::string_view type_id,
                                                    std::string_view start_after,
                                                    uint32_t limit) {
  ENGINE_TX_CALL(ListObjectsWithType(ctx, type_id, start_after, limit));
}
Result<std::vector<GraphQuad>> EngineTx::LookupGraphQuads(const Context& ctx,
                                                          const GraphQuad& filter,
                                                          uint32_t limit) {
  ENGINE_TX_CALL(LookupGraphQuads(ctx, filter, limit));
}
Result<std::vector<std::vector<GraphQuad>>> EngineTx::LookupGraphQuadsBatch(
    const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) {
  ENGINE_TX_CALL(LookupGraphQuadsBatch(ctx, filters, limit));
}
Result<GraphPathQueryResult> EngineTx::QueryGraphPath(const Context& ctx,
                                                      const GraphPathQuery& q) {
  ENGINE_TX_CALL(QueryGraphPath(ctx, q));
}
Result<ObjectStatePtr> EngineTx::RenameObject(const Context& ctx, std::string_view old_key,
                                              std::string_view new_key, bool descendants) {
  ENGINE_TX_CALL(RenameObject(ctx, old_key, new_key, descendants));
}
Error EngineTx::SetGraphQuad(const Context& ctx, const GraphQuad& q) {
  ENGINE_TX_CALL_ERR(SetGraphQuad(ctx, q));
}
Result<WorldStagePtr> EngineTx::StageWorldState(const Context&) {
  if (!write_) return errors::Fail(ErrReadOnly());
  auto cur = Current();
  if (!cur) return errors::Fail(ErrReadOnly());
  // The stage shares the transaction: the state stays alive while the stage is used.
  struct Stage final : WorldStage {
    std::shared_ptr<WorldTx> tx;
    WorldStagePtr inner;
    Error AccessWorldState(const Context& c, const ObjectRef* r, const AccessFn& f) override {
      return inner->AccessWorldState(c, r, f);
    }
    Result<StorageCursorPtr> BuildStorageCursor(const Context& c) override {
      return inner->BuildStorageCursor(c);
    }
    Error ReleaseRoots(const Context& c, const std::vector<BlockRef>& roots) override {
      return inner->ReleaseRoots(c, roots);
    }
    void Release() override { inner->Release(); }
  };
  auto st = std::make_shared<Stage>();
  st->tx = *cur;
  st->inner = NewPassthroughStage(*(*cur)->State());
  return WorldStagePtr(st);
}
Result<bool> EngineTx::Sync(const Context& ctx) { return engine_->Sync(ctx); }
Result<uint64_t> EngineTx::WaitSeqno(const Context& ctx, uint64_t seqno) {
  ENGINE_TX_CALL(State()->WaitSeqno(ctx, seqno));
}
Result<bool> EngineTx::PurgeObject(const Context& ctx, std::string_view key) {
  ENGINE_TX_CALL(PurgeObject(ctx, key));
}
Result<std::vector<ObjectRootRef>> EngineTx::GetObjectRootRefsBatch(
    const Context& ctx, const std::vector<std::string>& keys) {
  ENGINE_TX_CALL(GetObjectRootRefsBatch(ctx, keys));
}

#undef ENGINE_TX_CALL
#undef ENGINE_TX_CALL_ERR

}  // namespace db::world::block
