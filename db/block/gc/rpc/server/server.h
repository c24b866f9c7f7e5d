// The service "block.gc.rpc.RefGraph" answered from a local reference graph. Failures of the
// graph travel in the responses' error texts; a server without a graph fails every call with
// "unsupported operation". Each call first passes the caller check, which by default admits
// callers in this process only.
#pragma once

#include <memory>

#include "db/block/gc/refgraph.h"
#include "db/block/gc/rpc/caller.h"
#include "db/block/gc/rpc/rpc.pb.h"

namespace db::block::gc::rpc::server {

const Error& ErrUnsupportedOperation();  // "unsupported operation"

class RefGraph final : public ::block::gc::rpc::VRPCRefGraphServer {
 public:
  // rg may be null. A null check admits callers in this process only.
  explicit RefGraph(RefGraphPtr rg, CallerCheck check = nullptr)
      : rg_(std::move(rg)), check_(check ? std::move(check) : CallerCheck(InProcessOnly)) {}

  Result<::block::gc::rpc::AddRefResponse> AddRef(
      const Context& ctx, const ::block::gc::rpc::AddRefRequest& in) override;
  Result<::block::gc::rpc::ApplyRefBatchResponse> ApplyRefBatch(
      const Context& ctx, const ::block::gc::rpc::ApplyRefBatchRequest& in) override;
  Result<::block::gc::rpc::GetIncomingRefsResponse> GetIncomingRefs(
      const Context& ctx, const ::block::gc::rpc::GetIncomingRefsRequest& in) override;
  Result<::block::gc::rpc::GetOutgoingRefsResponse> GetOutgoingRefs(
      const Context& ctx, const ::block::gc::rpc::GetOutgoingRefsRequest& in) override;
  Result<::block::gc::rpc::GetUnreferencedNodesResponse> GetUnreferencedNodes(
      const Context& ctx, const ::block::gc::rpc::GetUnreferencedNodesRequest& in) override;
  Result<::block::gc::rpc::HasIncomingRefsResponse> HasIncomingRefs(
      const Context& ctx, const ::block::gc::rpc::HasIncomingRefsRequest& in) override;
  Result<::block::gc::rpc::RemoveNodeRefsResponse> RemoveNodeRefs(
      const Context& ctx, const ::block::gc::rpc::RemoveNodeRefsRequest& in) override;
  Result<::block::gc::rpc::RemoveRefResponse> RemoveRef(
      const Context& ctx, const ::block::gc::rpc::RemoveRefRequest& in) override;

 private:
  Error Admit(const Context& ctx, std::string_view method) const;

  RefGraphPtr rg_;
  CallerCheck check_;
};

}  // namespace db::block::gc::rpc::server
