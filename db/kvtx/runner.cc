#include "db/kvtx/runner.h"

#include <cstdlib>
#include <string>

namespace db::kvtx {
namespace {

const base::context::Key<bool> kOptimisticKey("kvtx-optimistic");
const base::context::Key<bool> kBackgroundWriteKey("kvtx-background-write");

}  // namespace

Context WithOptimistic(const Context& ctx) {
  return base::context::WithValue(ctx, kOptimisticKey, true);
}

bool IsOptimistic(const Context& ctx) {
  const bool* v = ctx.Value(kOptimisticKey);
  return v && *v;
}

Context WithBackgroundWrite(const Context& ctx) {
  return base::context::WithValue(ctx, kBackgroundWriteKey, true);
}

bool IsBackgroundWrite(const Context& ctx) {
  const bool* v = ctx.Value(kBackgroundWriteKey);
  return v && *v;
}

bool OptimisticModeEnabled() {
  const char* v = std::getenv("CINDERMOOR_OPTIMISTIC_TX");
  return !(v && std::string_view(v) == "off");
}

bool RetryInvalidSnapshot(const Error& err) { return base::errors::Is(err, ErrSnapshotInvalid()); }

Error RunOperationWithRetry(const Context& ctx, const std::function<Error(const Context&)>& op,
                            const RetryFn& retry, std::string_view exhausted) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (Error e = ctx.Err()) return e;
    Error err = op(ctx);
    if (!err) return nullptr;
    if (!retry || !retry(err)) return err;
  }
  return base::errors::New(std::string(exhausted));
}

namespace {

auto StoreOpener(Store& store) {
  return [&store](bool write) {
    return [&store, write](const Context& c) { return store.NewTransaction(c, write); };
  };
}

}  // namespace

Error RunTransaction(const Context& ctx, Store& store, bool write, const WorkFn& work) {
  return RunTransaction(ctx, write, StoreOpener(store)(write), work);
}

Error RunOptimisticTransaction(const Context& ctx, Store& store, const WorkFn& work,
                               const RetryFn& retry) {
  return RunOptimisticTransaction(ctx, StoreOpener(store)(true), work, retry);
}

}  // namespace db::kvtx
