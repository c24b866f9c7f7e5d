#include <algorithm>
#include <numeric>

#include "db/unixfs/block/node.h"

namespace db::unixfs::block {

namespace be = base::errors;
namespace ue = unixfs::errors;
using db::block::SubBlockCtor;

// --- entries ------------------------------------------------------------------------------------

Error DirentBlock::ApplyBlockRef(uint32_t id, const BlockRef* ref) {
  if (id == 2) rec.node_ref = ref ? proto::runtime::Owned<BlockRef>(ref->CloneVT()) : nullptr;
  return nullptr;
}

db::block::Ctor DirentBlock::GetBlockRefCtor(uint32_t id) {
  return id == 2 ? NewFSNodeBlock() : nullptr;
}

Result<std::map<uint32_t, const BlockRef*>> DirentBlock::GetBlockRefs() const {
  return std::map<uint32_t, const BlockRef*>{{2, rec.node_ref.get()}};
}

Error Validate(const Dirent* d) {
  if (!d) return be::New("dirent cannot be nil");
  if (Error err = ValidateDirentName(d->name)) return err;
  if (!db::block::GetEmpty(d->node_ref.get())) {
    if (Error err = db::block::Validate(d->node_ref.get(), false)) {
      return be::Wrap(err, "dirent node_ref");
    }
  }
  return Validate(d->node_type, false);
}

// --- the entry list -----------------------------------------------------------------------------

const std::string& DirentSlice::nameAt(size_t i) const {
  static const std::string kEmpty;
  const DirentPtr& d = (*dirents_)[i];
  return d ? d->rec.name : kEmpty;
}

bool DirentSlice::Less(size_t i, size_t j) const { return nameAt(i) < nameAt(j); }

void DirentSlice::Swap(size_t i, size_t j) {
  if (!dirents_ || i == j) return;
  if (bcs_) {
    Cursor ci = bcs_.FollowSubBlock(static_cast<uint32_t>(i));
    Cursor cj = bcs_.FollowSubBlock(static_cast<uint32_t>(j));
    if (ci && cj) {
      (void)ci.SetAsSubBlock(static_cast<uint32_t>(j), bcs_);
      (void)cj.SetAsSubBlock(static_cast<uint32_t>(i), bcs_);
      return;
    }
  }
  std::swap((*dirents_)[i], (*dirents_)[j]);
}

void DirentSlice::SortDirents() {
  size_t n = Len();
  if (n < 2) return;
  // The target order, then the fewest swaps that reach it (one per element out of place), so
  // that a list that is sorted but for one entry moves only the cursors it has to.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return nameAt(a) < nameAt(b); });
  // pos[k]: where the element that started at k now is; at[p]: which element is at p.
  std::vector<size_t> pos(n), at(n);
  std::iota(pos.begin(), pos.end(), 0);
  std::iota(at.begin(), at.end(), 0);
  for (size_t p = 0; p < n; p++) {
    size_t want = order[p];
    size_t from = pos[want];
    if (from == p) continue;
    Swap(p, from);
    size_t displaced = at[p];
    at[from] = displaced;
    pos[displaced] = from;
    at[p] = want;
    pos[want] = p;
  }
}

std::pair<int64_t, bool> DirentSlice::SearchDirents(std::string_view name) const {
  if (!dirents_) return {-1, false};
  size_t lo = 0, hi = dirents_->size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (name > std::string_view(nameAt(mid))) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  bool found = lo < dirents_->size() && nameAt(lo) == name;
  return {static_cast<int64_t>(lo), found};
}

std::pair<DirentPtr, size_t> DirentSlice::LookupDirent(std::string_view name) const {
  if (!dirents_) return {nullptr, 0};
  auto [idx, found] = SearchDirents(name);
  if (!found) return {nullptr, static_cast<size_t>(idx)};
  return {(*dirents_)[idx], static_cast<size_t>(idx)};
}

DirentPtr DirentSlice::GetDirentAtIndex(size_t i) const {
  if (!dirents_ || i >= dirents_->size()) return nullptr;
  return (*dirents_)[i];
}

Result<std::pair<Cursor, DirentPtr>> DirentSlice::FollowDirentAsCursor(size_t i) const {
  if (!dirents_ || !bcs_ || i >= dirents_->size()) return be::Fail(ue::ErrOutOfBounds());
  DirentPtr d = (*dirents_)[i];
  Cursor sub = bcs_.FollowSubBlock(static_cast<uint32_t>(i));
  db::block::RefPtr ref = d ? db::block::Clone(d->rec.node_ref.get()) : nullptr;
  return std::make_pair(sub.FollowRef(2, std::move(ref)), d);
}

Cursor DirentSlice::AppendDirent(DirentPtr d) {
  if (!dirents_) return {};
  auto n = static_cast<uint32_t>(dirents_->size());
  if (bcs_) bcs_.ClearRef(n);
  dirents_->push_back(std::move(d));
  if (!bcs_) return {};
  Cursor sub = bcs_.FollowSubBlock(n);
  sub.MarkDirty();
  return sub;
}

bool DirentSlice::RemoveDirents(const std::vector<std::string>& names) {
  if (!dirents_ || names.empty()) return false;
  DirentList& live = *dirents_;
  const DirentList snap = live;
  const size_t n = snap.size();
  size_t m = n;
  std::vector<size_t> moved;  // M: the index each moved-from-the-end element came to
  size_t ni = 0;
  bool removed = false;
  auto snapName = [&](size_t i) -> std::string_view {
    return snap[i] ? std::string_view(snap[i]->rec.name) : std::string_view();
  };
  for (size_t i = 0; i < n && m > 0 && ni < names.size(); i++) {
    std::string_view s = snapName(i);
    while (ni < names.size() && s > std::string_view(names[ni])) ni++;
    if (ni == names.size()) break;
    if (s != names[ni]) continue;
    if (m == 1) {
      if (bcs_) bcs_.ClearAllRefs();
      live.clear();
      removed = true;
      m = 0;
      break;
    }
    size_t k = moved.size();
    size_t p = i < n - k ? i : moved[n - i - 1];
    moved.push_back(p);
    size_t last = m - 1;
    Cursor last_cursor;
    if (bcs_) {
      last_cursor = bcs_.FollowSubBlock(static_cast<uint32_t>(last));
      bcs_.ClearRef(static_cast<uint32_t>(last));
    }
    live[p] = live[last];
    live[last] = nullptr;
    m--;
    live.resize(m);
    if (bcs_ && p != last) {
      if (bcs_.GetExistingRef(static_cast<uint32_t>(p))) bcs_.ClearRef(static_cast<uint32_t>(p));
      if (last_cursor) (void)last_cursor.SetAsSubBlock(static_cast<uint32_t>(p), bcs_);
    }
    removed = true;
    ni++;
    // A name given twice names one entry: skip the repeats.
    while (ni < names.size() && names[ni] == s) ni++;
    if (ni == names.size()) break;
  }
  if (removed) {
    if (bcs_) bcs_.MarkDirty();
    if (!live.empty()) SortDirents();
  }
  return removed;
}

Error DirentSlice::ApplySubBlock(uint32_t id, SubBlockPtr sub) {
  auto d = std::dynamic_pointer_cast<DirentBlock>(sub);
  if (!d) return be::New("dirent slice sub-block must be a dirent");
  if (!dirents_) return nullptr;
  if (id >= dirents_->size()) dirents_->resize(static_cast<size_t>(id) + 1);
  (*dirents_)[id] = std::move(d);
  return nullptr;
}

SubBlockCtor DirentSlice::GetSubBlockCtor(uint32_t id) {
  auto list = dirents_;
  return [list, id](bool create) -> db::block::SubBlockPtr {
    if (list && id < list->size()) {
      if (!(*list)[id] && create) return std::make_shared<DirentBlock>();
      return (*list)[id];
    }
    if (create) return std::make_shared<DirentBlock>();
    return nullptr;
  };
}

std::map<uint32_t, SubBlockPtr> DirentSlice::GetSubBlocks() const {
  std::map<uint32_t, SubBlockPtr> out;
  if (!dirents_) return out;
  for (size_t i = 0; i < dirents_->size(); i++) {
    if ((*dirents_)[i]) out.emplace(static_cast<uint32_t>(i), (*dirents_)[i]);
  }
  return out;
}

Error DirentSlice::BlockPreWriteHook() {
  Cursor kept = std::move(bcs_);
  bcs_ = Cursor();
  SortDirents();
  bcs_ = std::move(kept);
  return nullptr;
}

}  // namespace db::unixfs::block
