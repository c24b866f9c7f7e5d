#include "db/q9db/db.h"

#include <array>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>

#include "base/task/task.h"
#include "base/timer/timer.h"
#include "db/kvtx/runner.h"
#include "db/q9db/compact.h"
#include "db/q9db/flusher.h"

namespace db::q9db {

namespace errors = base::errors;
using errors::Fail;

const Error& ErrClosed() {
  static const Error e = errors::New("database is closed");
  return e;
}
const Error& ErrReadOnlyDB() {
  static const Error e = errors::New("database is open read-only");
  return e;
}
const Error& ErrSlotsInUse() {
  static const Error e = errors::New("every reader slot is in use");
  return e;
}
const Error& ErrOpenInProcess() {
  static const Error e = errors::New("database is already open in this process");
  return e;
}
const Error& ErrKeyTooLarge() {
  static const Error e = errors::New("key exceeds the maximum key size");
  return e;
}
const Error& ErrValueTooLarge() {
  static const Error e = errors::New("value exceeds the maximum value size");
  return e;
}
const Error& ErrCommitTooLarge() {
  static const Error e = errors::New("transaction exceeds the maximum commit size");
  return e;
}

namespace {

// The files that databases of this process have open.
struct Registry {
  util::broadcast::Broadcast bc;
  std::set<FileID> open;
};
Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

void Unregister(const FileID& id) {
  TheRegistry().bc.HoldLock([&](auto broadcast, auto) {
    TheRegistry().open.erase(id);
    broadcast();
  });
}

}  // namespace

Error OpenInProcessError::Wait(const Context& ctx) const {
  for (;;) {
    base::wait::WaitCh ch;
    bool open = false;
    TheRegistry().bc.HoldLock([&](auto, auto get) {
      open = TheRegistry().open.contains(id_);
      if (open) ch = get();
    });
    if (!open) return nullptr;
    if (Error e = util::broadcast::WaitAny(ctx, {ch})) return e;
  }
}

// The log reader: follows the record chain through its runs, reading in windows of 64 KiB.
class LogReader {
 public:
  LogReader(Storage* s, uint64_t pos, uint64_t end, uint64_t expect, uint32_t crc)
      : s_(s), pos_(pos), end_(end), expect_(expect), crc_(crc) {}

  // The next accepted record, owning its bytes; nullopt where the log ends.
  std::optional<Record> Next() {
    if (pos_ >= end_ || end_ - pos_ < kHeaderLen) return std::nullopt;
    Bytes w = Window();
    if (w.empty()) return std::nullopt;
    auto r = DecodeRecord(w, expect_, crc_);
    if (!r) return std::nullopt;
    r->Own();
    pos_ += r->size;
    expect_++;
    crc_ = r->crc;
    if (r->kind == kJump) {
      pos_ = PageOff(r->next.start);
      end_ = PageOff(r->next.End());
      win_.clear();
    }
    return r;
  }
  uint64_t pos() const { return pos_; }
  uint64_t end() const { return end_; }
  uint64_t expect() const { return expect_; }

  // Where Next found no record: whether one with the expected sequence number stands there whose
  // check failed, while the record its length points past is the next one, chained on it. A
  // write cut short leaves nothing valid after it, so this is damage, not a torn tail.
  bool DamagedInChain() {
    uint8_t h[kHeaderLen];
    if (pos_ >= end_ || end_ - pos_ < kHeaderLen || s_->Read({h, kHeaderLen}, pos_).err) {
      return false;
    }
    uint32_t len = Get32(h);
    if (Get64(h + 8) != expect_ || len < kHeaderLen || len > end_ - pos_) return false;
    LogReader after(s_, pos_ + len, end_, expect_ + 1, Get32(h + 4));
    return after.Next().has_value();
  }

 private:
  Bytes Window() {
    if (!win_.empty() && win_off_ <= pos_ && win_off_ + win_.size() >= pos_ + kHeaderLen) {
      Bytes w = Bytes(win_).subspan(pos_ - win_off_);
      uint32_t len = Get32(w.data());
      if (w.size() >= len || win_off_ + win_.size() >= end_) return w;
    }
    uint8_t h[kHeaderLen];
    if (s_->Read({h, kHeaderLen}, pos_).err) return {};
    if (Get64(h + 8) != expect_) return {};
    uint64_t want = std::min<uint64_t>(std::max<uint64_t>(Get32(h), 65536), end_ - pos_);
    if (want > 65536) {
      // A long record, or a damaged length: the window stays inside the file.
      auto size = s_->Size();
      if (!size || *size <= pos_) return {};
      want = std::min(want, *size - pos_);
    }
    win_.resize(want);
    IoResult r = s_->Read(win_, pos_);
    win_.resize(r.n);
    win_off_ = pos_;
    return win_;
  }

  Storage* s_;
  uint64_t pos_, end_, expect_;
  uint32_t crc_;
  std::vector<uint8_t> win_;
  uint64_t win_off_ = 0;
};

// Opening.

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, Options opts) {
  auto f = platform::file::File::Open(path, opts.read_only);
  if (!f) return Fail(f.error());
  auto id = f->Identify();
  if (!id) return Fail(id.error());
  bool clash = false;
  TheRegistry().bc.HoldLock([&](auto, auto) { clash = !TheRegistry().open.insert(*id).second; });
  if (clash) return Fail(errors::Make<OpenInProcessError>(*id));
  auto s = OpenFileStorage(std::move(*f), path, *id);
  if (!s) {
    Unregister(*id);
    return Fail(s.error());
  }
  std::unique_ptr<DB> db(new DB);
  db->s_ = std::move(*s);
  db->registered_ = true;
  db->opts_ = std::move(opts);
  return Start(std::move(db));
}

Result<std::unique_ptr<DB>> DB::OpenStorage(std::unique_ptr<Storage> s, Options opts) {
  std::unique_ptr<DB> db(new DB);
  db->s_ = std::move(s);
  db->opts_ = std::move(opts);
  return Start(std::move(db));
}

Result<std::unique_ptr<DB>> DB::Start(std::unique_ptr<DB> db) {
  Options& o = db->opts_;
  if (o.inline_max == 0) o.inline_max = 512;
  o.inline_max = std::clamp(o.inline_max, 0, int(kMaxInline));
  if (o.cache_bytes == 0) o.cache_bytes = 128 << 20;
  if (o.value_cache_bytes == 0) o.value_cache_bytes = 64 << 20;
  if (o.checkpoint_min == 0) o.checkpoint_min = 16 << 20;
  if (o.checkpoint_max == 0) o.checkpoint_max = 64 << 20;
  if (o.commit_wait_max == 0) o.commit_wait_max = 2 * o.checkpoint_max;
  if (o.relocate_budget == 0) o.relocate_budget = 4 << 20;
  for (size_t i = 0; i <= o.families.size(); i++) {
    db->flows_.push_back(std::make_unique<FlowCount>());
  }
  db->p_ = std::make_unique<Pager>(db->s_.get(), o.cache_bytes, o.value_cache_bytes);
  db->flush_ = std::make_shared<Flusher>(db->s_.get(), db.get());
  if (Error e = db->Load()) {
    if (db->watch_) db->watch_->Close();
    db->s_->Close();
    if (db->registered_) Unregister(db->s_->Id());
    db->registered_ = false;
    db->closed_ = true;
    return Fail(e);
  }
  if (!o.read_only) {
    db->tailer_done_ = base::wait::WaitCh::Make();
    // The tasks keep their own handles of the channels they close: the database may be gone
    // the moment a channel is closed.
    base::task::Start([d = db.get(), done = db->tailer_done_] {
      d->TailLoop();
      done.Close();
    });
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    db->warm_cancel_ = cancel;
    db->warmer_done_ = base::wait::WaitCh::Make();
    base::task::Start([d = db.get(), ctx = ctx, done = db->warmer_done_] {
      auto [st, stripe] = d->Acquire();
      d->p_->Warm(ctx, st->root, d->opts_.cache_bytes);
      d->Release(st, stripe);
      done.Close();
    });
    db->Kick();
    if (o.relocate_budget > 0) db->StartCompactor();
  }
  return db;
}

DB::~DB() {
  if (!closed_.load()) Close();
}

Result<Superblock> DB::ReadSuper() {
  // Read at every refresh, so on the stack rather than from the heap.
  std::array<uint8_t, 2 * kPageSize> pages;
  if (Error e = s_->ReadFull(pages, 2 * kPageSize)) return Fail(e);
  return ChooseSuperblock(pages);
}

int64_t DB::FilterSize(const Superblock& sb) const {
  return std::clamp<int64_t>(int64_t(sb.tree_pages * kPageSize / 2), opts_.checkpoint_min,
                             opts_.checkpoint_max);
}

Error DB::Load() {
  if (opts_.read_only) {
    auto size = s_->Size();
    if (!size) return size.error();
    if (*size == 0) return ErrNotDatabase();
  } else {
    auto taken = s_->Lock(kWriterLock, true);
    if (!taken) return taken.error();
    Error err = Create();
    if (!opts_.single_process) {
      Error u = s_->Unlock(kWriterLock);
      if (!err) err = u;
    }
    if (err) return err;
  }
  std::vector<uint8_t> page(kPageSize);
  if (Error e = s_->ReadFull(page, 0)) return e;
  auto h = DecodeHeader(page);
  if (!h) return h.error();
  hdr_ = *h;
  if (!opts_.read_only) {
    for (int i = 0; i < kSlots && slot_ < 0; i++) {
      auto t = s_->Lock(kSlotLockBase + i, false);
      if (!t) return t.error();
      if (*t) slot_ = i;
    }
    if (slot_ < 0) return ErrSlotsInUse();
    if (Error e = WritePin({0, 0})) return e;
  }
  if (opts_.read_only || opts_.single_process) {
    watch_ = NewStopWatcher();
  } else {
    auto w = s_->Watch(slot_);
    if (!w) return w.error();
    watch_ = std::move(*w);
  }
  auto sb = ReadSuper();
  if (!sb) return sb.error();
  recent_ = std::make_unique<CommitLog>(sb->seq);
  auto deltas = LoadDeltas(s_.get(), sb->deltas, {});
  if (!deltas) return deltas.error();
  StatePtr st = NewState(std::move(*deltas), FilterSize(*sb), *sb);
  auto t = Tail(st, true);
  if (!t) return t.error();
  st = t->st;
  if (t->torn && !opts_.read_only) {
    auto c = CutTorn(st);
    if (!c) return c.error();
    st = *c;
  }
  cur_.store(st);
  own_seq_ = st->seq;
  own_gen_ = st->gen;
  flush_->Written(st->ckpt);
  if (!opts_.read_only) return WritePin(LocalPin());
  return nullptr;
}

// Space that held an earlier value may take a new one once nobody can read the old one any more;
// the cached bytes of the old value must go before the new one becomes visible.
void DB::ForgetPlaced(std::span<const Record> records) {
  for (const Record& r : records) {
    for (const Op& op : r.ops) {
      if (!op.del && op.val.is_ref) p_->values().Drop(op.val.ref.off);
    }
  }
}

bool DB::Verify(const Record& r) {
  for (const Op& op : r.ops) {
    if (op.del || !op.val.is_ref) continue;
    if (!p_->ReadValue(op.val)) return false;
  }
  return true;
}

Result<DB::Tailed> DB::Tail(const StatePtr& st, bool first) {
  auto sb = ReadSuper();
  if (!sb) return Fail(sb.error());
  StatePtr base = st;
  bool replaced = false;
  if (sb->gen > st->gen && sb->gen > own_gen_.load()) {
    p_->cache().Clear();
    p_->values().Clear();
  }
  if (sb->gen > st->gen) {
    auto deltas = LoadDeltas(s_.get(), sb->deltas, st->deltas);
    if (!deltas) return Fail(deltas.error());
    if (sb->seq > st->seq) {
      base = NewState(std::move(*deltas), FilterSize(*sb), *sb);
      recent_->Jump(sb->seq);
    } else if (sb->seq == st->ckpt) {
      base = st->Derive();
      base->gen = sb->gen;
      base->sb = *sb;
      base->root = sb->root;
      base->deltas = std::move(*deltas);
    } else {
      base = Rebase(*st, std::move(*deltas), FilterSize(*sb), *sb);
    }
    replaced = true;
  }
  LogReader lr(s_.get(), base->pos, base->end, base->seq + 1, base->crc);
  struct Read {
    Record r;
    uint64_t pos, end;
  };
  std::vector<Read> read;
  uint64_t durable = 0;
  while (auto r = lr.Next()) {
    if (r->kind == kCommit) durable = std::max(durable, r->durable);
    read.push_back({std::move(*r), lr.pos(), lr.end()});
  }
  // Cutting the log there would throw away the commits after the damage, durable ones too.
  if (first && !opts_.read_only && lr.DamagedInChain()) {
    return Fail(errors::Wrapf(ErrChecksum(),
                              "log record {} is damaged but later records follow it; the file "
                              "can only be opened read-only",
                              lr.expect()));
  }
  if (read.empty()) return Tailed{base, false};
  size_t keep = read.size();
  if (first) {
    for (size_t i = 0; i < read.size(); i++) {
      if (read[i].r.seq > durable && !Verify(read[i].r)) {
        keep = i;
        break;
      }
    }
  }
  bool torn = keep < read.size();
  if (keep == 0) return Tailed{base, torn};
  if (!replaced) base = st->Derive();
  std::vector<Record> kept;
  kept.reserve(keep);
  for (size_t i = 0; i < keep; i++) kept.push_back(std::move(read[i].r));
  recent_->Add(kept);
  ForgetPlaced(kept);
  base->Apply(kept);
  base->pos = read[keep - 1].pos;
  base->end = read[keep - 1].end;
  return Tailed{base, torn};
}

Result<StatePtr> DB::CutTorn(StatePtr st) {
  if (!opts_.single_process) {
    auto t = s_->Lock(kWriterLock, true);
    if (!t) return Fail(t.error());
  }
  Error err;
  auto t = Tail(st, true);
  if (!t) {
    err = t.error();
  } else {
    st = t->st;
    if (t->torn) {
      uint8_t zero[kHeaderLen] = {};
      err = s_->WriteFull({zero, kHeaderLen}, st->pos);
      if (!err) err = s_->FlushDurable();
    }
  }
  if (!opts_.single_process) {
    Error u = s_->Unlock(kWriterLock);
    if (!err) err = u;
  }
  if (err) return Fail(err);
  return st;
}

Error DB::Refresh(const Context& ctx) {
  auto t = Tail(cur_.load(), false);
  if (!t) return t.error();
  if (t->st->seq > own_seq_.load() || t->st->gen > own_gen_.load()) shared_ = true;
  return Publish(ctx, t->st);
}

Error DB::Publish(const Context& ctx, StatePtr st) {
  bool changed = false;
  bcast_.HoldLock([&](auto broadcast, auto) {
    StatePtr old = cur_.load();
    if (st == old) return;
    if (st->seq > old->seq || (st->seq == old->seq && st->gen > old->gen)) {
      for (auto& c : st->refs) c.n.store(0);
      cur_.store(st);
      retired_.push_back(std::move(old));
      changed = true;
      broadcast();
    }
  });
  if (!changed) return nullptr;
  flush_->Written(st->ckpt);
  if (shared_.load()) return UpdatePin(ctx);
  return nullptr;
}

std::pair<StatePtr, int> DB::Acquire() {
  thread_local std::minstd_rand rng(std::random_device{}());
  int stripe = int(rng() % 16);
  for (;;) {
    StatePtr st = cur_.load();
    st->refs[stripe].n.fetch_add(1, std::memory_order_acq_rel);
    if (IsCurrent(st.get())) return {st, stripe};
    st->refs[stripe].n.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void DB::Release(const StatePtr& st, int stripe) {
  if (st->refs[stripe].n.fetch_sub(1, std::memory_order_acq_rel) == 1 && !IsCurrent(st.get()) &&
      shared_.load()) {
    UpdatePin(base::context::Background());
  }
}

Pin DB::LocalPin() {
  Pin p;
  bcast_.HoldLock([&](auto, auto) {
    StatePtr c = cur_.load();
    p = {c->seq, c->ckpt};
    std::erase_if(retired_, [](const StatePtr& s) { return s->Unpinned(); });
    for (const StatePtr& s : retired_) {
      p.seq = std::min(p.seq, s->seq);
      p.ckpt = std::min(p.ckpt, s->ckpt);
    }
  });
  return p;
}

Error DB::UpdatePin(const Context&) {
  if (opts_.read_only) {
    LocalPin();
    return nullptr;
  }
  std::lock_guard l(pin_mtx_);
  Pin p = LocalPin();
  if (p == pinned_) return nullptr;
  return WritePin(p);
}

Error DB::WritePin(Pin p) {
  pinned_ = p;
  std::string b = p.Encode();
  return s_->WriteFull(AsBytes(b), kPageSize + 32 * uint64_t(slot_));
}

Result<Pin> DB::MinPin() {
  Pin m = LocalPin();
  std::array<uint8_t, kPageSize> page;
  if (Error e = s_->ReadFull(page, kPageSize)) return Fail(e);
  for (int i = 0; i < kSlots; i++) {
    if (i == slot_) continue;
    Bytes b = Bytes(page).subspan(32 * i, 32);
    if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) continue;
    auto held = s_->Held(kSlotLockBase + i);
    if (!held) return Fail(held.error());
    if (!*held) continue;
    Pin p = DecodePin(b).value_or(Pin{0, 0});
    m.seq = std::min(m.seq, p.seq);
    m.ckpt = std::min(m.ckpt, p.ckpt);
  }
  return m;
}

Result<bool> DB::Shared() {
  for (int i = 0; i < kSlots; i++) {
    if (i == slot_) continue;
    auto h = s_->Held(kSlotLockBase + i);
    if (!h || *h) return h;
  }
  return false;
}

void DB::TailLoop() {
  while (watch_->Wait()) {
    if (!held_.load()) Refresh(base::context::Background());
  }
}

// Closing.

Error DB::Close() {
  if (closed_.load()) return ErrClosed();
  DrainWriters();
  if (!warmer_done_.IsNull()) {
    warm_cancel_();
    warmer_done_.Wait();
  }
  StopCompactor();
  closing_ = true;
  AwaitZero(tasks_);
  Error first;
  if (!opts_.read_only) {
    auto got = TryLock();
    if (got && *got) {
      Error err = CatchUp(base::context::Background());
      if (!err) {
        err = flush_->SyncThrough(base::context::Background(), cur_.load()->seq, 0);
      }
      if (!err) err = ReleaseNow(base::context::Background());
      Unlock(err);
      first = err;
    }
  }
  flush_->Close();
  watch_->Stop();
  if (!tailer_done_.IsNull()) tailer_done_.Wait();
  if (!opts_.read_only) {
    std::string zero(32, '\0');
    Error e = s_->WriteFull(AsBytes(zero), kPageSize + 32 * uint64_t(slot_));
    if (!e) e = s_->FlushDurable();
    if (!first) first = e;
  }
  bcast_.HoldLock([&](auto broadcast, auto) {
    closed_ = true;
    broadcast();
  });
  AwaitZero(lock_waits_);
  watch_->Close();
  Error c = s_->Close();
  if (registered_) Unregister(s_->Id());
  registered_ = false;
  return first ? first : c;
}

void DB::AwaitZero(const int& counter) {
  for (;;) {
    base::wait::WaitCh ch;
    bcast_.HoldLock([&](auto, auto get) {
      if (counter > 0) ch = get();
    });
    if (ch.IsNull()) return;
    ch.Wait();
  }
}

// The writer lock.

Error DB::LockAs(const Context& ctx, int64_t prio) {
  auto rel = wmtx_.Lock(ctx, prio);
  if (!rel) return rel.error();
  if (!opts_.single_process) {
    auto t = s_->Lock(kWriterLock, true);
    if (!t) {
      (*rel)();
      return t.error();
    }
  }
  wrel_ = std::move(*rel);
  held_ = true;
  if (Error e = CatchUp(ctx)) {
    Unlock(e);
    return e;
  }
  return nullptr;
}

Result<bool> DB::TryLock() {
  auto [rel, ok] = wmtx_.TryLock();
  if (!ok) return false;
  if (!opts_.single_process) {
    auto t = s_->Lock(kWriterLock, false);
    if (!t || !*t) {
      rel();
      if (!t) return Fail(t.error());
      return false;
    }
  }
  wrel_ = std::move(rel);
  held_ = true;
  return true;
}

void DB::Unlock(Error err) {
  if (err) SetSpace(nullptr);
  held_ = false;
  if (!opts_.single_process) s_->Unlock(kWriterLock);
  watch_->Notify();
  util::csync::Release rel = std::move(wrel_);
  rel();
}

bool DB::WritersWaiting() const { return wmtx_.Waiting(0) || gq_ordinary_.load() > 0; }

namespace {

// The layout of a new file: the log's first run and the free-space map record in it.
struct Fresh {
  Space sp;
  Run log, rec_run;
  std::string rec;
};

Fresh FreshLayout() {
  Fresh f;
  f.log = f.sp.Alloc(256);
  f.sp.AddChunk(f.log);
  std::tie(f.rec_run, f.rec) = f.sp.AllocRecord();
  return f;
}

// Whether page 0 holds nothing but what the header write of a creation leaves, whole or torn:
// each byte zero or the header's own (whatever its inline limit and checksum).
bool HeaderOrNothing(Bytes page) {
  std::string want = Header{}.Encode();
  for (size_t i = 0; i < page.size(); i++) {
    bool free_byte = (i >= 44 && i < 48) || i >= 4092;
    if (page[i] != 0 && !free_byte && page[i] != uint8_t(want[i])) return false;
  }
  return true;
}

}  // namespace

// A creation writes the header page last, once everything else is durable, so a file without a
// valid header, no larger than a new file and with nothing in its log is one whose creation was
// cut short: it is created again. Anything else keeps its bytes.
Result<bool> DB::Unfinished(uint64_t size) {
  Fresh f = FreshLayout();
  if (size > PageOff(f.sp.end())) return false;
  std::vector<uint8_t> page(kPageSize);
  IoResult r = s_->Read(page, 0);
  if (r.err && !errors::Is(r.err, platform::file::ErrEOF())) return Fail(r.err);
  if (DecodeHeader(page) || !HeaderOrNothing(page)) return false;
  std::vector<uint8_t> supers(2 * kPageSize);
  r = s_->Read(supers, 2 * kPageSize);
  if (r.err && !errors::Is(r.err, platform::file::ErrEOF())) return Fail(r.err);
  auto sb = ChooseSuperblock(supers);
  if (!sb) return true;
  if (sb->gen != 1 || sb->seq != 0) return false;
  uint8_t head[kHeaderLen] = {};
  r = s_->Read({head, kHeaderLen}, sb->log_pos);
  if (r.err && !errors::Is(r.err, platform::file::ErrEOF())) return Fail(r.err);
  return std::all_of(std::begin(head), std::end(head), [](uint8_t b) { return b == 0; });
}

Error DB::Create() {
  auto size = s_->Size();
  if (!size) return size.error();
  if (*size != 0) {
    auto cut = Unfinished(*size);
    if (!cut) return cut.error();
    if (!*cut) return nullptr;
    if (Error e = s_->Truncate(0)) return e;
  }
  Fresh f = FreshLayout();
  std::string zero(kPageSize, '\0');
  if (Error e = s_->WriteFull(AsBytes(zero), kPageSize)) return e;
  if (Error e = s_->WriteFull(AsBytes(f.rec), PageOff(f.rec_run.start))) return e;
  Superblock sb;
  sb.gen = 1;
  sb.space = {PageOff(f.rec_run.start), uint32_t(f.rec.size()), Crc(AsBytes(f.rec))};
  sb.log_pos = PageOff(f.log.start);
  sb.log_end = PageOff(f.log.End());
  if (Error e = s_->Truncate(PageOff(f.sp.end()))) return e;
  if (Error e = s_->WriteFull(AsBytes(sb.Encode()), PageOff(sb.Page()))) return e;
  if (Error e = s_->FlushDurable()) return e;
  Header h;
  h.inline_max = uint32_t(opts_.inline_max);
  if (Error e = s_->WriteFull(AsBytes(h.Encode()), 0)) return e;
  return s_->FlushDurable();
}

Error DB::CatchUp(const Context& ctx) {
  if (Error e = Refresh(ctx)) return e;
  StatePtr st = cur_.load();
  if (sp_ && sp_seq_ == st->seq && sp_gen_ == st->gen) return nullptr;
  if (Error e = ReplaySpace(*st)) return e;
  return flush_->SyncThrough(ctx, st->seq, st->ckpt);
}

Error DB::ReplaySpace(const State& st) {
  const Superblock& sb = st.sb;
  auto size = s_->Size();
  if (!size) return size.error();
  // Nothing read from the file sizes anything before it is held against the file's size.
  if (sb.space.off % kPageSize != 0 || sb.space.off < PageOff(4) || sb.space.off > *size ||
      sb.space.n > *size - sb.space.off) {
    return errors::Wrap(ErrChecksum(), "space map record outside the file");
  }
  if (sb.space_seq > st.seq) {
    return errors::Wrapf(ErrChecksum(), "space map accounts for commit {} beyond the log's last {}",
                         sb.space_seq, st.seq);
  }
  std::string rec(sb.space.n, '\0');
  if (Error e = s_->ReadFull({reinterpret_cast<uint8_t*>(rec.data()), rec.size()}, sb.space.off)) {
    return e;
  }
  if (Crc(AsBytes(rec)) != sb.space.crc)
    return errors::Wrap(ErrChecksum(), "space checksum mismatch");
  // A saved map never reaches far beyond the file it describes.
  size_t used = 0;
  uint64_t max_end = *size / kPageSize + (uint64_t{1} << 20);
  auto sp = Space::Decode(AsBytes(rec), max_end, &used);
  if (!sp) return sp.error();
  // The next record is sized from this one's content, not from the padded run it was written
  // into: sizing from the padding would grow the record by an eighth at every reopen.
  space_len_ = used;
  auto space = std::make_unique<Space>(std::move(*sp));
  LogReader lr(s_.get(), sb.log_pos, sb.log_end, sb.seq + 1, sb.log_crc);
  for (uint64_t seq = sb.seq; seq < st.seq;) {
    auto r = lr.Next();
    if (!r) return errors::Wrapf(ErrChecksum(), "log ends before record {}", st.seq);
    seq = r->seq;
    if (r->seq <= sb.space_seq) continue;
    if (Error e = space->Replay(*r, max_end)) return e;
  }
  space->Drain();
  if (Error e = CheckTreeSpace(st, *space)) return e;
  SetSpace(std::move(space));
  sp_seq_ = st.seq;
  sp_gen_ = st.gen;
  file_end_ = *size / kPageSize;
  return nullptr;
}

// A map that gives away a page of the tree would let the next commit write over it. The tree's
// inner levels are read (they are mostly cached), once for each checkpoint the writer meets.
Error DB::CheckTreeSpace(const State& st, const Space& sp) {
  const Superblock& sb = st.sb;
  if (space_checked_ == std::pair{sb.gen, sb.space.crc}) return nullptr;
  std::vector<uint64_t> pages;
  for (uint64_t p = sb.space.off / kPageSize; p < (sb.space.off + sb.space.n) / kPageSize; p++) {
    pages.push_back(p);
  }
  if (st.root != 0) {
    if (Error e = TreePages(*p_, pages, st.root)) return e;
  }
  for (const DeltaPtr& d : st.deltas) {
    if (Error e = DeltaPages(*p_, pages, *d)) return e;
  }
  if (Error e = sp.CheckInUse(std::move(pages))) return e;
  space_checked_ = {sb.gen, sb.space.crc};
  return nullptr;
}

size_t DB::FamilyOf(std::string_view key) const {
  for (size_t i = 0; i < opts_.families.size(); i++) {
    if (key.starts_with(opts_.families[i])) return i;
  }
  return opts_.families.size();
}

Error DB::ReleaseSpace(const State& snap, Record& r) {
  Flusher::Marks m = flush_->GetMarks();
  Pin local = LocalPin();
  uint64_t seq_bound = std::min(m.logged, local.seq);
  uint64_t ckpt_bound = std::min({snap.ckpt, local.ckpt, m.ckpt_durable});
  Error err;
  bool due = (!sp_->values().empty() && sp_->values().front().tag <= seq_bound) ||
             (!sp_->pages().empty() && sp_->pages().front().tag <= ckpt_bound);
  if (due) {
    auto mp = MinPin();
    if (!mp) {
      err = mp.error();
    } else {
      sp_->Release(std::min(seq_bound, mp->seq), std::min(ckpt_bound, mp->ckpt));
    }
  }
  r.released = sp_->marks();
  return err;
}

Error DB::Commit(const Context& ctx, const StatePtr& snap, std::span<const Write> entries,
                 bool ordered, bool move) {
  std::vector<std::string_view> keys;
  keys.reserve(entries.size());
  for (const Write& w : entries) keys.push_back(w.key);
  auto found = LookupBatch(ctx, *p_, *snap, keys);
  if (!found) return found.error();
  Record r;
  std::vector<std::pair<int64_t, int64_t>> sums(flows_.size());
  struct ValueWrite {
    size_t op;
    std::string_view data;
  };
  std::vector<ValueWrite> writes;
  for (size_t i = 0; i < entries.size(); i++) {
    const Write& w = entries[i];
    const Found& f = (*found)[i];
    if (w.e->del && !f.found) continue;
    size_t fam = FamilyOf(w.key);
    if (f.found && f.val.is_ref) {
      r.frees.push_back(f.val.ref);
      sums[fam].second += f.val.ref.n;
    }
    if (w.e->del) {
      r.delta--;
      r.ops.push_back({w.key, Value::Deleted(), true});
      continue;
    }
    if (!f.found) r.delta++;
    const std::string& data = w.e->data;
    if (data.size() > hdr_.inline_max) {
      r.ops.push_back(
          {w.key, Value::Extent({0, uint32_t(data.size()), Crc(AsBytes(data))}), false});
      writes.push_back({r.ops.size() - 1, data});
      sums[fam].first += int64_t(data.size());
    } else {
      r.ops.push_back({w.key, Value::Inline(data), false});
    }
  }
  if (r.ops.empty()) return nullptr;
  size_t bound = r.Estimate();
  if (bound + kJumpLen > 0xFFFFFFFFull) return ErrCommitTooLarge();

  uint64_t seq = snap->seq + 1;
  uint64_t pos = snap->pos, rec_pos = pos, chunk_end = snap->end;
  uint32_t prev = snap->crc;
  std::optional<Record> jump;
  std::string jump_bytes;
  if (snap->end < pos + bound + kJumpLen) {
    Run run = sp_->Alloc(std::max<uint64_t>(256, (bound + 4128) / kPageSize));
    sp_->AddChunk(run);
    jump.emplace();
    jump->seq = seq;
    jump->kind = kJump;
    jump->next = run;
    jump_bytes = jump->Encode(prev);
    prev = jump->crc;
    seq++;
    rec_pos = PageOff(run.start);
    chunk_end = PageOff(run.End());
  }
  r.seq = seq;
  own_seq_ = seq;
  for (const ValueWrite& w : writes) {
    uint64_t off = sp_->PlaceValue(w.data.size(), seq);
    r.ops[w.op].val.ref.off = off;
    p_->values().Drop(off);
  }
  for (const ExtentRef& f : r.frees) sp_->FreeValue(f.off, f.n, seq);
  if (Error e = ReleaseSpace(*snap, r)) return e;
  // Values that follow each other in the file go out in one write.
  for (size_t i = 0; i < writes.size();) {
    uint64_t off = r.ops[writes[i].op].val.ref.off;
    std::string run(writes[i].data);
    size_t j = i + 1;
    while (j < writes.size() && r.ops[writes[j].op].val.ref.off == off + run.size()) {
      run.append(writes[j].data);
      j++;
    }
    if (Error e = s_->WriteFull(AsBytes(run), off)) return e;
    i = j;
  }
  r.durable = flush_->GetMarks().durable;
  std::string bytes = r.Encode(prev);
  if (jump) {
    if (Error e = s_->WriteFull(AsBytes(jump_bytes), pos)) return e;
  }
  if (Error e = s_->WriteFull(AsBytes(bytes), rec_pos)) return e;
  if (ordered) {
    if (Error e = s_->FlushOrdered()) {
      uint8_t zero[kHeaderLen] = {};
      s_->WriteFull({zero, kHeaderLen}, pos);
      return e;
    }
  }
  r.Own();
  std::vector<Record> recs;
  if (jump) recs.push_back(std::move(*jump));
  recs.push_back(std::move(r));
  StatePtr next = snap->Derive();
  recent_->Add(recs);
  next->Apply(recs);
  next->pos = rec_pos + recs.back().size;
  next->end = chunk_end;
  if (Error e = Publish(ctx, next)) return e;
  for (size_t i = 0; i < sums.size() && !move; i++) {
    if (sums[i].first) flows_[i]->written.fetch_add(sums[i].first);
    if (sums[i].second) flows_[i]->freed.fetch_add(sums[i].second);
  }
  if (building_.load()) changed_.insert(changed_.end(), recs.begin(), recs.end());
  if (ordered) flush_->Ordered();
  Error upkeep = sp_->released_pages() >= 2048 ? Punch() : TruncateFile();
  sp_seq_ = seq;
  return upkeep;
}

// Durability.

Error DB::SyncSeq(const Context& ctx, uint64_t seq) {
  return flush_->SyncThrough(ctx, seq, 0, true);
}

Error DB::Sync(const Context& ctx) { return flush_->SyncThrough(ctx, cur_.load()->seq, 0); }

Error DB::WaitDurable(const Context& ctx) { return flush_->WaitDurable(ctx, cur_.load()->seq); }

std::vector<Flow> DB::Flows() const {
  std::vector<Flow> out;
  for (const auto& f : flows_) out.push_back({f->written.load(), f->freed.load()});
  return out;
}

uint64_t DB::Flushes() const { return flush_->flushes(); }

uint64_t DB::Seq() const { return cur_.load()->seq; }

Error DB::WaitSeq(const Context& ctx, uint64_t seq) {
  for (;;) {
    base::wait::WaitCh ch;
    Error res;
    bool done = false;
    bcast_.HoldLock([&](auto, auto get) {
      if (closed_.load()) {
        res = ErrClosed();
        done = true;
      } else if (cur_.load()->seq >= seq) {
        done = true;
      } else {
        ch = get();
      }
    });
    if (done) return res;
    if (Error e = util::broadcast::WaitAny(ctx, {ch})) return e;
  }
}

// Writer admission.

Error DB::BeginWrite() {
  Error err;
  bcast_.HoldLock([&](auto, auto) {
    if (stopping_) {
      err = ErrClosed();
    } else {
      writers_++;
    }
  });
  return err;
}

void DB::EndWrite() {
  bcast_.HoldLock([&](auto broadcast, auto) {
    writers_--;
    broadcast();
  });
}

void DB::DrainWriters() {
  auto [ctx, cancel] =
      base::context::WithTimeout(base::context::Background(), std::chrono::seconds(10));
  bcast_.HoldLock([&](auto broadcast, auto) {
    stopping_ = true;
    broadcast();
  });
  for (;;) {
    base::wait::WaitCh ch;
    bcast_.HoldLock([&](auto, auto get) {
      if (writers_ > 0) ch = get();
    });
    if (ch.IsNull() || util::broadcast::WaitAny(ctx, {ch})) break;
  }
  cancel();
}

}  // namespace db::q9db
