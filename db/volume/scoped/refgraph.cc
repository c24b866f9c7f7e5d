// The reference graph of a view: the owner's object and bucket nodes carry the prefix in the
// inner graph, block nodes are shared, and every other node is out of the owner's reach.
#include "db/block/gc/refgraph.h"

#include <optional>

#include "db/block/gc/keys.h"
#include "db/volume/scoped/scoped.h"

namespace db::volume::scoped {

namespace errors = base::errors;
namespace gc = block::gc;

namespace {

constexpr std::string_view kBucketPrefix = "bucket:";

Error Refuse(std::string_view what, std::string_view node) {
  return errors::Wrap(ErrRefused, std::string(what) + " " + gc::QuoteNode(gc::FormatIRI(node)));
}

// The rest of node after kind, when node is of that kind and (for buckets) names one.
std::optional<std::string_view> Rest(std::string_view node, std::string_view kind,
                                     bool allow_empty) {
  if (!node.starts_with(kind)) return std::nullopt;
  node.remove_prefix(kind.size());
  if (node.empty() && !allow_empty) return std::nullopt;
  return node;
}

// The inner graph's remainder of a partial batch, in the view's terms.
class BatchError final : public errors::ErrorValue, public gc::RefBatchRemainderError {
 public:
  BatchError(Error err, std::vector<gc::RefEdge> adds, std::vector<gc::RefEdge> removes)
      : err_(std::move(err)), adds_(std::move(adds)), removes_(std::move(removes)) {}

  std::string Message() const override { return err_.Message(); }
  std::span<const Error> Unwrap() const override { return {&err_, 1}; }
  std::pair<std::vector<gc::RefEdge>, std::vector<gc::RefEdge>> RefBatchRemainder() const override {
    return {adds_, removes_};
  }

 private:
  Error err_;
  std::vector<gc::RefEdge> adds_, removes_;
};

class RefGraph final : public gc::RefGraphOps, public gc::BlockTracker {
 public:
  RefGraph(gc::RefGraphPtr inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  Error AddBlockRef(const Context& ctx, const block::BlockRef* from,
                    const block::BlockRef* to) override {
    return inner_->AddBlockRef(ctx, from, to);
  }
  Error AddObjectRoot(const Context& ctx, std::string_view key,
                      const block::BlockRef* ref) override {
    return inner_->AddObjectRoot(ctx, prefix_ + std::string(key), ref);
  }
  Error RemoveObjectRoot(const Context& ctx, std::string_view key,
                         const block::BlockRef* ref) override {
    return inner_->RemoveObjectRoot(ctx, prefix_ + std::string(key), ref);
  }
  Error AddRef(const Context& ctx, const std::string& subject, const std::string& object) override {
    auto e = ScopeEdge({subject, object, false}, true);
    if (!e) return e.error();
    return inner_->AddRef(ctx, e->Subject, e->Object);
  }
  Error RemoveRef(const Context& ctx, const std::string& subject,
                  const std::string& object) override {
    auto e = ScopeEdge({subject, object, false}, false);
    if (!e) return e.error();
    return inner_->RemoveRef(ctx, e->Subject, e->Object);
  }
  Error ApplyRefBatch(const Context& ctx, std::span<const gc::RefEdge> adds,
                      std::span<const gc::RefEdge> removes) override;
  Error Close() override { return nullptr; }
  Result<std::vector<std::string>> GetIncomingRefs(const Context& ctx,
                                                   const std::string& node) override {
    return Neighbours(ctx, node, &gc::RefGraphOps::GetIncomingRefs);
  }
  Result<std::vector<std::string>> GetOutgoingRefs(const Context& ctx,
                                                   const std::string& node) override {
    return Neighbours(ctx, node, &gc::RefGraphOps::GetOutgoingRefs);
  }
  Result<std::vector<std::string>> GetUnreferencedNodes(const Context&) override {
    return errors::Fail(errors::Wrap(ErrRefused, "list unreferenced nodes"));
  }
  Result<bool> HasIncomingRefs(const Context& ctx, const std::string& node) override {
    auto n = ScopeNode(node, false);
    if (!n) return errors::Fail(n.error());
    return inner_->HasIncomingRefs(ctx, *n);
  }
  Result<bool> HasIncomingRefsExcluding(const Context& ctx, const std::string& node,
                                        std::span<const std::string> excluded) override {
    auto n = ScopeNode(node, false);
    if (!n) return errors::Fail(n.error());
    // Nodes the owner cannot name hold nothing of its own: leaving them out changes nothing.
    std::vector<std::string> scoped;
    for (const auto& x : excluded) {
      if (auto s = ScopeNode(x, false)) scoped.push_back(std::move(*s));
    }
    return inner_->HasIncomingRefsExcluding(ctx, *n, scoped);
  }
  Result<std::vector<std::string>> RemoveNodeRefs(const Context& ctx, const std::string& node,
                                                  bool mark_orphaned) override {
    auto n = ScopeNode(node, true);
    if (!n) return errors::Fail(n.error());
    auto got = inner_->RemoveNodeRefs(ctx, *n, mark_orphaned);
    if (!got) return got;
    return UnscopeNodes(*got);
  }
  Result<std::vector<bool>> TrackedBlocks(const Context& ctx,
                                          std::span<const block::BlockRef> refs) override {
    auto* t = dynamic_cast<gc::BlockTracker*>(inner_.get());
    if (!t) return errors::Fail(errors::Wrap(ErrRefused, "track blocks"));
    return t->TrackedBlocks(ctx, refs);
  }

 private:
  using NeighboursFn = Result<std::vector<std::string>> (gc::RefGraphOps::*)(const Context&,
                                                                             const std::string&);
  // The inner graph's list of the node's neighbours, those of the owner in the view's terms.
  Result<std::vector<std::string>> Neighbours(const Context& ctx, const std::string& node,
                                              NeighboursFn fn) const {
    auto n = ScopeNode(node, false);
    if (!n) return errors::Fail(n.error());
    auto got = ((*inner_).*fn)(ctx, *n);
    if (!got) return got;
    return UnscopeNodes(*got);
  }

  // The inner name of a node the owner may name; owner: the node must be able to own edges.
  Result<std::string> ScopeNode(std::string_view node, bool owner) const {
    if (auto rest = Rest(node, gc::kObjectPrefix, true)) {
      return std::string(gc::kObjectPrefix) + prefix_ + std::string(*rest);
    }
    if (auto rest = Rest(node, kBucketPrefix, false)) {
      return std::string(kBucketPrefix) + prefix_ + std::string(*rest);
    }
    if (gc::IsBlockNode(node)) {
      if (owner) return errors::Fail(Refuse("ref graph owner", node));
      return std::string(node);
    }
    return errors::Fail(Refuse("ref graph node", node));
  }

  // The inner edge; a block may be the subject of an added edge but not of a removed one.
  Result<gc::RefEdge> ScopeEdge(const gc::RefEdge& e, bool adding) const {
    if (e.Subject == gc::kUnreferenced) {
      if (!gc::IsBlockNode(e.Object)) return errors::Fail(Refuse("unreferenced mark of", e.Object));
      return e;
    }
    if (e.Subject == gc::kGCRoot && adding) {
      auto rest = Rest(e.Object, kBucketPrefix, false);
      if (!rest) return errors::Fail(Refuse("gcroot edge to", e.Object));
      return gc::RefEdge{e.Subject, std::string(kBucketPrefix) + prefix_ + std::string(*rest),
                         false};
    }
    auto subject = ScopeNode(e.Subject, !adding);
    if (!subject) return errors::Fail(subject.error());
    auto object = ScopeNode(e.Object, false);
    if (!object) return errors::Fail(object.error());
    return gc::RefEdge{std::move(*subject), std::move(*object), false};
  }

  // The view's name of an inner node, when the node belongs to the owner or is a block.
  std::optional<std::string> UnscopeNode(std::string_view node) const {
    for (std::string_view kind : {gc::kObjectPrefix, kBucketPrefix}) {
      auto rest = Rest(node, kind, kind == gc::kObjectPrefix);
      if (!rest) continue;
      if (!rest->starts_with(prefix_)) return std::nullopt;
      return std::string(kind) + std::string(rest->substr(prefix_.size()));
    }
    if (gc::IsBlockNode(node)) return std::string(node);
    return std::nullopt;
  }

  std::vector<std::string> UnscopeNodes(const std::vector<std::string>& nodes) const {
    std::vector<std::string> out;
    for (const auto& n : nodes) {
      if (auto u = UnscopeNode(n)) out.push_back(std::move(*u));
    }
    return out;
  }

  std::vector<gc::RefEdge> UnscopeEdges(const std::vector<gc::RefEdge>& edges) const {
    std::vector<gc::RefEdge> out;
    for (const auto& e : edges) {
      std::optional<std::string> subject =
          e.Subject == gc::kUnreferenced || e.Subject == gc::kGCRoot ? std::optional(e.Subject)
                                                                     : UnscopeNode(e.Subject);
      auto object = UnscopeNode(e.Object);
      if (subject && object) out.push_back({std::move(*subject), std::move(*object), e.Uncounted});
    }
    return out;
  }

  const gc::RefGraphPtr inner_;
  const std::string prefix_;
};

Error RefGraph::ApplyRefBatch(const Context& ctx, std::span<const gc::RefEdge> adds,
                              std::span<const gc::RefEdge> removes) {
  std::vector<gc::RefEdge> scoped_adds, scoped_removes;
  scoped_adds.reserve(adds.size());
  scoped_removes.reserve(removes.size());
  for (const auto& e : adds) {
    auto s = ScopeEdge(e, true);
    if (!s) return s.error();
    scoped_adds.push_back(std::move(*s));
  }
  for (const auto& e : removes) {
    auto s = ScopeEdge(e, false);
    if (!s) return s.error();
    scoped_removes.push_back(std::move(*s));
  }
  Error err = inner_->ApplyRefBatch(ctx, scoped_adds, scoped_removes);
  if (!err) return nullptr;
  gc::BatchRemainder rem = gc::RefBatchRemainder(err);
  if (!rem.ok) return err;
  return errors::Make<BatchError>(err, UnscopeEdges(rem.adds), UnscopeEdges(rem.removes));
}

}  // namespace

block::gc::RefGraphPtr NewRefGraph(block::gc::RefGraphPtr inner, std::string prefix) {
  return std::make_shared<RefGraph>(std::move(inner), std::move(prefix));
}

}  // namespace db::volume::scoped
