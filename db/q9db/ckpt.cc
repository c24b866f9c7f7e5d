// Checkpoints: when they start, which kind of tree they build, the background build beside
// committing writers, the crash-safe save of the tree with its free-space map and superblock,
// relocation of values and moving the log lower in the file.
#include <algorithm>

#include "base/task/task.h"
#include "db/q9db/db.h"
#include "db/q9db/flusher.h"

namespace db::q9db {

namespace errors = base::errors;
using errors::Fail;

const Error& ErrSpaceReloaded() {
  static const Error e = errors::New("checkpoint space reloaded");
  return e;
}

namespace {
Context Bg() { return base::context::Background(); }
int64_t Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}
constexpr size_t kMergeBatch = 16384;
constexpr uint64_t kMergeFreedMax = 65536;
constexpr size_t kMaxDeltas = 64;
}  // namespace

// One build: the snapshot it reads, what it writes and what its save needs.
struct DB::Tree {
  StatePtr st;
  int stripe = -1;  // the reference on st of a background build
  int kind = 0;     // 0 whole rebuild, 1 delta, 2 merge
  std::shared_ptr<Delta> delta;
  size_t drop_deltas = 0;
  std::vector<uint64_t> dropped;
  uint16_t round = 0;
  std::optional<std::string> cursor;
  std::unique_ptr<PageWriter> out;
  std::unique_ptr<Builder> b;
  std::optional<Child> top;
  std::optional<uint64_t> sp;  // the map the build reserved from
  std::optional<Carried> carried;
  uint64_t carried_seq = 0;
  struct Save {
    Run rec;
    uint64_t from = 0;
    uint64_t seq = 0;
    ExtentRef old;
    std::optional<Space> sp;
    std::string enc;
    std::vector<uint16_t> live;
  };
  std::optional<Save> save;
};

int64_t DB::Threshold(const State& st) const {
  return std::min(opts_.checkpoint_max,
                  std::max(opts_.checkpoint_min, int64_t(st.sb.tree_pages * kPageSize / 2)));
}

Error DB::AfterCommit(const Context&) {
  if (ckpt_err_) return std::exchange(ckpt_err_, nullptr);
  StatePtr st = cur_.load();
  int64_t t = Threshold(*st);
  if (st->overlay_bytes > t || st->log_bytes > 2 * t) StartCheckpoint();
  return nullptr;
}

std::pair<int, bool> DB::Plan(const State& st) {
  if (!DeltaMode()) return {0, st.seq != st.ckpt};
  int64_t t = Threshold(st);
  size_t n = st.deltas.size();
  if (st.seq != st.ckpt &&
      (st.overlay_bytes > t || st.log_bytes > 2 * t || merge_freed_ > kMergeFreedMax) &&
      n < kMaxDeltas) {
    return {1, true};
  }
  uint64_t sum = 0;
  for (const DeltaRef& d : st.sb.deltas) sum += d.pages;
  if (st.sb.round == 0 && st.sb.deltas.size() < 16 &&
      std::max<uint64_t>(st.sb.tree_pages, 1) > 8 * sum) {
    return {1, false};
  }
  return {2, merge_freed_ <= kMergeFreedMax || n >= kMaxDeltas};
}

void DB::StartCheckpoint() {
  bool idle = false;
  if (!building_.compare_exchange_strong(idle, true)) return;
  if (!opts_.single_process) {
    auto t = s_->Lock(kCheckpointLock, false);
    if (!t || !*t) {
      EndBuild();
      return;
    }
    build_locked_ = true;
  }
  changed_.clear();
  auto [st, stripe] = Acquire();
  auto [kind, build] = Plan(*st);
  if (!build) {
    Release(st, stripe);
    UnlockBuild();
    EndBuild();
    return;
  }
  std::shared_ptr<Tree> t = NewTree(st, stripe, kind, true);
  bcast_.HoldLock([&](auto, auto) { tasks_++; });
  base::task::Start([this, t] {
    RunCheckpoint(t);
    EndBuild();
    Chain();
    bcast_.HoldLock([&](auto broadcast, auto) {
      tasks_--;
      broadcast();
    });
  });
}

std::shared_ptr<DB::Tree> DB::NewTree(StatePtr st, int stripe, int kind, bool background) {
  auto t = std::make_shared<Tree>();
  t->st = std::move(st);
  t->stripe = stripe;
  t->kind = kind;
  Tree* tp = t.get();
  PageWriter::ReserveFn reserve = [this, tp](uint64_t want) { return Reserve(*tp, want); };
  PageWriter::WriteFn write = [this](Bytes data, uint64_t page) { return WritePages(data, page); };
  if (background) {
    reserve = [this, tp](uint64_t want) -> Result<Run> {
      if (Error e = LockAs(Bg(), 1)) return Fail(e);
      auto r = Reserve(*tp, want);
      Unlock(nullptr);
      return r;
    };
    write = [this, tp](Bytes data, uint64_t page) -> Error {
      bool shared = !opts_.single_process;
      if (shared) {
        if (Error e = LockAs(Bg(), 1)) return e;
      }
      Error err;
      {
        std::lock_guard l(sp_mtx_);
        if (!sp_ || !tp->sp || *tp->sp != sp_id_ || closing_.load()) {
          err = ErrSpaceReloaded();
        } else {
          checkpoint_bytes_.fetch_add(data.size());
          err = WritePages(data, page);
        }
      }
      if (shared) Unlock(nullptr);
      return err;
    };
  }
  t->out = std::make_unique<PageWriter>(&p_->cache(), std::move(reserve), std::move(write));
  t->b = std::make_unique<Builder>(p_.get(), t->out.get());
  return t;
}

Error DB::WritePages(Bytes data, uint64_t page) {
  flush_->Yield();
  return s_->WriteFull(data, PageOff(page));
}

Result<Run> DB::Reserve(Tree& t, uint64_t want) {
  if (!sp_) return Fail(ErrSpaceReloaded());
  if (!t.sp) t.sp = sp_id_;
  if (*t.sp != sp_id_ || closing_.load()) return Fail(ErrSpaceReloaded());
  auto r = sp_->Fit(1, want);
  Run run = r ? *r : sp_->Alloc(want);
  sp_->AddReserved(run);
  return run;
}

void DB::RunCheckpoint(std::shared_ptr<Tree> t) {
  auto t0 = std::chrono::steady_clock::now();
  auto done = [&] {
    if (t->st) Release(t->st, t->stripe);
    t->st = nullptr;
    checkpoints_.fetch_add(1);
    checkpoint_nanos_.fetch_add(Since(t0));
  };
  Error err = BuildTree(*t);
  if (!err) {
    auto b = s_->FlushBarrier();
    if (!b) err = b.error();
  }
  if (!err && t->kind != 2) err = CarryOver(Bg(), *t);
  if (LockAs(Bg(), 1)) {
    UnlockBuild();
    done();
    return;
  }
  if (errors::Is(err, ErrSpaceReloaded())) {
    Evict(*t);
    err = nullptr;
  } else if (!err) {
    err = PrepareTree(*t);
    if (!err && t->save) {
      Unlock(nullptr);
      Error enc = EncodeSpace(*t);
      if (LockAs(Bg(), 1)) {
        UnlockBuild();
        done();
        return;
      }
      err = enc ? enc : SaveTree(Bg(), *t);
    }
  }
  if (t->st) Release(t->st, t->stripe);
  t->st = nullptr;
  if (!err) err = ReleaseNow(Bg());
  ckpt_err_ = err;
  UnlockBuild();
  Unlock(err);
  checkpoints_.fetch_add(1);
  checkpoint_nanos_.fetch_add(Since(t0));
}

Error DB::CheckpointHeld(const Context& ctx) {
  StatePtr st = cur_.load();
  if (st->seq == st->ckpt) return nullptr;
  int kind = DeltaMode() && st->deltas.size() < kMaxDeltas ? 1 : 0;
  auto t = NewTree(st, -1, kind, false);
  Error err = BuildTree(*t);
  if (!err) err = PrepareTree(*t);
  if (!err && t->save) {
    err = EncodeSpace(*t);
    if (!err) err = SaveTree(ctx, *t);
  }
  t->st = nullptr;
  return err;
}

void DB::Chain() {
  if (!DeltaMode() || closing_.load()) return;
  if (LockAs(Bg(), 1)) return;
  if (!ckpt_err_) StartCheckpoint();
  Unlock(nullptr);
}

void DB::Kick() {
  if (!DeltaMode()) return;
  if (Lock(Bg())) return;
  StartCheckpoint();
  Unlock(nullptr);
}

void DB::EndBuild() {
  bcast_.HoldLock([&](auto broadcast, auto) {
    building_ = false;
    broadcast();
  });
}

void DB::UnlockBuild() {
  bool was = true;
  if (build_locked_.compare_exchange_strong(was, false)) s_->Unlock(kCheckpointLock);
}

Error DB::WaitBuild(const Context& ctx) {
  int64_t w = opts_.commit_wait_max;
  auto within = [&] {
    StatePtr st = cur_.load();
    return st->overlay_bytes <= w && st->log_bytes <= 2 * w;
  };
  if (within()) return nullptr;
  auto t0 = std::chrono::steady_clock::now();
  Error err;
  for (;;) {
    base::wait::WaitCh ch;
    bcast_.HoldLock([&](auto, auto get) {
      if (building_.load() && !within()) ch = get();
    });
    if (ch.IsNull()) break;
    if ((err = util::broadcast::WaitAny(ctx, {ch}))) break;
  }
  build_waits_.fetch_add(1);
  build_wait_nanos_.fetch_add(Since(t0));
  return err;
}

// Gathering changes.

namespace {

std::vector<Change> OverlayChanges(const State& st) {
  std::vector<Change> out;
  out.reserve(st.overlay.Len());
  st.overlay.Scan([&](const OEntry& e) {
    out.push_back({std::string(e.key), e.del, DVal::Of(e.del ? Value::Deleted() : e.val)});
    return true;
  });
  return out;
}

}  // namespace

Error DB::BuildTree(Tree& t) {
  switch (t.kind) {
    case 1:
      return BuildDelta(t);
    case 2:
      return BuildMerge(t);
    default:
      return BuildWhole(t);
  }
}

Error DB::DropDeltas(Tree& t, std::span<const DeltaPtr> ds) {
  for (const DeltaPtr& d : ds) {
    if (Error e = DeltaPages(*p_, t.dropped, *d)) return e;
  }
  if (t.kind == 1) t.drop_deltas = ds.size();
  return nullptr;
}

Error DB::ApplyChanges(Tree& t, std::vector<Change> changes) {
  if (changes.empty()) {
    if (t.st->root != 0) t.top = Child{std::nullopt, t.st->root, nullptr};
    return t.out->Flush();
  }
  auto top = t.b->Build(t.st->root, changes);
  if (!top) return top.error();
  t.top = std::move(*top);
  if (!t.top) return t.out->Flush();
  return t.b->Place(*t.top);
}

Error DB::BuildWhole(Tree& t) {
  std::vector<Change> changes = OverlayChanges(*t.st);
  if (!t.st->deltas.empty()) {
    auto all = ScanDeltas(*p_, t.st->deltas, std::nullopt, SIZE_MAX);
    if (!all) return all.error();
    changes = OverChanges(std::move(changes), std::move(all->changes));
    if (Error e = DropDeltas(t, t.st->deltas)) return e;
  }
  return ApplyChanges(t, std::move(changes));
}

Error DB::BuildDelta(Tree& t) {
  const State& st = *t.st;
  std::vector<Change> changes = OverlayChanges(st);
  if (!st.deltas.empty() && st.sb.round < st.deltas.size() &&
      st.deltas[0]->ref.pages < st.sb.tree_pages / 64) {
    auto one = ScanDeltas(*p_, {st.deltas.data(), 1}, std::nullopt, SIZE_MAX);
    if (!one) return one.error();
    changes = OverChanges(std::move(changes), std::move(one->changes));
    if (Error e = DropDeltas(t, {st.deltas.data(), 1})) return e;
  }
  if (changes.empty()) return t.out->Flush();
  std::vector<uint64_t> words(std::max<size_t>(1, 10 * changes.size() / 64));
  for (Change& c : changes) {
    AddDeltaFilter(words, c.key);
    if (c.del) {
      c.del = false;
      c.val = DVal{{}, {}, false, true};
    }
  }
  auto top = t.b->Build(0, changes);
  if (!top) return top.error();
  t.top = std::move(*top);
  if (Error e = t.b->Place(*t.top)) return e;
  auto d = WriteDelta(*t.out, t.top->page, std::move(words));
  if (!d) return d.error();
  if (Error e = t.out->Flush()) return e;
  t.delta = std::make_shared<Delta>(**d);
  t.delta->ref.pages = t.out->count();
  return nullptr;
}

Error DB::BuildMerge(Tree& t) {
  const State& st = *t.st;
  t.round = st.sb.round;
  t.cursor = st.sb.cursor;
  if (t.round == 0 || t.round > st.deltas.size()) {
    t.round = uint16_t(st.deltas.size());
    t.cursor.reset();
  }
  std::span<const DeltaPtr> ds(st.deltas.data() + st.deltas.size() - t.round, t.round);
  auto scan = ScanDeltas(*p_, ds, t.cursor, kMergeBatch);
  if (!scan) return scan.error();
  if (!scan->changes.empty()) t.cursor = scan->changes.back().key;
  if (scan->done) {
    t.drop_deltas = t.round;
    if (Error e = DropDeltas(t, ds)) return e;
  }
  return ApplyChanges(t, std::move(scan->changes));
}

// Saving.

Error DB::CarryOver(const Context& ctx, Tree& t) {
  StatePtr cur = cur_.load();
  t.carried.emplace(t.st->seq, Threshold(*cur));
  t.carried_seq = cur->seq;
  cur->overlay.Scan([&](const OEntry& e) {
    t.carried->Add(e);
    return true;
  });
  if (Error e = LockAs(ctx, 1)) return e;
  std::vector<Record> recs = changed_;
  Unlock(nullptr);
  for (const Record& r : recs) {
    if (r.seq <= t.carried_seq) continue;
    t.carried->AddRecord(r);
    t.carried_seq = r.seq;
  }
  return nullptr;
}

void DB::Evict(Tree& t) {
  for (const Run& r : t.out->runs()) p_->cache().Drop(r.start, r.n);
}

Space::Retired DB::RetiredOf(Tree& t) {
  Space::Retired r;
  r.runs = t.out->runs();
  r.next = t.out->next();
  r.merge = t.kind == 2;
  r.tag = r.merge ? t.st->ckpt + 1 : t.st->seq;
  r.pages = t.b->freed;
  r.pages.insert(r.pages.end(), t.dropped.begin(), t.dropped.end());
  r.log_end = t.st->end;
  return r;
}

Error DB::PrepareTree(Tree& t) {
  if (t.sp && (!sp_ || *t.sp != sp_id_)) {
    Evict(t);
    return nullptr;
  }
  StatePtr cur = cur_.load();
  if (cur->gen != t.st->gen) {
    sp_->DropReserved(t.out->runs());
    Evict(t);
    for (const Run& r : t.out->runs()) sp_->GiveBack(r);
    return nullptr;
  }
  const auto& chunks = sp_->chunks();
  if (std::none_of(chunks.begin(), chunks.end(),
                   [&](const Run& c) { return PageOff(c.End()) == t.st->end; })) {
    return errors::Wrap(ErrChecksum(), "log chunk not in the space");
  }
  sp_->CloseOpen(cur->seq);
  uint64_t l = space_len_ ? space_len_ : cur->sb.space.n;
  Run rec = sp_->Alloc((l + l / 8 + kPageSize - 1) / kPageSize + 1);
  sp_->AddReserved(rec);
  Tree::Save sv;
  sv.rec = rec;
  sv.from = sp_id_;
  sv.seq = cur->seq;
  sv.old = cur->sb.space;
  sv.sp.emplace(sp_->Clone(std::move(save_live_)));
  save_live_.clear();
  sv.sp->DropReserved({&rec, 1});
  t.save = std::move(sv);
  return nullptr;
}

Error DB::EncodeSpace(Tree& t) {
  std::sort(t.b->freed.begin(), t.b->freed.end());
  Tree::Save& sv = *t.save;
  Error err = sv.sp->Retire(RetiredOf(t), sv.old);
  if (!err) sv.enc = sv.sp->Encode();
  sv.live = sv.sp->TakeLive();
  sv.sp.reset();
  return err;
}

Result<ExtentRef> DB::WriteSpaceRecord(Run run, std::string bytes) {
  bytes.resize(PageOff(run.n), '\0');
  if (Error e = s_->WriteFull(AsBytes(bytes), PageOff(run.start))) return Fail(e);
  return ExtentRef{PageOff(run.start), uint32_t(bytes.size()), Crc(AsBytes(bytes))};
}

Error DB::WriteSuper(bool first, const Superblock& sb) {
  std::string b = sb.Encode();
  if (Error e = s_->WriteFull(AsBytes(b), PageOff(sb.Page()))) return e;
  if (!sb.deltas.empty() && first) {
    auto bar = s_->FlushBarrier();
    if (!bar) return bar.error();
    return s_->WriteFull(AsBytes(b), PageOff(sb.Page() == 2 ? 3 : 2));
  }
  return nullptr;
}

Error DB::SaveTree(const Context& ctx, Tree& t) {
  Tree::Save& sv = *t.save;
  save_live_ = std::move(sv.live);
  if (!sp_ || sp_id_ != sv.from) {
    Evict(t);
    return nullptr;
  }
  sp_->DropReserved({&sv.rec, 1});
  StatePtr cur = cur_.load();
  const State& st = *t.st;
  if (cur->gen != st.gen) {
    sp_->DropReserved(t.out->runs());
    Evict(t);
    for (const Run& r : t.out->runs()) sp_->GiveBack(r);
    sp_->GiveBack(sv.rec);
    return nullptr;
  }
  uint64_t root = t.top ? t.top->page : 0;
  if (Error e = sp_->Retire(RetiredOf(t), sv.old)) return e;

  // The new free-space map record, into its own run.
  Result<ExtentRef> ext;
  uint64_t space_seq;
  if (sv.rec.n < (sv.enc.size() + kPageSize - 1) / kPageSize) {
    sp_->GiveBack(sv.rec);
    sp_->CloseOpen(cur->seq);
    auto [run, bytes] = sp_->AllocRecord();
    space_len_ = bytes.size();
    ext = WriteSpaceRecord(run, std::move(bytes));
    space_seq = cur->seq;
  } else {
    space_len_ = sv.enc.size();
    ext = WriteSpaceRecord(sv.rec, std::move(sv.enc));
    space_seq = sv.seq;
  }
  if (!ext) return ext.error();

  // Everything the superblock will name is durable before it is written.
  uint64_t newest = flush_->Newest();
  auto bar = s_->FlushBarrier();
  if (!bar) return bar.error();
  if (*bar) flush_->SetDurable(*cur, newest);

  Superblock sb = cur->sb;
  sb.gen = cur->gen + 1;
  sb.space = *ext;
  sb.space_seq = space_seq;
  std::vector<DeltaPtr> deltas;
  uint64_t tree_pages = t.out->count() + cur->sb.tree_pages - t.b->freed.size();
  if (t.kind != 2) {
    sb.seq = st.seq;
    sb.count = uint64_t(st.count);
    sb.log_pos = st.pos;
    sb.log_end = st.end;
    sb.log_crc = st.crc;
  }
  if (t.kind == 1) {
    deltas.assign(st.deltas.begin() + ptrdiff_t(t.drop_deltas), st.deltas.end());
    if (t.delta) deltas.insert(deltas.begin(), t.delta);
  } else {
    sb.root = root;
    sb.tree_pages = tree_pages;
    if (t.kind == 2) {
      deltas.assign(st.deltas.begin(), st.deltas.end() - ptrdiff_t(t.drop_deltas));
      bool open = t.drop_deltas == 0;
      sb.round = open ? t.round : 0;
      sb.cursor = open ? t.cursor : std::nullopt;
    } else {
      sb.round = 0;
      sb.cursor.reset();
    }
  }
  sb.deltas.clear();
  for (const DeltaPtr& d : deltas) sb.deltas.push_back(d->ref);
  own_gen_ = sb.gen;
  if (Error e = WriteSuper(cur->sb.deltas.empty(), sb)) return e;
  if (t.kind == 2) {
    merge_freed_ += t.b->freed.size() + t.dropped.size();
  } else {
    merge_freed_ = 0;
  }

  StatePtr next = cur->Derive();
  next->gen = sb.gen;
  next->sb = sb;
  next->root = sb.root;
  next->deltas = std::move(deltas);
  if (t.kind != 2) {
    if (!t.carried) {
      t.carried.emplace(st.seq, std::clamp<int64_t>(int64_t(sb.tree_pages * kPageSize / 2),
                                                    opts_.checkpoint_min, opts_.checkpoint_max));
      t.carried_seq = cur->seq;
      cur->overlay.Scan([&](const OEntry& e) {
        t.carried->Add(e);
        return true;
      });
    }
    for (const Record& r : changed_) {
      if (r.seq > t.carried_seq) t.carried->AddRecord(r);
    }
    next->ckpt = sb.seq;
    next->logged = std::max(next->logged, sb.seq);
    next->overlay = std::move(t.carried->overlay);
    next->filter = std::move(t.carried->filter);
    next->overlay_bytes = t.carried->bytes;
    next->log_bytes = cur->log_bytes - st.log_bytes;
  }
  changed_.clear();
  if (Error e = Publish(ctx, next)) return e;
  sp_gen_ = sb.gen;
  return Punch();
}

Error DB::ReleaseNow(const Context&) {
  if (!sp_) return nullptr;
  Record r;
  if (Error e = ReleaseSpace(*cur_.load(), r)) return e;
  if (opts_.single_process || build_locked_.load()) return Punch();
  auto t = s_->Lock(kCheckpointLock, false);
  if (!t) return t.error();
  if (!*t) return nullptr;
  Error e = Punch();
  s_->Unlock(kCheckpointLock);
  return e;
}

Error DB::CheckpointDurable(const Context& ctx) {
  if (Error e = CheckpointHeld(ctx)) return e;
  StatePtr st = cur_.load();
  return flush_->SyncThrough(ctx, st->seq, st->ckpt);
}

Error DB::Checkpoint(const Context& ctx) {
  if (opts_.read_only) return ErrReadOnlyDB();
  if (Error e = LockIdleDB(ctx)) return e;
  Error err = CheckpointDurable(ctx);
  Unlock(err);
  return err;
}

// Moving data lower.

Error DB::Relocate(const Context& ctx, int64_t budget, int64_t limit) {
  StatePtr st = cur_.load();
  Iterator it(p_.get(), st, nullptr, "", false, true);
  std::optional<std::string_view> from;
  if (reloc_key_) from = *reloc_key_;
  it.SeekTo(from);
  struct Move {
    std::string key;
    TEntry e;
  };
  std::vector<Move> moves;
  int64_t bytes = 0, seen = 0;
  for (; it.Valid() && bytes < budget && (limit <= 0 || seen < limit); it.Next()) {
    seen++;
    Value v = it.Stored();
    if (!v.is_ref) continue;
    uint64_t page = v.ref.off / kPageSize;
    uint16_t live = sp_->Live(page);
    if (live > 2047 && !(page >= sp_->end() * 3 / 4 && sp_->Lower(v.ref.n, page))) continue;
    auto data = p_->ReadValue(v);
    if (!data) return data.error();
    moves.push_back({std::string(it.Key()), TEntry{false, std::move(*data)}});
    bytes += v.ref.n;
  }
  if (it.Err()) return it.Err();
  if (it.Valid()) {
    reloc_key_ = std::string(it.Key());
  } else {
    reloc_key_.reset();
  }
  if (moves.empty()) return nullptr;
  sp_->CloseOpen(st->seq);
  std::vector<Write> entries;
  entries.reserve(moves.size());
  for (const Move& m : moves) entries.push_back({m.key, &m.e});
  return Commit(ctx, st, entries, true, true);
}

Error DB::MoveLog(const Context& ctx) {
  StatePtr st = cur_.load();
  auto run = sp_->Fit(256, 256);
  if (!run) return nullptr;
  if (PageOff(run->start) > st->pos) {
    sp_->GiveBack(*run);
    return nullptr;
  }
  sp_->AddChunk(*run);
  Record j;
  j.seq = st->seq + 1;
  j.kind = kJump;
  j.next = *run;
  std::string b = j.Encode(st->crc);
  if (Error e = s_->WriteFull(AsBytes(b), st->pos)) return e;
  if (Error e = s_->FlushOrdered()) return e;
  StatePtr next = st->Derive();
  std::vector<Record> recs{j};
  recent_->Add(recs);
  next->Apply(recs);
  next->pos = PageOff(run->start);
  next->end = PageOff(run->End());
  own_seq_ = next->seq;
  if (Error e = Publish(ctx, next)) return e;
  sp_seq_ = next->seq;
  return nullptr;
}

Error DB::CompactHeld(const Context& ctx) {
  for (int round = 0; round < 2; round++) {
    reloc_key_.reset();
    do {
      if (Error e = Relocate(ctx, 64 << 20, 0)) return e;
    } while (reloc_key_);
    if (Error e = CheckpointDurable(ctx)) return e;
    if (Error e = ReleaseNow(ctx)) return e;
    if (Error e = MoveLog(ctx)) return e;
  }
  return nullptr;
}

Error DB::Compact(const Context& ctx) {
  if (opts_.read_only) return ErrReadOnlyDB();
  if (Error e = LockIdleDB(ctx)) return e;
  Error err = CompactHeld(ctx);
  Unlock(err);
  return err;
}

Error DB::WaitIdle(const Context& ctx) {
  for (;;) {
    base::wait::WaitCh ch;
    bcast_.HoldLock([&](auto, auto get) {
      if (building_.load()) ch = get();
    });
    if (ch.IsNull()) return nullptr;
    if (Error e = util::broadcast::WaitAny(ctx, {ch})) return e;
  }
}

Error DB::LockIdleDB(const Context& ctx) {
  for (;;) {
    if (Error e = WaitIdle(ctx)) return e;
    if (Error e = Lock(ctx)) return e;
    if (!building_.load()) return nullptr;
    Unlock(nullptr);
  }
}

bool DB::LockIdle() {
  if (WritersWaiting()) return false;
  auto got = TryLock();
  if (!got || !*got) return false;
  if (Error e = CatchUp(Bg())) {
    Unlock(e);
    return false;
  }
  if (WritersWaiting() || !sp_) {
    Unlock(nullptr);
    return false;
  }
  return true;
}

std::chrono::nanoseconds DB::BuildWait() const {
  return std::chrono::nanoseconds(build_wait_nanos_.load());
}

}  // namespace db::q9db
