// Reading files: each read position is served by the range of highest nonce that covers it, by
// the root blob, or by zeros; a window keeps one blob reader while reads stay inside it.
#include <algorithm>
#include <cstring>

#include "db/block/file/file.h"

namespace db::block::file {

using base::errors::Fail;

namespace {}  // namespace

std::unique_ptr<Handle> NewHandle(const Context& ctx, const Cursor& at, FilePtr f) {
  std::unique_ptr<Handle> h(new Handle());
  std::tie(h->ctx_, h->cancel_) = base::context::WithCancel(ctx);
  h->bcs_ = at;
  if (!f) {
    auto [held, sub] = at.GetBlock();
    f = std::dynamic_pointer_cast<FileBlock>(held);
    if (!f) {
      f = std::make_shared<FileBlock>();
      at.SetBlock(f, false);
    }
  }
  h->root_ = std::move(f);
  return h;
}

Handle::~Handle() { Close(); }

void Handle::clearReadState() {
  if (blob_) blob_->Close();
  blob_.reset();
  current_.reset();
  next_eval_ = 0;
}

void Handle::Close() {
  cancel_();
  clearReadState();
}

Error Handle::reposition() {
  if (!blob_ || !current_) return nullptr;
  if (idx_ > blob::kMaxSize || current_->start > blob::kMaxSize) {
    clearReadState();
    return base::errors::New("position exceeds maximum");
  }
  if (idx_ < current_->start) {
    clearReadState();
    return base::errors::New("inconsistent range start position");
  }
  auto r = blob_->Seek(static_cast<int64_t>(idx_ - current_->start), 0);
  return r ? nullptr : r.error();
}

Error Handle::evaluate() {
  if (Error err = ctx_.Err()) return err;
  if (idx_ < next_eval_) return reposition();
  clearReadState();
  const File& f = root_->rec;
  if (idx_ >= f.total_size) return ErrEOF;
  if (!root_->ranges.empty()) {
    std::optional<size_t> taken;
    std::optional<uint64_t> window;
    for (size_t i = 0; i < root_->ranges.size(); i++) {
      const RangePtr& r = root_->ranges[i];
      if (!r) continue;
      const Range& rg = r->rec;
      if (rg.start > idx_) {
        if (!window || rg.start < *window) window = rg.start;
        break;
      }
      uint64_t end = rg.start + rg.length;
      if (end <= idx_) continue;
      if (!taken || rg.nonce > root_->ranges[*taken]->rec.nonce) {
        taken = i;
        if (!window || end < *window) window = end;
      }
    }
    if (taken) {
      current_ = root_->ranges[*taken]->rec;
      next_eval_ = window ? *window : f.total_size;
      Cursor rc = rangeSet().FollowSubBlock(static_cast<uint32_t>(*taken));
      Cursor bc;
      if (current_->ref && current_->ref->hash && current_->ref->hash->hash_type != 0 &&
          !current_->ref->hash->hash.empty()) {
        bc = rc.FollowRef(4, std::make_shared<BlockRef>(current_->ref->CloneVT()));
      } else {
        bc = rc.GetExistingRef(4);
      }
      if (bc) {
        auto r = blob::NewReader(ctx_, bc);
        if (!r) return r.error();
        blob_ = std::move(*r);
      }
      return reposition();
    }
    next_eval_ = window ? *window : f.total_size;
    return nullptr;
  }
  uint64_t s = root_->RootSize();
  if (idx_ < s) {
    current_ = Range();
    current_->length = s;
    next_eval_ = s;
    auto r = blob::NewReader(ctx_, bcs_.FollowSubBlock(2));
    if (!r) return r.error();
    blob_ = std::move(*r);
    return reposition();
  }
  current_ = Range();
  current_->start = s;
  current_->length = f.total_size - s;
  next_eval_ = f.total_size;
  return nullptr;
}

std::pair<size_t, Error> Handle::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, nullptr};
  const uint64_t total = root_->rec.total_size;
  if (idx_ >= total) return {0, ErrEOF};
  size_t count = 0;
  while (count < p.size() && idx_ < total) {
    if (Error err = evaluate()) {
      if (count > 0 && err == ErrEOF) return {count, nullptr};
      return {count, err};
    }
    uint64_t piece_end = idx_ + std::min<uint64_t>(total - idx_, p.size() - count);
    if (next_eval_ != 0) piece_end = std::min(piece_end, next_eval_);
    if (piece_end <= idx_) {
      clearReadState();
      if (count == 0) return {0, base::errors::New("invalid file read range")};
      return {count, nullptr};
    }
    size_t want = static_cast<size_t>(piece_end - idx_);
    if (current_ && blob_) {
      auto [k, err] = blob_->Read(p.subspan(count, want));
      if (k > 0) {
        idx_ = std::min(idx_ + k, piece_end);
        count += k;
      }
      if (err) {
        clearReadState();
        if (err == ErrEOF && k > 0 && idx_ == piece_end) continue;
        if (count > 0) return {count, nullptr};
        return {0, err};
      }
      if (k == 0) break;
    } else {
      std::memset(p.data() + count, 0, want);
      idx_ += want;
      count += want;
    }
  }
  if (count > 0 || idx_ < total) return {count, nullptr};
  return {0, ErrEOF};
}

Result<uint64_t> Handle::Seek(int64_t offset, int whence) {
  if (idx_ > blob::kMaxSize) return Fail(base::errors::New("file position exceeds maximum"));
  const uint64_t total = root_->rec.total_size;
  if (total > blob::kMaxSize) return Fail(blob::ErrTotalSizeExceedsMaximum);
  int64_t from = whence == 1   ? static_cast<int64_t>(idx_)
                 : whence == 2 ? static_cast<int64_t>(total)
                               : 0;
  int64_t o = 0;
  // Both bases are at least 0, so only a positive offset can leave the range.
  if (__builtin_add_overflow(from, offset, &o)) return Fail(blob::ErrSeekOverflow);
  if (o < 0) return Fail(base::errors::New("seek to before start of file"));
  uint64_t target = static_cast<uint64_t>(o);
  if (target == idx_) return target;
  if (target < idx_ || (next_eval_ != 0 && target >= next_eval_)) {
    clearReadState();
  } else if (blob_ && current_) {
    if (current_->start > blob::kMaxSize || current_->length > blob::kMaxSize) {
      clearReadState();
      return Fail(base::errors::New("range bounds exceed maximum"));
    }
    if (target >= current_->start + current_->length ||
        !blob_->Seek(static_cast<int64_t>(target - current_->start), 0)) {
      clearReadState();
    }
  }
  idx_ = target;
  return target;
}

Result<int64_t> Handle::ComputeStorageSize(const Context& ctx) const {
  int64_t total = 0;
  if (bcs_.GetRef()) {
    auto data = bcs_.Fetch(ctx);
    if (!data) return Fail(data.error());
    if (*data) total += static_cast<int64_t>((*data)->size());
  }
  if (!root_->ranges.empty()) {
    Cursor set = bcs_.FollowSubBlock(4);
    for (size_t i = 0; i < root_->ranges.size(); i++) {
      const RangePtr& r = root_->ranges[i];
      if (!r) continue;
      Cursor rc = set.FollowSubBlock(static_cast<uint32_t>(i));
      Cursor bc = r->rec.ref ? rc.FollowRef(4, std::make_shared<BlockRef>(r->rec.ref->CloneVT()))
                             : rc.GetExistingRef(4);
      if (!bc) continue;
      auto b = blob::LoadBlob(ctx, bc);
      if (!b) return Fail(b.error());
      auto sizes = (*b)->ComputeStorageSize(ctx, bc);
      if (!sizes) return Fail(sizes.error());
      total += sizes->first;
    }
    return total;
  }
  if (root_->root) {
    auto sizes = root_->root->ComputeStorageSize(ctx, bcs_.FollowSubBlock(2));
    if (!sizes) return Fail(sizes.error());
    total += sizes->first;
  }
  return total;
}

}  // namespace db::block::file
