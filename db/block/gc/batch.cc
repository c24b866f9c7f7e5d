// Edge writes: single edges, chunked write batches and the removal of a node's edges.
#include <algorithm>
#include <map>
#include <set>

#include "db/block/gc/children.h"
#include "db/block/gc/refgraph.h"

namespace db::block::gc {

namespace errors = base::errors;

namespace {

constexpr size_t kChunk = 128;

class BatchRemainderError final : public errors::ErrorValue, public RefBatchRemainderError {
 public:
  BatchRemainderError(Error err, std::vector<RefEdge> adds, std::vector<RefEdge> removes)
      : err_{std::move(err)}, adds_(std::move(adds)), removes_(std::move(removes)) {}
  std::string Message() const override {
    return "apply ref batch after partial commit: " + err_[0].Message();
  }
  std::span<const Error> Unwrap() const override { return err_; }
  std::pair<std::vector<RefEdge>, std::vector<RefEdge>> RefBatchRemainder() const override {
    return {adds_, removes_};
  }

 private:
  Error err_[1];
  std::vector<RefEdge> adds_, removes_;
};

}  // namespace

Error NewBatchRemainderError(Error err, std::vector<RefEdge> adds, std::vector<RefEdge> removes) {
  return errors::Make<BatchRemainderError>(std::move(err), std::move(adds), std::move(removes));
}

BatchRemainder RefBatchRemainder(const Error& err) {
  const errors::ErrorValue* v = errors::Find(err, [](const Error& e) {
    return dynamic_cast<const RefBatchRemainderError*>(e.value()) != nullptr;
  });
  if (!v) return {};
  auto [a, r] = dynamic_cast<const RefBatchRemainderError*>(v)->RefBatchRemainder();
  return {std::move(a), std::move(r), true};
}

Error RegisterEntityChain(const Context& ctx, RefGraphOps& graph,
                          std::span<const std::string> nodes) {
  if (nodes.size() < 2) return errors::New("RegisterEntityChain requires at least 2 nodes");
  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    if (Error e = graph.AddRef(ctx, nodes[i], nodes[i + 1])) return e;
  }
  return nullptr;
}

Result<bool> RefGraph::AddRefTx(const Context& ctx, kvtx::Tx& tx, std::string_view subject,
                                std::string_view object) {
  std::string fkey = GraphKey(kKindForward, {subject, object});
  auto ex = tx.Exists(ctx, fkey);
  if (!ex) return errors::Fail(ex.error());
  if (*ex) return false;
  if (Error e = tx.Set(ctx, fkey, "")) return errors::Fail(e);
  if (Error e = tx.Set(ctx, GraphKey(kKindIncoming, {object, subject}), "")) {
    return errors::Fail(e);
  }
  return true;
}

Result<bool> RefGraph::RemoveRefTx(const Context& ctx, kvtx::Tx& tx, const std::string& subject,
                                   const std::string& object, bool uncounted, OwnerDelta& counts) {
  ChildEdge ce = ClassifyChildEdge(subject, object);
  if (ce.ok) {
    if (ce.child.empty()) return false;
    auto removed = RemoveChildTx(ctx, tx, ce.parent, ce.child);
    if (!removed || !*removed) return removed;
    if (Error e = UnsightChildrenTx(ctx, tx, ce.parent, {&ce.child, 1})) return errors::Fail(e);
    return true;
  }
  std::string fkey = GraphKey(kKindForward, {subject, object});
  auto ex = tx.Exists(ctx, fkey);
  if (!ex) return errors::Fail(ex.error());
  if (!*ex) return false;
  if (Error e = tx.Delete(ctx, fkey)) return errors::Fail(e);
  if (Error e = tx.Delete(ctx, GraphKey(kKindIncoming, {object, subject}))) {
    return errors::Fail(e);
  }
  if (Error e = UnsightRemovalTx(ctx, tx, subject, object)) return errors::Fail(e);
  if (owners_) OwnerNet::Count(counts, subject, object, uncounted, -1);
  return true;
}

Error RefGraph::PrefetchRefBatchTx(const Context& ctx, kvtx::Tx& tx, std::span<const RefEdge> adds,
                                   std::span<const RefEdge> removes) {
  std::vector<std::string> keys;
  keys.reserve(adds.size() + 2 * removes.size());
  for (const auto& e : adds) keys.push_back(EdgeKey(e.Subject, e.Object));
  for (const auto& e : removes) {
    keys.push_back(EdgeKey(e.Subject, e.Object));
    if (!IsBlockNode(e.Object)) keys.push_back(GraphKey(kKindIncoming, {e.Object}));
  }
  return kvtx::Prefetch(ctx, tx, keys);
}

Error RefGraph::ApplyRefBatchTx(const Context& ctx, kvtx::Tx& tx, std::span<const RefEdge> adds,
                                std::span<const RefEdge> removes, OwnerDelta& counts) {
  if (Error e = PrefetchRefBatchTx(ctx, tx, adds, removes)) return e;
  std::vector<std::string> adopted;
  std::map<std::string, std::vector<std::string>> parents;
  std::vector<RefEdge> added;
  for (const auto& e : adds) {
    if (IsBlockNode(e.Object)) adopted.push_back(e.Object);
    ChildEdge ce = ClassifyChildEdge(e.Subject, e.Object);
    if (ce.ok) {
      auto& list = parents[ce.parent];
      if (!ce.child.empty()) list.push_back(std::move(ce.child));
      continue;
    }
    auto r = AddRefTx(ctx, tx, e.Subject, e.Object);
    if (!r) return r.error();
    if (*r) {
      added.push_back(e);
      if (owners_) OwnerNet::Count(counts, e.Subject, e.Object, e.Uncounted, +1);
    }
  }
  std::vector<std::string> created, changed;
  std::map<std::string, std::vector<std::string>> new_children;
  for (auto& [parent, children] : parents) {
    auto r = AddChildrenTx(ctx, tx, parent, std::move(children));
    if (!r) return r.error();
    if (r->created) {
      created.push_back(parent);
    } else if (!r->added.empty()) {
      changed.push_back(parent);
    }
    if (!r->added.empty()) new_children[parent] = std::move(r->added);
  }
  if (!new_children.empty() || !added.empty()) {
    if (Error e = SightWritesTx(ctx, tx, new_children, added)) return e;
  }
  if (Error e = LogAdoptedTx(ctx, tx, std::move(adopted))) return e;
  if (Error e = LogYoungTx(ctx, tx, std::move(created), std::move(changed))) return e;

  std::set<std::string> dequeued;
  std::vector<std::string> candidates;
  for (const auto& e : removes) {
    auto r = RemoveRefTx(ctx, tx, e.Subject, e.Object, e.Uncounted, counts);
    if (!r) return r.error();
    if (!*r || e.Object == kGCRoot || e.Object == kUnreferenced || IsBlockNode(e.Object)) continue;
    if (e.Subject == kUnreferenced) {
      dequeued.insert(e.Object);
    } else {
      candidates.push_back(e.Object);
    }
  }
  for (const auto& c : candidates) {
    if (dequeued.contains(c)) continue;
    auto has = HasIncomingTx(ctx, tx, c, {});
    if (!has) return has.error();
    if (*has) continue;
    auto r = AddRefTx(ctx, tx, kUnreferenced, c);
    if (!r) return r.error();
  }
  return nullptr;
}

Error RefGraph::ApplyRefBatch(const Context& ctx, std::span<const RefEdge> adds,
                              std::span<const RefEdge> removes) {
  if (adds.empty() && removes.empty()) return nullptr;
  size_t ai = 0, ri = 0;
  bool committed = false;
  while (ai < adds.size() || ri < removes.size()) {
    size_t na = std::min(kChunk, adds.size() - ai);
    size_t nr = 0;
    if (ai + na == adds.size()) nr = std::min(kChunk - na, removes.size() - ri);
    auto ca = adds.subspan(ai, na);
    auto cr = removes.subspan(ri, nr);
    Error err = WriteTransaction(ctx, [&](const Context& c, kvtx::Tx& tx, OwnerDelta& counts) {
      return ApplyRefBatchTx(c, tx, ca, cr, counts);
    });
    if (err) {
      if (!committed) return err;
      return NewBatchRemainderError(std::move(err),
                                    std::vector<RefEdge>(adds.begin() + ai, adds.end()),
                                    std::vector<RefEdge>(removes.begin() + ri, removes.end()));
    }
    committed = true;
    ai += na;
    ri += nr;
  }
  return nullptr;
}

Error RefGraph::AddRef(const Context& ctx, const std::string& subject, const std::string& object) {
  RefEdge e{subject, object, false};
  return WriteTransaction(ctx, [&](const Context& c, kvtx::Tx& tx, OwnerDelta& counts) {
    return ApplyRefBatchTx(c, tx, {&e, 1}, {}, counts);
  });
}

Error RefGraph::RemoveRef(const Context& ctx, const std::string& subject,
                          const std::string& object) {
  return WriteTransaction(ctx, [&](const Context& c, kvtx::Tx& tx, OwnerDelta& counts) -> Error {
    auto r = RemoveRefTx(c, tx, subject, object, false, counts);
    return r ? nullptr : r.error();
  });
}

Error RefGraphBase::AddBlockRef(const Context& ctx, const BlockRef* from, const BlockRef* to) {
  std::string a = BlockIRI(from), b = BlockIRI(to);
  if (a.empty() || b.empty()) return nullptr;
  return AddRef(ctx, a, b);
}

Error RefGraphBase::AddObjectRoot(const Context& ctx, std::string_view key, const BlockRef* ref) {
  std::string b = BlockIRI(ref);
  if (b.empty()) return nullptr;
  return AddRef(ctx, std::string(kObjectPrefix) + std::string(key), b);
}

Error RefGraphBase::RemoveObjectRoot(const Context& ctx, std::string_view key,
                                     const BlockRef* ref) {
  std::string b = BlockIRI(ref);
  if (b.empty()) return nullptr;
  return RemoveRef(ctx, std::string(kObjectPrefix) + std::string(key), b);
}

Result<std::vector<std::string>> RefGraph::RemoveNodeRefs(const Context& ctx,
                                                          const std::string& node,
                                                          bool mark_orphaned) {
  std::vector<std::string> out;
  if (IsBlockNode(node)) {
    Error err = WriteTransaction(ctx, [&](const Context& c, kvtx::Tx& tx, OwnerDelta&) -> Error {
      out.clear();
      if (Error e = tx.Delete(c, GraphKey(kKindHold, {node}))) return e;
      if (Error e = tx.Delete(c, GraphKey(kKindRelease, {node}))) return e;
      auto ch = ReadChildrenTx(c, tx, node);
      if (!ch) return ch.error();
      if (ch->found) {
        if (Error e = tx.Delete(c, GraphKey(kKindChildren, {node}))) return e;
        if (Error e = UnsightChildrenTx(c, tx, node, ch->children)) return e;
      }
      out = std::move(ch->children);
      return nullptr;
    });
    if (err) return errors::Fail(err);
  }
  std::vector<std::string> targets;
  Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto r = ListTx(c, tx, GraphKey(kKindForward, {node}));
    if (!r) return r.error();
    targets = std::move(*r);
    return nullptr;
  });
  if (err) return errors::Fail(err);
  for (size_t i = 0; i < targets.size(); i += kChunk) {
    size_t n = std::min(kChunk, targets.size() - i);
    std::vector<RefEdge> removes;
    removes.reserve(n);
    for (size_t j = i; j < i + n; ++j) removes.push_back({node, targets[j], false});
    err = WriteTransaction(ctx, [&](const Context& c, kvtx::Tx& tx, OwnerDelta& counts) -> Error {
      if (mark_orphaned) return ApplyRefBatchTx(c, tx, {}, removes, counts);
      for (const auto& e : removes) {
        auto r = RemoveRefTx(c, tx, e.Subject, e.Object, e.Uncounted, counts);
        if (!r) return r.error();
      }
      return nullptr;
    });
    if (err) return errors::Fail(err);
  }
  for (auto& t : targets) out.push_back(std::move(t));
  return out;
}

}  // namespace db::block::gc
