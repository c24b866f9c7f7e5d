// Watch slots: a caller keeps a change subscription alive between successive watch calls by
// parking it in a slot found in the context.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/context/context.h"

namespace db::world {

// Stands for a subscription; ReleaseWatch ends it.
class WatchSlotHolder {
 public:
  virtual ~WatchSlotHolder() = default;
  virtual void ReleaseWatch() = 0;
};

using WatchSlotHolderPtr = std::shared_ptr<WatchSlotHolder>;

class WatchSlot {
 public:
  // (parked holder or none, taken); a busy or closed slot gives (none, false).
  std::pair<WatchSlotHolderPtr, bool> Take();
  // Frees the slot and parks holder; a closed slot releases it instead.
  void Put(WatchSlotHolderPtr holder);
  // Closes the slot: it hands out nothing more and releases the parked holder.
  void Close();

 private:
  std::mutex mu_;
  bool busy_ = false;
  bool closed_ = false;
  WatchSlotHolderPtr held_;
};

using WatchSlotPtr = std::shared_ptr<WatchSlot>;

base::context::Context WithWatchSlot(const base::context::Context& ctx, WatchSlotPtr slot);
// The slot stored in ctx, or none.
WatchSlotPtr WatchSlotFromContext(const base::context::Context& ctx);

}  // namespace db::world
