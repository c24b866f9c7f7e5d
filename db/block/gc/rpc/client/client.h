// The reference graph of another process, reached through the service "block.gc.rpc.RefGraph":
// every operation of RefGraphOps becomes one call. A failure reported by the serving graph comes
// back as an error with the same text.
#pragma once

#include <memory>

#include "db/block/gc/refgraph.h"
#include "db/block/gc/rpc/rpc.pb.h"

namespace db::block::gc::rpc::client {

// The request budget of one ApplyRefBatch call, estimated as 16 bytes per edge plus the lengths
// of its names.
inline constexpr size_t kRequestBudget = 0x400000;

// How many adds and removes the next request takes.
std::pair<size_t, size_t> RefBatchRequestCounts(std::span<const RefEdge> adds,
                                                std::span<const RefEdge> removes);

class RefGraph final : public RefGraphBase {
 public:
  explicit RefGraph(std::shared_ptr<::block::gc::rpc::VRPCRefGraphClient> client)
      : client_(std::move(client)) {}

  Error AddRef(const Context& ctx, const std::string& subject, const std::string& object) override;
  Error ApplyRefBatch(const Context& ctx, std::span<const RefEdge> adds,
                      std::span<const RefEdge> removes) override;
  Error Close() override { return nullptr; }
  Result<std::vector<std::string>> GetIncomingRefs(const Context& ctx,
                                                   const std::string& node) override;
  Result<std::vector<std::string>> GetOutgoingRefs(const Context& ctx,
                                                   const std::string& node) override;
  Result<std::vector<std::string>> GetUnreferencedNodes(const Context& ctx) override;
  Result<bool> HasIncomingRefs(const Context& ctx, const std::string& node) override;
  Result<bool> HasIncomingRefsExcluding(const Context& ctx, const std::string& node,
                                        std::span<const std::string> excluded) override;
  Result<std::vector<std::string>> RemoveNodeRefs(const Context& ctx, const std::string& node,
                                                  bool mark_orphaned) override;
  Error RemoveRef(const Context& ctx, const std::string& subject,
                  const std::string& object) override;

 private:
  Error ApplyOne(const Context& ctx, std::span<const RefEdge> adds,
                 std::span<const RefEdge> removes);

  std::shared_ptr<::block::gc::rpc::VRPCRefGraphClient> client_;
};

}  // namespace db::block::gc::rpc::client
