#include "db/unixfs/world/ops.h"

#include <gtest/gtest.h>

#include "db/block/blockref.h"
#include "db/bucket/objectref.h"
#include "db/unixfs/block/ops.h"
#include "db/unixfs/block/tree_testing.h"
#include "db/world/testing/memworld.h"
#include "db/world/types/types.h"
#include "net/peer/id.h"

namespace db::unixfs::world {
namespace {

namespace ublock = ::db::unixfs::block;
namespace wd = ::db::world;
using base::context::Background;
using ublock::testing::Ts;

std::string OpErr(const Error& e) { return e ? std::string(e.Message()) : "ok"; }

Time At(int64_t seconds) {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds));
}

// A memory world with one file-system object "fs" holding an empty directory.
struct FsWorld {
  std::shared_ptr<wd::testing::MemWorld> w = wd::testing::MemWorld::New();
  Context ctx = Background();
  wd::PeerID sender;
  wd::ObjectStatePtr os;

  explicit FsWorld(FSType t = FSType_FS_NODE) {
    FsOp<FsInitOp> init;
    init.rec.object_key = "fs";
    init.rec.fs_type = t;
    init.rec.timestamp = Ts(100);
    auto out = w->ApplyWorldOp(ctx, &init, sender);
    EXPECT_FALSE(out.err) << out.err.Message();
    auto got = wd::MustGetObject(ctx, *w, "fs");
    EXPECT_TRUE(got);
    if (got) os = *got;
  }

  // The tree as text: "name/" directories, "name=size" files, "name->target" links, with times.
  std::string Dump(bool with_times = false) {
    std::string out;
    auto read = AccessUnixfsObject(
        ctx, *os, false, FSType_FS_NODE,
        [&](ublock::FSTree& tree) {
          out = ublock::testing::TreeFixture().Dump(tree.shared_from_this(), with_times);
          return Error();
        },
        nullptr);
    EXPECT_FALSE(read.err) << read.err.Message();
    return out;
  }

  std::string Read(const Path& path) {
    std::string out;
    auto read = AccessUnixfsObject(
        ctx, *os, false, FSType_FS_NODE,
        [&](ublock::FSTree& tree) -> Error {
          auto at = ublock::LookupFSTreePath(tree.shared_from_this(), path);
          if (at.err) return at.err;
          auto h = at.tree->BuildFileHandle(ctx);
          if (!h) return h.error();
          out.resize((*h)->Size());
          auto [n, err] = (*h)->Read({reinterpret_cast<uint8_t*>(out.data()), out.size()});
          out.resize(n);
          return nullptr;
        },
        nullptr);
    EXPECT_FALSE(read.err) << read.err.Message();
    return out;
  }

  uint64_t Rev() { return os->GetRootRef(ctx)->rev; }
};

TEST(FsOps, RegisteredInTheirFixedOrder) {
  const std::vector<std::string> want = {"mirel/unixfs/init",
                                         "mirel/unixfs/mknod",
                                         "mirel/unixfs/symlink",
                                         "mirel/unixfs/set-permissions",
                                         "mirel/unixfs/set-mod-timestamp",
                                         "mirel/unixfs/write-at",
                                         "mirel/unixfs/truncate",
                                         "mirel/unixfs/copy",
                                         "mirel/unixfs/rename",
                                         "mirel/unixfs/mknod-with-content",
                                         "mirel/unixfs/remove"};
  ASSERT_EQ(UnixfsOpTypes().size(), want.size());
  auto schema = wd::NewSchema({UnixfsOpTypes()});
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(UnixfsOpTypes()[i].id, want[i]);
    auto op = schema->LookupOp(Background(), want[i]);
    ASSERT_TRUE(op && *op) << want[i];
    EXPECT_EQ((*op)->TypeID(), want[i]);
  }
  // Unknown fields survive a decode and encode, after the known ones.
  FsOp<FsInitOp> init;
  init.rec.object_key = "k";
  std::string bytes = init.rec.MarshalVT() + std::string("\x20\x07", 2);  // field 4
  FsOp<FsInitOp> back;
  ASSERT_FALSE(back.UnmarshalVT(bytes));
  EXPECT_EQ(*back.MarshalVT(), bytes);
  // Only the two records that carry content name a payload.
  FsOp<FsMknodWithContentOp> with;
  with.rec.blob_ref = ::db::block::BlockRef();
  EXPECT_NE(dynamic_cast<wd::PayloadOperation*>(static_cast<wd::Operation*>(&with)), nullptr);
  EXPECT_EQ(with.GetPayloadRefs().size(), 1u);
  FsOp<FsWriteAtOp> write;
  EXPECT_EQ(write.GetPayloadRefs().size(), 1u);  // an empty entry without a blob
  EXPECT_EQ(dynamic_cast<wd::PayloadOperation*>(static_cast<wd::Operation*>(&init)), nullptr);
}

TEST(FsOps, Validation) {
  auto path = [](std::vector<std::string> nodes, bool absolute = false) {
    ublock::FSPath p;
    p.nodes = std::move(nodes);
    p.absolute = absolute;
    return proto::runtime::Owned<ublock::FSPath>(p);
  };
  struct Case {
    std::string name;
    std::function<Error()> validate;
    std::string want;
  };
  auto mknod = [&](auto edit) {
    FsOp<FsMknodOp> op;
    op.rec.paths.push_back(path({"a"}));
    op.rec.node_type = ublock::NodeType_FILE;
    op.rec.timestamp = Ts(5);
    edit(op.rec);
    return op.Validate();
  };
  const std::vector<Case> cases = {
      {"init without key", [] { return FsOp<FsInitOp>().Validate(); },
       "object key cannot be empty"},
      {"init without time",
       [] {
         FsOp<FsInitOp> op;
         op.rec.object_key = "k";
         return op.Validate();
       },
       "empty timestamp"},
      {"mknod ok", [&] { return mknod([](FsMknodOp&) {}); }, "ok"},
      {"mknod unknown kind passes",
       [&] { return mknod([](FsMknodOp& r) { r.fs_type = FSType_UNKNOWN; }); }, "ok"},
      {"mknod bad kind",
       [&] { return mknod([](FsMknodOp& r) { r.fs_type = static_cast<FSType>(7); }); },
       "7: invalid fs type"},
      {"mknod symlink",
       [&] { return mknod([](FsMknodOp& r) { r.node_type = ublock::NodeType_SYMLINK; }); },
       "invalid node type for mknod: NodeType_SYMLINK"},
      {"mknod no paths", [&] { return mknod([](FsMknodOp& r) { r.paths.clear(); }); },
       "expected at least one path for mknod"},
      {"mknod absolute",
       [&] { return mknod([&](FsMknodOp& r) { r.paths[0] = path({"a"}, true); }); },
       "absolute path not allowed"},
      {"mknod epoch",
       [&] { return mknod([](FsMknodOp& r) { r.timestamp = ublock::Timestamp{}; }); },
       "empty timestamp"},
      {"mknod negative nanos", [&] { return mknod([](FsMknodOp& r) { r.timestamp->nanos = -1; }); },
       "timestamp (seconds:5 nanos:-1) has out-of-range nanos"},
      {"with content no path", [] { return FsOp<FsMknodWithContentOp>().Validate(); },
       "path is required"},
      {"with content no blob",
       [&] {
         FsOp<FsMknodWithContentOp> op;
         op.rec.path = path({"f"});
         op.rec.timestamp = Ts(5);
         return op.Validate();
       },
       "empty block reference"},
      {"set-permissions no paths", [] { return FsOp<FsSetPermissionsOp>().Validate(); },
       "expected at least one path for set permissions"},
      {"set-mod-timestamp no paths", [] { return FsOp<FsSetModTimestampOp>().Validate(); },
       "expected at least one path for set modification timestamp"},
      {"truncate below zero",
       [] {
         FsOp<FsTruncateOp> op;
         op.rec.timestamp = Ts(5);
         op.rec.file_size = -1;
         return op.Validate();
       },
       "file size cannot be less than zero: -1"},
      {"copy without key",
       [&] {
         FsOp<FsCopyOp> op;
         op.rec.timestamp = Ts(5);
         op.rec.src_path = path({"a"});
         op.rec.dest_path = path({"b"});
         return op.Validate();
       },
       "object key cannot be empty"},
      {"remove no paths",
       [] {
         FsOp<FsRemoveOp> op;
         op.rec.timestamp = Ts(5);
         return op.Validate();
       },
       "expected at least one path for remove"},
      {"remove absent path",
       [] {
         FsOp<FsRemoveOp> op;
         op.rec.timestamp = Ts(5);
         op.rec.paths.emplace_back();
         return op.Validate();
       },
       "empty path"},
      {"remove without key passes",
       [&] {
         FsOp<FsRemoveOp> op;
         op.rec.timestamp = Ts(5);
         op.rec.paths.push_back(path({"a"}));
         return op.Validate();
       },
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(OpErr(c.validate()), c.want) << c.name;
}

TEST(FsOps, InitCreatesAdoptsAndRefuses) {
  FsWorld f(FSType_UNKNOWN);
  EXPECT_EQ(*wd::types::GetObjectType(f.ctx, *f.w, "fs"), "unixfs/fs-node");
  EXPECT_EQ(f.Dump(true), "");
  auto root = f.os->GetRootRef(f.ctx);
  ASSERT_TRUE(root);

  FsOp<FsInitOp> again;
  again.rec.object_key = "fs";
  again.rec.fs_type = FSType_FS_OBJECT;
  again.rec.timestamp = Ts(200);
  EXPECT_EQ(OpErr(f.w->ApplyWorldOp(f.ctx, &again, f.sender).err), "object already exists");
  EXPECT_TRUE(::db::bucket::EqualsRef(f.os->GetRootRef(f.ctx)->ref.get(), root->ref.get()));

  again.rec.fs_overwrite = true;  // a new root; the object's type stays
  EXPECT_FALSE(f.w->ApplyWorldOp(f.ctx, &again, f.sender).err);
  EXPECT_FALSE(::db::bucket::EqualsRef(f.os->GetRootRef(f.ctx)->ref.get(), root->ref.get()));
  EXPECT_EQ(*wd::types::GetObjectType(f.ctx, *f.w, "fs"), "unixfs/fs-node");

  FsOp<FsInitOp> host;
  host.rec.object_key = "hv";
  host.rec.fs_type = FSType_FS_HOST_VOLUME;
  host.rec.timestamp = Ts(1);
  EXPECT_EQ(OpErr(f.w->ApplyWorldOp(f.ctx, &host, f.sender).err), "volume id cannot be empty");
  host.rec.fs_ref = *root->ref;  // a node, not a host volume record: nothing of that kind there
  EXPECT_TRUE(f.w->ApplyWorldOp(f.ctx, &host, f.sender).err);
  EXPECT_FALSE(*f.w->HasObject(f.ctx, "hv"));

  // Applied to an object state, init re-roots whatever fs_overwrite says.
  FsOp<FsInitOp> reroot;
  reroot.rec.timestamp = Ts(300);
  auto out = f.os->ApplyObjectOp(f.ctx, reroot, f.sender);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(f.Dump(), "");
}

TEST(FsOps, TreeChangesThroughTheBuilders) {
  FsWorld f;
  const FSType n = FSType_FS_NODE;
  ublock::NodeTypeOf dir(ublock::NodeType_DIRECTORY), file(ublock::NodeType_FILE);

  auto made = FsMknod(f.ctx, *f.os, f.sender, n, {{"d"}, {"d", "e"}}, dir, 0755, At(10));
  ASSERT_FALSE(made.err) << made.err.Message();
  EXPECT_EQ(made.seqno, f.Rev());
  ASSERT_FALSE(FsMknod(f.ctx, *f.os, f.sender, n, {{"d", "f"}}, file, 04644, At(10)).err);
  ASSERT_FALSE(FsSymlink(f.ctx, *f.os, f.sender, n, {"l"}, {"etc", "x"}, true, At(10)).err);
  EXPECT_EQ(f.Dump(), "d/ d/e/ d/f=0 l->/etc/x ");

  // All or nothing: the second path's parent is missing, so the first node is not kept.
  EXPECT_TRUE(FsMknod(f.ctx, *f.os, f.sender, n, {{"g"}, {"h", "i"}}, dir, 0755, At(10)).err);
  EXPECT_EQ(f.Dump(), "d/ d/e/ d/f=0 l->/etc/x ");

  // Writes: an overwrite inside, an append at the end, and one past the end leaving zeros.
  ASSERT_FALSE(FsWriteAt(f.ctx, *f.w, *f.os, f.sender, n, {"d", "f"}, 0, "abcd", At(20)).err);
  ASSERT_FALSE(FsWriteAt(f.ctx, *f.w, *f.os, f.sender, n, {"d", "f"}, 1, "XY", At(21)).err);
  ASSERT_FALSE(FsWriteAt(f.ctx, *f.w, *f.os, f.sender, n, {"d", "f"}, 4, "ef", At(22)).err);
  ASSERT_FALSE(FsWriteAt(f.ctx, *f.w, *f.os, f.sender, n, {"d", "f"}, 8, "gh", At(23)).err);
  EXPECT_EQ(f.Read({"d", "f"}), std::string("aXYdef\0\0gh", 10));
  EXPECT_EQ(OpErr(FsWriteAt(f.ctx, *f.w, *f.os, f.sender, n, {"d", "f"}, 0, "", At(24)).err),
            "empty blob");
  EXPECT_EQ(OpErr(FsWriteAt(f.ctx, *f.w, *f.os, f.sender, n, {"nope"}, 0, "x", At(24)).err),
            "file does not exist");

  ASSERT_FALSE(FsTruncate(f.ctx, *f.os, f.sender, n, {"d", "f"}, 3, At(30)).err);
  EXPECT_EQ(f.Read({"d", "f"}), "aXY");
  EXPECT_EQ(OpErr(FsTruncate(f.ctx, *f.os, f.sender, n, {"d"}, 3, At(30)).err), "not a file");

  ASSERT_FALSE(FsSetPermissions(f.ctx, *f.os, f.sender, n, {{"d", "f"}}, 04700, At(40)).err);
  ASSERT_FALSE(FsSetModTimestamp(f.ctx, *f.os, f.sender, n, {{"d", "e"}}, At(41)).err);
  EXPECT_EQ(f.Dump(true), "d/[10] d/e/[41] d/f=3[40] l->/etc/x[10] ");
  bool perms_ok = false;
  ASSERT_FALSE(AccessUnixfsObject(
                   f.ctx, *f.os, false, n,
                   [&](ublock::FSTree& t) {
                     auto at = ublock::LookupFSTreePath(t.shared_from_this(), {"d", "f"});
                     perms_ok = !at.err && at.tree->GetPermissions() == 0700;
                     return Error();
                   },
                   nullptr)
                   .err);
  EXPECT_TRUE(perms_ok);

  // Copy and rename go by object key through the world; remove through the object state.
  ASSERT_FALSE(FsCopy(f.ctx, *f.w, f.sender, "fs", n, {"d", "f"}, {"c"}, At(50)).err);
  EXPECT_EQ(OpErr(FsCopy(f.ctx, *f.w, f.sender, "fs", n, {"d"}, {"d", "e", "x"}, At(50)).err),
            "cannot copy/move a path into itself");
  auto renamed = FsRename(f.ctx, *f.w, f.sender, "fs", n, {"c"}, {"d", "e", "c2"}, At(51));
  ASSERT_FALSE(renamed.err) << renamed.err.Message();
  EXPECT_EQ(renamed.seqno, f.Rev());
  EXPECT_EQ(OpErr(FsCopy(f.ctx, *f.w, f.sender, "none", n, {"d"}, {"x"}, At(50)).err),
            "object not found");
  EXPECT_EQ(f.Read({"d", "e", "c2"}), "aXY");
  EXPECT_EQ(OpErr(FsRemove(f.ctx, *f.os, f.sender, n, {{"d"}, {"d", "e"}}, At(60)).err),
            "file does not exist");
  ASSERT_FALSE(FsRemove(f.ctx, *f.os, f.sender, n, {{"d", "e"}, {"l"}}, At(60)).err);
  EXPECT_EQ(f.Dump(), "d/ d/f=3 ");

  // The content of a new node is staged as a blob and linked in by reference.
  ASSERT_FALSE(FsMknodWithContent(f.ctx, *f.w, *f.os, f.sender, n, {"d", "g"}, file, 5,
                                  ::db::block::blob::BytesReader("hello"), 0600, At(70))
                   .err);
  EXPECT_EQ(f.Read({"d", "g"}), "hello");
  auto failing = [](std::span<uint8_t>) {
    return std::pair<size_t, Error>{0, base::errors::New("reader broke")};
  };
  auto broke = FsMknodWithContent(f.ctx, *f.w, *f.os, f.sender, n, {"d", "h"}, file, 5, failing,
                                  0600, At(70));
  EXPECT_TRUE(broke.system);
  EXPECT_EQ(broke.seqno, 0u);
  EXPECT_TRUE(broke.err);
}

TEST(FsOps, KindsOtherThanANodeTreeAreRefused) {
  FsWorld f;
  ublock::NodeTypeOf dir(ublock::NodeType_DIRECTORY);
  struct Case {
    FSType t;
    std::string mknod, symlink, remove;
  };
  for (const Case& c : std::initializer_list<Case>{
           {FSType_UNKNOWN, "FSType_UNKNOWN: invalid fs type", "FSType_UNKNOWN: invalid fs type",
            "FSType_UNKNOWN: invalid fs type"},
           {FSType_FS_OBJECT, "TODO apply mknod to fsobject", "FSType_FS_OBJECT: invalid fs type",
            "TODO remove from fsobject"},
           {FSType_FS_HOST_VOLUME, "cannot modify host volume this way",
            "FSType_FS_HOST_VOLUME: invalid fs type", "cannot modify host volume this way"},
       }) {
    EXPECT_EQ(OpErr(FsMknod(f.ctx, *f.os, f.sender, c.t, {{"a"}}, dir, 0755, At(1)).err), c.mknod);
    EXPECT_EQ(OpErr(FsSymlink(f.ctx, *f.os, f.sender, c.t, {"a"}, {"b"}, false, At(1)).err),
              c.symlink);
    EXPECT_EQ(OpErr(FsRemove(f.ctx, *f.os, f.sender, c.t, {{"a"}}, At(1)).err), c.remove);
  }
  EXPECT_EQ(f.Dump(), "");
}

}  // namespace
}  // namespace db::unixfs::world
