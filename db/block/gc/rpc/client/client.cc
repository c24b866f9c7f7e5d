#include "db/block/gc/rpc/client/client.h"

#include <algorithm>
#include <set>

#include "db/block/gc/rpc/caller.h"
#include "db/block/gc/rpc/edges.h"

namespace db::block::gc::rpc::client {

namespace errors = base::errors;
namespace pb = ::block::gc::rpc;

namespace {

class RefBatchError final : public errors::ErrorValue, public RefBatchRemainderError {
 public:
  RefBatchError(Error err, std::vector<RefEdge> adds, std::vector<RefEdge> removes)
      : err_{std::move(err)}, adds_(std::move(adds)), removes_(std::move(removes)) {}
  std::string Message() const override { return err_[0].Message(); }
  std::span<const Error> Unwrap() const override { return err_; }
  std::pair<std::vector<RefEdge>, std::vector<RefEdge>> RefBatchRemainder() const override {
    return {adds_, removes_};
  }

 private:
  Error err_[1];
  std::vector<RefEdge> adds_, removes_;
};

// The caller's context, marked as a call from this process.
Context Local(const Context& ctx) { return WithInProcessCaller(ctx); }

// The result rule: a failed call as it is, a reported failure by its text, else the response.
template <class Resp>
Error Reported(const Result<Resp>& r) {
  if (!r) return r.error();
  if (!r->error.empty()) return errors::New(r->error);
  return nullptr;
}

}  // namespace

std::pair<size_t, size_t> RefBatchRequestCounts(std::span<const RefEdge> adds,
                                                std::span<const RefEdge> removes) {
  size_t est = 0, a = 0, r = 0;
  for (; a < adds.size(); ++a) {
    size_t next = est + 16 + adds[a].Subject.size() + adds[a].Object.size();
    if (next > kRequestBudget && a > 0) return {a, 0};
    est = next;
  }
  for (; r < removes.size(); ++r) {
    size_t next = est + 16 + removes[r].Subject.size() + removes[r].Object.size();
    if (next > kRequestBudget && a + r > 0) break;
    est = next;
  }
  return {a, r};
}

Error RefGraph::AddRef(const Context& ctx, const std::string& subject, const std::string& object) {
  pb::AddRefRequest req;
  req.subject = subject;
  req.object = object;
  return Reported(client_->AddRef(Local(ctx), req));
}

Error RefGraph::RemoveRef(const Context& ctx, const std::string& subject,
                          const std::string& object) {
  pb::RemoveRefRequest req;
  req.subject = subject;
  req.object = object;
  return Reported(client_->RemoveRef(Local(ctx), req));
}

Error RefGraph::ApplyOne(const Context& ctx, std::span<const RefEdge> adds,
                         std::span<const RefEdge> removes) {
  pb::ApplyRefBatchRequest req;
  req.adds = ToMsg(adds);
  req.removes = ToMsg(removes);
  auto resp = client_->ApplyRefBatch(Local(ctx), req);
  if (!resp) return resp.error();
  if (resp->error.empty()) return nullptr;
  Error err = errors::New(resp->error);
  if (!resp->has_remainder) return err;
  return errors::Make<RefBatchError>(std::move(err), FromMsg(resp->remainder_adds),
                                     FromMsg(resp->remainder_removes));
}

Error RefGraph::ApplyRefBatch(const Context& ctx, std::span<const RefEdge> adds,
                              std::span<const RefEdge> removes) {
  while (!adds.empty() || !removes.empty()) {
    auto [na, nr] = RefBatchRequestCounts(adds, removes);
    Error err = ApplyOne(ctx, adds.first(na), removes.first(nr));
    if (!err) {
      adds = adds.subspan(na);
      removes = removes.subspan(nr);
      continue;
    }
    std::vector<RefEdge> ra, rr;
    BatchRemainder rem = RefBatchRemainder(err);
    if (rem.ok) {
      ra = std::move(rem.adds);
      rr = std::move(rem.removes);
    } else {
      ra.assign(adds.begin(), adds.begin() + static_cast<ptrdiff_t>(na));
      rr.assign(removes.begin(), removes.begin() + static_cast<ptrdiff_t>(nr));
    }
    ra.insert(ra.end(), adds.begin() + static_cast<ptrdiff_t>(na), adds.end());
    rr.insert(rr.end(), removes.begin() + static_cast<ptrdiff_t>(nr), removes.end());
    // The remainder error carries the request's own error, not a remainder error inside it.
    const errors::ErrorValue* inner = errors::Find(err, [](const Error& e) {
      return dynamic_cast<const RefBatchError*>(e.value()) != nullptr;
    });
    Error base = inner ? static_cast<const RefBatchError*>(inner)->Unwrap()[0] : err;
    return errors::Make<RefBatchError>(std::move(base), std::move(ra), std::move(rr));
  }
  return nullptr;
}

Result<std::vector<std::string>> RefGraph::RemoveNodeRefs(const Context& ctx,
                                                          const std::string& node,
                                                          bool mark_orphaned) {
  pb::RemoveNodeRefsRequest req;
  req.node = node;
  req.mark_orphaned = mark_orphaned;
  auto r = client_->RemoveNodeRefs(Local(ctx), req);
  if (Error e = Reported(r)) return errors::Fail(e);
  return std::vector<std::string>(r->targets.begin(), r->targets.end());
}

Result<bool> RefGraph::HasIncomingRefs(const Context& ctx, const std::string& node) {
  pb::HasIncomingRefsRequest req;
  req.node = node;
  auto r = client_->HasIncomingRefs(Local(ctx), req);
  if (Error e = Reported(r)) return errors::Fail(e);
  return r->has_refs;
}

Result<bool> RefGraph::HasIncomingRefsExcluding(const Context& ctx, const std::string& node,
                                                std::span<const std::string> excluded) {
  auto in = GetIncomingRefs(ctx, node);
  if (!in) return errors::Fail(in.error());
  std::set<std::string, std::less<>> skip(excluded.begin(), excluded.end());
  skip.emplace(kUnreferenced);
  return std::any_of(in->begin(), in->end(),
                     [&](const std::string& s) { return !skip.contains(s); });
}

Result<std::vector<std::string>> RefGraph::GetOutgoingRefs(const Context& ctx,
                                                           const std::string& node) {
  pb::GetOutgoingRefsRequest req;
  req.node = node;
  auto r = client_->GetOutgoingRefs(Local(ctx), req);
  if (Error e = Reported(r)) return errors::Fail(e);
  return std::vector<std::string>(r->targets.begin(), r->targets.end());
}

Result<std::vector<std::string>> RefGraph::GetIncomingRefs(const Context& ctx,
                                                           const std::string& node) {
  pb::GetIncomingRefsRequest req;
  req.node = node;
  auto r = client_->GetIncomingRefs(Local(ctx), req);
  if (Error e = Reported(r)) return errors::Fail(e);
  return std::vector<std::string>(r->sources.begin(), r->sources.end());
}

Result<std::vector<std::string>> RefGraph::GetUnreferencedNodes(const Context& ctx) {
  pb::GetUnreferencedNodesRequest req;
  auto r = client_->GetUnreferencedNodes(Local(ctx), req);
  if (Error e = Reported(r)) return errors::Fail(e);
  return std::vector<std::string>(r->nodes.begin(), r->nodes.end());
}

}  // namespace db::block::gc::rpc::client
