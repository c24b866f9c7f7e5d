#include "db/block/replacement.h"

#include "db/block/graph.h"

namespace db::block {

namespace errors = base::errors;

namespace {
std::string KeyOf(const BlockRef& ref) { return MarshalString(&ref); }
}  // namespace

void ReplacementLog::reset(const BlockRef* root) {
  step_ = ReplacementStep{};
  step_.From = Clone(root);
  forfeit_ = false;
}

void ReplacementLog::recordWrite(const PageBase* old_version, const PageBase* new_version) {
  if (old_version && new_version && EqualsRef(&old_version->ref, &new_version->ref)) return;
  std::lock_guard lock(mtx_);
  if (old_version) {
    std::string key = KeyOf(old_version->ref);
    step_.replaced[key] = std::make_shared<const PageBase>(*old_version);
    if (!step_.created.contains(key)) step_.original[key] = old_version->ref;
  }
  if (new_version) {
    step_.created[KeyOf(new_version->ref)] = std::make_shared<const PageBase>(*new_version);
  }
}

RefPtr ReplacementLog::From() {
  std::lock_guard lock(mtx_);
  return Clone(step_.From.get());
}

void ReplacementLog::Forfeit() {
  std::lock_guard lock(mtx_);
  forfeit_ = true;
}

std::optional<ReplacementStep> ReplacementLog::Take(const BlockRef* root) {
  std::lock_guard lock(mtx_);
  std::optional<ReplacementStep> out;
  if (!forfeit_) {
    out.emplace();
    out->From = step_.From;
    out->To = Clone(root);
    out->replaced = std::move(step_.replaced);
    out->created = std::move(step_.created);
    out->original = std::move(step_.original);
  }
  reset(root);
  return out;
}

}  // namespace db::block

namespace db::block {

namespace {

using KeySet = std::unordered_set<std::string>;

}  // namespace

Replacements ReplacementStep::Net(const std::unordered_map<std::string, bool>* existed) const {
  Replacements out;
  auto C = [&](const std::string& k) { return created.contains(k); };
  auto R = [&](const std::string& k) { return replaced.contains(k); };
  auto O = [&](const std::string& k) { return original.contains(k); };
  auto fresh = [&](const std::string& k) {
    if (!C(k) || O(k)) return false;
    if (!existed) return true;
    auto it = existed->find(k);
    return it != existed->end() && !it->second;
  };
  auto unknown_to_e = [&](const std::string& k) { return existed && !existed->contains(k); };

  // 1. What is live at To, and how many fresh pages refer to each live block.
  std::unordered_map<std::string, BlockRef> live;
  std::unordered_map<std::string, int64_t> count;
  std::vector<std::pair<const BlockRef*, bool>> stack;
  stack.emplace_back(To.get(), true);
  while (!stack.empty()) {
    auto [ref, counted] = stack.back();
    stack.pop_back();
    if (GetEmpty(ref)) continue;
    std::string k = KeyOf(*ref);
    if (counted) ++count[k];
    if (live.contains(k)) continue;
    live.emplace(k, *ref);
    const PageBase* page = nullptr;
    if (auto it = created.find(k); it != created.end()) {
      page = it->second.get();
    } else if (auto jt = replaced.find(k); jt != replaced.end()) {
      page = jt->second.get();
    }
    if (!page) continue;
    bool f = fresh(k);
    KeySet pushed;
    for (const auto& r : page->refs) {
      if (GetEmpty(r.get())) continue;
      if (pushed.insert(KeyOf(*r)).second) stack.emplace_back(r.get(), f);
    }
  }

  // 2. The original blocks that died with From.
  KeySet dead;
  std::string from_key = GetEmpty(From.get()) ? std::string() : KeyOf(*From);
  std::string to_key = GetEmpty(To.get()) ? std::string() : KeyOf(*To);
  if (!from_key.empty() && !live.contains(from_key)) {
    std::vector<std::string> keys{from_key};
    while (!keys.empty()) {
      std::string k = std::move(keys.back());
      keys.pop_back();
      if (!dead.insert(k).second) continue;
      auto it = replaced.find(k);
      if (it == replaced.end()) continue;
      for (const auto& r : it->second->refs) {
        if (GetEmpty(r.get())) continue;
        std::string rk = KeyOf(*r);
        if (O(rk) && !live.contains(rk)) keys.push_back(std::move(rk));
      }
    }
  }

  // 3. and 4. Replaced and created pages that are not live.
  std::unordered_map<std::string, BlockRef> candidates;
  KeySet listed, unheld;
  auto candidate = [&](const PageBase& p) {
    for (const auto& r : p.refs) {
      if (r) candidates.emplace(KeyOf(*r), *r);
    }
  };
  for (const auto& [k, page] : replaced) {
    if (unknown_to_e(k) && !O(k)) continue;
    if (O(k) && !live.contains(k) && !dead.contains(k)) continue;
    if (live.contains(k)) {
      candidate(*page);
      continue;
    }
    listed.insert(k);
    if (fresh(k)) {
      out.Dropped.push_back(page->ref);
      continue;
    }
    out.Replaced.push_back(page->ref);
    candidate(*page);
    if (O(k)) {
      for (const auto& r : page->refs) {
        if (r) unheld.insert(KeyOf(*r));
      }
    }
  }
  for (const auto& [k, page] : created) {
    if (live.contains(k) || R(k)) continue;
    if (!O(k) && unknown_to_e(k)) continue;
    listed.insert(k);
    (fresh(k) ? out.Dropped : out.Replaced).push_back(page->ref);
  }

  // 5. Candidates that left the graph.
  if (!from_key.empty()) candidates.emplace(from_key, *From);
  for (const auto& [k, ref] : candidates) {
    if (live.contains(k) || listed.contains(k)) continue;
    if (R(k) && O(k) && !dead.contains(k)) continue;
    out.Removed.push_back(ref);
  }

  // 6. Holds, kept and existing live blocks.
  for (const auto& [k, ref] : live) {
    int64_t n = count[k];
    bool f = fresh(k);
    if (k != from_key && k != to_key) {
      if (f && n > 0) --n;
      for (int64_t i = 0; i < n; ++i) out.Held.push_back(ref);
    }
    if (!unheld.contains(k)) out.Kept.push_back(ref);
    if ((C(k) && !O(k) && !f) || (count[k] == 0 && !f)) out.Existed.push_back(ref);
  }
  return out;
}

bool ReplacementSteps::Original(const BlockRef& ref) const {
  std::string k = KeyOf(ref);
  for (const ReplacementStep& s : steps) {
    if (s.original.contains(k)) return true;
    if (s.created.contains(k)) return false;
  }
  return false;
}

void ReplacementSteps::MarkOriginal(std::vector<PutBatchEntry>& entries) const {
  if (steps.empty()) return;
  const BlockRef* from = steps.front().From.get();
  for (PutBatchEntry& e : entries) {
    if (e.Tombstone || e.Counted || EqualsRef(&e.Ref, from)) continue;
    if (Original(e.Ref)) e.Counted = true;
  }
}

ReplacementStep ReplacementSteps::Join() const {
  ReplacementStep out;
  if (steps.empty()) return out;
  out.From = Clone(steps.front().From.get());
  out.To = Clone(steps.back().To.get());
  for (const ReplacementStep& s : steps) {
    for (const auto& [k, ref] : s.original) {
      if (!out.created.contains(k)) out.original[k] = ref;
    }
    for (const auto& [k, p] : s.replaced) out.replaced[k] = p;
    for (const auto& [k, p] : s.created) out.created[k] = p;
  }
  return out;
}

namespace {

Result<Deadlist> ReadDeadlistBlock(const Context& ctx, StoreOps& store, const BlockRef& ref) {
  auto data = store.GetBlock(ctx, ref);
  if (!data) return errors::Fail(data.error());
  if (!*data) return errors::Fail(errors::Wrap(ErrNotFound, "deadlist block"));
  Deadlist d;
  if (Error err = d.UnmarshalVT(**data)) return errors::Fail(errors::Wrap(err, "deadlist block"));
  return d;
}

void Append(std::vector<BlockRef>& to, const std::vector<proto::runtime::Owned<BlockRef>>& from) {
  for (const auto& r : from) to.push_back(r ? *r : BlockRef());
}

void AppendLists(Replacements& out, const Deadlist& d) {
  Append(out.Replaced, d.replaced);
  Append(out.Removed, d.removed);
  Append(out.Kept, d.kept);
  Append(out.Held, d.held);
  Append(out.Existed, d.existed);
  Append(out.Dropped, d.dropped);
  Append(out.Found, d.found);
}

}  // namespace

Result<std::pair<Deadlist, Replacements>> ReadDeadlist(const Context& ctx, StoreOps& store,
                                                       const BlockRef& ref) {
  auto head = ReadDeadlistBlock(ctx, store, ref);
  if (!head) return errors::Fail(head.error());
  Replacements out;
  AppendLists(out, *head);
  for (const auto& part_ref : head->parts) {
    auto part = ReadDeadlistBlock(ctx, store, part_ref ? *part_ref : BlockRef());
    if (!part) return errors::Fail(part.error());
    AppendLists(out, *part);
  }
  return std::pair<Deadlist, Replacements>(std::move(*head), std::move(out));
}

Error Replacements::Expand(const Context& ctx, const StorePtr& store,
                           const std::function<Error(const BlockRef&)>& visit) const {
  if (!store) return ErrNoStore;
  std::unordered_set<std::string> stop;
  for (const BlockRef& r : Replaced) stop.insert(KeyOf(r));
  for (const BlockRef& r : Kept) stop.insert(KeyOf(r));
  return WalkGraph(ctx, *store, Removed, 0, [&](const BlockRef& ref, const StoredBlock&) -> Error {
    if (stop.contains(KeyOf(ref))) return ErrSkipRefs;
    return visit ? visit(ref) : nullptr;
  });
}

}  // namespace db::block
