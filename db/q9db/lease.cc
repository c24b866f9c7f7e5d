#include "db/q9db/lease.h"

#include "base/task/task.h"
#include "util/fnv/fnv.h"

namespace db::q9db {

namespace errors = base::errors;
using errors::Fail;

uint64_t LeaseOff(std::string_view name) {
  return (uint64_t{1} << 41) + (util::fnv::Hash64(name) & ((uint64_t{1} << 40) - 1));
}

// Inside one process the claims are keyed by the full name: two names whose offsets collide
// share the file lock (counted by holders) instead of waiting on each other, which for a task
// holding one of them would mean waiting on itself.

Result<std::pair<std::shared_ptr<Lease>, bool>> DB::TryLease(std::string_view name) {
  uint64_t off = LeaseOff(name);
  using Out = std::pair<std::shared_ptr<Lease>, bool>;
  Error err;
  bool shared = false, lock = false;
  bcast_.HoldLock([&](auto, auto) {
    if (closed_.load()) {
      err = ErrClosed();
      return;
    }
    if (lease_names_.contains(name)) return;
    LeaseLock& l = lease_offs_[off];
    if (l.locking) return;
    lease_names_.emplace(name);
    if (l.holders > 0) {
      l.holders++;
      shared = true;
      return;
    }
    l.locking = true;
    lock = true;
  });
  if (err) return Fail(err);
  if (shared) return Out{std::make_shared<Lease>(this, std::string(name), off), true};
  if (!lock) return Out{nullptr, false};
  auto t = s_->Lock(off, false);
  bool taken = t && *t;
  bcast_.HoldLock([&](auto broadcast, auto) {
    LeaseLock& l = lease_offs_[off];
    l.locking = false;
    if (taken) {
      l.holders = 1;
    } else {
      lease_names_.erase(std::string(name));
      lease_offs_.erase(off);
    }
    broadcast();
  });
  if (!t) return Fail(t.error());
  if (!taken) return Out{nullptr, false};
  return Out{std::make_shared<Lease>(this, std::string(name), off), true};
}

Result<std::shared_ptr<Lease>> DB::WaitLease(const Context& ctx, std::string_view name) {
  uint64_t off = LeaseOff(name);
  std::string key(name);
  bool shared = false;
  for (;;) {
    base::wait::WaitCh ch;
    Error err;
    bool claimed = false;
    bcast_.HoldLock([&](auto, auto get) {
      if (closed_.load()) {
        err = ErrClosed();
        return;
      }
      auto it = lease_offs_.find(off);
      if (lease_names_.contains(key) || (it != lease_offs_.end() && it->second.locking)) {
        ch = get();
        return;
      }
      lease_names_.insert(key);
      LeaseLock& l = lease_offs_[off];
      if (l.holders > 0) {
        l.holders++;
        shared = true;
      } else {
        l.locking = true;
        lock_waits_++;
      }
      claimed = true;
    });
    if (err) return Fail(err);
    if (claimed) break;
    if (Error e = util::broadcast::WaitAny(ctx, {ch})) return Fail(e);
  }
  if (shared) return std::make_shared<Lease>(this, key, off);

  // The file lock is taken in a task of its own, so that the caller can leave on its context.
  struct Attempt {
    base::wait::WaitCh done = base::wait::WaitCh::Make();
    Result<bool> res = false;
  };
  auto a = std::make_shared<Attempt>();
  base::task::Start([this, a, off] {
    a->res = s_->Lock(off, true);
    a->done.Close();
  });
  // Settles the attempt once it has returned; keep tells whether the caller takes the lease.
  auto settle = [this, a, off, key](bool keep) {
    bool taken = a->res && *a->res;
    bcast_.HoldLock([&](auto broadcast, auto) {
      LeaseLock& l = lease_offs_[off];
      l.locking = false;
      if (taken && keep) {
        l.holders = 1;
      } else {
        if (taken && !closed_.load()) s_->Unlock(off);
        lease_names_.erase(key);
        lease_offs_.erase(off);
      }
      lock_waits_--;
      broadcast();
    });
    return taken && keep;
  };
  if (util::broadcast::WaitAny(ctx, {a->done})) {
    base::task::Start([a, settle] {
      a->done.Wait();
      settle(false);
    });
    return Fail(ctx.Err());
  }
  if (!a->res) {
    settle(false);
    return Fail(a->res.error());
  }
  settle(true);
  return std::make_shared<Lease>(this, key, off);
}

Error Lease::Release() {
  std::call_once(once_, [&] {
    db_->bcast_.HoldLock([&](auto broadcast, auto) {
      auto it = db_->lease_offs_.find(off_);
      if (it != db_->lease_offs_.end() && --it->second.holders <= 0) {
        if (!db_->closed_.load()) err_ = db_->s_->Unlock(off_);
        db_->lease_offs_.erase(it);
      }
      db_->lease_names_.erase(name_);
      broadcast();
    });
  });
  return err_;
}

}  // namespace db::q9db
