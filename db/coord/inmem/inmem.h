// The in-memory write-lease coordinator: coordination between the writers inside one process.
//
// There is one coordinator per volume id in the process (ForVolume). One mutex orders everything
// on a coordinator; events go to each watcher's queue of 16 without waiting, and are dropped for
// a watcher whose queue is full. Leases of this coordinator are never lost.
#pragma once

#include <memory>
#include <string_view>

#include "db/coord/coord.h"

namespace db::coord::inmem {

inline constexpr size_t kWatchQueue = 16;

class Coordinator final : public coord::Coordinator {
 public:
  Coordinator();
  ~Coordinator() override;

  Result<coord::Capability> Capability(const Context& ctx, const Scope& scope) override;
  Result<coord::Snapshot> Snapshot(const Context& ctx, const Scope& scope) override;
  Result<LeasePtr> TryAcquireWriteLease(const Context& ctx, const Scope& scope) override;
  Result<LeasePtr> WaitAcquireWriteLease(const Context& ctx, const Scope& scope) override;
  Result<WatchPtr> Watch(const Context& ctx, const Scope& scope, uint64_t since) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The coordinator of a volume: the same one for every caller with the same non-empty id, a new
// unregistered one for the empty id.
std::shared_ptr<Coordinator> ForVolume(std::string_view volume_id);

}  // namespace db::coord::inmem
