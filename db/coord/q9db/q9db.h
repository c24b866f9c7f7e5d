// The write-lease coordinator of a disk volume: a write lease is granted only when both the
// in-process lease of the volume and the database lease of the scope are held, so that writers
// in every process sharing the database file exclude each other; generations are the
// database's commit sequence numbers, which every such process sees in the same order.
#pragma once

#include <memory>
#include <string>

#include "db/coord/coord.h"
#include "db/q9db/db.h"

namespace db::coord::q9db {

// The name of the database lease of a scope: "coord", 0, volume id, 0, object store id, 0, key.
// The participant is not part of it: every participant of a scope competes for one lease.
std::string LeaseName(const Scope& scope);

class Coordinator final : public coord::Coordinator {
 public:
  // db must outlive the coordinator and every lease and watch it hands out.
  Coordinator(db::q9db::DB* db, std::shared_ptr<coord::Coordinator> inner)
      : db_(db), inner_(std::move(inner)) {}

  Result<coord::Capability> Capability(const Context& ctx, const Scope& scope) override;
  Result<coord::Snapshot> Snapshot(const Context& ctx, const Scope& scope) override;
  Result<LeasePtr> TryAcquireWriteLease(const Context& ctx, const Scope& scope) override;
  Result<LeasePtr> WaitAcquireWriteLease(const Context& ctx, const Scope& scope) override;
  Result<WatchPtr> Watch(const Context& ctx, const Scope& scope, uint64_t since) override;

 private:
  db::q9db::DB* db_;
  std::shared_ptr<coord::Coordinator> inner_;
};

}  // namespace db::coord::q9db
