// Keyed: one routine per key, each running as a task of its own under one shared context.
//
// The owner adds and removes keys one at a time (SetKey, RemoveKey) or hands over the whole key
// set (SyncKeys), and sets or clears the context under which every routine runs (SetContext,
// ClearContext). For every new key the constructor gives the key's routine and a data value that
// callers read back (GetKey); a key without a routine only holds its data. Options add exit
// callbacks (called once for every recorded end of a run), a release delay (a removed key whose
// routine is running or ended well stays registered that long, so that a key that comes back soon
// keeps its run) and a retry backoff (a failed routine runs again after the backoff's delay).
//
// Runs of one key are chained: a new run calls the routine only after the previous run of the key
// has returned (or gave up waiting itself). Retries and delayed removals are one-shot timers, so a
// failed or idle key costs no task.
//
// One lock guards the set. The constructor, the backoff factory, the retry backoff and the
// restart conditions run under it and must not call into the same set; routines and exit
// callbacks run without it, so exit callbacks may call any operation of the set.
//
// A set is always held by a shared pointer (NewKeyed); a run in progress keeps its set alive.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/backoff/backoff.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "base/task/task.h"
#include "base/timer/timer.h"
#include "base/wait/wait.h"

namespace util::keyed {

using base::errors::Error;

// The per-key function. It runs in a task of its own and should return when ctx ends; a null
// error means success.
using Routine = std::function<Error(const base::context::Context& ctx)>;

// Turns a key into its routine (which may be empty: the key never runs) and its data.
template <class K, class D>
using Constructor = std::function<std::pair<Routine, D>(const K& key)>;

// Called after the end of a run has been recorded, with the key, its routine, its data and the
// run's error.
template <class K, class D>
using ExitCb =
    std::function<void(const K& key, const Routine& routine, const D& data, const Error& err)>;

// A restart or reset condition, called under the set's lock with the key and its data (which it
// may change).
template <class K, class D>
using Condition = std::function<bool(const K& key, D& data)>;

// A retry backoff: NextBackOff gives the delay before the next attempt (or the stop value) and
// Reset starts its sequence again.
using RetryBackoff = std::unique_ptr<backoff::BackOff>;

// Makes a fresh retry backoff for a key.
template <class K>
using BackoffFactory = std::function<RetryBackoff(const K& key)>;

template <class K, class D>
struct KeyWithData {
  K Key;
  D Data;
};

template <class K, class D, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class Keyed;

// An option of a set: a function applied to the set while it is made. An empty option is skipped.
template <class Set>
class Option {
 public:
  Option() = default;
  explicit Option(std::function<void(Set&)> cb) : cb_(std::move(cb)) {}
  void ApplyToKeyed(Set& set) const {
    if (cb_) cb_(set);
  }

 private:
  std::function<void(Set&)> cb_;
};

namespace detail {

// The options' way into a set.
struct Access {
  template <class Set, class F>
  static void AddExitCb(Set& set, F&& cb) {
    set.exited_cbs_.emplace_back(std::forward<F>(cb));
  }
  template <class Set>
  static void SetReleaseDelay(Set& set, std::chrono::nanoseconds d) {
    set.release_delay_ = d < std::chrono::nanoseconds::zero() ? -d : d;
  }
  template <class Set, class F>
  static void SetBackoffFactory(Set& set, F&& f) {
    set.backoff_factory_ = std::forward<F>(f);
  }
};

// An option that fits any set: it turns into the Option of the set it is given to.
template <class F>
class AnyOption {
 public:
  explicit AnyOption(F fn) : fn_(std::move(fn)) {}
  template <class Set>
  operator Option<Set>() const {  // NOLINT: meant to convert implicitly
    return Option<Set>([fn = fn_](Set& set) { fn(set); });
  }
  template <class Set>
  void ApplyToKeyed(Set& set) const {
    fn_(set);
  }

 private:
  F fn_;
};

template <class F>
AnyOption<F> MakeOption(F fn) {
  return AnyOption<F>(std::move(fn));
}

}  // namespace detail

// Appends an exit callback; exit callbacks run in the order their options were applied.
template <class F>
auto WithExitCb(F cb) {
  return detail::MakeOption(
      [cb = std::move(cb)](auto& set) { detail::Access::AddExitCb(set, cb); });
}

// Sets the release delay of removed keys; a negative delay counts as its magnitude.
inline auto WithReleaseDelay(std::chrono::nanoseconds delay) {
  return detail::MakeOption([delay](auto& set) { detail::Access::SetReleaseDelay(set, delay); });
}

// Sets the backoff factory of failed routines; an empty factory means no retries.
template <class F>
auto WithBackoff(F factory) {
  return detail::MakeOption([factory = std::move(factory)](auto& set) {
    detail::Access::SetBackoffFactory(set, factory);
  });
}

// Retries failed routines with a fresh backoff per key built from (a copy of) conf; a null conf
// means no retries.
inline auto WithRetry(const backoff::Backoff* conf) {
  std::shared_ptr<const backoff::Backoff> copy;
  if (conf) copy = std::make_shared<const backoff::Backoff>(*conf);
  return detail::MakeOption([conf = std::move(copy)](auto& set) {
    using Set = std::remove_reference_t<decltype(set)>;
    if (!conf) {
      detail::Access::SetBackoffFactory(set, typename Set::Factory());
      return;
    }
    detail::Access::SetBackoffFactory(
        set, typename Set::Factory(
                 [conf](const typename Set::KeyType&) { return backoff::Construct(conf.get()); }));
  });
}

// An exit callback that logs every end of a run as "keyed: routine exited: <key>": at warning
// level with the error, or at debug level when the run returned no error or exactly the
// cancellation error. The key is printed with fmt.
inline auto NewLogExitedCallback(base::log::Logger le) {
  return [le = std::move(le)](const auto& key, const Routine&, const auto&, const Error& err) {
    if (err && err != base::context::Canceled()) {
      le.WithError(err).Warnf("keyed: routine exited: {}", key);
    } else {
      le.Debugf("keyed: routine exited: {}", key);
    }
  };
}

// WithExitCb of NewLogExitedCallback(le).
inline auto WithExitLogger(base::log::Logger le) {
  return WithExitCb(NewLogExitedCallback(std::move(le)));
}

template <class K, class D, class Hash, class KeyEqual>
class Keyed : public std::enable_shared_from_this<Keyed<K, D, Hash, KeyEqual>> {
  struct Record;
  using RecordPtr = std::shared_ptr<Record>;

 public:
  using KeyType = K;
  using DataType = D;
  using Ctor = Constructor<K, D>;
  using Exit = ExitCb<K, D>;
  using Cond = Condition<K, D>;
  using Factory = BackoffFactory<K>;

  // Use NewKeyed.
  struct Token {
    explicit Token() = default;
  };
  Keyed(Token, Ctor ctor) : ctor_(std::move(ctor)) {
    if (!ctor_) ctor_ = [](const K&) { return std::pair<Routine, D>(Routine(), D{}); };
  }
  Keyed(const Keyed&) = delete;
  Keyed& operator=(const Keyed&) = delete;

  // Makes sure the key is registered: a new key gets its routine and data from the constructor; a
  // registered key has a pending delayed removal and a pending retry cancelled. When the key is
  // new or restart is set and the set has a context, the routine starts unless it is running or
  // ended well. Returns the key's data and whether it was registered before.
  std::pair<D, bool> SetKey(const K& key, bool restart) {
    std::lock_guard lock(mtx_);
    RecordPtr rec;
    bool existed = false;
    if (auto it = routines_.find(key); it != routines_.end()) {
      existed = true;
      rec = it->second;
      if (!rec->defer_remove.IsNull()) {
        rec->defer_remove.Stop();
        rec->defer_remove = base::timer::Timer();
      }
      StopRetryLocked(*rec);
    } else {
      rec = NewRecordLocked(key);
      routines_.emplace(key, rec);
    }
    if ((!existed || restart) && ctx_) StartLocked(rec, *ctx_, rec->exited_ch, false);
    return {rec->data, existed};
  }

  // Removes the key, at once or after the release delay. Returns whether it was registered
  // (including a key whose delayed removal is already pending).
  bool RemoveKey(const K& key) {
    std::lock_guard lock(mtx_);
    auto it = routines_.find(key);
    if (it == routines_.end()) return false;
    RemoveLocked(it->second);
    return true;
  }

  // The key's data and true, or the zero data and false.
  std::pair<D, bool> GetKey(const K& key) const {
    std::lock_guard lock(mtx_);
    auto it = routines_.find(key);
    if (it == routines_.end()) return {D{}, false};
    return {it->second->data, true};
  }

  // Every registered key (also those whose delayed removal is pending), in no particular order.
  std::vector<K> GetKeys() const {
    std::lock_guard lock(mtx_);
    std::vector<K> out;
    out.reserve(routines_.size());
    for (const auto& [key, rec] : routines_) out.push_back(key);
    return out;
  }

  std::vector<KeyWithData<K, D>> GetKeysWithData() const {
    std::lock_guard lock(mtx_);
    std::vector<KeyWithData<K, D>> out;
    out.reserve(routines_.size());
    for (const auto& [key, rec] : routines_) out.push_back(KeyWithData<K, D>{key, rec->data});
    return out;
  }

  // Makes the registered key set equal to keys: new keys are built and started, missing keys are
  // removed (the release delay applies), kept keys are started again only with restart and only
  // when not running and not ended well. Pending delayed removals and retries of kept keys stay.
  // Returns (the added keys in list order, the removed keys).
  std::pair<std::vector<K>, std::vector<K>> SyncKeys(std::span<const K> keys, bool restart) {
    std::lock_guard lock(mtx_);
    DropEndedContextLocked();
    std::vector<K> added, removed;
    std::unordered_map<K, RecordPtr, Hash, KeyEqual> seen;
    seen.reserve(keys.size());
    for (const K& key : keys) {
      if (seen.contains(key)) continue;
      RecordPtr rec;
      bool is_new = false;
      if (auto it = routines_.find(key); it != routines_.end()) {
        rec = it->second;
      } else {
        rec = NewRecordLocked(key);
        routines_.emplace(key, rec);
        added.push_back(key);
        is_new = true;
      }
      seen.emplace(key, rec);
      if ((is_new || restart) && ctx_) StartLocked(rec, *ctx_, rec->exited_ch, false);
    }
    std::vector<RecordPtr> gone;
    for (const auto& [key, rec] : routines_) {
      if (!seen.contains(key)) {
        removed.push_back(key);
        gone.push_back(rec);
      }
    }
    for (const RecordPtr& rec : gone) RemoveLocked(rec);
    return {std::move(added), std::move(removed)};
  }
  std::pair<std::vector<K>, std::vector<K>> SyncKeys(std::initializer_list<K> keys, bool restart) {
    return SyncKeys(std::span<const K>(keys.begin(), keys.size()), restart);
  }

  // Sets the context under which the routines run (nullopt: none). A new context cancels every
  // run and starts every routine again under it, except those that ended well and, unless restart
  // is set, those that failed. The same context with restart starts again only the failed ones.
  void SetContext(std::optional<base::context::Context> ctx, bool restart) {
    std::lock_guard lock(mtx_);
    SetContextLocked(std::move(ctx), restart);
  }

  // Cancels every run; nothing starts until a context is set again. Runs cancelled this way record
  // nothing and call no exit callback.
  void ClearContext() { SetContext(std::nullopt, false); }

  // Runs the key's routine again with the same routine and data (also after a success) when the
  // set has a context and a condition holds (no conditions: always). Returns (existed, restarted).
  std::pair<bool, bool> RestartRoutine(const K& key, std::span<const Cond> conds = {}) {
    std::lock_guard lock(mtx_);
    return RestartRoutineLocked(key, conds);
  }
  std::pair<bool, bool> RestartRoutine(const K& key, std::initializer_list<Cond> conds) {
    return RestartRoutine(key, std::span<const Cond>(conds.begin(), conds.size()));
  }

  // Replaces the key's routine and data by new ones from the constructor (and its backoff by a
  // new one) when a condition holds, and starts them when the set has a context. Returns
  // (existed, reset).
  std::pair<bool, bool> ResetRoutine(const K& key, std::span<const Cond> conds = {}) {
    std::lock_guard lock(mtx_);
    return ResetRoutineLocked(key, conds);
  }
  std::pair<bool, bool> ResetRoutine(const K& key, std::initializer_list<Cond> conds) {
    return ResetRoutine(key, std::span<const Cond>(conds.begin(), conds.size()));
  }

  // RestartRoutine for every key in one hold of the lock. Returns (restarted, keys).
  std::pair<int64_t, int64_t> RestartAllRoutines(std::span<const Cond> conds = {}) {
    return ForAllLocked(conds, &Keyed::RestartRoutineLocked);
  }
  std::pair<int64_t, int64_t> RestartAllRoutines(std::initializer_list<Cond> conds) {
    return RestartAllRoutines(std::span<const Cond>(conds.begin(), conds.size()));
  }

  // ResetRoutine for every key in one hold of the lock. Returns (reset, keys).
  std::pair<int64_t, int64_t> ResetAllRoutines(std::span<const Cond> conds = {}) {
    return ForAllLocked(conds, &Keyed::ResetRoutineLocked);
  }
  std::pair<int64_t, int64_t> ResetAllRoutines(std::initializer_list<Cond> conds) {
    return ResetAllRoutines(std::span<const Cond>(conds.begin(), conds.size()));
  }

 private:
  friend struct detail::Access;

  // The record of one registered key; every field but the fixed ones is guarded by the set's lock.
  struct Record {
    const K key;
    // The context of the current run; a run is current exactly while this holds its context.
    std::optional<base::context::Context> ctx;
    std::optional<base::context::CancelFunc> ctx_cancel;
    // Closed by the last started run once it has ended; null when none is pending.
    base::wait::WaitCh exited_ch;
    const Routine routine;
    D data;
    Error err;
    bool success = false;
    bool exited = false;
    base::timer::Timer defer_remove;
    RetryBackoff retry_bo;
    base::timer::Timer defer_retry;
    // Tell a fired timer whether it is still the one that was armed.
    uint64_t remove_gen = 0;
    uint64_t retry_gen = 0;

    Record(K k, Routine r, D d) : key(std::move(k)), routine(std::move(r)), data(std::move(d)) {}
  };

  bool HasLiveContextLocked() const { return ctx_ && !ctx_->IsDone(); }

  void DropEndedContextLocked() {
    if (ctx_ && ctx_->IsDone()) ctx_.reset();
  }

  bool IsCurrentLocked(const RecordPtr& rec) const {
    auto it = routines_.find(rec->key);
    return it != routines_.end() && it->second == rec;
  }

  RecordPtr NewRecordLocked(const K& key) {
    auto [routine, data] = ctor_(key);
    auto rec = std::make_shared<Record>(key, std::move(routine), std::move(data));
    if (backoff_factory_) rec->retry_bo = backoff_factory_(key);
    return rec;
  }

  static void StopRetryLocked(Record& rec) {
    if (rec.defer_retry.IsNull()) return;
    rec.defer_retry.Stop();
    rec.defer_retry = base::timer::Timer();
  }

  // Starts a new run of the record's routine under a child of ctx (the set's context) that first
  // waits for wait_ch. Without force, a live run and a run that ended well are left alone.
  void StartLocked(const RecordPtr& rec, const base::context::Context& ctx, base::wait::WaitCh wait_ch,
                   bool force) {
    if (!rec->routine) return;
    if (!force && rec->success) return;
    if (!force && rec->ctx && !rec->ctx->IsDone() && !rec->exited) return;
    StopRetryLocked(*rec);
    if (rec->ctx_cancel) (*rec->ctx_cancel)();
    if (!HasLiveContextLocked()) return;
    base::wait::WaitCh exit_ch = base::wait::WaitCh::Make();
    rec->err = nullptr;
    rec->success = false;
    rec->exited = false;
    rec->exited_ch = exit_ch;
    auto [run_ctx, cancel] = base::context::WithCancel(ctx);
    rec->ctx = run_ctx;
    rec->ctx_cancel = cancel;
    base::task::Start([self = this->shared_from_this(), rec, run_ctx, cancel, exit_ch,
                 wait_ch = std::move(wait_ch)]() mutable {
      self->Execute(rec, run_ctx, cancel, exit_ch, wait_ch);
    });
  }

  // The body of one run, in its own task.
  void Execute(const RecordPtr& rec, const base::context::Context& run_ctx,
               const base::context::CancelFunc& cancel, const base::wait::WaitCh& exit_ch,
               const base::wait::WaitCh& wait_ch) {
    Error result;
    bool run = true;
    if (!wait_ch.IsNull()) {
      run = base::wait::Select({wait_ch.OnClosed(), run_ctx.OnDone()}) == 0;
    } else {
      run = !run_ctx.IsDone();
    }
    result = run ? rec->routine(run_ctx) : base::context::Canceled();
    cancel();
    exit_ch.Close();

    D data{};
    {
      std::lock_guard lock(mtx_);
      if (!rec->ctx || !(*rec->ctx == run_ctx)) return;  // superseded: nothing is recorded
      rec->err = result;
      rec->success = !result;
      rec->exited = true;
      rec->exited_ch = base::wait::WaitCh();
      if (rec->retry_bo) {
        StopRetryLocked(*rec);
        if (!result) {
          rec->retry_bo->Reset();
        } else if (IsCurrentLocked(rec) && HasLiveContextLocked()) {
          std::chrono::nanoseconds d = rec->retry_bo->NextBackOff();
          if (d != backoff::kStop) ArmRetryLocked(rec, d);
        }
      }
      if (exited_cbs_.empty()) return;
      data = rec->data;
    }
    // The callbacks are fixed once the set is made, so they are read without the lock.
    for (const Exit& cb : exited_cbs_) cb(rec->key, rec->routine, data, result);
  }

  void ArmRetryLocked(const RecordPtr& rec, std::chrono::nanoseconds d) {
    uint64_t gen = ++rec->retry_gen;
    std::weak_ptr<Keyed> weak_self = this->weak_from_this();
    std::weak_ptr<Record> weak_rec = rec;
    rec->defer_retry = base::timer::AfterFunc(d, [weak_self, weak_rec, gen] {
      auto self = weak_self.lock();
      auto rec = weak_rec.lock();
      if (!self || !rec) return;
      std::lock_guard lock(self->mtx_);
      if (rec->defer_retry.IsNull() || rec->retry_gen != gen) return;
      if (!self->HasLiveContextLocked() || !self->IsCurrentLocked(rec) || !rec->exited) return;
      self->StartLocked(rec, *self->ctx_, rec->exited_ch, true);
    });
  }

  // Takes the record's key out of the set, at once or after the release delay.
  void RemoveLocked(const RecordPtr& rec) {
    if (!rec->defer_remove.IsNull()) return;
    if (release_delay_ != std::chrono::nanoseconds::zero() && (!rec->exited || rec->success)) {
      uint64_t gen = ++rec->remove_gen;
      std::weak_ptr<Keyed> weak_self = this->weak_from_this();
      std::weak_ptr<Record> weak_rec = rec;
      rec->defer_remove = base::timer::AfterFunc(release_delay_, [weak_self, weak_rec, gen] {
        auto self = weak_self.lock();
        auto rec = weak_rec.lock();
        if (!self || !rec) return;
        std::lock_guard lock(self->mtx_);
        if (!self->IsCurrentLocked(rec) || rec->defer_remove.IsNull() || rec->remove_gen != gen) {
          return;
        }
        rec->defer_remove = base::timer::Timer();
        self->RemoveNowLocked(rec);
      });
      return;
    }
    RemoveNowLocked(rec);
  }

  void RemoveNowLocked(const RecordPtr& rec) {
    if (rec->ctx_cancel) (*rec->ctx_cancel)();
    StopRetryLocked(*rec);
    routines_.erase(rec->key);
  }

  void SetContextLocked(std::optional<base::context::Context> ctx, bool restart) {
    bool same = ctx.has_value() == ctx_.has_value() && (!ctx || *ctx == *ctx_);
    if (same && !restart) return;
    ctx_ = std::move(ctx);
    for (auto& [key, rec] : routines_) {
      if (same && !rec->err) continue;
      rec->ctx.reset();
      if (rec->ctx_cancel) {
        (*rec->ctx_cancel)();
        rec->ctx_cancel.reset();
      }
      if (ctx_ && (!rec->err || restart)) StartLocked(rec, *ctx_, rec->exited_ch, false);
    }
  }

  // Whether the operation may go ahead: no conditions, or the first that holds.
  static bool ConditionsHold(const K& key, D& data, std::span<const Cond> conds) {
    if (conds.empty()) return true;
    for (const Cond& c : conds) {
      if (c && c(key, data)) return true;
    }
    return false;
  }

  std::pair<bool, bool> RestartRoutineLocked(const K& key, std::span<const Cond> conds) {
    DropEndedContextLocked();
    auto it = routines_.find(key);
    if (it == routines_.end()) return {false, false};
    if (!ctx_) return {true, false};
    RecordPtr rec = it->second;
    if (!ConditionsHold(key, rec->data, conds)) return {true, false};
    if (rec->ctx_cancel) {
      (*rec->ctx_cancel)();
      rec->ctx_cancel.reset();
    }
    StartLocked(rec, *ctx_, rec->exited_ch, true);
    return {true, true};
  }

  std::pair<bool, bool> ResetRoutineLocked(const K& key, std::span<const Cond> conds) {
    DropEndedContextLocked();
    auto it = routines_.find(key);
    if (it == routines_.end()) return {false, false};
    RecordPtr old = it->second;
    if (!ConditionsHold(key, old->data, conds)) return {true, false};
    if (old->ctx_cancel) (*old->ctx_cancel)();
    // The old record is detached: its timers would find it so and do nothing.
    StopRetryLocked(*old);
    if (!old->defer_remove.IsNull()) {
      old->defer_remove.Stop();
      old->defer_remove = base::timer::Timer();
    }
    base::wait::WaitCh old_exit = old->exited_ch;
    RecordPtr rec = NewRecordLocked(key);
    it->second = rec;
    if (ctx_) StartLocked(rec, *ctx_, old_exit, false);
    return {true, true};
  }

  std::pair<int64_t, int64_t> ForAllLocked(
      std::span<const Cond> conds,
      std::pair<bool, bool> (Keyed::*op)(const K&, std::span<const Cond>)) {
    std::lock_guard lock(mtx_);
    std::vector<K> keys;
    keys.reserve(routines_.size());
    for (const auto& [key, rec] : routines_) keys.push_back(key);
    int64_t count = 0;
    for (const K& key : keys) {
      auto [existed, done] = (this->*op)(key, conds);
      if (existed && done) ++count;
    }
    return {count, static_cast<int64_t>(keys.size())};
  }

  Ctor ctor_;
  std::vector<Exit> exited_cbs_;
  std::chrono::nanoseconds release_delay_{0};
  Factory backoff_factory_;

  mutable std::mutex mtx_;
  std::optional<base::context::Context> ctx_;
  std::unordered_map<K, RecordPtr, Hash, KeyEqual> routines_;
};

// Makes a set with the constructor (empty: every key gets no routine and the zero data) and the
// options, applied in order. Nothing runs until a context is set.
template <class K, class D, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>,
          class... Opts>
std::shared_ptr<Keyed<K, D, Hash, KeyEqual>> NewKeyed(Constructor<K, D> ctor, Opts&&... opts) {
  using Set = Keyed<K, D, Hash, KeyEqual>;
  auto set = std::make_shared<Set>(typename Set::Token(), std::move(ctor));
  (Option<Set>(std::forward<Opts>(opts)).ApplyToKeyed(*set), ...);
  return set;
}

// NewKeyed with the exit logger of le as the first exit callback.
template <class K, class D, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>,
          class... Opts>
std::shared_ptr<Keyed<K, D, Hash, KeyEqual>> NewKeyedWithLogger(Constructor<K, D> ctor,
                                                                base::log::Logger le, Opts&&... opts) {
  return NewKeyed<K, D, Hash, KeyEqual>(std::move(ctor), WithExitLogger(std::move(le)),
                                        std::forward<Opts>(opts)...);
}

}  // namespace util::keyed
