// A Merkle search tree kept in blocks: a sorted map from byte keys to values as a tree of pages,
// bound together by 16-byte digests (the first half of SHA-256).
//
// Every level begins with a keyless anchor entry; a page begins at the anchor and at every entry
// whose hash is a boundary (first four bytes below 0x08000000, one entry in 32 on average), so
// the pages, and the root hash, depend only on the set of entries.
//
//   auto tx = okra::NewTx(ctx, root_cursor, block_tx, /*write=*/true, nullptr);
//   (*tx)->Set(ctx, "key", "value");
//   (*tx)->Commit(ctx);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/block/cursor.h"
#include "db/block/decoded_cache.h"
#include "db/kvtx/block/okra/okra.pb.h"
#include "db/kvtx/kvtx.h"

namespace db::block {
class ReadCursor;
namespace blob {
class BlobBlock;
}  // namespace blob
}  // namespace db::block

namespace db::kvtx::block::okra {

namespace bk = ::db::block;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// --- errors ----------------------------------------------------------------------------------

extern const Error ErrEmptyRootHeight;  // "okra empty root cannot have height"
extern const Error ErrRootMetadata;     // "okra root metadata is invalid"
extern const Error ErrPageMetadata;     // "okra page metadata is invalid"
extern const Error ErrEntryMetadata;    // "okra entry metadata is invalid"
extern const Error ErrUnsorted;         // "okra entries must be strictly sorted"
extern const Error ErrMalformedPage;    // "okra page: malformed encoding"
extern const Error ErrSalvageStopped;   // "salvage walk stopped"
extern const Error ErrMaxHeight;        // "okra tree exceeded maximum height"

// --- digests and the boundary rule -------------------------------------------------------------

inline constexpr size_t kHashSize = 16;
inline constexpr uint32_t kFanoutDegree = 32;
inline constexpr uint32_t kBoundaryThreshold = 0x08000000;
// Pages exist at levels 0 to kMaxLevel.
inline constexpr uint32_t kMaxLevel = 253;

// The first half of the SHA-256 of the parts concatenated.
Result<std::string> OkraDigest(std::span<const std::string_view> parts);
// The digest of the empty input: the hash of the level-0 anchor.
std::string MustAnchorHash();
Result<std::string> HashKeyValue(std::string_view key, std::string_view value);
Result<std::string> HashLeaf(std::string_view key, const bk::BlockRef* value_ref, bool is_blob);
// The hash of a leaf entry.
Result<std::string> HashBuildEntry(std::string_view key, const bk::BlockRef* value_ref,
                                   bool is_blob, const bk::blob::Blob* value_blob);
// The hash of an inner entry: its child page's entry hashes concatenated.
Result<std::string> HashEntryRange(std::span<const proto::runtime::Owned<Entry>> entries);
Result<std::string> HashPage(const Page* page);
bool IsBoundary(std::string_view hash);
bool EntryStartsPage(const Entry* e);

// --- records as blocks -------------------------------------------------------------------------

// Reference ids of a page: the child of entry i, and its value (a block, or the inline blob).
inline constexpr uint32_t kChildRefBase = 1000000;
inline constexpr uint32_t kValueRefBase = 2000000;
inline constexpr uint32_t kRootPageRefID = 4;
inline uint32_t EntryChildRefID(size_t i) { return kChildRefBase + static_cast<uint32_t>(i); }
inline uint32_t EntryValueRefID(size_t i) { return kValueRefBase + static_cast<uint32_t>(i); }

// A reference with a non-zero hash type and a digest.
bool RefPresent(const bk::BlockRef* ref);

// The page rules: sizes of hashes, strict key order, the anchor, values only on leaves, bounds.
Error Validate(const Page* page);

// A Page as a block. A page that came from the block layer may be shared with other readers and
// is never changed in place; writers build new pages.
class PageBlock final : public bk::Block,
                        public bk::BlockWithRefs,
                        public bk::BlockWithSubBlocks,
                        public bk::BlockWithClone,
                        public bk::DecodedBlockCacheable,
                        public bk::DecodedBlockHeapSizer,
                        public bk::DecodedBlockShareable,
                        public bk::DecodedBlockUnmarshaler,
                        public bk::DecodedBlockValidator {
 public:
  PageBlock() = default;
  explicit PageBlock(Page p) : rec(std::move(p)) {}

  static constexpr std::string_view kTypeKey = "db/kvtx/block/okra.Page";

  Result<std::string> MarshalVT() const override;
  Error UnmarshalVT(std::string_view data) override;
  Error ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) override;
  bk::Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const bk::BlockRef*>> GetBlockRefs() const override;
  Error ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) override;
  bk::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, bk::SubBlockPtr> GetSubBlocks() const override;
  Result<bk::BlockPtr> CloneBlock() const override;
  std::string_view DecodedBlockCacheTypeKey() const override { return kTypeKey; }
  int64_t DecodedHeapSize() const override;
  Error UnmarshalDecodedBlock(std::string_view data) override;
  Error ValidateDecodedBlock() const override { return Validate(&rec); }

  // The entry of a reference or part id, or null.
  Entry* entryAt(uint32_t id, uint32_t base);

  Page rec;

 private:
  // The inline blobs handed out as parts, by part id; synced into the entries on writing.
  mutable std::mutex parts_mu_;
  mutable std::map<uint32_t, std::shared_ptr<bk::blob::BlobBlock>> parts_;
};
using PagePtr = std::shared_ptr<PageBlock>;

bk::Ctor NewPageBlock();
// A cursor at the child page of entry i; none outside the page.
bk::Cursor FollowChild(const bk::Cursor& c, const PageBlock* page, size_t i);
// A cursor at the value of entry i: the inline blob as a part, else the value block.
bk::Cursor FollowValue(const bk::Cursor& c, const PageBlock* page, size_t i);

// The root record as a block; it lives inline in its parent record.
class RootBlock final : public bk::Block,
                        public bk::BlockWithRefs,
                        public bk::SubBlock,
                        public bk::BlockWithClone {
 public:
  RootBlock() = default;
  explicit RootBlock(Root r) : rec(std::move(r)) {}
  Result<std::string> MarshalVT() const override { return rec.MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override { return rec.UnmarshalVT(data); }
  Error ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) override;
  bk::Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const bk::BlockRef*>> GetBlockRefs() const override;
  Result<bk::BlockPtr> CloneBlock() const override { return std::make_shared<RootBlock>(rec); }
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }

  Root rec;
};
using RootPtr = std::shared_ptr<RootBlock>;

Error Validate(const Root* root);

// A page read in place: one copy of the stored bytes and fixed-size entry descriptors holding
// offsets into it. Read-only; bounds are checked once, when it is decoded and validated.
class FlatPage final : public bk::Block,
                       public bk::BlockWithRefs,
                       public bk::DecodedBlockCacheable,
                       public bk::DecodedBlockHeapSizer,
                       public bk::DecodedBlockShareable,
                       public bk::DecodedBlockUnmarshaler,
                       public bk::DecodedBlockValidator {
 public:
  struct Span {
    uint32_t off = 0;
    uint32_t n = 0;
  };
  struct Ref {
    int32_t hash_type = 0;
    Span digest;
    bool empty() const { return hash_type == 0 || digest.n == 0; }
  };
  enum Flag : uint8_t { kAnchor = 1, kValueIsBlob = 2, kInlineBlob = 4, kRawBlob = 8 };
  struct FlatEntry {
    Span key, hash;
    uint64_t size = 0;
    Ref child, value;
    Span raw;
    uint8_t flags = 0;
  };

  static constexpr std::string_view kTypeKey = "db/kvtx/block/okra.flatPage";

  Result<std::string> MarshalVT() const override;
  Error UnmarshalVT(std::string_view data) override { return UnmarshalDecodedBlock(data); }
  Error ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) override;
  bk::Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const bk::BlockRef*>> GetBlockRefs() const override;
  std::string_view DecodedBlockCacheTypeKey() const override { return kTypeKey; }
  int64_t DecodedHeapSize() const override;
  Error UnmarshalDecodedBlock(std::string_view data) override;
  Error ValidateDecodedBlock() const override;

  size_t Len() const { return entries_.size(); }
  uint32_t Level() const { return level_; }
  bool StartsAtAnchor() const { return starts_at_anchor_; }
  const FlatEntry& At(size_t i) const { return entries_[i]; }
  std::string_view View(Span s) const { return std::string_view(buf_).substr(s.off, s.n); }
  bool ContainsKey(std::string_view key) const;
  // The entry holding the key, else the last one before it; -1 when every entry sorts after it.
  int64_t SearchEntry(std::string_view key) const;
  // A reference record for a flat reference; none for an empty one.
  std::optional<bk::BlockRef> RefOf(const Ref& r) const;

 private:
  std::string buf_;
  bool has_buf_ = false;
  std::vector<FlatEntry> entries_;
  uint32_t level_ = 0;
  bool starts_at_anchor_ = false;
  uint64_t size_ = 0;
  Span lower_, upper_, page_hash_;
  // Kept for GetBlockRefs, which hands out pointers.
  mutable std::map<uint32_t, bk::BlockRef> refs_;
  mutable std::mutex refs_mu_;
};

// --- the transaction ---------------------------------------------------------------------------

// One leaf as the builders and batch writers take it.
struct BuildEntry {
  std::string Key;
  std::optional<bk::BlockRef> ValueRef;
  bool ValueIsBlob = false;
  std::optional<bk::blob::Blob> ValueBlob;
};

// A page of the tree that could not be loaded.
struct SalvageHole {
  std::optional<bk::BlockRef> Ref;
  uint32_t Level = 0;
  std::string Low, High;
  uint64_t Keys = 0;
  Error Err;
};

// An error that marks a missing page: the block layer's "block not found" or "block unavailable".
bool IsSalvageHole(const Error& err);

using RootChangedFn = std::function<void(const bk::Cursor&)>;
class Iterator;
struct Frame;
using Path = std::vector<Frame>;
struct LevelNode;
struct NodeKey;
struct BuiltPage;
struct BatchOp;
struct FoundRead;

// A sequence: calls the consumer with each element until it returns false.
template <class T>
using Seq = std::function<void(const std::function<bool(T)>&)>;

class Tx final : public kvtx::BlockTx,
                 public kvtx::BatchTxOps,
                 public kvtx::WriteBatchTxOps,
                 public kvtx::WriteBatchPrefetcher {
 public:
  ~Tx() override;

  kvtx::BlockIteratorPtr BlockIterate(const Context& ctx, std::string_view prefix, bool sort,
                                      bool reverse) override;
  Error Commit(const Context& ctx) override;
  Error Delete(const Context& ctx, std::string_view key) override;
  Result<kvtx::CursorPtr> DeleteCursorAtKey(const Context& ctx, std::string_view key) override;
  void Discard() override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override;
  kvtx::CursorPtr GetCursor() override;
  Result<kvtx::CursorPtr> GetCursorAtKey(const Context& ctx, std::string_view key) override;
  kvtx::IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                            bool reverse) override;
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const kvtx::ScanFn& fn) override;
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix,
                       const kvtx::ScanKeysFn& fn) override;
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Error SetCursorAtKey(const Context& ctx, std::string_view key, kvtx::CursorPtr cursor,
                       bool is_blob) override;
  Result<uint64_t> Size(const Context& ctx) override;
  Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) override;
  Error ApplyWriteBatch(const Context& ctx,
                        std::span<const kvtx::WriteBatchEntry> entries) override;
  Error PrefetchWriteBatch(const Context& ctx, std::span<const std::string> keys) override;

  Result<std::optional<std::string>> GetAndDelete(const Context& ctx, std::string_view key);
  std::unique_ptr<Iterator> NewIterator(const Context& ctx, std::string_view prefix, bool reverse);

  // Held writes: cursor writes and deletes deferred until the tree is next read or changed.
  void DeferCursorWrites();
  int64_t Held() const { return static_cast<int64_t>(held_.size()); }
  Error Flush(const Context& ctx);

  // Whole-content replacement from strictly increasing keys.
  Error ReplaceAll(const Context& ctx,
                   const Seq<std::pair<std::string_view, std::string_view>>& seq);
  Error ReplaceAllBlocks(const Context& ctx,
                         const Seq<std::pair<std::string_view, bk::BlockPtr>>& seq);
  Error ReplaceAllEntries(const Context& ctx, const Seq<std::pair<const BuildEntry*, Error>>& seq);
  // Entries whose values live in value blocks of source get their values rebuilt here.
  Result<std::vector<BuildEntry>> CopyEntries(const Context& ctx, Tx& source,
                                              std::vector<BuildEntry> entries);

  // Salvage walks over a key span [low, high) (empty bounds are open).
  Error Salvage(const Context& ctx, std::string_view low, std::string_view high,
                const std::function<bool(const BuildEntry&)>& entry,
                const std::function<bool(const SalvageHole&)>& hole);
  Result<std::pair<uint64_t, std::vector<SalvageHole>>> SalvageHoles(const Context& ctx,
                                                                     std::string_view low,
                                                                     std::string_view high);

  const RootPtr& RootRecord() const { return root_; }
  const bk::Cursor& RootCursor() const { return bcs_; }

 private:
  friend class Iterator;
  friend Result<std::unique_ptr<Tx>> NewTx(const Context&, const bk::Cursor&, bk::TxPtr, bool,
                                           RootChangedFn);
  friend Result<std::unique_ptr<Tx>> NewTxWithInlineValues(const Context&, const bk::Cursor&,
                                                           bk::TxPtr, bool, RootChangedFn);
  Tx() = default;

  struct HeldWrite {
    std::optional<bk::BlockRef> ref;
    bool is_blob = false;
    bool del = false;
  };
  struct Found {
    PagePtr page;
    bk::Cursor cursor;
    int64_t index = -1;
  };
  struct ValueHalf {
    std::optional<bk::BlockRef> ref;
    bool is_blob = false;
    std::optional<bk::blob::Blob> blob;
  };

  uint64_t size() const { return root_ ? root_->rec.size : 0; }
  bool ended() const { return commit_once_.load(); }

  // Reads (read.cc).
  Result<std::pair<PagePtr, bk::Cursor>> getRootPage(const Context& ctx);
  Result<Found> findEntry(const Context& ctx, std::string_view key);
  Result<FoundRead> findReadEntry(const Context& ctx, std::string_view key);
  Result<std::string> entryToValue(const Context& ctx, const PageBlock& page, const bk::Cursor& c,
                                   size_t i);
  Error prefetchPredecessors(const Context& ctx, const Path& path, size_t a, std::string_view key);
  Result<Path> lastPagePath(const Context& ctx, uint32_t level);

  // Held writes and values (held.cc).
  void hold(const Context& ctx, std::string_view key, std::optional<bk::BlockRef> ref, bool is_blob,
            bool del);
  const HeldWrite* heldAt(std::string_view key) const;
  bk::Cursor heldCursor(const Context& ctx, const std::optional<bk::BlockRef>& ref);
  Result<ValueHalf> buildValueEntry(const Context& ctx, std::string_view value);
  Result<std::optional<bk::BlockRef>> buildBlobValue(const Context& ctx, std::string_view value);
  Result<std::optional<bk::BlockRef>> materializeValueCursor(const Context& ctx,
                                                             const bk::Cursor* c);

  // Level editing and page paths (edit.cc).
  Error setEntry(const Context& ctx, std::string_view key, const ValueHalf& v);
  Result<bool> deleteEntry(const Context& ctx, std::string_view key);
  Error replaceLevelEntries(const Context& ctx, uint32_t level, std::vector<NodeKey> removed,
                            std::vector<LevelNode> added);
  Result<Path> findPagePath(const Context& ctx, uint32_t level, bool anchor, std::string_view key);
  Result<std::optional<Path>> previousPagePath(const Context& ctx, const Path& path,
                                               uint32_t level);
  Result<std::optional<Path>> nextPagePath(const Context& ctx, const Path& path, uint32_t level);
  Result<Path> descendPagePath(const Context& ctx, Path path, size_t index, uint32_t level,
                               bool leftmost);

  // Page building and the root (build.cc).
  Result<std::vector<BuiltPage>> buildPagesFromLevelNodes(uint32_t level,
                                                          std::vector<LevelNode>& nodes,
                                                          std::string_view upper);
  Error setRootFromLevelNodes(const Context& ctx, uint32_t level, std::vector<LevelNode> nodes);
  Error setRootPage(const Context& ctx, PagePtr page, bk::Cursor cursor);
  Error setEmptyRoot(const Context& ctx);
  void replaceRoot(Root root, const bk::Cursor* cursor);

  // Batches and bulk builds (batch.cc, bulk.cc).
  Error applyBatch(const Context& ctx, std::vector<BatchOp>& ops);
  Error replaceAll(const Context& ctx, const Seq<std::pair<const BuildEntry*, Error>>& seq);

  bool write_ = false;
  bk::Cursor bcs_;
  RootPtr root_;
  std::unique_ptr<bk::ReadCursor> read_root_;
  bool inline_values_ = false;
  bk::TxPtr tx_;
  std::function<void()> rel_;
  std::atomic<bool> commit_once_{false};
  RootChangedFn root_changed_cb_;
  bool defer_cursors_ = false;
  std::map<std::string, HeldWrite, kvtx::KeyLess> held_;
};

// Opens a transaction on the Root block at the cursor (an absent block is the empty tree).
Result<std::unique_ptr<Tx>> NewTx(const Context& ctx, const bk::Cursor& cursor, bk::TxPtr block_tx,
                                  bool write, RootChangedFn root_changed);
// As NewTx; values of up to 256 bytes are kept inline in their entries.
Result<std::unique_ptr<Tx>> NewTxWithInlineValues(const Context& ctx, const bk::Cursor& cursor,
                                                  bk::TxPtr block_tx, bool write,
                                                  RootChangedFn root_changed);

// Ordered access to a transaction's keys, with a page snapshot taken at each seek.
class Iterator final : public kvtx::BlockIterator {
 public:
  Iterator(const Context& ctx, Tx* tx, std::string_view prefix, bool reverse);
  ~Iterator() override;
  void Close() override;
  Error Err() const override { return err_; }
  std::string_view Key() const override;
  bool Next() override;
  Error Seek(std::string_view key) override;
  bool Valid() const override { return !err_ && valid_; }
  Result<std::string_view> Value() override;
  Result<std::string> ValueCopy(std::string buf) override;
  kvtx::CursorPtr ValueCursor() override;

 private:
  Error checkContext();
  void releaseSnapshot();
  Error seekForward(std::string_view key);
  Error seekReverse(std::string_view key);
  Result<Path> seekPath(std::string_view start, bool from_end);
  Error firstAtOrAfter(Path path, std::string_view start);
  Error lastAtOrBefore(Path path, std::string_view bound, bool strict);
  bool next();
  bool previous();
  bool setCurrent(const Path& path, size_t i);
  bool inBounds(std::string_view key) const;

  Context ctx_;
  Tx* tx_;
  Error err_;
  bool reverse_;
  std::string prefix_;
  std::optional<std::string> upper_;
  std::string key_;
  std::string val_;
  std::unique_ptr<Path> path_;
  size_t index_ = 0;
  std::optional<bk::Cursor> snapshot_;
  bool valid_ = false;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace db::kvtx::block::okra
