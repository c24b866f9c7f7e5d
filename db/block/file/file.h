// Files: a byte stream of total_size bytes stored as a root blob with later writes laid over it
// as ranges. Where ranges overlap, the one with the highest nonce supplies the bytes; bytes that
// nothing covers read as zeros.
//
// In the block graph the root blob is part 2 of the file block, the range list is part 4, range
// i is part i of the list and a range's blob is its reference 4.
//
//   auto h = NewHandle(ctx, cursor, nullptr);   // Read, Seek, Close
//   Writer w(h.get(), &opts);                   // WriteFrom, WriteBlob, Truncate, Reset
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "db/block/blob/blob.h"
#include "db/block/file/file.pb.h"

namespace db::block::file {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using blob::ReadFn;

extern const Error& ErrEOF;  // the end of the file

class RangeBlock final : public SubBlock, public BlockWithRefs {
 public:
  RangeBlock() = default;
  explicit RangeBlock(Range r) : rec(std::move(r)) {}
  Error ApplyBlockRef(uint32_t id, const BlockRef* ref) override;
  Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const BlockRef*>> GetBlockRefs() const override;
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }
  Range rec;
};
using RangePtr = std::shared_ptr<RangeBlock>;

class FileBlock;

// The range list of a file seen as numbered parts; it lives inside its file block.
class RangeSet final : public SubBlock, public BlockWithSubBlocks {
 public:
  explicit RangeSet(FileBlock* f) : f_(f) {}
  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  const void* BlockAliasIdentity() const override;

 private:
  FileBlock* f_;
};

class FileBlock final : public Block,
                        public SubBlock,
                        public BlockWithSubBlocks,
                        public BlockWithClone,
                        public std::enable_shared_from_this<FileBlock> {
 public:
  FileBlock() = default;
  explicit FileBlock(File r);
  FileBlock(const FileBlock&) = delete;
  FileBlock& operator=(const FileBlock&) = delete;
  std::shared_ptr<RangeSet> GetRangeSet();
  File Record() const;

  Result<std::string> MarshalVT() const override;
  Error UnmarshalVT(std::string_view data) override;
  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  Result<BlockPtr> CloneBlock() const override;
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }

  Error Validate() const;
  uint64_t RootSize() const { return root ? root->rec.total_size : 0; }

  // total_size, range_nonce and unknown fields; the parts live beside.
  File rec;
  blob::BlobPtr root;
  std::vector<RangePtr> ranges;

 private:
  RangeSet set_{this};
};
using FilePtr = std::shared_ptr<FileBlock>;

Ctor NewFileBlock();
Error Validate(const File* f);

// A range list ordered by start then nonce; the range that serves a position.
struct Located {
  RangePtr range;
  size_t index = 0;
  bool found = false;
};
Located LocatePosition(const std::vector<RangePtr>& ranges, int64_t pos);
bool LessThanRange(const Range& a, const Range* b);

// Reads and seeks one file at one cursor; one task at a time.
class Handle {
 public:
  ~Handle();
  std::pair<size_t, Error> Read(std::span<uint8_t> p);
  Result<uint64_t> Seek(int64_t offset, int whence);
  void Close();
  const Cursor& GetCursor() const { return bcs_; }
  RefPtr GetRef() const { return bcs_.GetRef(); }
  uint64_t Size() const { return root_->rec.total_size; }
  const FilePtr& Root() const { return root_; }
  Result<int64_t> ComputeStorageSize(const Context& ctx) const;

 private:
  friend class Writer;
  friend std::unique_ptr<Handle> NewHandle(const Context&, const Cursor&, FilePtr);
  Handle() = default;
  Error evaluate();
  Error reposition();
  void clearReadState();
  Cursor rangeSet() const { return bcs_.FollowSubBlock(4); }

  Context ctx_;
  base::context::CancelFunc cancel_;
  Cursor bcs_;
  FilePtr root_;
  uint64_t idx_ = 0;
  uint64_t next_eval_ = 0;
  // The range serving the window: a stored range, a stand-in for the root blob, or none (zeros).
  std::optional<Range> current_;
  std::unique_ptr<blob::Reader> blob_;
};

std::unique_ptr<Handle> NewHandle(const Context& ctx, const Cursor& at, FilePtr f);

// Changes a file in a block transaction and keeps it in its normal form.
class Writer {
 public:
  Writer(Handle* h, const blob::BuildBlobOpts* opts) : h_(h), opts_(opts) {}
  Error WriteFrom(uint64_t offset, int64_t length, const ReadFn& reader);
  Error WriteBlob(uint64_t offset, uint64_t length, const BlockRef* ref);
  Error Truncate(uint64_t size);
  void Reset();

 private:
  Error normalize();
  Error moveRootBlobToRange();
  Error moveRangeToRootBlob();
  Error trimRootBlob(uint64_t z);
  void sortRanges();
  void compactOccludedRanges();
  void deleteRange(size_t i);
  void swapRanges(size_t i, size_t j);
  Result<blob::BlobPtr> rangeBlob(size_t i, Cursor* at);
  Cursor rootCursor() const { return h_->bcs_.FollowSubBlock(2); }

  Handle* h_;
  const blob::BuildBlobOpts* opts_;
};

}  // namespace db::block::file
