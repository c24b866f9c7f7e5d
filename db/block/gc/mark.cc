// Block marks: the mark record, the single-transaction mark, the mark walk, reachability and
// owner traces.
#include "db/block/gc/mark.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "db/block/gc/children.h"
#include "db/block/gc/refgraph.h"

namespace db::block::gc {

namespace errors = base::errors;

// ---- the mark record

void BlockMark::Await(const std::string& node, const std::string& namer) {
  if (awaiting.size() < kMaxAwaiting) awaiting.push_back({node, namer});
  if (UnknownSample.size() < kMaxUnknownSample) {
    UnknownSample.push_back(node);
    UnknownNamers.push_back(namer);
  }
}

void BlockMark::NoteUnknown(const std::string& node, const std::string& namer) {
  ++Unknown;
  Await(node, namer);
}

std::vector<NamedNode> BlockMark::TakeAwaiting() {
  if (static_cast<int64_t>(awaiting.size()) == Unknown) {
    UnknownSample.clear();
    UnknownNamers.clear();
  }
  Unknown -= static_cast<int64_t>(awaiting.size());
  std::vector<NamedNode> out;
  out.swap(awaiting);
  return out;
}

bool BlockMark::Walked(std::string_view node) const {
  if (!Live.Has(node)) return false;
  if (settled && settled->Has(node)) return false;
  if (namelessHoles != 0 && created && created->Has(node)) return false;
  return true;
}

Result<int64_t> BlockMark::SettleAbsentBatch(const AbsentCheck& check) {
  for (auto& a : awaiting) {
    if (!a.namer.empty()) continue;
    auto it = laterNamers.find(a.node);
    if (it != laterNamers.end()) a.namer = it->second;
  }
  std::vector<size_t> cand;
  std::vector<std::string> names;
  for (size_t i = 0; i < awaiting.size(); ++i) {
    if (awaiting[i].namer.empty() || IsBlockNode(awaiting[i].namer)) {
      cand.push_back(i);
      names.push_back(awaiting[i].node);
    }
  }
  if (cand.empty()) return int64_t{0};
  auto stored = check(names);
  if (!stored) return errors::Fail(stored.error());
  std::vector<bool> drop(awaiting.size(), false);
  int64_t n = 0;
  for (size_t j = 0; j < cand.size(); ++j) {
    if (j < stored->size() && !(*stored)[j]) {
      drop[cand[j]] = true;
      ++n;
    }
  }
  if (n == 0) return int64_t{0};
  if (!settled) settled = Live.Sibling();
  std::vector<NamedNode> keep;
  for (size_t i = 0; i < awaiting.size(); ++i) {
    if (!drop[i]) {
      keep.push_back(std::move(awaiting[i]));
      continue;
    }
    settled->Add(awaiting[i].node);
    if (!awaiting[i].namer.empty()) {
      settledNamers.push_back(awaiting[i].namer);
    } else {
      ++namelessHoles;
    }
  }
  awaiting = std::move(keep);
  UnknownSample.clear();
  UnknownNamers.clear();
  for (size_t i = 0; i < awaiting.size() && i < kMaxUnknownSample; ++i) {
    UnknownSample.push_back(awaiting[i].node);
    UnknownNamers.push_back(awaiting[i].namer);
  }
  return n;
}

Result<int64_t> BlockMark::SettleAbsent(
    const std::function<Result<bool>(const std::string&)>& stored) {
  if (Unknown == 0 || !Awaitable()) return int64_t{0};
  auto n =
      SettleAbsentBatch([&](const std::vector<std::string>& names) -> Result<std::vector<bool>> {
        std::vector<bool> out;
        for (const auto& name : names) {
          auto r = stored(name);
          if (!r) return errors::Fail(r.error());
          out.push_back(*r);
        }
        return out;
      });
  if (!n) return n;
  Unknown -= *n;
  return n;
}

void BlockMark::NameLater(const std::string& node, const std::string& namer) {
  if (!unnamed || !IsBlockNode(namer) || !unnamed->Has(node) || laterNamers.contains(node)) {
    return;
  }
  laterNamers[node] = namer;
  if (settled && settled->Has(node)) {
    settledNamers.push_back(namer);
    --namelessHoles;
  }
}

void BlockMark::CountOwner(std::string_view subject, std::string_view object,
                           std::string_view previous_subject) {
  std::string_view kind = OwnerKind(subject);
  auto it = Owners.find(kind);
  if (it == Owners.end()) it = Owners.emplace(std::string(kind), OwnerCount{}).first;
  ++it->second.Edges;
  if (subject != previous_subject) ++it->second.Nodes;
  if (!keepKind.empty() && keepKind == kind) {
    OwnerEdges.push_back({std::string(subject), std::string(object), false});
  }
}

MarkOption MarkLike(const NodeSet& set) {
  return [&set](BlockMark& m) { m.Live = set.Sibling(); };
}

MarkOption KeepOwnerEdges(std::string kind) {
  return [kind = std::move(kind)](BlockMark& m) { m.keepKind = kind; };
}

std::unique_ptr<BlockMark> NewBlockMark(std::span<const MarkOption> options) {
  auto m = std::make_unique<BlockMark>();
  for (const auto& o : options) o(*m);
  return m;
}

std::string FormatOwners(const OwnerCounts& owners) {
  std::string out;
  for (const auto& [kind, c] : owners) {
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{}={}/{}", kind, c.Nodes, c.Edges);
  }
  return out;
}

// ---- the walk

Result<std::string> RefGraph::FirstIncomingTx(const Context& ctx, kvtx::TxOps& tx,
                                              std::string_view node) {
  std::string prefix = GraphKey(kKindIncoming, {node});
  auto it = tx.Iterate(ctx, prefix, true, false);
  std::string out;
  if (it->Next()) out = LastNode(prefix, it->Key());
  Error err = it->Err();
  it->Close();
  if (err) return errors::Fail(err);
  return out;
}

Result<std::vector<NamedNode>> RefGraph::WalkTx(const Context& ctx, kvtx::TxOps& tx, NodeSet& live,
                                                std::vector<NamedNode> stack, const NodeSet* young,
                                                const NodeSet* skip, const NoteFn& note,
                                                const NoteFn& rename, const StopFn& stop) {
  struct WalkRecord {
    std::string key;
    NamedNode node;
    bool old;
  };
  auto push = [&](const std::string& node, const std::string& namer) {
    if (live.Add(node)) {
      if (!(skip && skip->Has(node))) stack.push_back({node, namer});
    } else if (rename) {
      rename(node, namer);
    }
  };
  while (!stack.empty()) {
    size_t n = std::min<size_t>(stack.size(), 4096);
    std::vector<WalkRecord> recs;
    recs.reserve(n);
    for (size_t i = stack.size() - n; i < stack.size(); ++i) {
      NamedNode& e = stack[i];
      if (e.node == kUnreferenced) continue;
      if (IsBlockNode(e.node)) {
        bool old = young && !young->Has(e.node);
        recs.push_back({GraphKey(kKindChildren, {e.node}), std::move(e), old});
      } else {
        recs.push_back({GraphKey(kKindForward, {e.node}), std::move(e), false});
      }
    }
    stack.resize(stack.size() - n);
    std::sort(recs.begin(), recs.end(),
              [](const WalkRecord& a, const WalkRecord& b) { return a.key < b.key; });
    std::vector<std::string> keys;
    keys.reserve(recs.size());
    for (const auto& r : recs) keys.push_back(r.key);
    if (Error e = kvtx::Prefetch(ctx, tx, keys)) return errors::Fail(e);
    for (auto& r : recs) {
      if (r.key[0] == kKindChildren) {
        auto v = tx.Get(ctx, r.key);
        if (!v) return errors::Fail(v.error());
        if (*v) {
          if (r.old) continue;
          auto ch = DecodeChildren(**v);
          if (!ch) return errors::Fail(ch.error());
          for (const auto& c : *ch) push(c, r.node.node);
          continue;
        }
        if (!note) continue;
        std::string namer = r.node.namer;
        if (namer.empty()) {
          auto first = FirstIncomingTx(ctx, tx, r.node.node);
          if (!first) return errors::Fail(first.error());
          namer = std::move(*first);
        }
        note(r.node.node, namer);
        continue;
      }
      std::vector<std::string> objs;
      Error err = tx.ScanPrefixKeys(ctx, r.key, [&](std::string_view k) {
        objs.push_back(LastNode(r.key, k));
        return Error();
      });
      if (err) return errors::Fail(err);
      for (const auto& o : objs) push(o, r.node.node);
    }
    if (!stack.empty() && stop && stop()) return stack;
  }
  return std::vector<NamedNode>{};
}

Error RefGraph::SeedMarkTx(const Context& ctx, kvtx::TxOps& tx, BlockMark& mark,
                           const NoteFn& visit) {
  visit(std::string(kGCRoot), "");
  const std::string rprefix(1, kKindRoot);
  Error err = tx.ScanPrefixKeys(ctx, rprefix, [&](std::string_view k) -> Error {
    ++mark.Roots;
    visit(LastNode(rprefix, k), std::string(kGCRoot));
    return nullptr;
  });
  if (err) return err;
  std::string prev;
  return tx.ScanPrefixKeys(ctx, std::string("f\0", 2), [&](std::string_view k) -> Error {
    auto s = ReadNode(k.substr(1));
    if (!s) return s.error();
    auto o = ReadNode(s->rest);
    if (!o) return o.error();
    mark.CountOwner(s->node, o->node, prev);
    prev = s->node;
    visit(s->node, "");
    visit(o->node, s->node);
    return nullptr;
  });
}

Error RefGraph::TrackCreatedTx(const Context& ctx, kvtx::TxOps& tx, BlockMark& mark) {
  auto p = ReadPassTx(ctx, tx);
  if (!p) return p.error();
  if (!p->found || p->legacy) return nullptr;
  auto head = ReadYoungTx(ctx, tx);
  if (!head) return head.error();
  mark.created = mark.Live.Sibling();
  mark.youngSeen = head->second;
  return nullptr;
}

Error RefGraph::GrowYoungTx(const Context& ctx, kvtx::TxOps& tx, BlockMark& mark) {
  if (!mark.young && !mark.created) return nullptr;
  auto head = ReadYoungTx(ctx, tx);
  if (!head) return head.error();
  auto [first, end] = *head;
  for (uint64_t i = std::max(first, mark.youngSeen); i < end; ++i) {
    auto r = ReadYoungRecordTx(ctx, tx, i);
    if (!r) return r.error();
    if (!*r) continue;
    for (const auto& b : (*r)->created) {
      if (mark.young) mark.young->Add(b);
      if (mark.created) mark.created->Add(b);
    }
  }
  mark.youngSeen = std::max(mark.youngSeen, end);
  return nullptr;
}

namespace {

Error CollectUnreached(const Context& ctx, kvtx::TxOps& tx, BlockMark& mark) {
  const std::string prefix(1, kKindChildren);
  mark.Unreached.clear();
  return tx.ScanPrefixKeys(ctx, prefix, [&](std::string_view k) -> Error {
    std::string_view enc = k.substr(1);
    if (!mark.Live.HasBlock(enc)) mark.Unreached.push_back(BlockNodeFromEnc(enc));
    return nullptr;
  });
}

}  // namespace

Result<std::unique_ptr<BlockMark>> RefGraph::MarkBlocks(const Context& ctx,
                                                        std::span<const MarkOption> options) {
  std::unique_ptr<BlockMark> out;
  Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto mark = NewBlockMark(options);
    if (Error e = TrackCreatedTx(c, tx, *mark)) return e;
    std::vector<NamedNode> stack;
    auto visit = [&](const std::string& node, const std::string& namer) {
      if (node == kUnreferenced) return;
      if (mark->Live.Add(node) && IsBlockNode(node)) stack.push_back({node, namer});
    };
    if (Error e = SeedMarkTx(c, tx, *mark, visit)) return e;
    BlockMark* m = mark.get();
    auto rest = WalkTx(
        c, tx, mark->Live, std::move(stack), nullptr, nullptr,
        [m](const std::string& n, const std::string& namer) { m->NoteUnknown(n, namer); }, nullptr,
        nullptr);
    if (!rest) return rest.error();
    if (Error e = CollectUnreached(c, tx, *mark)) return e;
    out = std::move(mark);
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

// ---- reachability and owner traces

Result<std::unique_ptr<BlockMark>> RefGraph::Reachable(const Context& ctx) {
  return ReachableWithout(ctx, {});
}

Result<std::unique_ptr<BlockMark>> RefGraph::ReachableWithout(const Context& ctx,
                                                              std::span<const std::string> kinds) {
  std::unique_ptr<BlockMark> out;
  Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto mark = std::make_unique<BlockMark>();
    NodeSet excluded = mark->Live.Sibling();
    if (!kinds.empty()) {
      Error e = tx.ScanPrefixKeys(c, std::string(1, kKindForward), [&](std::string_view k) {
        auto s = ReadNode(k.substr(1));
        if (!s) return s.error();
        std::string_view kind = OwnerKind(s->node);
        if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) excluded.Add(s->node);
        return Error();
      });
      if (e) return e;
    }
    mark->Live.Add(kGCRoot);
    std::vector<NamedNode> stack{{std::string(kGCRoot), ""}};
    const std::string rprefix(1, kKindRoot);
    Error e = tx.ScanPrefixKeys(c, rprefix, [&](std::string_view k) {
      std::string node = LastNode(rprefix, k);
      if (node != kUnreferenced && mark->Live.Add(node) && !excluded.Has(node)) {
        stack.push_back({node, std::string(kGCRoot)});
      }
      return Error();
    });
    if (e) return e;
    BlockMark* m = mark.get();
    auto rest = WalkTx(
        c, tx, mark->Live, std::move(stack), nullptr, &excluded,
        [m](const std::string& n, const std::string& namer) { m->NoteUnknown(n, namer); }, nullptr,
        nullptr);
    if (!rest) return rest.error();
    out = std::move(mark);
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<std::vector<OwnerTrace>> RefGraph::TraceOwners(const Context& ctx,
                                                      std::span<const std::string> blocks,
                                                      int depth) {
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, std::string> owners;
  std::unordered_map<std::string, std::vector<std::string>> parents;
  std::vector<std::string> level;
  for (const auto& b : blocks) {
    if (IsBlockNode(b) && seen.insert(b).second) level.push_back(b);
  }
  for (int i = 0; i <= depth && !level.empty(); ++i) {
    std::vector<std::string> next;
    Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
      next.clear();
      std::unordered_set<std::string> pending;
      for (const auto& name : level) {
        auto root = tx.Exists(c, GraphKey(kKindRoot, {name}));
        if (!root) return root.error();
        if (*root) {
          owners[name] = std::string(kGCRoot);
          continue;
        }
        auto first = FirstIncomingTx(c, tx, name);
        if (!first) return first.error();
        if (!first->empty()) {
          owners[name] = std::move(*first);
        } else {
          pending.insert(name);
        }
      }
      if (pending.empty() || i == depth) return nullptr;
      return tx.ScanPrefix(c, std::string(1, kKindChildren),
                           [&](std::string_view k, std::string_view v) -> Error {
                             std::string parent = BlockNodeFromEnc(k.substr(1));
                             auto ch = DecodeChildren(v);
                             if (!ch) return ch.error();
                             for (const auto& child : *ch) {
                               if (!pending.contains(child)) continue;
                               parents[child].push_back(parent);
                               if (!seen.contains(parent) && seen.size() < (size_t{1} << 20)) {
                                 seen.insert(parent);
                                 next.push_back(parent);
                               }
                             }
                             return nullptr;
                           });
    });
    if (err) return errors::Fail(err);
    level = std::move(next);
  }
  std::vector<OwnerTrace> out;
  for (const auto& b : blocks) {
    if (!IsBlockNode(b)) continue;
    OwnerTrace t{b, {}, {}};
    std::unordered_map<std::string, std::string> from;  // parent -> child it was reached from
    std::unordered_set<std::string> visited{b};
    std::deque<std::string> q{b};
    while (!q.empty()) {
      std::string n = std::move(q.front());
      q.pop_front();
      auto o = owners.find(n);
      if (o != owners.end()) {
        t.Owner = o->second;
        for (std::string cur = n;;) {
          t.Path.push_back(cur);
          auto f = from.find(cur);
          if (f == from.end()) break;
          cur = f->second;
        }
        break;
      }
      auto p = parents.find(n);
      if (p == parents.end()) continue;
      for (const auto& par : p->second) {
        if (visited.insert(par).second) {
          from[par] = n;
          q.push_back(par);
        }
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace db::block::gc
