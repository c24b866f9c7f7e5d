// The young generation: minor passes over the blocks that entered the graph since the last full
// mark, promotion of the examined blocks, and the logging of settled holders.
#include <algorithm>
#include <set>

#include "db/block/gc/children.h"
#include "db/block/gc/refgraph.h"

namespace db::block::gc {

namespace errors = base::errors;

namespace {

std::string IndexKey(char kind, uint64_t i) {
  std::string k(1, kind);
  AppendBE64(k, i);
  return k;
}

std::string HeadValue(uint64_t first, uint64_t end) {
  std::string v;
  AppendBE64(v, first);
  AppendBE64(v, end);
  return v;
}

// The subject of the first incoming edge of a block that is not "unreferenced".
Result<std::string> FirstOwnerTx(const Context& ctx, kvtx::TxOps& tx, const std::string& prefix) {
  auto it = tx.Iterate(ctx, prefix, true, false);
  std::string out;
  while (it->Next()) {
    std::string s = LastNode(prefix, it->Key());
    if (s != kUnreferenced) {
      out = std::move(s);
      break;
    }
  }
  Error err = it->Err();
  it->Close();
  if (err) return errors::Fail(err);
  return out;
}

Result<std::vector<NamedNode>> OwnedBlocksTx(const Context& ctx, kvtx::TxOps& tx,
                                             const std::vector<std::string>& blocks) {
  std::vector<std::string> prefixes;
  prefixes.reserve(blocks.size());
  for (const auto& b : blocks) prefixes.push_back(GraphKey(kKindIncoming, {b}));
  if (Error e = kvtx::Prefetch(ctx, tx, prefixes)) return errors::Fail(e);
  std::vector<NamedNode> out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto owner = FirstOwnerTx(ctx, tx, prefixes[i]);
    if (!owner) return errors::Fail(owner.error());
    if (!owner->empty()) out.push_back({blocks[i], std::move(*owner)});
  }
  return out;
}

}  // namespace

Error RefGraph::LogSettled(const Context& ctx, BlockMark& mark) {
  if (mark.settledNamers.empty()) return nullptr;
  std::vector<std::string> names = mark.settledNamers;
  SortUnique(names);
  Error err = Transaction(
      ctx, true, [&](const Context& c, kvtx::Tx& tx) { return LogYoungTx(c, tx, {}, names); });
  if (!err) mark.settledNamers.clear();
  return err;
}

Result<std::unique_ptr<BlockMark>> RefGraph::MarkYoung(const Context& ctx) {
  std::unique_ptr<BlockMark> out;
  Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto head = ReadYoungTx(c, tx);
    if (!head) return head.error();
    auto [first, end] = *head;
    auto mark = std::make_unique<BlockMark>();
    mark->young = mark->Live.Sibling();
    mark->youngSeen = mark->youngBound = end;
    if (Error e = TrackCreatedTx(c, tx, *mark)) return e;
    std::vector<YoungRecord> kept;
    for (uint64_t i = first; i < end; ++i) {
      auto r = ReadYoungRecordTx(c, tx, i);
      if (!r) return r.error();
      if (!*r) continue;
      YoungRecord rec = std::move(**r);
      std::vector<std::string> created;
      for (auto& b : rec.created) {
        if (mark->young->Add(b)) created.push_back(std::move(b));
      }
      rec.created = std::move(created);
      if (mark->young->Len() > kMaxYoungBlocks) {
        return errors::New("young log lists more blocks than a minor pass marks");
      }
      kept.push_back(std::move(rec));
    }
    mark->YoungBlocks = mark->young->Len();
    std::vector<NamedNode> frontier;
    std::vector<std::string> changed;
    for (const auto& rec : kept) {
      auto owned = OwnedBlocksTx(c, tx, rec.created);
      if (!owned) return owned.error();
      for (auto& o : *owned) {
        if (mark->Live.Add(o.node)) frontier.push_back(std::move(o));
      }
      changed.insert(changed.end(), rec.changed.begin(), rec.changed.end());
    }
    const std::string rprefix(1, kKindRoot);
    Error e = tx.ScanPrefixKeys(c, rprefix, [&](std::string_view k) {
      ++mark->Roots;
      std::string node = LastNode(rprefix, k);
      if (mark->young->Has(node) && mark->Live.Add(node)) {
        frontier.push_back({node, std::string(kGCRoot)});
      }
      return Error();
    });
    if (e) return e;
    std::set<std::string> handled;
    for (const auto& b : changed) {
      if (mark->young->Has(b) || !handled.insert(b).second) continue;
      auto ch = ReadChildrenTx(c, tx, b);
      if (!ch) return ch.error();
      for (const auto& k : ch->children) {
        if (mark->Live.Add(k)) frontier.push_back({k, b});
      }
    }
    BlockMark* m = mark.get();
    auto rest = WalkTx(
        c, tx, mark->Live, std::move(frontier), &*mark->young, nullptr,
        [m](const std::string& n, const std::string& namer) { m->NoteUnknown(n, namer); }, nullptr,
        nullptr);
    if (!rest) return rest.error();
    for (const auto& rec : kept) {
      for (const auto& b : rec.created) {
        if (mark->Live.Has(b)) continue;
        auto ex = tx.Exists(c, GraphKey(kKindChildren, {b}));
        if (!ex) return ex.error();
        if (*ex) mark->Unreached.push_back(b);
      }
    }
    out = std::move(mark);
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<bool> RefGraph::PromoteYoung(const Context& ctx, BlockMark& mark, uint64_t until,
                                    const StopFn& stop) {
  bool done = false;
  const uint64_t next0 = mark.promoteNext, end0 = mark.promoteEnd;
  Error err = Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    // A retried attempt starts from the progress the mark had before the call.
    done = false;
    mark.promoteNext = next0;
    mark.promoteEnd = end0;
    auto head = ReadYoungTx(c, tx);
    if (!head) return head.error();
    auto [first, end] = *head;
    if (mark.promoteEnd == 0) {
      mark.promoteEnd = end == 0 ? 1 : end;
      mark.promoteNext = until;
      if (Error e = tx.Delete(c, "m")) return e;
    }
    int steps = 0;
    auto stopped = [&] { return steps++ > 0 && stop && stop(); };
    uint64_t i = first;
    for (; i < std::min(end, until); ++i) {
      if (stopped()) return tx.Set(c, "g", HeadValue(i, end));
      if (Error e = tx.Delete(c, IndexKey(kKindYoung, i))) return e;
    }
    if (Error e = tx.Set(c, "g", HeadValue(i, end))) return e;
    while (mark.promoteNext < std::min(end, mark.promoteEnd)) {
      if (stopped()) return nullptr;
      auto r = ReadYoungRecordTx(c, tx, mark.promoteNext);
      if (!r) return r.error();
      if (*r) {
        YoungRecord rec = std::move(**r);
        size_t before = rec.created.size();
        std::erase_if(rec.created, [&](const std::string& b) { return mark.Walked(b); });
        std::string key = IndexKey(kKindYoung, mark.promoteNext);
        if (rec.created.size() != before) {
          Error e = rec.created.empty() && rec.changed.empty() ? tx.Delete(c, key)
                                                               : tx.Set(c, key, rec.Encode());
          if (e) return e;
        }
      }
      ++mark.promoteNext;
    }
    done = true;
    return tx.Set(c, "m", "");
  });
  if (err) return errors::Fail(err);
  return done;
}

}  // namespace db::block::gc
