#include "db/block/gc/refgraph.h"

#include <algorithm>

#include "db/block/gc/children.h"
#include "db/kvtx/runner.h"

namespace db::block::gc {

namespace errors = base::errors;

// ---- owner net

void OwnerNet::Count(OwnerDelta& net, std::string_view subject, std::string_view object,
                     bool uncounted, int64_t delta) {
  if (uncounted || subject == kUnreferenced || !IsBlockNode(object)) return;
  net[std::string(object)] += delta;
}

void OwnerNet::Count(std::string_view subject, std::string_view object, bool uncounted,
                     int64_t delta) {
  if (uncounted || subject == kUnreferenced || !IsBlockNode(object)) return;
  std::lock_guard lk(mtx_);
  net_[std::string(object)] += delta;
}

void OwnerNet::Merge(const OwnerDelta& delta) {
  if (delta.empty()) return;
  std::lock_guard lk(mtx_);
  for (const auto& [k, v] : delta) net_[k] += v;
}

void OwnerNet::Drain() {
  std::lock_guard lk(mtx_);
  net_.clear();
  ++epoch_;
}

uint64_t OwnerNet::Epoch() {
  std::lock_guard lk(mtx_);
  return epoch_;
}

OwnerDelta OwnerNet::Take() {
  OwnerDelta old;
  {
    std::lock_guard lk(mtx_);
    old.swap(net_);
  }
  std::erase_if(old, [](const auto& kv) { return kv.second == 0; });
  return old;
}

// ---- transactions

Error RefGraph::Transaction(const Context& ctx, bool write, const TxFn& fn) {
  return kvtx::RunTransaction(ctx, *store_, write, fn);
}

Error RefGraph::WriteTransaction(const Context& ctx, const WriteTxFn& fn) {
  // Counts of an attempt that does not commit are dropped with the attempt: each attempt starts
  // from an empty delta, and only the delta of the attempt whose commit succeeded is merged.
  OwnerDelta delta;
  OwnerNet* net = owners_.get();
  return kvtx::RunOperationWithRetry(
      ctx,
      [&](const Context& c) -> Error {
        delta.clear();
        auto opened = store_->NewTransaction(c, true);
        if (!opened) return opened.error();
        kvtx::Tx& tx = **opened;
        struct Discarder {
          kvtx::Tx& t;
          ~Discarder() { t.Discard(); }
        } discarder{tx};
        if (Error e = c.Err()) return e;
        if (Error e = fn(c, tx, delta)) return e;
        if (net && !delta.empty()) {
          // Edges committed while a walk runs are the walk's to count (the write hooks count
          // those behind its cursor); settling them afterwards would count them twice.
          auto walking = WalkCountsTx(c, tx);
          if (!walking) return walking.error();
          if (*walking) delta.clear();
        }
        if (Error e = c.Err()) return e;
        if (!net) return tx.Commit(c);
        std::shared_lock gate(net->gate);
        if (Error e = tx.Commit(c)) return e;
        net->Merge(delta);
        return nullptr;
      },
      kvtx::RetryInvalidSnapshot, "kvtx transaction attempt limit exhausted");
}

// ---- reads

Result<std::vector<std::string>> RefGraph::ListTx(const Context& ctx, kvtx::TxOps& tx,
                                                  const std::string& prefix) {
  std::vector<std::string> out;
  Error err = tx.ScanPrefixKeys(ctx, prefix, [&](std::string_view key) -> Error {
    out.push_back(LastNode(prefix, key));
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<bool> RefGraph::HasIncomingTx(const Context& ctx, kvtx::TxOps& tx, std::string_view node,
                                     std::span<const std::string> excluded) {
  std::string prefix = GraphKey(kKindIncoming, {node});
  auto it = tx.Iterate(ctx, prefix, true, false);
  while (it->Next()) {
    std::string src = LastNode(prefix, it->Key());
    if (src == kUnreferenced) continue;
    if (std::find(excluded.begin(), excluded.end(), src) != excluded.end()) continue;
    it->Close();
    return true;
  }
  Error err = it->Err();
  it->Close();
  if (err) return errors::Fail(err);
  return false;
}

Result<bool> RefGraph::HasIncomingRefs(const Context& ctx, const std::string& node) {
  return HasIncomingRefsExcluding(ctx, node, {});
}

Result<bool> RefGraph::HasIncomingRefsExcluding(const Context& ctx, const std::string& node,
                                                std::span<const std::string> excluded) {
  return TxValue<bool>(ctx, false, [&](const Context& c, kvtx::Tx& tx) {
    return HasIncomingTx(c, tx, node, excluded);
  });
}

Result<std::vector<std::string>> RefGraph::ReadOutgoingTx(const Context& ctx, kvtx::TxOps& tx,
                                                          const std::string& node, bool* known) {
  std::vector<std::string> out;
  if (known) *known = false;
  if (IsBlockNode(node)) {
    auto ch = ReadChildrenTx(ctx, tx, node);
    if (!ch) return errors::Fail(ch.error());
    out = std::move(ch->children);
    if (known) *known = ch->found;
  }
  auto fwd = ListTx(ctx, tx, GraphKey(kKindForward, {node}));
  if (!fwd) return errors::Fail(fwd.error());
  for (auto& n : *fwd) out.push_back(std::move(n));
  return out;
}

Result<std::vector<std::string>> RefGraph::GetOutgoingRefs(const Context& ctx,
                                                           const std::string& node) {
  return TxValue<std::vector<std::string>>(ctx, false, [&](const Context& c, kvtx::Tx& tx) {
    return ReadOutgoingTx(c, tx, node, nullptr);
  });
}

Result<BlockEdges> RefGraph::GetBlockEdges(const Context& ctx, const std::string& node) {
  BlockEdges out;
  Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto r = ReadOutgoingTx(c, tx, node, &out.known);
    if (!r) return r.error();
    out.targets = std::move(*r);
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<std::vector<std::string>> RefGraph::GetIncomingRefs(const Context& ctx,
                                                           const std::string& node) {
  std::vector<std::string> out;
  Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    out.clear();
    if (IsBlockNode(node)) {
      auto ex = tx.Exists(c, GraphKey(kKindChildren, {node}));
      if (!ex) return ex.error();
      if (*ex) out.emplace_back(kUnreferenced);
    }
    auto r = ListTx(c, tx, GraphKey(kKindIncoming, {node}));
    if (!r) return r.error();
    for (auto& n : *r) out.push_back(std::move(n));
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<std::vector<std::string>> RefGraph::GetUnreferencedNodes(const Context& ctx) {
  return GetOutgoingRefs(ctx, std::string(kUnreferenced));
}

Result<bool> RefGraph::HasRefTx(const Context& ctx, kvtx::TxOps& tx, const std::string& subject,
                                const std::string& object) {
  ChildEdge ce = ClassifyChildEdge(subject, object);
  if (ce.ok && !ce.child.empty()) {
    auto ch = ReadChildrenTx(ctx, tx, ce.parent);
    if (!ch) return errors::Fail(ch.error());
    return std::binary_search(ch->children.begin(), ch->children.end(), ce.child);
  }
  if (ce.ok) return tx.Exists(ctx, GraphKey(kKindChildren, {ce.parent}));
  return tx.Exists(ctx, GraphKey(kKindForward, {subject, object}));
}

Result<bool> RefGraph::HasRef(const Context& ctx, const std::string& subject,
                              const std::string& object) {
  return TxValue<bool>(
      ctx, false, [&](const Context& c, kvtx::Tx& tx) { return HasRefTx(c, tx, subject, object); });
}

Result<std::vector<bool>> RefGraph::TrackedBlocks(const Context& ctx,
                                                  std::span<const BlockRef> refs) {
  std::vector<bool> out(refs.size(), false);
  std::vector<std::string> names;
  names.reserve(refs.size());
  bool any = false;
  for (const auto& r : refs) {
    names.push_back(BlockIRI(&r));
    any = any || !names.back().empty();
  }
  if (!any) return out;
  Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    for (size_t i = 0; i < names.size(); ++i) {
      out[i] = false;
      if (names[i].empty()) continue;
      auto ex = tx.Exists(c, GraphKey(kKindChildren, {names[i]}));
      if (!ex) return ex.error();
      out[i] = *ex;
    }
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

Error RefGraph::PrefetchNodeRefs(const Context& ctx, std::span<const std::string> nodes) {
  if (nodes.empty()) return nullptr;
  std::vector<std::string> keys;
  keys.reserve(nodes.size() * 3);
  for (const auto& n : nodes) {
    keys.push_back(GraphKey(kKindIncoming, {n}));
    keys.push_back(GraphKey(kKindForward, {n}));
    if (IsBlockNode(n)) keys.push_back(GraphKey(kKindChildren, {n}));
  }
  return Transaction(ctx, false,
                     [&](const Context& c, kvtx::Tx& tx) { return kvtx::Prefetch(c, tx, keys); });
}

}  // namespace db::block::gc
