// The commit: every dirty node below a position is encoded, transformed, hashed and written,
// children first, and its new reference is applied into its parents.
#include <unordered_map>
#include <unordered_set>

#include "db/block/cursor.h"
#include "db/kvtx/kvtx.h"
#include "net/hash/hash.h"

namespace db::block {

namespace errors = base::errors;

namespace {

struct Reach {
  NodePtr node;  // keeps the node alive for the whole commit
  std::vector<Node*> from;
  int state = 0;  // 0 not visited, 1 being visited, 2 ordered
};
using ReachMap = std::unordered_map<Node*, Reach>;

// Every loaded node reachable from pos; each lists its loaded children as what it waits for.
ReachMap MarkReachable(const NodePtr& pos) {
  ReachMap out;
  std::vector<NodePtr> stack{pos};
  while (!stack.empty()) {
    NodePtr n = std::move(stack.back());
    stack.pop_back();
    if (out.contains(n.get())) continue;
    Reach& r = out[n.get()];
    r.node = n;
    for (const auto& [id, l] : n->ref_handles) {
      if (!l->target) continue;
      r.from.push_back(l->target.get());
      stack.push_back(l->target);
    }
  }
  return out;
}

// Visits the inline parts of obj at every depth, each identity once.
template <class Visit>
void WalkAliasSubBlocks(const Object* obj, std::unordered_set<const void*>& seen, Visit&& visit) {
  std::vector<const Object*> stack{obj};
  while (!stack.empty()) {
    const Object* o = stack.back();
    stack.pop_back();
    if (const void* id = AliasIdentity(o)) {
      if (!seen.insert(id).second) continue;
    }
    auto* ws = dynamic_cast<const BlockWithSubBlocks*>(o);
    if (!ws) continue;
    for (const auto& [fid, sub] : ws->GetSubBlocks()) {
      if (!sub || sub->IsNil()) continue;
      visit(sub.get());
      stack.push_back(sub.get());
    }
  }
}

// A block whose encoding holds an object that another node holds waits for that node.
void AddAliasWaits(ReachMap& reach) {
  // Only blocks with inline parts can hold another node's object.
  bool any_parts = false;
  for (auto& [n, r] : reach) {
    if (!n->is_sub_block && dynamic_cast<const BlockWithSubBlocks*>(n->blk.get())) {
      any_parts = true;
      break;
    }
  }
  if (!any_parts) return;
  std::unordered_map<const void*, std::vector<Node*>> by_identity;
  for (auto& [n, r] : reach) {
    if (const void* id = AliasIdentity(n->blk.get())) by_identity[id].push_back(n);
  }
  if (by_identity.empty()) return;
  for (auto& [n, r] : reach) {
    if (n->is_sub_block || !n->blk) continue;
    std::unordered_set<const void*> seen;
    WalkAliasSubBlocks(n->blk.get(), seen, [&](const Object* part) {
      auto it = by_identity.find(AliasIdentity(part));
      if (it == by_identity.end()) return;
      for (Node* other : it->second) {
        if (other == n) continue;
        if (std::find(r.from.begin(), r.from.end(), other) == r.from.end()) r.from.push_back(other);
      }
    });
  }
}

// Children (and aliased nodes) before the nodes that wait for them.
Result<std::vector<Node*>> OrderEncodes(Node* pos, ReachMap& reach) {
  std::vector<Node*> order;
  order.reserve(reach.size());
  struct Frame {
    Node* n;
    size_t next;
  };
  std::vector<Frame> stack;
  auto enter = [&](Node* n) -> Error {
    Reach& r = reach[n];
    if (r.state == 1) return ErrReferenceCycle;
    if (r.state == 2) return nullptr;
    r.state = 1;
    stack.push_back({n, 0});
    return nullptr;
  };
  if (Error err = enter(pos)) return errors::Fail(err);
  while (!stack.empty()) {
    Frame& f = stack.back();
    Reach& r = reach[f.n];
    if (f.next < r.from.size()) {
      Node* child = r.from[f.next++];
      if (Error err = enter(child)) return errors::Fail(err);
      continue;
    }
    r.state = 2;
    order.push_back(f.n);
    stack.pop_back();
  }
  return order;
}

}  // namespace

Error Transaction::writeNode(const Context& ctx, Node& n, bool release, const std::vector<Node*>&) {
  if (n.blk && !n.moved) {
    if (Error err = OwnBlock(n)) return err;
    if (auto* hook = dynamic_cast<BlockWithPreWriteHook*>(n.blk.get())) {
      if (Error err = hook->BlockPreWriteHook()) return err;
    }
    if (n.pre_write) {
      if (Error err = n.pre_write(*n.blk)) return err;
    }
    RefPtr next;
    if (!n.is_sub_block) {
      auto* b = dynamic_cast<Block*>(n.blk.get());
      if (!b) return ErrNotBlock;
      auto enc = b->MarshalVT();
      if (!enc) return enc.error();
      if (!enc->empty()) {
        std::string stored;
        if (xfrm_) {
          auto t = xfrm_->EncodeBlock(*enc);
          if (!t) return t.error();
          stored = std::move(*t);
        } else {
          stored = std::move(*enc);
        }
        auto h = net::hash::Sum(put_opts_.hash_type, stored);
        if (!h) return h.error();
        auto ref = std::make_shared<BlockRef>();
        ref->hash = std::move(*h);
        auto refs = ExtractBlockRefs(n.blk.get());
        if (!refs) return refs.error();
        PutOpts opts = put_opts_;
        opts.force_block_ref = *ref;
        opts.refs = CloneBlockRefs(*refs);
        opts.refs_known = true;
        if (!store_) return ErrNoStore;
        auto put = store_->PutBlock(ctx, stored, &opts);
        if (!put) return put.error();
        next = std::move(ref);
      }
    }
    n.ref = std::move(next);
  }
  n.dirty = false;
  n.moved = false;
  if (release) {
    n.ref_handles.clear();
    n.pre_write = nullptr;
  }
  std::vector<LinkPtr> links;
  links.reserve(n.parents.size());
  for (const auto& w : n.parents) {
    if (LinkPtr l = w.lock()) links.push_back(std::move(l));
  }
  for (const LinkPtr& l : links) {
    NodePtr parent = l->src.lock();
    if (!parent) continue;
    if (Error err = OwnBlock(*parent)) return err;
    if (n.is_sub_block) {
      auto sub = std::dynamic_pointer_cast<SubBlock>(n.blk);
      if (!sub) return ErrNotSubBlock;
      if (auto* ws = dynamic_cast<BlockWithSubBlocks*>(parent->blk.get())) {
        if (Error err = ws->ApplySubBlock(l->id, sub)) return err;
      }
    } else {
      if (release) {
        n.blk = nullptr;
        n.shared = false;
      }
      if (auto* wr = dynamic_cast<BlockWithRefs*>(parent->blk.get())) {
        if (Error err = wr->ApplyBlockRef(l->id, n.ref.get())) return err;
      }
    }
    if (release) {
      auto it = parent->ref_handles.find(l->id);
      if (it != parent->ref_handles.end() && it->second == l) parent->ref_handles.erase(it);
    }
  }
  return nullptr;
}

Transaction::WriteResult Transaction::WriteAtRoot(const Context& ctx, bool release,
                                                  const Cursor* at) {
  if (IsReadOnly()) return {nullptr, {}, kvtx::ErrReadOnly()};
  if (at && *at && at->t_.get() != this) return {nullptr, {}, ErrCursorTransactionMismatch};
  bool given = at && *at;

  WriteResult out;
  auto* deferrer = dynamic_cast<DeferFlusher*>(store_.get());
  bool deferred = false;
  {
    std::lock_guard lock(mtx_);
    NodePtr pos = given ? at->pos_ : root_;
    out.cursor = given ? *at : Cursor(shared_from_this(), nullptr, pos);
    auto run = [&]() -> Error {
      if (!dirty_) {
        out.ref = pos->ref;
        return nullptr;
      }
      if (deferrer) {
        deferrer->BeginDeferFlush();
        deferred = true;
      }
      ReachMap reach = MarkReachable(pos);
      AddAliasWaits(reach);
      auto order = OrderEncodes(pos.get(), reach);
      if (!order) return order.error();
      for (Node* n : *order) {
        if (!n->dirty) continue;
        if (ctx.IsDone()) return base::context::Canceled();
        if (Error err = writeNode(ctx, *n, release, *order)) return err;
      }
      if (ctx.IsDone()) return base::context::Canceled();
      out.ref = pos->is_sub_block ? nullptr : pos->ref;
      return nullptr;
    };
    out.err = run();
    if (out.err) out.ref = nullptr;
    if (release && !given) {
      dirty_ = false;
      root_->dirty = false;
      root_->ref_handles.clear();
    }
  }
  if (deferred) {
    Error err = deferrer->EndDeferFlush(ctx);
    if (err && !out.err) out.err = err;
  }
  return out;
}

}  // namespace db::block
