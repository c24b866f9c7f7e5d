// Shared hold counts, the sharing walk that rebuilds them, settlement of the owner net into
// counts, release resolution, and the hold operations of root replacements.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "db/block/gc/children.h"
#include "db/block/gc/refgraph.h"

namespace db::block::gc {

namespace errors = base::errors;

namespace {

const std::string kSharingKey(1, kKindSharing);

Error MalformedCount(char kind, std::string_view block) {
  return errors::Errorf("count {} of {} is malformed", kind, block);
}

Result<uint64_t> DecodeCount(char kind, std::string_view block, std::string_view v) {
  uint64_t n = 0;
  size_t used = ReadUvarint(v, &n);
  if (used == 0 || used != v.size()) return errors::Fail(MalformedCount(kind, block));
  return n;
}

Result<uint64_t> ReadCountTx(const Context& ctx, kvtx::TxOps& tx, char kind,
                             std::string_view block) {
  auto v = tx.Get(ctx, GraphKey(kind, {block}));
  if (!v) return errors::Fail(v.error());
  if (!*v) return uint64_t{0};
  return DecodeCount(kind, block, **v);
}

Error SetCountTx(const Context& ctx, kvtx::TxOps& tx, char kind, std::string_view block,
                 uint64_t value) {
  std::string key = GraphKey(kind, {block});
  if (value == 0) return tx.Delete(ctx, key);
  std::string v;
  AppendUvarint(v, value);
  return tx.Set(ctx, key, v);
}

Error AddCountTx(const Context& ctx, kvtx::TxOps& tx, char kind, std::string_view block,
                 uint64_t delta) {
  auto n = ReadCountTx(ctx, tx, kind, block);
  if (!n) return n.error();
  return SetCountTx(ctx, tx, kind, block, *n + delta);
}

std::string StartCursor(SharingPhase p) {
  switch (p) {
    case SharingPhase::kHolds:
      return "h";
    case SharingPhase::kReleases:
      return "l";
    case SharingPhase::kStale:
    case SharingPhase::kSighted:
      return "s";
    case SharingPhase::kChildren:
      return "c";
    case SharingPhase::kIncoming:
      return std::string("i\x01", 2);
    default:
      return {};
  }
}

SharingPhase NextPhase(SharingPhase p) {
  switch (p) {
    case SharingPhase::kHolds:
      return SharingPhase::kReleases;
    case SharingPhase::kReleases:
      return SharingPhase::kStale;
    case SharingPhase::kStale:
      return SharingPhase::kChildren;
    case SharingPhase::kChildren:
      return SharingPhase::kIncoming;
    case SharingPhase::kIncoming:
      return SharingPhase::kSighted;
    default:
      return SharingPhase::kNone;
  }
}

bool WalkPhase(SharingPhase p) {
  switch (p) {
    case SharingPhase::kChildren:
    case SharingPhase::kHolds:
    case SharingPhase::kIncoming:
    case SharingPhase::kReleases:
    case SharingPhase::kSighted:
    case SharingPhase::kStale:
      return true;
    default:
      return false;
  }
}

// One walk step or write hook: the transaction, the holder source and the state it updates.
struct SharingTx {
  const Context& ctx;
  kvtx::TxOps& tx;
  HolderSource* holders;
  SharingState& st;

  Error Sight(std::string_view block) {
    std::string mark = GraphKey(kKindSighted, {block});
    auto seen = tx.Exists(ctx, mark);
    if (!seen) return seen.error();
    if (*seen) return AddCountTx(ctx, tx, kKindHold, block, 1);
    if (holders && !st.Doubt) {
      auto tracked = tx.Exists(ctx, GraphKey(kKindChildren, {block}));
      if (!tracked) return tracked.error();
      if (!*tracked) {
        auto stored = holders->Stored(ctx, std::string(block));
        if (!stored) return stored.error();
        st.Doubt = *stored;
      }
    }
    return tx.Set(ctx, mark, "");
  }

  Error SightOwned(const std::string& subject, const std::string& object) {
    if (subject == kUnreferenced || !IsBlockNode(object)) return nullptr;
    if (Error e = Sight(object)) return e;
    if (!holders) return nullptr;
    auto implied = holders->Implied(ctx, subject, object);
    if (!implied) return implied.error();
    if (implied->empty()) return nullptr;
    return Sight(*implied);
  }

  // Takes back one sighting of the block: the last holder beyond the first, else the mark.
  Error Unsight(std::string_view block) {
    auto h = ReadCountTx(ctx, tx, kKindHold, block);
    if (!h) return h.error();
    if (*h > 0) return SetCountTx(ctx, tx, kKindHold, block, *h - 1);
    return tx.Delete(ctx, GraphKey(kKindSighted, {block}));
  }

  // The reverse of SightOwned, for an edge that the walk counted and that is gone now.
  Error UnsightOwned(const std::string& subject, const std::string& object) {
    if (subject == kUnreferenced || !IsBlockNode(object)) return nullptr;
    if (Error e = Unsight(object)) return e;
    if (!holders) return nullptr;
    auto implied = holders->Implied(ctx, subject, object);
    if (!implied) return implied.error();
    if (implied->empty()) return nullptr;
    return Unsight(*implied);
  }

  Error Walk(std::string_view key, std::string_view value) {
    switch (st.Phase) {
      case SharingPhase::kChildren: {
        auto ch = DecodeChildren(value);
        if (!ch) return ch.error();
        for (const auto& c : *ch) {
          if (Error e = Sight(c)) return e;
        }
        return nullptr;
      }
      case SharingPhase::kIncoming: {
        auto obj = ReadNode(key.substr(1));
        if (!obj) return obj.error();
        auto subj = ReadNode(obj->rest);
        if (!subj) return subj.error();
        return SightOwned(subj->node, obj->node);
      }
      default:
        return tx.Delete(ctx, key);
    }
  }
};

struct SliceRecord {
  std::string key, value;
};

Result<std::vector<SliceRecord>> ReadSliceTx(const Context& ctx, kvtx::TxOps& tx, char prefix,
                                             std::string_view cursor, const StopFn& stop,
                                             bool* complete) {
  std::vector<SliceRecord> out;
  *complete = false;
  auto it = tx.Iterate(ctx, std::string(1, prefix), true, false);
  Error err = it->Seek(cursor);
  bool stopped = false;
  while (!err && it->Valid()) {
    if (!out.empty() && (out.size() >= 1024 || (stop && stop()))) {
      stopped = true;
      break;
    }
    auto v = it->Value();
    if (!v) {
      err = v.error();
      break;
    }
    out.push_back({std::string(it->Key()), std::string(*v)});
    it->Next();
  }
  if (!err) err = it->Err();
  it->Close();
  if (err) return errors::Fail(err);
  *complete = !stopped;
  return out;
}

}  // namespace

const Error& ErrSharedCountsIncomplete() {
  static const Error e = errors::New("shared counts are not complete");
  return e;
}

bool Counting(SharingPhase p) { return p == SharingPhase::kNone || p == SharingPhase::kSighted; }
bool Walking(SharingPhase p) {
  return p == SharingPhase::kHolds || p == SharingPhase::kReleases || p == SharingPhase::kStale ||
         p == SharingPhase::kChildren || p == SharingPhase::kIncoming;
}
bool Running(SharingPhase p) { return Walking(p) || p == SharingPhase::kSighted; }

Result<SharingState> RefGraph::ReadSharingTx(const Context& ctx, kvtx::TxOps& tx) {
  auto v = tx.Get(ctx, kSharingKey);
  if (!v) return errors::Fail(v.error());
  SharingState st;
  if (!*v) return st;
  if ((*v)->size() < 2) return errors::Fail(errors::New("sharing walk state is malformed"));
  st.Phase = static_cast<SharingPhase>(static_cast<uint8_t>((**v)[0]));
  st.Doubt = (static_cast<uint8_t>((**v)[1]) & 1) != 0;
  st.cursor = (*v)->substr(2);
  return st;
}

Error RefGraph::WriteSharingTx(const Context& ctx, kvtx::TxOps& tx, const SharingState& st) {
  if (st.Phase == SharingPhase::kNone && !st.Doubt) return tx.Delete(ctx, kSharingKey);
  std::string v;
  v.push_back(static_cast<char>(st.Phase));
  v.push_back(st.Doubt ? 1 : 0);
  v.append(st.cursor);
  return tx.Set(ctx, kSharingKey, v);
}

Result<bool> RefGraph::HasRecordTx(const Context& ctx, kvtx::TxOps& tx, std::string_view key) {
  auto it = tx.Iterate(ctx, key.substr(0, 1), false, false);
  Error err = it->Seek(key);
  bool valid = !err && it->Valid();
  if (!err) err = it->Err();
  it->Close();
  if (err) return errors::Fail(err);
  return valid;
}

Result<bool> RefGraph::TracksBlocksTx(const Context& ctx, kvtx::TxOps& tx) {
  for (std::string_view key :
       {std::string_view("c"), std::string_view("i\x01", 2), std::string_view("r\x01", 2)}) {
    auto r = HasRecordTx(ctx, tx, key);
    if (!r || *r) return r;
  }
  return false;
}

Result<SharingState> RefGraph::GetSharing(const Context& ctx) {
  return TxValue<SharingState>(
      ctx, false, [&](const Context& c, kvtx::Tx& tx) { return ReadSharingTx(c, tx); });
}

Result<SharingState> RefGraph::BeginSharingIf(const Context& ctx, bool (*pred)(SharingPhase)) {
  SharingState out;
  bool wrote = false;
  Error err = Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    wrote = false;
    auto st = ReadSharingTx(c, tx);
    if (!st) return st.error();
    if (pred(st->Phase)) {
      out = std::move(*st);
      return nullptr;
    }
    wrote = true;
    auto tracks = TracksBlocksTx(c, tx);
    if (!tracks) return tracks.error();
    out = SharingState{};
    if (*tracks) out = SharingState{SharingPhase::kHolds, false, "h"};
    return WriteSharingTx(c, tx, out);
  });
  if (err) return errors::Fail(err);
  // The new walk counts every edge committed so far, so what the owner net holds of those edges
  // must never be settled on top of its counts. Writers merge under the gate before they let it
  // go, so every change that committed before the walk began is in the net by now.
  if (wrote && owners_) {
    std::unique_lock gate(owners_->gate);
    owners_->Drain();
  }
  return out;
}

Result<SharingState> RefGraph::BeginSharing(const Context& ctx) {
  return BeginSharingIf(ctx, &Running);
}
Result<SharingState> RefGraph::RecountSharing(const Context& ctx) {
  return BeginSharingIf(ctx, &Walking);
}

Error RefGraph::StopSharing(const Context& ctx) {
  return Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) {
    return WriteSharingTx(c, tx, SharingState{SharingPhase::kOff, false, {}});
  });
}

Result<bool> RefGraph::TracksBlocks(const Context& ctx) {
  return TxValue<bool>(ctx, false,
                       [&](const Context& c, kvtx::Tx& tx) { return TracksBlocksTx(c, tx); });
}

Result<SharingState> RefGraph::WalkSharing(const Context& ctx, const StopFn& stop) {
  SharingState out;
  Error err = Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto st = ReadSharingTx(c, tx);
    if (!st) return st.error();
    out = std::move(*st);
    if (!WalkPhase(out.Phase)) return nullptr;
    char prefix = out.Phase == SharingPhase::kStale ? kKindSighted : static_cast<char>(out.Phase);
    bool complete = false;
    auto slice = ReadSliceTx(c, tx, prefix, out.cursor, stop, &complete);
    if (!slice) return slice.error();
    SharingTx stx{c, tx, holders_.get(), out};
    for (const auto& r : *slice) {
      if (Error e = stx.Walk(r.key, r.value)) return e;
    }
    if (!slice->empty()) {
      out.cursor = slice->back().key;
      out.cursor.push_back('\0');
    }
    if (complete) {
      if (out.Phase == SharingPhase::kIncoming && !out.Doubt) {
        auto r = HasRecordTx(c, tx, std::string_view("r\x01", 2));
        if (!r) return r.error();
        out.Doubt = *r;
      }
      out.Phase = NextPhase(out.Phase);
      out.cursor = StartCursor(out.Phase);
    }
    return WriteSharingTx(c, tx, out);
  });
  if (err) return errors::Fail(err);
  return out;
}

Error RefGraph::SightWritesTx(const Context& ctx, kvtx::TxOps& tx,
                              const std::map<std::string, std::vector<std::string>>& new_children,
                              std::span<const RefEdge> added) {
  auto st = ReadSharingTx(ctx, tx);
  if (!st) return st.error();
  if (st->Phase != SharingPhase::kChildren && st->Phase != SharingPhase::kIncoming) {
    return nullptr;
  }
  bool doubt = st->Doubt;
  SharingTx stx{ctx, tx, holders_.get(), *st};
  bool incoming = st->Phase == SharingPhase::kIncoming;
  for (const auto& [parent, children] : new_children) {
    if (!incoming && !(GraphKey(kKindChildren, {parent}) < st->cursor)) continue;
    for (const auto& c : children) {
      if (Error e = stx.Sight(c)) return e;
    }
  }
  if (incoming) {
    for (const auto& e : added) {
      if (!(GraphKey(kKindIncoming, {e.Object, e.Subject}) < st->cursor)) continue;
      if (Error err = stx.SightOwned(e.Subject, e.Object)) return err;
    }
  }
  if (st->Doubt != doubt) return WriteSharingTx(ctx, tx, *st);
  return nullptr;
}

Error RefGraph::UnsightRemovalTx(const Context& ctx, kvtx::TxOps& tx, const std::string& subject,
                                 const std::string& object) {
  if (subject == kUnreferenced || !IsBlockNode(object)) return nullptr;
  auto st = ReadSharingTx(ctx, tx);
  if (!st) return st.error();
  // Only an edge behind the cursor of the incoming stage was counted by this walk; one ahead of
  // it, or removed before the stage began, is never met.
  if (st->Phase != SharingPhase::kIncoming) return nullptr;
  if (!(GraphKey(kKindIncoming, {object, subject}) < st->cursor)) return nullptr;
  SharingTx stx{ctx, tx, holders_.get(), *st};
  return stx.UnsightOwned(subject, object);
}

Error RefGraph::UnsightChildrenTx(const Context& ctx, kvtx::TxOps& tx, const std::string& parent,
                                  std::span<const std::string> children) {
  if (children.empty()) return nullptr;
  auto st = ReadSharingTx(ctx, tx);
  if (!st) return st.error();
  bool counted = st->Phase == SharingPhase::kIncoming ||
                 (st->Phase == SharingPhase::kChildren &&
                  GraphKey(kKindChildren, {parent}) < st->cursor);
  if (!counted) return nullptr;
  SharingTx stx{ctx, tx, holders_.get(), *st};
  for (const auto& c : children) {
    if (Error e = stx.Unsight(c)) return e;
  }
  return nullptr;
}

Result<bool> RefGraph::WalkCountsTx(const Context& ctx, kvtx::TxOps& tx) {
  auto st = ReadSharingTx(ctx, tx);
  if (!st) return errors::Fail(st.error());
  return Walking(st->Phase);
}

// ---- settlement and releases

Error RefGraph::AddCountsAtCommit(const Context& ctx, kvtx::Tx& tx, std::vector<CountAdd> adds) {
  if (adds.empty()) return nullptr;
  std::vector<std::string> keys;
  keys.reserve(adds.size());
  for (const auto& a : adds) keys.push_back(GraphKey(a.kind, {a.block}));
  if (Error e = kvtx::Prefetch(ctx, tx, keys)) return e;
  return kvtx::AtCommit(ctx, tx, [adds = std::move(adds)](const Context& c, kvtx::Tx& t) -> Error {
    for (const auto& a : adds) {
      if (Error e = AddCountTx(c, t, a.kind, a.block, a.delta)) return e;
    }
    return nullptr;
  });
}

Error RefGraph::SettleOwnerCounts(const Context& ctx) {
  if (!owners_) return nullptr;
  // Settlements commit in the order they take, so that a removal is never settled ahead of an
  // addition that committed before it.
  std::lock_guard settle(settle_mu_);
  OwnerDelta taken;
  uint64_t epoch = 0;
  {
    std::unique_lock gate(owners_->gate);
    epoch = owners_->Epoch();
    taken = owners_->Take();
  }
  if (taken.empty()) return nullptr;
  std::vector<std::pair<std::string, int64_t>> sorted(taken.begin(), taken.end());
  std::sort(sorted.begin(), sorted.end());
  Error err = Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto st = ReadSharingTx(c, tx);
    if (!st) return st.error();
    if (!Counting(st->Phase)) return nullptr;
    std::vector<CountAdd> adds;
    for (const auto& [block, n] : sorted) {
      if (n > 0) {
        adds.push_back({kKindHold, block, static_cast<uint64_t>(n)});
      } else if (n < 0) {
        auto tracked = tx.Exists(c, GraphKey(kKindChildren, {block}));
        if (!tracked) return tracked.error();
        if (*tracked) adds.push_back({kKindRelease, block, static_cast<uint64_t>(-n)});
      }
    }
    return AddCountsAtCommit(c, tx, std::move(adds));
  });
  if (err) {
    // Nothing of the taken changes was written: give them back for the next settlement, unless
    // a walk began meanwhile and counts them itself.
    std::unique_lock gate(owners_->gate);
    if (owners_->Epoch() == epoch) owners_->Merge(taken);
  }
  return err;
}

Result<uint64_t> RefGraph::GetReleases(const Context& ctx, const std::string& block) {
  return TxValue<uint64_t>(ctx, false, [&](const Context& c, kvtx::Tx& tx) {
    return ReadCountTx(c, tx, kKindRelease, block);
  });
}

Result<ReleaseResult> RefGraph::ResolveReleases(
    const Context& ctx, const StopFn& stop, const std::function<Error(const std::string&)>& freed) {
  ReleaseResult res;
  Error err = Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    res = ReleaseResult{};
    auto st = ReadSharingTx(c, tx);
    if (!st) return st.error();
    if (!Counting(st->Phase)) return ErrSharedCountsIncomplete();
    const std::string prefix(1, kKindRelease);
    for (;;) {
      std::string block;
      uint64_t a = 0;
      {
        auto it = tx.Iterate(c, prefix, false, false);
        bool found = it->Next();
        if (found) {
          block = LastNode(prefix, it->Key());
          auto v = it->Value();
          if (!v) {
            it->Close();
            return v.error();
          }
          size_t used = ReadUvarint(*v, &a);
          if (used == 0 || used != v->size() || a == 0) {
            it->Close();
            return errors::Errorf("releases of {} are malformed", block);
          }
        }
        Error ierr = it->Err();
        it->Close();
        if (ierr) return ierr;
        if (!found) {
          res.Done = true;
          return nullptr;
        }
      }
      if (Error e = tx.Delete(c, GraphKey(kKindRelease, {block}))) return e;
      res.Resolved += a;
      auto h = ReadCountTx(c, tx, kKindHold, block);
      if (!h) return h.error();
      if (*h >= a) {
        if (Error e = SetCountTx(c, tx, kKindHold, block, *h - a)) return e;
      } else {
        ++res.Freed;
        res.Underflows += a - *h - 1;
        if (Error e = tx.Delete(c, GraphKey(kKindHold, {block}))) return e;
        if (Error e = freed(block)) return e;
        auto ch = ReadChildrenTx(c, tx, block);
        if (!ch) return ch.error();
        for (const auto& k : ch->children) {
          if (Error e = AddCountTx(c, tx, kKindRelease, k, 1)) return e;
        }
      }
      if (stop()) return nullptr;
    }
  });
  if (err) return errors::Fail(err);
  return res;
}

// ---- holds and deaths

namespace {
Error NotABlockHold(std::string_view node) {
  return errors::Errorf("hold on {}, which is not a block", QuoteNode(node));
}
}  // namespace

Error RefGraph::AddHolds(const Context& ctx, std::span<const std::string> nodes) {
  if (nodes.empty()) return nullptr;
  return Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    auto st = ReadSharingTx(c, tx);
    if (!st) return st.error();
    if (!Counting(st->Phase)) return nullptr;
    std::vector<CountAdd> adds;
    for (const auto& n : nodes) {
      if (!IsBlockNode(n)) return NotABlockHold(n);
      adds.push_back({kKindHold, n, 1});
    }
    return AddCountsAtCommit(c, tx, std::move(adds));
  });
}

Result<uint64_t> RefGraph::GetHolds(const Context& ctx, const std::string& node) {
  return TxValue<uint64_t>(ctx, false, [&](const Context& c, kvtx::Tx& tx) {
    return ReadCountTx(c, tx, kKindHold, node);
  });
}

Result<int> RefGraph::ChangeHolds(const Context& ctx, const HoldChanges& changes) {
  if (changes.empty()) return 0;
  std::vector<std::pair<std::string, int64_t>> sorted;
  for (const auto& [k, v] : changes) {
    if (v != 0) sorted.emplace_back(k, v);
  }
  std::sort(sorted.begin(), sorted.end());
  int underflows = 0;
  Error err = Transaction(ctx, true, [&](const Context& c, kvtx::Tx& tx) -> Error {
    underflows = 0;
    auto st = ReadSharingTx(c, tx);
    if (!st) return st.error();
    if (!Counting(st->Phase)) return ErrSharedCountsIncomplete();
    for (const auto& [node, d] : sorted) {
      if (!IsBlockNode(node)) return NotABlockHold(node);
      auto h = ReadCountTx(c, tx, kKindHold, node);
      if (!h) return h.error();
      int64_t sum = static_cast<int64_t>(*h) + d;
      if (sum < 0) {
        ++underflows;
        sum = 0;
      }
      if (Error e = SetCountTx(c, tx, kKindHold, node, static_cast<uint64_t>(sum))) return e;
    }
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return underflows;
}

Result<HoldChanges> RefGraph::ResolveDeaths(const Context& ctx, const BlockRef* new_root,
                                            const Replacements& repl, const VisitFn& visit) {
  auto names = [](std::initializer_list<const std::vector<BlockRef>*> lists) {
    std::unordered_set<std::string> s;
    for (const auto* l : lists) {
      for (const auto& r : *l) {
        std::string n = BlockIRI(&r);
        if (!n.empty()) s.insert(std::move(n));
      }
    }
    return s;
  };
  auto gone = names({&repl.Replaced, &repl.Removed, &repl.Dropped});
  auto dropped = names({&repl.Dropped});
  auto kept = names({&repl.Kept});
  auto held = names({&repl.Held, &repl.Existed});
  HoldChanges changes;
  Error err = Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    changes.clear();
    auto kept_now = kept;
    std::unordered_map<std::string, std::vector<std::string>> children_of;
    auto children = [&](const std::string& b) -> Result<const std::vector<std::string>*> {
      auto it = children_of.find(b);
      if (it != children_of.end()) return &it->second;
      std::vector<std::string> ch;
      if (!dropped.contains(b)) {
        auto r = ReadChildrenTx(c, tx, b);
        if (!r) return errors::Fail(r.error());
        ch = std::move(r->children);
      }
      return &children_of.emplace(b, std::move(ch)).first->second;
    };
    std::unordered_set<std::string> inner;
    for (const auto& g : gone) {
      auto ch = children(g);
      if (!ch) return ch.error();
      for (const auto& k : **ch) {
        if (gone.contains(k)) inner.insert(k);
      }
    }
    for (const auto& r : repl.Replaced) {
      std::string x = BlockIRI(&r);
      if (x.empty()) continue;
      auto ch = children(x);
      if (!ch) return ch.error();
      for (const auto& k : **ch) {
        if (!gone.contains(k)) kept_now.insert(k);
      }
    }
    std::vector<std::string> starts;
    for (const auto& g : gone) {
      if (!inner.contains(g)) starts.push_back(g);
    }
    std::sort(starts.begin(), starts.end());
    std::unordered_map<std::string, int64_t> pending, lost;
    std::unordered_set<std::string> walked;
    std::vector<std::string> stack(starts.begin(), starts.end());
    while (!stack.empty()) {
      std::string x = std::move(stack.back());
      stack.pop_back();
      if (!walked.insert(x).second) continue;
      auto ch = children(x);
      if (!ch) return ch.error();
      for (const auto& k : **ch) {
        if (kept_now.contains(k)) continue;
        ++pending[k];
        stack.push_back(k);
      }
    }
    for (const auto& s : starts) lost[s] = 1;
    std::vector<std::string> decide(starts.rbegin(), starts.rend());
    while (!decide.empty()) {
      std::string x = std::move(decide.back());
      decide.pop_back();
      int64_t h_lost = lost[x];
      bool alive = true;
      if (h_lost != 0) {
        auto h = ReadCountTx(c, tx, kKindHold, x);
        if (!h) return h.error();
        if (static_cast<int64_t>(*h) >= h_lost) {
          changes[x] -= h_lost;
        } else {
          alive = false;
        }
      }
      if (Error e = visit(x, !alive)) return e;
      auto ch = children(x);
      if (!ch) return ch.error();
      for (const auto& k : **ch) {
        if (kept_now.contains(k)) {
          if (alive && !held.contains(k)) changes[k] += 1;
          if (!alive && held.contains(k)) changes[k] -= 1;
          continue;
        }
        if (!alive) ++lost[k];
        if (--pending[k] == 0) decide.push_back(k);
      }
    }
    return nullptr;
  });
  if (err) return errors::Fail(err);
  std::string root = BlockIRI(new_root);
  if (!root.empty() && !gone.contains(root)) {
    for (const auto& r : repl.Existed) {
      if (BlockIRI(&r) == root) {
        changes[root] -= 1;
        break;
      }
    }
  }
  return changes;
}

}  // namespace db::block::gc
