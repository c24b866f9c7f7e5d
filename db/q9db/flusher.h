// The flusher of the database (see DB): internal to the engine.
#pragma once

#include <chrono>

#include "base/timer/timer.h"
#include "db/q9db/db.h"

namespace db::q9db {

// The flusher: decides when the file is flushed to stable storage and tells every waiter which
// commits and checkpoints are durable. One durable flush covers everything published before it
// started, so concurrent committers share flushes.
class Flusher : public std::enable_shared_from_this<Flusher> {
 public:
  struct Marks {
    uint64_t durable = 0, logged = 0, ckpt_durable = 0;
  };

  Flusher(Storage* s, DB* db) : s_(s), db_(db) {}

  // A commit's wait passes strict: once a failed flush covered seq, a later flush that succeeds
  // proves nothing about the writes before the failure (the system may have dropped them), so
  // the failure is the answer for good.
  Error SyncThrough(const Context& ctx, uint64_t seq, uint64_t ckpt, bool strict = false) {
    for (;;) {
      base::wait::WaitCh ch;
      bool run = false;
      Error fail;
      bc_.HoldLock([&](auto, auto get) {
        if (strict && LostLocked(seq)) {
          fail = lost_err_;
          return;
        }
        if (durable_ >= seq && ckpt_durable_ >= ckpt) return;
        if (closed_ && !flushing_) {
          fail = ErrClosed();
          return;
        }
        if (flushing_) {
          ch = get();
          return;
        }
        flushing_ = true;
        run = true;
      });
      if (fail) return fail;
      if (!run && ch.IsNull()) return nullptr;
      if (!run) {
        if (Error e = util::broadcast::WaitAny(ctx, {ch})) return e;
        continue;
      }
      StatePtr st = db_->cur_.load();
      uint64_t cw;
      bc_.HoldLock([&](auto, auto) { cw = ckpt_written_; });
      auto t0 = std::chrono::steady_clock::now();
      Error err = s_->FlushDurable();
      flushes_.fetch_add(1);
      flush_nanos_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count());
      bc_.HoldLock([&](auto broadcast, auto) {
        flushing_ = false;
        if (!err) {
          durable_ = std::max(durable_, st->seq);
          logged_ = std::max(logged_, st->logged);
          ckpt_durable_ = std::max(ckpt_durable_, cw);
          err_ = nullptr;
        } else if (st->seq > durable_) {
          NoteLostLocked(durable_, st->seq, err);
        }
        broadcast();
      });
      if (err) return err;
    }
  }

  void Ordered() {
    bc_.HoldLock([&](auto, auto) {
      if (closed_ || !deadline_.IsNull()) return;
      std::weak_ptr<Flusher> self = weak_from_this();
      deadline_ = base::timer::AfterFunc(std::chrono::seconds(1), [self] {
        if (auto f = self.lock()) f->FlushDeadline();
      });
    });
  }

  void FlushDeadline() {
    bool stop = false;
    bc_.HoldLock([&](auto, auto) {
      deadline_ = base::timer::Timer();
      if (closed_) {
        stop = true;
        return;
      }
      deadline_flushing_ = true;
    });
    if (stop) return;
    Error err = SyncThrough(base::context::Background(), db_->cur_.load()->seq, 0);
    bc_.HoldLock([&](auto broadcast, auto) {
      deadline_flushing_ = false;
      if (err) err_ = err;
      broadcast();
    });
  }

  Marks GetMarks() {
    Marks m;
    bc_.HoldLock([&](auto, auto) { m = {durable_, logged_, ckpt_durable_}; });
    return m;
  }

  // The newest checkpoint written so far.
  uint64_t Newest() {
    uint64_t c;
    bc_.HoldLock([&](auto, auto) { c = ckpt_written_; });
    return c;
  }

  // A barrier reported that everything written before it is durable: the state it covered and
  // the checkpoint noted before it.
  void SetDurable(const State& st, uint64_t ckpt) {
    bc_.HoldLock([&](auto broadcast, auto) {
      durable_ = std::max(durable_, st.seq);
      logged_ = std::max(logged_, st.logged);
      ckpt_durable_ = std::max(ckpt_durable_, ckpt);
      broadcast();
    });
  }

  // Waits while a durable flush runs, so that bulk writes do not lengthen it.
  void Yield() {
    for (;;) {
      base::wait::WaitCh ch;
      bc_.HoldLock([&](auto, auto get) {
        if (flushing_) ch = get();
      });
      if (ch.IsNull()) return;
      ch.Wait();
    }
  }

  int64_t flush_nanos() const { return flush_nanos_.load(); }

  void Written(uint64_t c) {
    bc_.HoldLock([&](auto, auto) { ckpt_written_ = std::max(ckpt_written_, c); });
  }

  void Close() {
    bc_.HoldLock([&](auto, auto) {
      closed_ = true;
      if (!deadline_.IsNull()) {
        deadline_.Stop();
        deadline_ = base::timer::Timer();
      }
    });
    for (;;) {
      base::wait::WaitCh ch;
      bc_.HoldLock([&](auto, auto get) {
        if (deadline_flushing_ || flushing_) ch = get();
      });
      if (ch.IsNull()) return;
      ch.Wait();
    }
  }

  Error WaitDurable(const Context& ctx, uint64_t n) {
    for (;;) {
      base::wait::WaitCh ch;
      Error res;
      bool done = false;
      bc_.HoldLock([&](auto, auto get) {
        if (err_) {
          res = err_;
          done = true;
        } else if (durable_ >= n) {
          done = true;
        } else {
          ch = get();
        }
      });
      if (done) return res;
      if (Error e = util::broadcast::WaitAny(ctx, {ch})) return e;
    }
  }

  uint64_t flushes() const { return flushes_.load(); }

 private:
  static constexpr size_t kMaxLost = 16;

  // Whether a failed flush covered seq while it was not yet durable.
  bool LostLocked(uint64_t seq) const {
    for (const auto& [lo, hi] : lost_) {
      if (seq > lo && seq <= hi) return true;
    }
    return false;
  }
  // Records (lo, hi] as covered by a failed flush. The ranges stay few: the oldest two are
  // joined, which can only fail more commits, never pass one that was covered.
  void NoteLostLocked(uint64_t lo, uint64_t hi, const Error& err) {
    lost_err_ = err;
    if (!lost_.empty() && lo <= lost_.back().second) {
      lost_.back().second = std::max(lost_.back().second, hi);
      return;
    }
    lost_.push_back({lo, hi});
    if (lost_.size() > kMaxLost) {
      lost_[1].first = lost_[0].first;
      lost_.erase(lost_.begin());
    }
  }

  Storage* s_;
  DB* db_;
  util::broadcast::Broadcast bc_;
  uint64_t durable_ = 0, logged_ = 0, ckpt_written_ = 0, ckpt_durable_ = 0;
  bool flushing_ = false;
  base::timer::Timer deadline_;
  bool deadline_flushing_ = false;
  Error err_;
  std::vector<std::pair<uint64_t, uint64_t>> lost_;  // sequence ranges (lo, hi] of failed flushes
  Error lost_err_;
  bool closed_ = false;
  std::atomic<uint64_t> flushes_{0};
  std::atomic<int64_t> flush_nanos_{0};
};

}  // namespace db::q9db
