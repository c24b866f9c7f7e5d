#include "db/block/gc/rpc/server/server.h"

#include "db/block/gc/rpc/edges.h"

namespace db::block::gc::rpc::server {

namespace errors = base::errors;
namespace pb = ::block::gc::rpc;

const Error& ErrUnsupportedOperation() {
  static const Error e = errors::New("unsupported operation");
  return e;
}

namespace {

// Fills a response from a result: the list on success, the failure's text otherwise.
template <class Resp, class T, class F>
Resp Answer(const Result<T>& r, F&& fill) {
  Resp resp;
  if (r) {
    fill(resp, *r);
  } else {
    resp.error = r.error().Message();
  }
  return resp;
}

}  // namespace

Error RefGraph::Admit(const Context& ctx, std::string_view method) const {
  if (!rg_) return ErrUnsupportedOperation();
  return check_(ctx, method);
}

Result<pb::AddRefResponse> RefGraph::AddRef(const Context& ctx, const pb::AddRefRequest& in) {
  if (Error e = Admit(ctx, "AddRef")) return errors::Fail(e);
  pb::AddRefResponse resp;
  resp.error = rg_->AddRef(ctx, in.subject, in.object).Message();
  return resp;
}

Result<pb::RemoveRefResponse> RefGraph::RemoveRef(const Context& ctx,
                                                  const pb::RemoveRefRequest& in) {
  if (Error e = Admit(ctx, "RemoveRef")) return errors::Fail(e);
  pb::RemoveRefResponse resp;
  resp.error = rg_->RemoveRef(ctx, in.subject, in.object).Message();
  return resp;
}

Result<pb::ApplyRefBatchResponse> RefGraph::ApplyRefBatch(const Context& ctx,
                                                          const pb::ApplyRefBatchRequest& in) {
  if (Error e = Admit(ctx, "ApplyRefBatch")) return errors::Fail(e);
  pb::ApplyRefBatchResponse resp;
  Error err = rg_->ApplyRefBatch(ctx, FromMsg(in.adds), FromMsg(in.removes));
  if (!err) return resp;
  resp.error = err.Message();
  BatchRemainder rem = RefBatchRemainder(err);
  if (rem.ok) {
    resp.has_remainder = true;
    resp.remainder_adds = ToMsg(rem.adds);
    resp.remainder_removes = ToMsg(rem.removes);
  }
  return resp;
}

Result<pb::RemoveNodeRefsResponse> RefGraph::RemoveNodeRefs(const Context& ctx,
                                                            const pb::RemoveNodeRefsRequest& in) {
  if (Error e = Admit(ctx, "RemoveNodeRefs")) return errors::Fail(e);
  return Answer<pb::RemoveNodeRefsResponse>(
      rg_->RemoveNodeRefs(ctx, in.node, in.mark_orphaned),
      [](auto& resp, const auto& v) { resp.targets.assign(v.begin(), v.end()); });
}

Result<pb::HasIncomingRefsResponse> RefGraph::HasIncomingRefs(
    const Context& ctx, const pb::HasIncomingRefsRequest& in) {
  if (Error e = Admit(ctx, "HasIncomingRefs")) return errors::Fail(e);
  return Answer<pb::HasIncomingRefsResponse>(rg_->HasIncomingRefs(ctx, in.node),
                                             [](auto& resp, bool v) { resp.has_refs = v; });
}

Result<pb::GetOutgoingRefsResponse> RefGraph::GetOutgoingRefs(
    const Context& ctx, const pb::GetOutgoingRefsRequest& in) {
  if (Error e = Admit(ctx, "GetOutgoingRefs")) return errors::Fail(e);
  return Answer<pb::GetOutgoingRefsResponse>(
      rg_->GetOutgoingRefs(ctx, in.node),
      [](auto& resp, const auto& v) { resp.targets.assign(v.begin(), v.end()); });
}

Result<pb::GetIncomingRefsResponse> RefGraph::GetIncomingRefs(
    const Context& ctx, const pb::GetIncomingRefsRequest& in) {
  if (Error e = Admit(ctx, "GetIncomingRefs")) return errors::Fail(e);
  return Answer<pb::GetIncomingRefsResponse>(
      rg_->GetIncomingRefs(ctx, in.node),
      [](auto& resp, const auto& v) { resp.sources.assign(v.begin(), v.end()); });
}

Result<pb::GetUnreferencedNodesResponse> RefGraph::GetUnreferencedNodes(
    const Context& ctx, const pb::GetUnreferencedNodesRequest&) {
  if (Error e = Admit(ctx, "GetUnreferencedNodes")) return errors::Fail(e);
  return Answer<pb::GetUnreferencedNodesResponse>(
      rg_->GetUnreferencedNodes(ctx),
      [](auto& resp, const auto& v) { resp.nodes.assign(v.begin(), v.end()); });
}

}  // namespace db::block::gc::rpc::server
