// Shared hold counts of the block volume: the switch at open and the sharing walk, the holders
// the graph cannot see, holds for re-put and revived blocks, deadlist records, and the release
// resolution that frees blocks between marks.
#include <set>
#include <unordered_set>

#include "db/block/gc/keys.h"
#include "db/block/replacement.h"
#include "db/kvtx/runner.h"
#include "db/volume/common/kvtx/internal.h"

namespace db::volume::common::kvtx {

namespace errors = base::errors;
namespace gc = block::gc;
using block::BlockRef;
using block::PutBatchEntry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kDeadlistPrefix = "deadlist/";
constexpr std::string_view kDeadlistDuePrefix = "deadlist-due/";
constexpr auto kHoldStepBudget = std::chrono::milliseconds(50);
constexpr size_t kReleaseCandidates = 256;
constexpr size_t kLiveSample = 8;

bool IsDeadlistRoot(std::string_view name) {
  return name.starts_with(kDeadlistPrefix) || name.starts_with(kDeadlistDuePrefix);
}

}  // namespace

// ---- the holders a transaction's graph cannot see ---------------------------------------------

TxHolders::TxHolders(block::StoreOps* blocks) : blocks_(blocks) {}

Result<bool> TxHolders::Stored(const Context& ctx, const std::string& node) {
  auto ref = gc::ParseBlockIRI(node);
  if (!ref) return false;
  return blocks_->GetBlockExists(ctx, *ref);
}

Result<std::string> TxHolders::Implied(const Context& ctx, const std::string& subject,
                                       const std::string& object) {
  auto owner = ParseRootOwnerIRI(subject);
  if (!owner || !IsDeadlistRoot(owner->Name)) return std::string();
  auto ref = gc::ParseBlockIRI(object);
  if (!ref) return std::string();
  auto dl = block::ReadDeadlist(ctx, *blocks_, *ref);
  if (!dl) return errors::Fail(dl.error());
  // The walk counts a hold on the record's previous root as well.
  if (!RefUsable(dl->first.from.get())) return std::string();
  return gc::BlockIRI(dl->first.from.get());
}

// ---- the switch at open and the walk ----------------------------------------------------------

Error Volume::OpenSharing(const Context& ctx, bool disable) {
  if (format_ < 6 || !atomic_) return nullptr;
  auto st = plain_graph_->GetSharing(ctx);
  if (!st) {
    hold_counts_ = !disable;
    return st.error();
  }
  if (disable) {
    Error err;
    if (st->Phase != gc::SharingPhase::kOff) err = plain_graph_->StopSharing(ctx);
    hold_counts_ = false;
    return err;
  }
  hold_counts_ = true;
  if (st->Phase != gc::SharingPhase::kOff) return nullptr;
  auto begun = plain_graph_->BeginSharing(ctx);
  return begun ? nullptr : begun.error();
}

Error Volume::WalkSharing(const Context& ctx0) {
  if (!hold_counts_) return nullptr;
  const Context ctx = ::db::kvtx::WithBackgroundWrite(ctx0);
  gc::SharingState st;
  for (;;) {
    Error err = WithDirectAtomic(ctx, [&](block::StoreOps&, gc::RefGraph& rg) -> Error {
      auto start = Clock::now();
      auto step = rg.WalkSharing(ctx, [&] {
        return Clock::now() - start >= kHoldStepBudget || WritersWaiting();
      });
      if (!step) return step.error();
      st = *step;
      return nullptr;
    });
    if (err) return err;
    if (!gc::Walking(st.Phase)) break;
  }
  if (st.Doubt && le_) {
    le_->Warn("shared counts are in doubt: the sharing walk met a holder it cannot count");
  }
  return nullptr;
}

// ---- holds for stored and revived blocks of a put batch ---------------------------------------

Error Volume::AddExistedHolds(const Context& ctx, block::StoreOps& blocks, gc::RefGraph& rg,
                              std::span<const PutBatchEntry> entries,
                              const std::vector<bool>& existed) {
  if (!hold_counts_) return nullptr;
  // F: fresh and revived entries with their existed flag E; K: counted entries already stored;
  // R: revived entries (counted, but gone before this batch).
  std::vector<size_t> fresh, counted_stored, revived;
  std::unordered_map<std::string, bool> e_of;
  std::unordered_set<std::string> kept, netted, classified;
  std::vector<std::string> names(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.Tombstone) continue;
    names[i] = gc::BlockIRI(&e.Ref);
    if (!classified.insert(names[i]).second) continue;
    bool ex = i < existed.size() && existed[i];
    if (!e.Counted) {
      fresh.push_back(i);
      e_of[names[i]] = ex;
      if (e.Netted) netted.insert(names[i]);
    } else if (ex) {
      counted_stored.push_back(i);
      kept.insert(names[i]);
    } else {
      fresh.push_back(i);
      e_of[names[i]] = false;
      revived.push_back(i);
    }
  }
  auto child_names = [](const PutBatchEntry& e, bool distinct) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& r : e.Refs) {
      if (!r) continue;
      std::string c = gc::BlockIRI(r.get());
      if (distinct && !seen.insert(c).second) continue;
      out.push_back(std::move(c));
    }
    return out;
  };
  std::vector<std::string> holds;
  std::unordered_map<std::string, int> incoming;
  // New parents: an edge to a re-put block, or from a root holder, counts as that block's
  // incoming edge; a parent that is itself new holds its child once.
  for (size_t i : fresh) {
    const auto& e = entries[i];
    bool parent_existed = e_of[names[i]];
    for (const auto& c : child_names(e, true)) {
      auto it = e_of.find(c);
      if (it == e_of.end()) continue;
      if (!it->second && !e.HoldsRoots) continue;
      if (netted.contains(names[i]) && netted.contains(c)) continue;
      if (it->second) ++incoming[c];
      if (!parent_existed) holds.push_back(c);
    }
  }
  for (size_t i : counted_stored) {
    for (const auto& c : child_names(entries[i], false)) {
      auto it = e_of.find(c);
      if (it != e_of.end() && it->second) ++incoming[c];
    }
  }
  // Re-put blocks without a parent in the batch are held once, at the top of the re-put tree.
  for (size_t i : fresh) {
    const std::string& c = names[i];
    if (e_of[c] && (netted.contains(c) || incoming[c] == 0)) holds.push_back(c);
  }
  revived_puts_ += revived.size();
  std::vector<BlockRef> outside;
  for (size_t i : revived) {
    const auto& e = entries[i];
    std::unordered_set<std::string> seen;
    for (const auto& r : e.Refs) {
      if (!r) continue;
      std::string c = gc::BlockIRI(r.get());
      if (!seen.insert(c).second) continue;
      if (kept.contains(c)) {
        holds.push_back(c);
      } else if (!e_of.contains(c)) {
        outside.push_back(*r);
      }
    }
  }
  if (!outside.empty()) {
    auto stored = blocks.GetBlockExistsBatch(ctx, outside);
    if (!stored) return stored.error();
    for (size_t j = 0; j < outside.size(); ++j) {
      if ((*stored)[j]) holds.push_back(gc::BlockIRI(&outside[j]));
    }
  }
  if (holds.empty()) return nullptr;
  return rg.AddHolds(ctx, holds);
}

// ---- deadlist records ---------------------------------------------------------------------------

Result<bool> Volume::HeldCounted(const Context& ctx, gc::RefGraph& rg, const std::string& bucket_id,
                                 const std::string& name, const std::string& target) {
  if (name.starts_with(kDeadlistPrefix)) return false;
  if (!name.starts_with(kDeadlistDuePrefix)) return true;
  std::string pending =
      std::string(kDeadlistPrefix) + name.substr(kDeadlistDuePrefix.size());
  auto out = rg.GetOutgoingRefs(ctx, RootOwnerIRI(bucket_id, pending));
  if (!out) return errors::Fail(out.error());
  return std::find(out->begin(), out->end(), target) != out->end();
}

Error Volume::AddDeadlistHolds(const Context& ctx, block::StoreOps& blocks, gc::RefGraph& rg,
                               const BlockRef& record) {
  auto dl = block::ReadDeadlist(ctx, blocks, record);
  if (!dl) return errors::Wrap(dl.error(), "count held pages of deadlist record");
  gc::HoldChanges changes;
  for (const auto& r : dl->second.Held) changes[gc::BlockIRI(&r)] += 1;
  for (const auto& r : dl->second.Found) changes[gc::BlockIRI(&r)] -= 1;
  if (RefUsable(dl->first.from.get())) changes[gc::BlockIRI(dl->first.from.get())] += 1;
  auto under = rg.ChangeHolds(ctx, changes);
  if (!under) {
    if (errors::Is(under.error(), gc::ErrSharedCountsIncomplete())) return nullptr;
    return under.error();
  }
  deadlist_count_underflows_ += static_cast<uint64_t>(*under);
  return nullptr;
}

namespace {

gc::Replacements ToGraphReplacements(const block::Replacements& r) {
  gc::Replacements out;
  out.Replaced = r.Replaced;
  out.Dropped = r.Dropped;
  out.Removed = r.Removed;
  out.Kept = r.Kept;
  out.Held = r.Held;
  out.Existed = r.Existed;
  out.Found = r.Found;
  return out;
}

struct DueDeadlist {
  std::string bucket, name;
  BlockRef ref;
};

}  // namespace

std::optional<base::log::Logger> Volume::DeadlistLog(const std::string& bucket_id,
                                                     const std::string& name) {
  if (!le_) return std::nullopt;
  return le_->WithField("bucket-id", bucket_id).WithField("deadlist", name);
}

Error Volume::ApplyDeadlist(const Context& ctx, const std::string& bucket_id,
                            const std::string& name, gc::BlockMark& mark, const BlockRef* from,
                            const block::Replacements& repl) {
  uint64_t live = 0, leaked = 0;
  std::vector<std::string> sample;
  gc::HoldChanges changes;
  auto& tg = static_cast<TxRefGraph&>(*ref_graph_);
  if (Error e = tg.Read(ctx, [&](gc::RefGraph& g) -> Error {
        auto got = g.ResolveDeaths(ctx, from, ToGraphReplacements(repl),
                                   [&](const std::string& node, bool dead) -> Error {
                                     bool reached = mark.Live.Has(node);
                                     if (dead && reached) {
                                       ++live;
                                       if (sample.size() < kLiveSample) sample.push_back(node);
                                     } else if (!dead && !reached) {
                                       ++leaked;
                                     }
                                     return nullptr;
                                   });
        if (!got) return got.error();
        changes = std::move(*got);
        return nullptr;
      })) {
    return e;
  }
  int under = 0;
  if (!changes.empty()) {
    if (Error e = WithDirectAtomic(ctx, [&](block::StoreOps&, gc::RefGraph& rg) -> Error {
          auto n = rg.ChangeHolds(ctx, changes);
          if (!n) return n.error();
          under = *n;
          return nullptr;
        })) {
      return e;
    }
  }
  ++deadlists_checked_;
  deadlist_live_pages_ += live;
  deadlist_leaked_pages_ += leaked;
  deadlist_count_underflows_ += static_cast<uint64_t>(under);
  if (live > 0 || under > 0) {
    if (auto l = DeadlistLog(bucket_id, name)) {
      std::string joined;
      for (const auto& s : gc::FormatIRIs(sample)) joined += (joined.empty() ? "" : ",") + s;
      l->WithField("live-pages", live)
          .WithField("sample", joined)
          .WithField("count-underflows", under)
          .Error("due deadlist record would free pages the mark reached or under-counts");
    }
  }
  return nullptr;
}

Error Volume::CheckDueDeadlists(const Context& ctx, gc::BlockMark& mark) {
  std::vector<DueDeadlist> due;
  for (const auto& edge : mark.OwnerEdges) {
    auto owner = ParseRootOwnerIRI(edge.Subject);
    if (!owner || !owner->Name.starts_with(kDeadlistDuePrefix)) continue;
    auto ref = gc::ParseBlockIRI(edge.Object);
    if (!ref) continue;
    due.push_back({owner->BucketID, owner->Name, *ref});
  }
  std::sort(due.begin(), due.end(), [](const DueDeadlist& a, const DueDeadlist& b) {
    return std::tie(a.bucket, a.name) < std::tie(b.bucket, b.name);
  });
  for (const auto& d : due) {
    if (hold_counts_) {
      auto dl = block::ReadDeadlist(ctx, *store_, d.ref);
      if (!dl && errors::Is(dl.error(), block::ErrNotFound)) {
        if (auto l = DeadlistLog(d.bucket, d.name)) {
          l->Warn("due deadlist record is missing, releasing it unapplied");
        }
      } else if (!dl) {
        if (auto l = DeadlistLog(d.bucket, d.name)) {
          l->WithError(dl.error()).Warn("unable to read due deadlist record");
        }
        continue;
      } else if (Error e = ApplyDeadlist(ctx, d.bucket, d.name, mark, dl->first.from.get(),
                                         dl->second)) {
        if (auto l = DeadlistLog(d.bucket, d.name)) {
          l->WithError(e).Warn("unable to apply due deadlist record");
        }
        continue;
      }
    }
    if (Error e = WithDirectAtomic(ctx, [&](block::StoreOps& blocks, gc::RefGraph& rg) {
          return SetBucketRoot(ctx, blocks, rg, d.bucket, nullptr, d.name);
        })) {
      return e;
    }
  }
  return nullptr;
}

// ---- release resolution -----------------------------------------------------------------------

Result<std::optional<Volume::ReleaseCheck>> Volume::ResolveReleases(const Context& ctx0) {
  if (!hold_counts_) return std::optional<ReleaseCheck>();
  const Context ctx = ::db::kvtx::WithBackgroundWrite(ctx0);
  ReleaseCheck check;
  auto freed = [&](const std::string& node) -> Error {
    if (!check.freed.Add(node)) return nullptr;
    ++check.freed_count;
    if (check.candidates.size() < kReleaseCandidates) check.candidates.push_back(node);
    return nullptr;
  };
  for (;;) {
    gc::ReleaseResult res;
    Error err = WithDirectAtomic(ctx, [&](block::StoreOps&, gc::RefGraph& rg) -> Error {
      auto start = Clock::now();
      auto r = rg.ResolveReleases(
          ctx, [&] { return Clock::now() - start >= kHoldStepBudget || WritersWaiting(); },
          freed);
      if (!r) return r.error();
      res = *r;
      return nullptr;
    });
    if (err && errors::Is(err, gc::ErrSharedCountsIncomplete())) {
      return std::optional<ReleaseCheck>();
    }
    if (err) return errors::Fail(err);
    releases_resolved_ += res.Resolved;
    release_freed_blocks_ += res.Freed;
    release_underflows_ += res.Underflows;
    if (res.Done) return std::optional<ReleaseCheck>(std::move(check));
  }
}

void Volume::CheckReleases(const std::optional<ReleaseCheck>& check, gc::BlockMark& mark) {
  if (!check || check->freed_count == 0) return;
  int64_t live = mark.Live.Overlap(check->freed);
  if (live <= 0) return;
  release_live_blocks_ += static_cast<uint64_t>(live);
  if (!le_) return;
  std::vector<std::string> sample;
  for (const auto& c : check->candidates) {
    if (sample.size() >= kLiveSample) break;
    if (mark.Live.Has(c)) sample.push_back(c);
  }
  std::string joined;
  for (const auto& s : gc::FormatIRIs(sample)) joined += (joined.empty() ? "" : ",") + s;
  le_->WithField("live-blocks", live)
      .WithField("freed-blocks", check->freed_count)
      .WithField("sample", joined)
      .Error("released blocks the mark reached");
}

}  // namespace db::volume::common::kvtx
