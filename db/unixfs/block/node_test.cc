#include "db/unixfs/block/node.h"

#include <gtest/gtest.h>

#include "db/block/memstore.h"
#include "db/unixfs/block/tree_testing.h"
#include "proto/testing/forms.h"

namespace db::unixfs::block {
namespace {

namespace ue = unixfs::errors;
using db::block::MemStore;

using testing::Entry;
using testing::Ts;

TEST(UnixFSNode, NewNodeDefaults) {
  struct Case {
    NodeType t;
    uint32_t perms;
    NodeType want_t;
    uint32_t want_perms;
  } cases[] = {
      {NodeType_UNKNOWN, 0, NodeType_DIRECTORY, 0755},
      {NodeType_SYMLINK, 0, NodeType_SYMLINK, 0777},
      {NodeType_FILE, 0, NodeType_FILE, 0644},
      {NodeType_DIRECTORY, 0755 | kModeSetuid, NodeType_DIRECTORY, 0755},
      {NodeType_FILE, kModeSticky, NodeType_FILE, 0},
  };
  for (const Case& c : cases) {
    auto n = NewFSNode(c.t, c.perms, nullptr);
    EXPECT_EQ(n->rec.node_type, c.want_t);
    EXPECT_EQ(n->rec.permissions, c.want_perms);
    EXPECT_EQ(n->rec.mod_time->seconds, kPlaceholderSeconds);
  }
  EXPECT_EQ(Validate(NewFSNode(NodeType_FILE, kModeSticky, nullptr).get(), false).Message(),
            "permissions cannot be empty");
}

TEST(UnixFSNode, Validation) {
  auto dir = [](std::vector<DirentPtr> entries) {
    auto n = NewFSNode(NodeType_DIRECTORY, 0755, Ts(5));
    *n->dirents = std::move(entries);
    return n;
  };
  struct Case {
    const char* name;
    FSNodePtr node;
    bool allow_unknown;
    const char* want;
  } cases[] = {
      {"valid", dir({Entry("B"), Entry("a")}), false, nullptr},
      {"epoch time", NewFSNode(NodeType_FILE, 0644, Ts(0)), false, "mod_time: empty timestamp"},
      {"mode bits", [] {
         auto n = NewFSNode(NodeType_DIRECTORY, 0755, Ts(5));
         n->rec.permissions = 0755 | kModeDir;
         return n;
       }(), false, "permissions field must not have mode bits set: 2147484141"},
      {"duplicate", dir({Entry("a"), Entry("a")}), false, "duplicate directory entry: a"},
      {"out of order", dir({Entry("b"), Entry("a")}), false, "dirent out of sequence: b -> a"},
      {"missing entry", dir({Entry("a"), Entry("b"), nullptr}), false,
       "directory_entry[2]: dirent cannot be nil"},
      {"entry naming itself up", dir({Entry("..")}), false,
       "directory_entry[0]: directory name cannot be reserved"},
      {"entry of no type", dir({Entry("a", NodeType_UNKNOWN)}), false,
       "directory_entry[0]: node type cannot be empty"},
      {"type 7", [] {
         auto n = NewFSNode(NodeType_FILE, 0644, Ts(5));
         n->rec.node_type = static_cast<NodeType>(7);
         return n;
       }(), false, "invalid node type: 7"},
      {"type 0", [] {
         auto n = NewFSNode(NodeType_FILE, 0644, Ts(5));
         n->rec.node_type = NodeType_UNKNOWN;
         return n;
       }(), false, "node type cannot be empty"},
      {"type 0 accepted", [] {
         auto n = NewFSNode(NodeType_FILE, 0644, Ts(5));
         n->rec.node_type = NodeType_UNKNOWN;
         return n;
       }(), true, nullptr},
      {"far future", NewFSNode(NodeType_FILE, 0644, Ts(253402300800LL)), false,
       "mod_time: timestamp (seconds:253402300800 nanos:0) after 9999-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Validate(c.node.get(), c.allow_unknown);
    FSNode rec = c.node->Record();
    Error rec_err = Validate(&rec, c.allow_unknown);
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(rec_err) << rec_err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
      ASSERT_TRUE(rec_err);
      EXPECT_EQ(rec_err.Message(), c.want);
    }
  }
  // A file whose chunked content declares far more bytes than its chunks hold: refused, not read
  // as an endless run of zeros.
  FSNode huge = NewFSNode(NodeType_FILE, 0644, Ts(5))->Record();
  db::block::blob::Blob root;
  root.blob_type = db::block::blob::BlobType_CHUNKED;
  root.total_size = uint64_t{1} << 50;
  db::block::blob::Chunk chunk;
  chunk.start = 0;
  chunk.size = 4096;
  chunk.data_ref.emplace().hash.emplace().hash_type = net::hash::HashType_SHA256;
  chunk.data_ref->hash->hash = std::string(32, 'a');
  db::block::blob::ChunkIndex index;
  index.chunks.emplace_back(std::move(chunk));
  root.chunk_index = std::move(index);
  if (!huge.file) huge.file = db::block::file::File();
  huge.file->total_size = root.total_size;
  huge.file->root_blob = std::move(root);
  EXPECT_EQ(Validate(&huge, false).Message(), "root_blob: blob size is not backed by its chunks");

  auto no_time = NewFSNode(NodeType_FILE, 0644, nullptr);
  no_time->rec.mod_time = nullptr;
  EXPECT_TRUE(base::errors::Is(Validate(no_time.get(), false), ue::ErrEmptyTimestamp()));
}

TEST(UnixFSNode, PathsAndLinkTargets) {
  FSPath empty_abs;
  empty_abs.absolute = true;
  EXPECT_FALSE(Validate(&empty_abs, true, false));
  EXPECT_EQ(Validate(&empty_abs, false, false), ue::ErrEmptyPath());
  EXPECT_EQ(Validate(nullptr, false, true), ue::ErrEmptyPath());
  FSPath abs;
  abs.nodes = {"a", "b"};
  abs.absolute = true;
  EXPECT_EQ(Validate(&abs, false, false), ue::ErrAbsolutePath());
  EXPECT_FALSE(Validate(&abs, false, true));
  abs.unknown_fields_ = "\x28\x01";
  auto copy = ClonePath(&abs);
  EXPECT_EQ(copy->nodes, abs.nodes);
  EXPECT_FALSE(copy->absolute);
  EXPECT_TRUE(copy->unknown_fields_.empty());
  EXPECT_FALSE(ClonePath(nullptr));

  FSSymlink link;
  link.target_path.emplace().nodes = {"..", "x"};
  EXPECT_FALSE(Validate(&link));
  link.target_path->nodes = {"a", ""};
  EXPECT_EQ(Validate(&link), ErrEmptyDirentName);
  EXPECT_FALSE(Validate(static_cast<const FSSymlink*>(nullptr)));
}

TEST(UnixFSNode, Xattrs) {
  auto n = NewFSNode(NodeType_FILE, 0, nullptr);
  n->SetXattr("x.b", "1");
  n->SetXattr("x.a", "2");
  EXPECT_EQ(n->ListXattrNames(), (std::vector<std::string>{"x.a", "x.b"}));
  n->SetXattr("x.b", "3");
  EXPECT_EQ(n->ListXattrNames(), (std::vector<std::string>{"x.a", "x.b"}));
  EXPECT_EQ(n->GetXattrValue("x.b"), "3");
  EXPECT_FALSE(n->GetXattrValue("x.c"));
  EXPECT_FALSE(n->RemoveXattr("x.c"));
  EXPECT_TRUE(n->RemoveXattr("x.a"));
  EXPECT_EQ(n->ListXattrNames(), (std::vector<std::string>{"x.b"}));
}

TEST(UnixFSNode, SubBlocks) {
  auto n = NewFSNode(NodeType_FILE, 0, nullptr);
  auto subs = n->GetSubBlocks();
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_TRUE(subs[4]->IsNil());
  EXPECT_FALSE(subs[5]->IsNil());
  EXPECT_TRUE(subs[6]->IsNil());
  EXPECT_EQ(n->ApplySubBlock(4, std::make_shared<DirentBlock>()).Message(),
            "sub-block must be a file object");
  EXPECT_FALSE(n->file);
  EXPECT_FALSE(n->ApplySubBlock(4, std::make_shared<db::block::file::FileBlock>()));
  EXPECT_TRUE(n->file);
  EXPECT_EQ(n->ApplySubBlock(5, std::make_shared<DirentBlock>()).Message(),
            "sub-block must be a dirent slice");
  // A view shares the node's list.
  auto view = std::dynamic_pointer_cast<DirentSlice>(n->GetSubBlockCtor(5)(false));
  ASSERT_TRUE(view);
  view->AppendDirent(Entry("a"));
  EXPECT_EQ(n->dirents->size(), 1u);
  auto link = std::dynamic_pointer_cast<FSSymlinkBlock>(n->GetSubBlockCtor(6)(true));
  ASSERT_TRUE(link);
  EXPECT_EQ(n->symlink, link);
  auto target = std::dynamic_pointer_cast<FSPathBlock>(link->GetSubBlockCtor(1)(true));
  ASSERT_TRUE(target);
  EXPECT_EQ(link->ApplySubBlock(1, std::make_shared<DirentBlock>()), db::block::ErrUnexpectedType);
  EXPECT_EQ(link->target, target);
}

TEST(UnixFSNode, Encoding) {
  auto n = NewFSNode(NodeType_DIRECTORY, 0755, nullptr);
  FSNode rec = n->Record();
  proto::testing::ExpectForms(
      rec, {.hex = "08 01 12 06 08 80 cc b9 ff 05 18 ed 03",
            .json = R"({"nodeType":1,"modTime":"2021-01-01T00:00:00Z","permissions":493})"});
  auto back = std::make_shared<FSNodeBlock>();
  ASSERT_FALSE(back->UnmarshalVT(*n->MarshalVT()));
  EXPECT_TRUE(back->Record().EqualVT(rec));

  Dirent d;
  d.name = "x";
  d.node_type = NodeType_SYMLINK;
  proto::testing::ExpectForms(
      d, {.hex = "0a 01 78 18 03", .json = R"({"name":"x","nodeType":"NodeType_SYMLINK"})"});
  Dirent from_json;
  EXPECT_FALSE(from_json.UnmarshalJSON(R"({"name":"x","node_type":3,"node_ref":null,"z":1})"));
  EXPECT_EQ(from_json.node_type, NodeType_SYMLINK);
  EXPECT_EQ(proto::testing::BinaryError<FSNode>("00"), "proto: FSNode: illegal tag 0 (wire type 0)");
  EXPECT_EQ(proto::testing::BinaryError<FSNode>("0a 00"),
            "proto: wrong wireType = 2 for field NodeType");
}

// A node block stored in a memory store, read back at a cursor.
struct StoredNode {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  Cursor Put(const FSNodePtr& n) {
    auto [tx, root] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    root.SetBlock(n, true);
    auto w = tx->Write(Context(), false);
    EXPECT_FALSE(w.err);
    auto [tx2, at] = db::block::NewTransaction(store, nullptr, w.ref, nullptr);
    return at;
  }
};

TEST(UnixFSNode, FetchCheck) {
  StoredNode s;
  Context ctx;
  Cursor dir = s.Put(NewFSNode(NodeType_DIRECTORY, 0, Ts(9)));
  auto got = FetchCheckFSNode(ctx, dir, NodeType_FILE);
  ASSERT_TRUE(got.node);
  EXPECT_EQ(got.err.Message(), "expected node type NodeType_FILE but got NodeType_DIRECTORY");
  got = FetchCheckFSNode(ctx, dir, NodeType_UNKNOWN);
  EXPECT_TRUE(got.node);
  EXPECT_FALSE(got.err);

  auto [tx, empty] = db::block::NewTransaction(s.store, nullptr, nullptr, nullptr);
  got = FetchCheckFSNode(ctx, empty, NodeType_UNKNOWN);
  EXPECT_FALSE(got.node);
  EXPECT_FALSE(got.err);

  // A stored directory with entries out of order is refused as it is read.
  auto bad = NewFSNode(NodeType_DIRECTORY, 0, Ts(9));
  *bad->dirents = {Entry("b"), Entry("a")};
  got = FetchCheckFSNode(ctx, s.Put(bad), NodeType_DIRECTORY);
  EXPECT_FALSE(got.node);
  EXPECT_EQ(got.err.Message(), "dirent out of sequence: b -> a");
}

TEST(UnixFSNode, CursorNodeTypes) {
  NodeTypeFlags link_dir(true, false, true);
  EXPECT_EQ(FSCursorNodeTypeToNodeType(&link_dir), NodeType_SYMLINK);
  EXPECT_EQ(FSCursorNodeTypeToNodeType(nullptr), NodeType_UNKNOWN);
  NodeTypeFlags none(false, false, false);
  EXPECT_EQ(FSCursorNodeTypeToNodeType(&none), NodeType_UNKNOWN);
  EXPECT_EQ(String(static_cast<NodeType>(9)), "9");
}

}  // namespace
}  // namespace db::unixfs::block
