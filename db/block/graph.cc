#include "db/block/graph.h"

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/chan/chan.h"
#include "base/task/task.h"

namespace db::block {

namespace errors = base::errors;
namespace context = base::context;
using proto::runtime::Owned;

namespace {

constexpr int kDefaultReads = 512;

int ReadLimit(int reads) { return reads <= 0 ? kDefaultReads : reads; }

// One block and its refs, as the graph operations need it: the refs must be known.
Result<StoredBlock> ReadGraphBlock(const Context& ctx, StoreOps& store, const BlockRef& ref) {
  auto got = store.GetStoredBlock(ctx, ref);
  Error err;
  if (!got) {
    err = got.error();
  } else if (!*got) {
    err = NotFoundError(&ref);
  } else if (!(*got)->RefsKnown) {
    err = ErrRefsUnknown;
  } else {
    return std::move(**got);
  }
  return errors::Fail(errors::Wrap(err, MarshalString(&ref)));
}

// Reads running in tasks of their own, each handing its result back through one queue that
// holds as many results as reads may be in flight. The owner takes results in the order the
// reads finish; on destruction it cancels the reads and waits for all of them.
template <class R>
class ParallelReads {
 public:
  ParallelReads(const Context& ctx, int limit)
      : limit_(static_cast<size_t>(limit)), results_(base::chan::Chan<R>::Make(limit_)) {
    std::tie(ctx_, cancel_) = context::WithCancel(ctx);
  }
  ParallelReads(const ParallelReads&) = delete;
  ParallelReads& operator=(const ParallelReads&) = delete;
  ~ParallelReads() {
    cancel_();
    while (in_flight_ > 0) Next();
  }

  bool Full() const { return in_flight_ >= limit_; }
  bool Idle() const { return in_flight_ == 0; }
  const Context& ctx() const { return ctx_; }

  // Starts read(ctx) in a task of its own.
  template <class F>
  void Start(F read) {
    ++in_flight_;
    base::task::Start([ctx = ctx_, results = results_, read = std::move(read)]() mutable {
      // The queue has room for every read in flight, so this never waits.
      results.Send(context::Background(), read(ctx));
    });
  }

  // The next finished read; only while one is in flight.
  R Next() {
    auto got = results_.Recv(context::Background());
    --in_flight_;
    return std::move(**got);
  }

 private:
  size_t limit_;
  size_t in_flight_ = 0;
  base::chan::Chan<R> results_;
  Context ctx_;
  context::CancelFunc cancel_;
};

struct WalkRead {
  BlockRef ref;
  Result<StoredBlock> stored;
};

}  // namespace

Error WalkGraph(const Context& ctx, StoreOps& store, std::span<const BlockRef> roots, int reads,
                const GraphVisitor& visit) {
  std::unordered_set<std::string> seen;
  std::vector<BlockRef> stack;
  auto push = [&](const BlockRef* ref) {
    if (GetEmpty(ref) || !seen.insert(MarshalKey(ref)).second) return;
    stack.push_back(CloneRef(*ref));
  };
  for (const BlockRef& root : roots) push(&root);
  if (stack.empty()) return nullptr;

  ParallelReads<WalkRead> pending(ctx, ReadLimit(reads));
  for (;;) {
    while (!pending.Full() && !stack.empty()) {
      pending.Start([&store, ref = std::move(stack.back())](const Context& rctx) mutable {
        auto stored = ReadGraphBlock(rctx, store, ref);
        return WalkRead{std::move(ref), std::move(stored)};
      });
      stack.pop_back();
    }
    if (pending.Idle()) return nullptr;
    WalkRead got = pending.Next();
    if (!got.stored) return got.stored.error();
    if (visit) {
      Error err = visit(got.ref, *got.stored);
      if (err == ErrSkipRefs) continue;
      if (err) return err;
    }
    for (const Owned<BlockRef>& child : got.stored->Refs) push(child.get());
  }
}

namespace {

struct CopyNode {
  BlockRef ref;
  std::string key;
  std::string data;
  std::vector<Owned<BlockRef>> refs;
  // Children still outstanding.
  int waiting = 0;
  // The nodes that wait for this one, each once.
  std::vector<CopyNode*> parents;
  // Written to, or known in, the destination.
  bool done = false;
  // Some block below it was missing: its graph in the destination is incomplete.
  bool holed = false;
};

struct CopyRead {
  CopyNode* node;
  Result<StoredBlock> stored;
};

class GraphCopy {
 public:
  GraphCopy(StoreOps& source, StoreOps& destination, const GraphCopyOptions& opts)
      : src_(source), dst_(destination), opts_(opts) {}

  Error Run(const Context& ctx, const BlockRef& root) {
    const BlockRef* root_ptr = &root;
    auto known = Known(ctx, std::span<const BlockRef* const>(&root_ptr, 1));
    if (!known) return known.error();
    if ((*known)[0]) return nullptr;

    ParallelReads<CopyRead> pending(ctx, ReadLimit(opts_.Reads));
    const Context& rctx = pending.ctx();
    root_ = NewNode(root);
    stack_.push_back(root_);
    for (;;) {
      while (!pending.Full() && !stack_.empty()) {
        CopyNode* n = stack_.back();
        stack_.pop_back();
        pending.Start([&src = src_, n, ref = CloneRef(n->ref)](const Context& c) {
          return CopyRead{n, ReadGraphBlock(c, src, ref)};
        });
      }
      if (pending.Idle()) break;
      CopyRead got = pending.Next();
      if (!got.stored) {
        const Error& err = got.stored.error();
        if (!opts_.Missing || !IsNotAvailable(err)) return err;
        if (Error merr = opts_.Missing(rctx, got.node->ref)) return merr;
        if (Error rerr = Release(rctx, got.node)) return rerr;
        continue;
      }
      if (opts_.Visited) opts_.Visited(got.node->ref, got.stored->Data);
      if (Error err = Expand(rctx, got.node, std::move(*got.stored))) return err;
    }
    // Reads ran out with the root still waiting: the source's refs form a cycle, so the graph
    // can never be completed.
    if (!root_done_) return errors::Wrap(ErrReferenceCycle, MarshalString(&root));
    return nullptr;
  }

 private:
  CopyNode* NewNode(const BlockRef& ref) {
    auto n = std::make_unique<CopyNode>();
    n->ref = CloneRef(ref);
    n->key = MarshalKey(&ref);
    CopyNode* raw = n.get();
    nodes_.emplace(raw->key, std::move(n));
    return raw;
  }

  void Drop(CopyNode* n) {
    if (opts_.Forget) nodes_.erase(n->key);
  }

  Result<std::vector<bool>> Known(const Context& ctx, std::span<const BlockRef* const> refs) {
    if (!opts_.Known) return std::vector<bool>(refs.size(), false);
    auto got = opts_.Known(ctx, refs);
    if (!got) return got;
    if (got->size() != refs.size()) {
      return errors::Fail(
          errors::Errorf("known returned {} results for {} refs", got->size(), refs.size()));
    }
    return got;
  }

  Error Expand(const Context& ctx, CopyNode* n, StoredBlock stored) {
    n->data = std::move(stored.Data);
    n->refs = std::move(stored.Refs);
    std::vector<CopyNode*> fresh;
    for (const Owned<BlockRef>& child : n->refs) {
      if (GetEmpty(child.get())) continue;
      auto it = nodes_.find(MarshalKey(child.get()));
      if (it == nodes_.end()) {
        CopyNode* c = NewNode(*child);
        c->parents.push_back(n);
        ++n->waiting;
        fresh.push_back(c);
        continue;
      }
      CopyNode* c = it->second.get();
      if (c->done) continue;
      if (std::find(c->parents.begin(), c->parents.end(), n) == c->parents.end()) {
        c->parents.push_back(n);
        ++n->waiting;
      }
    }
    if (!fresh.empty()) {
      std::vector<const BlockRef*> refs;
      refs.reserve(fresh.size());
      for (CopyNode* c : fresh) refs.push_back(&c->ref);
      auto known = Known(ctx, refs);
      if (!known) return known.error();
      for (size_t i = 0; i < fresh.size(); ++i) {
        CopyNode* c = fresh[i];
        if ((*known)[i]) {
          c->done = true;
          c->parents.clear();
          --n->waiting;
          Drop(c);
        } else {
          stack_.push_back(c);
        }
      }
    }
    if (n->waiting == 0) return Complete(ctx, n);
    return nullptr;
  }

  // Writes n and then every ancestor that this makes ready, children first.
  Error Complete(const Context& ctx, CopyNode* n) {
    std::vector<CopyNode*> todo{n};
    while (!todo.empty()) {
      CopyNode* c = todo.back();
      todo.pop_back();
      PutBatchEntry entry;
      entry.Ref = CloneRef(c->ref);
      entry.Data = std::move(c->data);
      entry.Refs = std::move(c->refs);
      entry.RefsKnown = true;
      c->data.clear();
      c->refs.clear();
      auto put = dst_.PutBlockBatch(ctx, std::span<const PutBatchEntry>(&entry, 1));
      if (!put) return errors::Wrap(put.error(), MarshalString(&c->ref));
      if (!c->holed && opts_.Complete) {
        if (Error err = opts_.Complete(ctx, c->ref)) return err;
      }
      for (CopyNode* p : Finish(c)) todo.push_back(p);
    }
    return nullptr;
  }

  // Marks n done and gives the parents that it made ready, in the order of its parent list.
  std::vector<CopyNode*> Finish(CopyNode* n) {
    n->done = true;
    if (n == root_) root_done_ = true;
    std::vector<CopyNode*> ready;
    for (CopyNode* p : n->parents) {
      if (n->holed) p->holed = true;
      if (--p->waiting == 0) ready.push_back(p);
    }
    n->parents.clear();
    Drop(n);
    return ready;
  }

  // A missing block that the caller accepted: nothing is written for it, and its parents learn
  // that their graphs are incomplete.
  Error Release(const Context& ctx, CopyNode* n) {
    n->holed = true;
    for (CopyNode* p : Finish(n)) {
      if (Error err = Complete(ctx, p)) return err;
    }
    return nullptr;
  }

  StoreOps& src_;
  StoreOps& dst_;
  const GraphCopyOptions& opts_;
  std::unordered_map<std::string, std::unique_ptr<CopyNode>> nodes_;
  std::vector<CopyNode*> stack_;
  CopyNode* root_ = nullptr;
  bool root_done_ = false;
};

}  // namespace

Error CopyGraph(const Context& ctx, StoreOps& source, StoreOps& destination, const BlockRef& root,
                const GraphCopyOptions* opts) {
  if (GetEmpty(&root)) return nullptr;
  static const GraphCopyOptions kDefaults;
  StorePtr redirected;
  if (auto* cs = As<CopySource>(&source)) redirected = cs->GetCopySource();
  StoreOps& from = redirected ? *redirected : source;
  GraphCopy copy(from, destination, opts ? *opts : kDefaults);
  return copy.Run(ctx, root);
}

}  // namespace db::block
