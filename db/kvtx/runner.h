// Transaction runners: open a transaction, run the caller's work in it, commit a write
// transaction, always discard, and repeat the whole attempt (at most 10 times, with no delay)
// when the failure is one that a fresh transaction can cure.
//
// The runners work with any transaction type that has Commit(ctx) -> Error and Discard(); the
// open function gives Result<P> where P is a pointer-like handle (std::unique_ptr<Tx>, ...).
//
//   Error err = kvtx::RunTransaction(ctx, store, true, [&](const Context& ctx, kvtx::Tx& tx) {
//     return tx.Set(ctx, "k", "v");
//   });
#pragma once

#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>

#include "db/kvtx/kvtx.h"

namespace db::kvtx {

inline constexpr int kMaxAttempts = 10;

// The optimistic-mode flag: a store that honours it opens a write transaction without taking
// its write lock, records what the transaction reads and fails the commit with ErrConflict()
// when a later commit changed any of it.
Context WithOptimistic(const Context& ctx);
bool IsOptimistic(const Context& ctx);

// The background-write flag: a store that honours it queues the transaction for its write lock
// behind every foreground writer (garbage-collection sweeps, cache fills and the like).
Context WithBackgroundWrite(const Context& ctx);
bool IsBackgroundWrite(const Context& ctx);

// Whether the optimistic runner may set the flag: false only when CINDERMOOR_OPTIMISTIC_TX is
// exactly "off". Read anew at every call.
bool OptimisticModeEnabled();

// True when err is, or wraps, ErrSnapshotInvalid().
bool RetryInvalidSnapshot(const Error& err);

using RetryFn = std::function<bool(const Error&)>;

// Runs op until it succeeds, fails with an error that retry rejects, ctx ends, or 10 retryable
// failures have passed; the last gives a new error with the text `exhausted` (it wraps nothing).
Error RunOperationWithRetry(const Context& ctx, const std::function<Error(const Context&)>& op,
                            const RetryFn& retry, std::string_view exhausted);

// One attempt: open with open_ctx, run work with ctx, commit when write; the transaction is
// discarded on every way out, also after a successful commit.
template <class Open, class Work>
Error RunTransactionAttempt(const Context& ctx, const Context& open_ctx, bool write, Open& open,
                            Work& work) {
  auto opened = open(open_ctx);
  if (!opened) return opened.error();
  auto& tx = **opened;
  struct Discarder {
    decltype(tx)& t;
    ~Discarder() { t.Discard(); }
  } discarder{tx};
  if (Error e = ctx.Err()) return e;
  if (Error e = work(ctx, tx)) return e;
  if (Error e = ctx.Err()) return e;
  if (write) return tx.Commit(ctx);
  return nullptr;
}

template <class Open, class Work>
Error RunTransactionWithRetry(const Context& ctx, bool write, Open&& open, Work&& work,
                              const RetryFn& retry) {
  return RunOperationWithRetry(
      ctx, [&](const Context& c) { return RunTransactionAttempt(c, c, write, open, work); }, retry,
      "kvtx transaction attempt limit exhausted");
}

// Retries on an invalid snapshot.
template <class Open, class Work>
Error RunTransaction(const Context& ctx, bool write, Open&& open, Work&& work) {
  return RunTransactionWithRetry(ctx, write, open, work, RetryInvalidSnapshot);
}

// A write transaction, optimistic for its first two conflicts and under the store's write lock
// after that. Conflicts are always retried; other errors when retry accepts them.
template <class Open, class Work>
Error RunOptimisticTransaction(const Context& ctx, Open&& open, Work&& work, const RetryFn& retry) {
  int conflicts = 0;
  return RunOperationWithRetry(
      ctx,
      [&](const Context& c) {
        Context open_ctx = conflicts < 2 && OptimisticModeEnabled() ? WithOptimistic(c) : c;
        Error err = RunTransactionAttempt(c, open_ctx, true, open, work);
        if (base::errors::Is(err, ErrConflict())) ++conflicts;
        return err;
      },
      [&](const Error& err) {
        return base::errors::Is(err, ErrConflict()) || (retry && retry(err));
      },
      "kvtx optimistic transaction attempt limit exhausted");
}

// The runners over a Store, for work that takes a Tx.
using WorkFn = std::function<Error(const Context&, Tx&)>;
Error RunTransaction(const Context& ctx, Store& store, bool write, const WorkFn& work);
Error RunOptimisticTransaction(const Context& ctx, Store& store, const WorkFn& work,
                               const RetryFn& retry = RetryInvalidSnapshot);

}  // namespace db::kvtx
