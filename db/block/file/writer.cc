// Writing files in their normal form: ranges sorted by start then nonce with distinct nonces,
// no range hidden entirely by newer ones, the root blob empty while ranges exist, and small
// contents inside the file block.
#include <algorithm>

#include "db/block/file/file.h"

namespace db::block::file {

using base::errors::Fail;

namespace {

constexpr uint64_t kInlineLimit = 4096;

bool HasRef(const Range& r) {
  return r.ref && r.ref->hash && r.ref->hash->hash_type != 0 && !r.ref->hash->hash.empty();
}

}  // namespace

void Writer::Reset() {
  FileBlock& f = *h_->root_;
  f.root = nullptr;
  f.ranges.clear();
  f.rec.range_nonce = 0;
  f.rec.total_size = 0;
  h_->clearReadState();
  h_->bcs_.ClearRef(2);
  h_->bcs_.ClearRef(4);
  h_->bcs_.MarkDirty();
}

Result<blob::BlobPtr> Writer::rangeBlob(size_t i, Cursor* at) {
  const RangePtr& r = h_->root_->ranges[i];
  Cursor rc = h_->rangeSet().FollowSubBlock(static_cast<uint32_t>(i));
  Cursor bc = r && HasRef(r->rec)
                  ? rc.FollowRef(4, std::make_shared<BlockRef>(r->rec.ref->CloneVT()))
                  : rc.GetExistingRef(4);
  if (at) *at = bc;
  if (!bc) return blob::BlobPtr();
  return blob::LoadBlob(h_->ctx_, bc);
}

void Writer::swapRanges(size_t i, size_t j) {
  if (i == j) return;
  auto& ranges = h_->root_->ranges;
  Cursor set = h_->rangeSet();
  Cursor ci = set.GetExistingRef(static_cast<uint32_t>(i));
  Cursor cj = set.GetExistingRef(static_cast<uint32_t>(j));
  set.ClearRef(static_cast<uint32_t>(i));
  set.ClearRef(static_cast<uint32_t>(j));
  std::swap(ranges[i], ranges[j]);
  if (ci) (void)ci.SetAsSubBlock(static_cast<uint32_t>(j), set);
  if (cj) (void)cj.SetAsSubBlock(static_cast<uint32_t>(i), set);
}

void Writer::sortRanges() {
  auto& ranges = h_->root_->ranges;
  auto less = [&](size_t a, size_t b) {
    return ranges[a] && LessThanRange(ranges[a]->rec, ranges[b] ? &ranges[b]->rec : nullptr);
  };
  for (size_t i = 1; i < ranges.size(); i++) {
    for (size_t j = i; j > 0 && less(j, j - 1); j--) swapRanges(j, j - 1);
  }
}

void Writer::deleteRange(size_t i) {
  auto& ranges = h_->root_->ranges;
  for (size_t j = i; j + 1 < ranges.size(); j++) swapRanges(j, j + 1);
  h_->rangeSet().ClearRef(static_cast<uint32_t>(ranges.size() - 1));
  ranges.pop_back();
  h_->bcs_.MarkDirty();
}

namespace {

bool CoveredByHigherNonce(const std::vector<RangePtr>& ranges, size_t i) {
  const Range& r = ranges[i]->rec;
  uint64_t s = r.start, end = r.start + r.length;
  uint64_t c = s;
  for (;;) {
    bool moved = false;
    for (size_t k = 0; k < ranges.size(); k++) {
      if (k == i || !ranges[k] || ranges[k]->rec.nonce <= r.nonce) continue;
      const Range& o = ranges[k]->rec;
      uint64_t oe = o.start + o.length;
      if (o.start <= c && c < oe) {
        c = oe;
        moved = true;
        if (c >= end) return true;
      }
    }
    if (!moved) return false;
  }
}

}  // namespace

void Writer::compactOccludedRanges() {
  auto& ranges = h_->root_->ranges;
  if (ranges.size() < 2) return;
  for (size_t i = ranges.size(); i > 0; i--) {
    if (i - 1 < ranges.size() && ranges[i - 1] && CoveredByHigherNonce(ranges, i - 1)) {
      deleteRange(i - 1);
    }
  }
}

Error Writer::trimRootBlob(uint64_t z) {
  FileBlock& f = *h_->root_;
  if (z >= f.RootSize()) return nullptr;
  if (z > blob::kMaxSize) return blob::ErrTotalSizeExceedsMaximum;
  Cursor rc = rootCursor();
  if (Error err = f.root->Truncate(h_->ctx_, rc, opts_, static_cast<int64_t>(z))) return err;
  rc.MarkDirty();
  h_->bcs_.MarkDirty();
  return nullptr;
}

Error Writer::moveRootBlobToRange() {
  FileBlock& f = *h_->root_;
  if (!f.ranges.empty()) return nullptr;
  if (Error err = trimRootBlob(f.rec.total_size)) return err;
  uint64_t r = f.RootSize();
  if (r == 0) return nullptr;
  auto rg = std::make_shared<RangeBlock>();
  rg->rec.nonce = f.rec.range_nonce++;
  rg->rec.length = r;
  f.ranges.push_back(rg);
  Cursor rc = h_->rangeSet().FollowSubBlock(static_cast<uint32_t>(f.ranges.size() - 1));
  rc.ClearRef(4);
  Cursor root = rootCursor();
  rc.SetRef(4, root);
  h_->bcs_.ClearRef(2);
  f.root = nullptr;
  h_->bcs_.MarkDirty();
  sortRanges();
  compactOccludedRanges();
  h_->clearReadState();
  return nullptr;
}

Error Writer::moveRangeToRootBlob() {
  FileBlock& f = *h_->root_;
  if (f.ranges.size() != 1 || !f.ranges[0] || f.ranges[0]->rec.start != 0) return nullptr;
  Cursor bc;
  auto b = rangeBlob(0, &bc);
  if (!b) return b.error();
  const blob::BlobPtr& bl = *b;
  bool move = (bl && bl->rec.blob_type == blob::BlobType_CHUNKED) ||
              ((!bl || bl->rec.blob_type == blob::BlobType_RAW) &&
               (bl ? bl->rec.total_size : 0) <= kInlineLimit);
  if (!move) return nullptr;
  f.rec.range_nonce = 0;
  h_->bcs_.ClearRef(2);
  if (bl) {
    if (Error err = bc.SetAsSubBlock(2, h_->bcs_)) return err;
    f.root = bl;
  } else {
    f.root = nullptr;
  }
  h_->rangeSet().ClearRef(0);
  h_->bcs_.ClearRef(4);
  f.ranges.clear();
  h_->bcs_.MarkDirty();
  h_->clearReadState();
  return nullptr;
}

Error Writer::normalize() {
  FileBlock& f = *h_->root_;
  if (f.root && f.root->rec.blob_type == blob::BlobType_RAW && f.RootSize() > kInlineLimit) {
    if (Error err = moveRootBlobToRange()) return err;
  }
  if (Error err = moveRangeToRootBlob()) return err;
  if (f.ranges.size() == 1 && f.ranges[0]) {
    f.ranges[0]->rec.nonce = 0;
    f.rec.range_nonce = 1;
    h_->bcs_.MarkDirty();
  }
  return nullptr;
}

Error Writer::WriteFrom(uint64_t o, int64_t n, const ReadFn& reader) {
  if (n <= 0) return nullptr;
  FileBlock& f = *h_->root_;
  uint64_t un = static_cast<uint64_t>(n);
  if (f.rec.total_size > blob::kMaxSize) return blob::ErrTotalSizeExceedsMaximum;
  h_->clearReadState();
  if (o == 0 && un >= f.rec.total_size) {
    Reset();
    Cursor rc = rootCursor();
    auto b = blob::BuildBlob(h_->ctx_, n, reader, rc, opts_);
    if (!b) return b.error();
    f.root = *b;
    f.rec.total_size = un;
    h_->bcs_.MarkDirty();
    return normalize();
  }
  if (f.ranges.empty() && f.RootSize() <= f.rec.total_size && o == f.RootSize()) {
    if (!f.root) {
      Cursor rc0 = rootCursor();
      auto [held, sub] = rc0.GetBlock();
      f.root = std::dynamic_pointer_cast<blob::BlobBlock>(held);
      if (!f.root) f.root = std::make_shared<blob::BlobBlock>();
    }
    Cursor rc = rootCursor();
    if (Error err = f.root->AppendData(h_->ctx_, n, reader, rc, opts_)) return err;
    rc.MarkDirty();
    if (f.RootSize() > f.rec.total_size) f.rec.total_size = f.RootSize();
    h_->bcs_.MarkDirty();
    return normalize();
  }
  if (Error err = moveRootBlobToRange()) return err;
  if (!f.ranges.empty() && o > 0) {
    if (o > blob::kMaxSize) return base::errors::New("write index exceeds maximum");
    Located p = LocatePosition(f.ranges, static_cast<int64_t>(o - 1));
    bool possible = p.found && p.range->rec.start + p.range->rec.length == o;
    for (size_t k = p.index + 1; possible && k < f.ranges.size(); k++) {
      const RangePtr& r = f.ranges[k];
      if (!r) continue;
      if (r->rec.start < o + un && r->rec.start + r->rec.length >= o &&
          r->rec.nonce > p.range->rec.nonce) {
        possible = false;
      }
    }
    if (possible) {
      Cursor bc;
      auto b = rangeBlob(p.index, &bc);
      if (!b) return b.error();
      if (*b && (*b)->rec.total_size != 0 && (*b)->rec.total_size == p.range->rec.length) {
        if (Error err = (*b)->AppendData(h_->ctx_, n, reader, bc, opts_)) return err;
        bc.MarkDirty();
        p.range->rec.length = (*b)->rec.total_size;
        uint64_t end = p.range->rec.start + p.range->rec.length;
        if (f.rec.total_size < end) f.rec.total_size = end;
        h_->rangeSet().FollowSubBlock(static_cast<uint32_t>(p.index)).MarkDirty();
        compactOccludedRanges();
        h_->clearReadState();
        return normalize();
      }
    }
  }
  uint64_t nonce = f.rec.range_nonce++;
  auto rg = std::make_shared<RangeBlock>();
  rg->rec.nonce = nonce;
  rg->rec.start = o;
  rg->rec.length = un;
  f.ranges.push_back(rg);
  size_t at = f.ranges.size() - 1;
  Cursor rc = h_->rangeSet().FollowSubBlock(static_cast<uint32_t>(at));
  rc.ClearRef(4);
  auto b = blob::BuildBlob(h_->ctx_, n, reader, rc.FollowRef(4, nullptr), opts_);
  if (!b) {
    rc.ClearRef(4);
    h_->rangeSet().ClearRef(static_cast<uint32_t>(at));
    f.ranges.pop_back();
    f.rec.range_nonce--;
    return b.error();
  }
  sortRanges();
  compactOccludedRanges();
  h_->clearReadState();
  uint64_t end = o + (*b)->rec.total_size;
  if (f.rec.total_size < end) f.rec.total_size = end;
  h_->bcs_.MarkDirty();
  return normalize();
}

Error Writer::WriteBlob(uint64_t o, uint64_t n, const BlockRef* ref) {
  FileBlock& f = *h_->root_;
  if (Error err = moveRootBlobToRange()) return err;
  auto rg = std::make_shared<RangeBlock>();
  rg->rec.nonce = f.rec.range_nonce++;
  rg->rec.start = o;
  rg->rec.length = n;
  if (ref) rg->rec.ref = ref->CloneVT();
  h_->clearReadState();
  f.ranges.push_back(rg);
  h_->rangeSet().FollowSubBlock(static_cast<uint32_t>(f.ranges.size() - 1)).ClearRef(4);
  sortRanges();
  compactOccludedRanges();
  if (static_cast<int64_t>(f.rec.total_size) < static_cast<int64_t>(o + n)) {
    f.rec.total_size = o + n;
  }
  h_->bcs_.MarkDirty();
  return normalize();
}

Error Writer::Truncate(uint64_t z) {
  FileBlock& f = *h_->root_;
  if (z == f.rec.total_size) return nullptr;
  h_->clearReadState();
  if (z == 0) {
    Reset();
    return nullptr;
  }
  if (z < f.rec.total_size) {
    std::optional<size_t> first_dropped;
    Cursor set = h_->rangeSet();
    for (size_t i = f.ranges.size(); i > 0; i--) {
      const RangePtr& r = f.ranges[i - 1];
      if (!r) continue;
      Range& rg = r->rec;
      if (rg.start >= z) {
        set.ClearRef(static_cast<uint32_t>(i - 1));
        first_dropped = i - 1;
      } else if (z < rg.start + rg.length) {
        Cursor bc;
        auto b = rangeBlob(i - 1, &bc);
        if (!b) return b.error();
        if (*b) {
          if (z - rg.start > blob::kMaxSize)
            return base::errors::New("range length exceeds maximum");
          if (Error err = (*b)->Truncate(h_->ctx_, bc, opts_, static_cast<int64_t>(z - rg.start))) {
            return err;
          }
          bc.MarkDirty();
        }
        rg.length = z - rg.start;
        set.FollowSubBlock(static_cast<uint32_t>(i - 1)).MarkDirty();
      }
    }
    if (first_dropped && *first_dropped == 0) {
      Reset();
    } else if (first_dropped) {
      f.ranges.resize(*first_dropped);
      h_->bcs_.MarkDirty();
    }
    if (Error err = trimRootBlob(z)) return err;
  } else {
    uint64_t t = f.rec.total_size;
    if (!f.ranges.empty()) {
      const RangePtr& last = f.ranges.back();
      uint64_t e = last ? last->rec.start + last->rec.length : 0;
      if (t < e) {
        if (t > blob::kMaxSize || e > blob::kMaxSize)
          return base::errors::New("file size exceeds maximum");
        if (Error err = WriteBlob(t, e - t, nullptr)) return err;
      }
    } else if (Error err = trimRootBlob(t)) {
      return err;
    }
  }
  f.rec.total_size = z;
  h_->bcs_.MarkDirty();
  return normalize();
}

}  // namespace db::block::file
