// Background compaction: moves live data out of the top of the file and out of sparsely used
// value pages by re-committing the affected keys, so that the file's end becomes free and the
// file shrinks.
#include "db/q9db/compact.h"

#include <algorithm>

#include "base/task/task.h"
#include "base/timer/timer.h"
#include "db/q9db/flusher.h"

namespace db::q9db {

namespace errors = base::errors;
using errors::Fail;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr uint64_t kMinFree = 16384;
constexpr int64_t kChooseBytes = 1 << 20;

// Waits d or until ctx ends (its error).
Error Sleep(const Context& ctx, nanoseconds d) {
  if (d <= nanoseconds(0)) return ctx.Err();
  auto ch = base::wait::WaitCh::Make();
  auto t = base::timer::AfterFunc(d, [ch] { ch.Close(); });
  Error e = util::broadcast::WaitAny(ctx, {ch});
  t.Stop();
  return e;
}

bool SameValue(const DVal& a, const Value& b) {
  if (a.is_ref != b.is_ref) return false;
  return a.is_ref ? a.ref == b.ref : a.inl == b.inl;
}

}  // namespace

Compactor::Result3 Compactor::Plan() {
  if (!db_->LockIdle()) return {false, true, nullptr};
  Space& sp = *db_->sp_;
  end_ = sp.end();
  int64_t page_bytes = int64_t(PageOff(uint64_t(sp.live_pages())));
  sparse_ = page_bytes - sp.live_bytes() >= std::max<int64_t>(page_bytes / 4, 1 << 20);
  uint64_t used = end_ - sp.free_count();
  uint64_t goal = used + used / 8;
  Error err;
  bool work;
  if (sp.free_count() >= kMinFree && end_ > goal) {
    sp.SetGoal(goal);
    goal_ = goal;
    sp.MoveCut();
    if (flush_) {
      flush_ = false;
      db_->StartCheckpoint();
    }
    if (db_->cur_.load()->pos / kPageSize >= goal) err = db_->MoveLog(base::context::Background());
    work = true;
  } else {
    sp.SetGoal(0);
    goal_ = 0;
    work = sparse_;
  }
  db_->Unlock(err);
  return {work, false, err};
}

uint64_t Compactor::PastGoal(const std::vector<uint64_t>& path) {
  if (goal_ == 0) return 0;
  uint64_t best = 0;
  for (size_t i = 0; i < path.size(); i++) {
    bool leaf = i + 1 == path.size();
    uint64_t pg = path[i];
    if (pg >= goal_ && pg > best && (leaf || !touched_.contains(pg))) best = pg;
  }
  if (best == 0) return 0;
  for (size_t i = 0; i + 1 < path.size(); i++) touched_.insert(path[i]);
  return best;
}

Result<std::pair<std::vector<Compactor::Move>, bool>> Compactor::Scan(const Context& ctx,
                                                                      const State& st) {
  Pager& p = *db_->p_;
  Cursor c(&p, st.root, true);
  if (cursor_) {
    c.Seek(std::string_view(*cursor_), false);
  } else {
    c.Seek(std::nullopt, false);
  }
  std::vector<Move> moves;
  const Node* leaf = nullptr;
  for (int n = 0; n < 4096 && c.Valid(); n++, c.Step(false)) {
    if (Error e = ctx.Err()) return Fail(e);
    Value v = c.Val();
    uint64_t page = 0;
    if (c.Leaf() != leaf) {
      leaf = c.Leaf();
      page = PastGoal(c.Path());
    }
    if (page == 0 && !v.is_ref) continue;
    std::string key(c.Key());
    DVal val = DVal::Of(v);
    auto a = Above(p, st, key);
    if (!a) return Fail(a.error());
    if (a->found) {
      if (a->val.del) continue;
      val = DVal::Of(a->val);
    }
    if (page != 0 || val.is_ref) moves.push_back({std::move(key), std::move(val), page, {}});
  }
  if (c.err()) return Fail(c.err());
  if (c.Valid()) {
    cursor_ = std::string(c.Key());
  } else {
    cursor_.reset();
  }
  return std::pair{std::move(moves), !cursor_};
}

bool Compactor::Lowers(const Space& sp, const Move& m) const {
  if (m.page != 0 && sp.Lower(kPageSize, m.page)) return true;
  if (!m.val.is_ref) return false;
  uint64_t p = m.val.ref.off / kPageSize;
  uint16_t live = sp.Live(p);
  if (live < 2048 && sparse_) return true;
  if ((goal_ != 0 && p >= goal_) || live < 2048) return sp.Lower(m.val.ref.n, p);
  return false;
}

Result<std::optional<std::vector<Compactor::Move>>> Compactor::Choose(std::vector<Move> moves) {
  if (moves.empty()) return std::optional<std::vector<Move>>(std::vector<Move>());
  if (!db_->LockIdle()) return std::optional<std::vector<Move>>();
  std::vector<Move> chosen;
  int64_t count = 0;
  for (Move& m : moves) {
    if (count >= kChooseBytes) {
      cursor_ = m.key;
      break;
    }
    if (!Lowers(*db_->sp_, m)) continue;
    count += (m.val.is_ref ? int64_t(m.val.ref.n) : 0) + int64_t(kPageSize);
    chosen.push_back(std::move(m));
  }
  db_->Unlock(nullptr);
  return std::optional<std::vector<Move>>(std::move(chosen));
}

Error Compactor::Read(std::vector<Move>& moves) {
  for (Move& m : moves) {
    if (!m.val.is_ref) {
      m.data = m.val.inl;
      continue;
    }
    auto b = db_->p_->ReadValue(m.val.View());
    if (!b) return b.error();
    m.data = std::move(*b);
  }
  return nullptr;
}

Compactor::Committed Compactor::Commit(const Context& ctx, const std::vector<Move>& moves) {
  if (!db_->LockIdle()) return {false, 0, nullptr};
  StatePtr st = db_->cur_.load();
  std::vector<TEntry> data;
  std::vector<std::string_view> keys;
  data.reserve(moves.size());
  int64_t bytes = 0;
  for (const Move& m : moves) {
    auto f = Lookup(*db_->p_, *st, m.key);
    if (!f) {
      db_->Unlock(f.error());
      return {true, 0, f.error()};
    }
    if (!f->found || !SameValue(m.val, f->val) || !Lowers(*db_->sp_, m)) continue;
    data.push_back({false, m.data});
    keys.push_back(m.key);
    bytes += int64_t(m.data.size()) + (m.page != 0 ? int64_t(kPageSize) : 0);
  }
  Error err;
  if (!data.empty()) {
    std::vector<DB::Write> entries;
    for (size_t i = 0; i < data.size(); i++) entries.push_back({keys[i], &data[i]});
    db_->sp_->CloseOpen(st->seq);
    err = db_->Commit(ctx, st, entries, true, true);
  }
  db_->Unlock(err);
  return {true, err ? 0 : bytes, err};
}

nanoseconds Compactor::EndPass() {
  flush_ = pass_found_ > 0;
  bool shrank = pass_end_ > end_ && pass_end_ - end_ >= kMinFree;
  int64_t moved = pass_moved_;
  pass_found_ = 0;
  pass_moved_ = 0;
  touched_.clear();
  pass_end_ = end_;
  if (moved >= int64_t(64) << 20 || shrank) {
    rest_ = nanoseconds(0);
  } else {
    rest_ = std::min<nanoseconds>(std::max<nanoseconds>(2 * rest_, seconds(60)), seconds(960));
  }
  return rest_;
}

std::pair<nanoseconds, Error> Compactor::Step(const Context& ctx) {
  auto [work, busy, err] = Plan();
  if (busy) return {milliseconds(5), nullptr};
  if (err || !work) return {seconds(1), err};
  auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> noted = cursor_;
  auto [st, stripe] = db_->Acquire();
  bool complete = false;
  std::optional<std::vector<Move>> chosen;
  err = nullptr;
  auto scan = Scan(ctx, *st);
  if (!scan) {
    err = scan.error();
  } else {
    complete = scan->second;
    auto c = Choose(std::move(scan->first));
    if (!c) {
      err = c.error();
    } else {
      chosen = std::move(*c);
      if (chosen) err = Read(*chosen);
    }
  }
  db_->Release(st, stripe);
  if (err) return {milliseconds(5), err};
  if (!chosen) {
    cursor_ = noted;
    return {milliseconds(5), nullptr};
  }
  pass_found_ += int64_t(chosen->size());
  auto elapsed = [](auto from) { return std::chrono::steady_clock::now() - from; };
  if (chosen->empty()) {
    nanoseconds d = std::max<nanoseconds>(9 * elapsed(t0), milliseconds(5));
    if (complete) d = std::max(d, EndPass());
    return {d, nullptr};
  }
  auto c0 = std::chrono::steady_clock::now();
  Committed res = Commit(ctx, *chosen);
  if (res.err) return {milliseconds(5), res.err};
  pass_moved_ += res.bytes;
  if (!res.ran) return {milliseconds(5), nullptr};
  nanoseconds d =
      std::max<nanoseconds>(9 * elapsed(c0), nanoseconds(res.bytes * 1000000000 / (8 << 20)));
  if (complete) d = std::max(d, EndPass());
  return {d, nullptr};
}

Error Compactor::Run(const Context& ctx) {
  nanoseconds backoff = seconds(1);
  for (;;) {
    auto [d, err] = Step(ctx);
    if (!err) {
      backoff = seconds(1);
      if (Sleep(ctx, d)) return base::context::Canceled();
      continue;
    }
    if (ctx.Err()) return base::context::Canceled();
    if (Sleep(ctx, backoff)) return base::context::Canceled();
    backoff = std::min<nanoseconds>(2 * backoff, seconds(60));
  }
}

void DB::StartCompactor() {
  compactor_ = std::make_unique<Compactor>(this);
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  compactor_cancel_ = cancel;
  compactor_done_ = base::wait::WaitCh::Make();
  base::task::Start([c = compactor_.get(), ctx = ctx, done = compactor_done_] {
    c->Run(ctx);
    done.Close();
  });
}

void DB::StopCompactor() {
  if (compactor_done_.IsNull()) return;
  compactor_cancel_();
  compactor_done_.Wait();
}

}  // namespace db::q9db
