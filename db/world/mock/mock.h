// Sample operations: MockObjectOp writes a message into one object's root block (an Example
// record), MockWorldOp does the same for an object named by key.
#pragma once

#include <string>
#include <vector>

#include "db/world/mock/mock.pb.h"
#include "db/world/registry.h"
#include "db/world/world.h"

namespace db::world::mock {

inline constexpr std::string_view kMockObjectOpID = "mirel/world/mock/mock-object-op";
inline constexpr std::string_view kMockWorldOpID = "mirel/world/mock/mock-world-op";

// "next_msg field cannot be empty"
const Error& ErrEmptyNextMsg();

class ObjectOp final : public ObjectOperation, public ValidatedOperation {
 public:
  ObjectOp() = default;
  explicit ObjectOp(MockObjectOp rec) : rec(std::move(rec)) {}

  // Fails with "operation type was not handled": this operation changes one object.
  OpOutcome ApplyWorldOp(const Context& ctx, const Logger& le, WorldState& ws,
                         const PeerID& sender) override;
  OpOutcome ApplyWorldObjectOp(const Context& ctx, const Logger& le, ObjectState& os,
                               const PeerID& sender) override;
  Result<std::string> MarshalVT() const override { return rec.MarshalVT(); }
  std::string TypeID() const override { return std::string(kMockObjectOpID); }
  Error UnmarshalVT(std::string_view data) override { return rec.UnmarshalVT(data); }
  Error Validate() const override;

  MockObjectOp rec;
};

class WorldOp final : public Operation, public ValidatedOperation {
 public:
  WorldOp() = default;
  explicit WorldOp(MockWorldOp rec) : rec(std::move(rec)) {}

  OpOutcome ApplyWorldOp(const Context& ctx, const Logger& le, WorldState& ws,
                         const PeerID& sender) override;
  Result<std::string> MarshalVT() const override { return rec.MarshalVT(); }
  std::string TypeID() const override { return std::string(kMockWorldOpID); }
  Error UnmarshalVT(std::string_view data) override { return rec.UnmarshalVT(data); }
  Error Validate() const override;

  MockWorldOp rec;
};

// The registration list: the object operation, then the world operation.
std::vector<Type> Types();

// The lookup over a schema of Types().
Result<OperationPtr> LookupMockOp(const Context& ctx, std::string_view type_id);

}  // namespace db::world::mock
