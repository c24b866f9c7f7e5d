#include "db/block/file/file.h"

#include <algorithm>

namespace db::block::file {

using base::errors::Fail;

const Error& ErrEOF = blob::ErrEOF;

Error RangeSet::ApplySubBlock(uint32_t id, SubBlockPtr sub) {
  if (id < f_->ranges.size()) f_->ranges[id] = std::dynamic_pointer_cast<RangeBlock>(sub);
  return nullptr;
}

SubBlockCtor RangeSet::GetSubBlockCtor(uint32_t id) {
  auto f = f_->shared_from_this();
  return [f, id](bool) -> SubBlockPtr { return id < f->ranges.size() ? f->ranges[id] : nullptr; };
}

std::map<uint32_t, SubBlockPtr> RangeSet::GetSubBlocks() const {
  std::map<uint32_t, SubBlockPtr> out;
  for (size_t i = 0; i < f_->ranges.size(); i++) {
    if (f_->ranges[i]) out.emplace(static_cast<uint32_t>(i), f_->ranges[i]);
  }
  return out;
}

const void* RangeSet::BlockAliasIdentity() const { return &f_->ranges; }

std::shared_ptr<RangeSet> FileBlock::GetRangeSet() {
  return std::shared_ptr<RangeSet>(shared_from_this(), &set_);
}

Error RangeBlock::ApplyBlockRef(uint32_t id, const BlockRef* ref) {
  if (id == 4) rec.ref = ref ? proto::runtime::Owned<BlockRef>(ref->CloneVT()) : nullptr;
  return nullptr;
}

Ctor RangeBlock::GetBlockRefCtor(uint32_t id) { return id == 4 ? blob::NewBlobBlock() : nullptr; }

Result<std::map<uint32_t, const BlockRef*>> RangeBlock::GetBlockRefs() const {
  return std::map<uint32_t, const BlockRef*>{{4, rec.ref.get()}};
}

FileBlock::FileBlock(File r) : rec(std::move(r)) {
  if (rec.root_blob) root = std::make_shared<blob::BlobBlock>(std::move(*rec.root_blob));
  rec.root_blob = nullptr;
  for (auto& rg : rec.ranges)
    ranges.push_back(std::make_shared<RangeBlock>(rg ? std::move(*rg) : Range()));
  rec.ranges.clear();
}

File FileBlock::Record() const {
  File out = rec;
  if (root) out.root_blob = root->Record();
  for (const auto& rg : ranges) {
    if (rg) {
      out.ranges.emplace_back(rg->rec);
    } else {
      out.ranges.emplace_back();
    }
  }
  return out;
}

Result<std::string> FileBlock::MarshalVT() const { return Record().MarshalVT(); }

Error FileBlock::UnmarshalVT(std::string_view data) {
  File r = Record();
  if (Error err = r.UnmarshalVT(data)) return err;
  FileBlock parsed(std::move(r));
  rec = std::move(parsed.rec);
  root = std::move(parsed.root);
  ranges = std::move(parsed.ranges);
  return nullptr;
}

Error FileBlock::ApplySubBlock(uint32_t id, SubBlockPtr sub) {
  if (id != 2) return nullptr;
  if (!sub) {
    root = nullptr;
    return nullptr;
  }
  auto b = std::dynamic_pointer_cast<blob::BlobBlock>(sub);
  if (!b) {
    root = nullptr;
    return ErrUnexpectedType;
  }
  root = std::move(b);
  return nullptr;
}

SubBlockCtor FileBlock::GetSubBlockCtor(uint32_t id) {
  if (id == 2) return blob::NewBlobSubBlockCtor(&root);
  if (id == 4) {
    auto set = GetRangeSet();
    return [set](bool) -> SubBlockPtr { return set; };
  }
  return nullptr;
}

std::map<uint32_t, SubBlockPtr> FileBlock::GetSubBlocks() const {
  return {{2, root}, {4, const_cast<FileBlock*>(this)->GetRangeSet()}};
}

Result<BlockPtr> FileBlock::CloneBlock() const {
  auto c = std::make_shared<FileBlock>(Record());
  return c;
}

Ctor NewFileBlock() {
  return [] { return std::make_shared<FileBlock>(); };
}

Error Validate(const File* f) {
  const File& r = proto::runtime::OrDefault(f);
  if (Error err = blob::Validate(r.root_blob.get())) return base::errors::Wrap(err, "root_blob");
  if (!r.ranges.empty() && r.GetRootBlob().total_size != 0) {
    return base::errors::New("expected root_blob to be empty if ranges are set");
  }
  for (size_t i = 0; i < r.ranges.size(); i++) {
    const Range* rg = r.ranges[i].get();
    if (!rg || rg->length == 0)
      return base::errors::Errorf("range with zero length is invalid: {}", i);
    if (rg->ref && rg->ref->hash && rg->ref->hash->hash_type != 0 && !rg->ref->hash->hash.empty()) {
      if (Error err = db::block::Validate(rg->ref.get(), false)) {
        return base::errors::Wrapf(err, "ranges[{}]", i);
      }
    }
  }
  return nullptr;
}

Error FileBlock::Validate() const {
  File r = Record();
  return file::Validate(&r);
}

bool LessThanRange(const Range& a, const Range* b) {
  if (b == nullptr) return false;
  return a.start < b->start || (a.start == b->start && a.nonce < b->nonce);
}

Located LocatePosition(const std::vector<RangePtr>& ranges, int64_t pos) {
  uint64_t p = static_cast<uint64_t>(pos);
  auto after = std::partition_point(ranges.begin(), ranges.end(), [p](const RangePtr& r) {
    uint64_t s = r ? r->rec.start : 0;
    return s <= blob::kMaxSize && s <= p;
  });
  Located out;
  for (auto it = after; it != ranges.begin();) {
    --it;
    const RangePtr& r = *it;
    if (!r || r->rec.start > blob::kMaxSize || r->rec.length > blob::kMaxSize ||
        r->rec.length > blob::kMaxSize - r->rec.start) {
      continue;
    }
    if (r->rec.start <= p && p < r->rec.start + r->rec.length) {
      if (!out.found || r->rec.nonce >= out.range->rec.nonce) {
        out.range = r;
        out.index = static_cast<size_t>(it - ranges.begin());
        out.found = true;
      }
    }
  }
  return out;
}

}  // namespace db::block::file
