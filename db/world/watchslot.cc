#include "db/world/watchslot.h"

namespace db::world {

std::pair<WatchSlotHolderPtr, bool> WatchSlot::Take() {
  std::lock_guard l(mu_);
  if (busy_ || closed_) return {nullptr, false};
  busy_ = true;
  return {std::exchange(held_, nullptr), true};
}

void WatchSlot::Put(WatchSlotHolderPtr holder) {
  {
    std::lock_guard l(mu_);
    busy_ = false;
    if (!closed_) {
      held_ = std::move(holder);
      return;
    }
  }
  if (holder) holder->ReleaseWatch();
}

void WatchSlot::Close() {
  WatchSlotHolderPtr held;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    held = std::exchange(held_, nullptr);
  }
  if (held) held->ReleaseWatch();
}

namespace {
const base::context::Key<WatchSlotPtr> kWatchSlotKey("world-watch-slot");
}  // namespace

base::context::Context WithWatchSlot(const base::context::Context& ctx, WatchSlotPtr slot) {
  return base::context::WithValue(ctx, kWatchSlotKey, std::move(slot));
}

WatchSlotPtr WatchSlotFromContext(const base::context::Context& ctx) {
  const auto* v = ctx.Value(kWatchSlotKey);
  return v ? *v : nullptr;
}

}  // namespace db::world
