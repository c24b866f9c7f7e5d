// Types and helpers shared by the files of the Merkle search tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/block/typed.h"
#include "db/kvtx/block/okra/okra.h"

namespace db::kvtx::block::okra {

// A node of a level: the anchor, or a key.
struct NodeKey {
  bool anchor = false;
  std::string key;
};

// An entry of a level with the cursor of its child page (none at level 0).
struct LevelNode {
  Entry entry;
  bk::Cursor child;
};

struct BuiltPage {
  PagePtr page;
  bk::Cursor cursor;
};

// One page on a path from the root: index is the position of its parent entry (-1 at the root).
struct Frame {
  PagePtr page;
  bk::Cursor cursor;
  int64_t index = -1;
};

struct BatchOp {
  std::string key;
  std::string value;
  std::optional<BuildEntry> entry;
  bool del = false;
};

// An entry found on the read path: a zero-copy page and its read cursor.
struct FoundRead {
  std::shared_ptr<FlatPage> page;
  bk::ReadCursor cursor;
  int64_t index = -1;
};

// The child read cursor under id: by digest when the flat reference has one.
bk::ReadCursor FollowFlatRef(const bk::ReadCursor& rc, uint32_t id, const FlatPage& page,
                             const FlatPage::Ref& ref);
Result<std::string> ReadEntryValue(const Context& ctx, const FlatPage& page,
                                   const bk::ReadCursor& rc, size_t i);
// Runs fn(ctx, i) for i in [0, n), at most limit at once; the first error cancels the rest.
Error RunLimited(const Context& ctx, size_t n, size_t limit,
                 const std::function<Error(const Context&, size_t)>& fn);

int CompareNodeKeys(bool a_anchor, std::string_view a, bool b_anchor, std::string_view b);
inline int CompareNodeKeys(const NodeKey& a, const NodeKey& b) {
  return CompareNodeKeys(a.anchor, a.key, b.anchor, b.key);
}
inline NodeKey EntryKey(const Entry* e) {
  if (!e) return NodeKey{};
  return NodeKey{e->anchor, e->key};
}
int CompareEntries(const Entry* a, const Entry* b);
// -1 for the anchor, else the bytewise comparison of the entry's key with key.
int CompareEntryKey(const Entry* e, std::string_view key);
// The entry equal to the key, else the last one below it; -1 when there is none.
int64_t SearchEntry(const Page& page, std::string_view key);
bool ContainsKey(const Page& page, std::string_view key);
bool PageContainsKey(const Page& page, bool anchor, std::string_view key);
Error ValidateLevelNodes(const std::vector<LevelNode>& nodes);
// A level-0 node for the leaf.
Result<LevelNode> NewLevelValueNode(std::string_view key, const bk::BlockRef* ref, bool is_blob,
                                    const bk::blob::Blob* blob);
LevelNode AnchorNode();
// The page's derived fields (flag, lower bound, size, page hash), then the page rules.
Error RefreshPage(Page& page);
// The decoded page at the cursor: "okra page: <not found>" when there is none.
Result<PagePtr> LoadPage(const Context& ctx, const bk::Cursor& c);
// A child page must stand exactly one level below its parent.
Error CheckChildLevel(uint32_t parent_level, uint32_t child_level);
// Releases the pages below a page cursor that nothing holds any more.
void DiscardPages(const bk::Cursor& c);
// The staged store of the cursor's block transaction, and a fresh cursor writing into it.
bk::BufferedStorePtr StagedStore(const Context& ctx, const bk::Cursor& c);
bk::Cursor StagedCursor(const Context& ctx, const bk::Cursor& c);
Result<bk::BlockRef> WriteStagedBlock(const Context& ctx, const bk::Cursor& c, bk::BlockPtr blk);
std::optional<std::string> PrefixUpper(std::string_view prefix);

}  // namespace db::kvtx::block::okra
