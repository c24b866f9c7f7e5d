// The reference graph of a block volume whose store commits atomically.
#include "db/block/gc/keys.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/volume/common/kvtx/internal.h"

namespace db::volume::common::kvtx {

namespace errors = base::errors;
namespace gc = block::gc;

namespace {

class AtomicRefBatchError final : public errors::ErrorValue, public gc::RefBatchRemainderError {
 public:
  AtomicRefBatchError(Error err, std::vector<gc::RefEdge> adds, std::vector<gc::RefEdge> removes)
      : err_{std::move(err)}, adds_(std::move(adds)), removes_(std::move(removes)) {}
  std::string Message() const override { return err_[0].Message(); }
  std::span<const Error> Unwrap() const override { return err_; }
  std::pair<std::vector<gc::RefEdge>, std::vector<gc::RefEdge>> RefBatchRemainder()
      const override {
    return {adds_, removes_};
  }

 private:
  Error err_[1];
  std::vector<gc::RefEdge> adds_, removes_;
};

}  // namespace

Error NewAtomicRefBatchError(Error err, std::span<const gc::RefEdge> adds,
                             std::span<const gc::RefEdge> removes) {
  return errors::Make<AtomicRefBatchError>(std::move(err),
                                           std::vector<gc::RefEdge>(adds.begin(), adds.end()),
                                           std::vector<gc::RefEdge>(removes.begin(), removes.end()));
}

Error TxRefGraph::Read(const Context& ctx, const ReadFn& fn) {
  std::shared_lock lk(v_->direct_mu_);
  if (v_->direct_closed_) return block::ErrPublicationWriterClosed;
  auto tx = v_->kv_->NewTransaction(ctx, false);
  if (!tx) return tx.error();
  std::shared_ptr<::db::kvtx::TxOps> ops(tx->get(), [](::db::kvtx::TxOps*) {});
  auto bound = std::make_shared<::db::kvtx::TxStore>(std::move(ops));
  gc::RefGraph g(
      std::make_shared<::db::kvtx::prefixer::Prefixer>(bound, std::string(kGraphPrefix)));
  Error err = fn(g);
  (*tx)->Discard();
  return err;
}

Error TxRefGraph::Write(const Context& ctx, const ReadFn& fn) {
  return v_->WithDirectAtomic(ctx,
                              [&](block::StoreOps&, gc::RefGraph& g) -> Error { return fn(g); });
}

std::unique_ptr<gc::RefGraph> TxRefGraph::ScanGraph() {
  return std::make_unique<gc::RefGraph>(std::make_shared<::db::kvtx::prefixer::Prefixer>(
      v_->direct_read_, std::string(kGraphPrefix)));
}

namespace {

// The value of a read step.
template <class T, class F>
Result<T> ReadValue(TxRefGraph& tg, const Context& ctx, F&& f) {
  T out{};
  Error err = tg.Read(ctx, [&](gc::RefGraph& g) -> Error {
    auto r = f(g);
    if (!r) return r.error();
    out = std::move(*r);
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

}  // namespace

Error TxRefGraph::AddBlockRef(const Context& ctx, const block::BlockRef* from,
                              const block::BlockRef* to) {
  return Write(ctx, [&](gc::RefGraph& g) { return g.AddBlockRef(ctx, from, to); });
}
Error TxRefGraph::AddObjectRoot(const Context& ctx, std::string_view key,
                                const block::BlockRef* ref) {
  return Write(ctx, [&](gc::RefGraph& g) { return g.AddObjectRoot(ctx, key, ref); });
}
Error TxRefGraph::RemoveObjectRoot(const Context& ctx, std::string_view key,
                                   const block::BlockRef* ref) {
  return Write(ctx, [&](gc::RefGraph& g) { return g.RemoveObjectRoot(ctx, key, ref); });
}
Error TxRefGraph::AddRef(const Context& ctx, const std::string& subject,
                         const std::string& object) {
  return Write(ctx, [&](gc::RefGraph& g) { return g.AddRef(ctx, subject, object); });
}
Error TxRefGraph::RemoveRef(const Context& ctx, const std::string& subject,
                            const std::string& object) {
  return Write(ctx, [&](gc::RefGraph& g) { return g.RemoveRef(ctx, subject, object); });
}
Error TxRefGraph::ApplyRefBatch(const Context& ctx, std::span<const gc::RefEdge> adds,
                                std::span<const gc::RefEdge> removes) {
  Error err = Write(ctx, [&](gc::RefGraph& g) { return g.ApplyRefBatch(ctx, adds, removes); });
  if (!err) return nullptr;
  return NewAtomicRefBatchError(std::move(err), adds, removes);
}
Result<std::vector<std::string>> TxRefGraph::RemoveNodeRefs(const Context& ctx,
                                                            const std::string& node,
                                                            bool mark_orphaned) {
  std::vector<std::string> out;
  Error err = Write(ctx, [&](gc::RefGraph& g) -> Error {
    auto r = g.RemoveNodeRefs(ctx, node, mark_orphaned);
    if (!r) return r.error();
    out = std::move(*r);
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<bool> TxRefGraph::HasIncomingRefs(const Context& ctx, const std::string& node) {
  return HasIncomingRefsExcluding(ctx, node, {});
}
Result<bool> TxRefGraph::HasIncomingRefsExcluding(const Context& ctx, const std::string& node,
                                                  std::span<const std::string> excluded) {
  return ReadValue<bool>(*this, ctx, [&](gc::RefGraph& g) {
    return g.HasIncomingRefsExcluding(ctx, node, excluded);
  });
}
Result<std::vector<std::string>> TxRefGraph::GetOutgoingRefs(const Context& ctx,
                                                             const std::string& node) {
  return ReadValue<std::vector<std::string>>(
      *this, ctx, [&](gc::RefGraph& g) { return g.GetOutgoingRefs(ctx, node); });
}
Result<std::vector<std::string>> TxRefGraph::GetIncomingRefs(const Context& ctx,
                                                             const std::string& node) {
  return ReadValue<std::vector<std::string>>(
      *this, ctx, [&](gc::RefGraph& g) { return g.GetIncomingRefs(ctx, node); });
}
Result<std::vector<std::string>> TxRefGraph::GetUnreferencedNodes(const Context& ctx) {
  return GetOutgoingRefs(ctx, std::string(gc::kUnreferenced));
}
Result<gc::BlockEdges> TxRefGraph::GetBlockEdges(const Context& ctx, const std::string& node) {
  return ReadValue<gc::BlockEdges>(*this, ctx,
                                   [&](gc::RefGraph& g) { return g.GetBlockEdges(ctx, node); });
}
Result<std::vector<bool>> TxRefGraph::TrackedBlocks(const Context& ctx,
                                                    std::span<const block::BlockRef> refs) {
  return ReadValue<std::vector<bool>>(*this, ctx,
                                      [&](gc::RefGraph& g) { return g.TrackedBlocks(ctx, refs); });
}
Result<std::unique_ptr<gc::BlockMark>> TxRefGraph::MarkBlocks(
    const Context& ctx, std::span<const gc::MarkOption> options) {
  return ReadValue<std::unique_ptr<gc::BlockMark>>(
      *this, ctx, [&](gc::RefGraph& g) { return g.MarkBlocks(ctx, options); });
}
Result<std::unique_ptr<gc::BlockMark>> TxRefGraph::MarkBlocksScan(
    const Context& ctx, std::span<const gc::MarkOption> options) {
  auto g = ScanGraph();
  gc::AbsentFn stored = [this, ctx](const std::vector<std::string>& names) {
    return v_->BlocksStored(ctx, names);
  };
  return g->MarkScan(ctx, gc::kMarkBlocksScanLimits, stored, nullptr, options);
}
Result<std::vector<gc::OwnerTrace>> TxRefGraph::TraceOwners(const Context& ctx,
                                                            std::span<const std::string> blocks,
                                                            int depth) {
  auto g = ScanGraph();
  return g->TraceOwners(ctx, blocks, depth);
}

}  // namespace db::volume::common::kvtx
