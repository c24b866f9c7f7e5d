#include "db/block/cursor.h"

#include <gtest/gtest.h>

#include <random>

#include "db/block/graph_test_blocks.h"
#include "db/block/memstore.h"
#include "db/kvtx/kvtx.h"
#include "net/hash/hash.h"

namespace db::block {
namespace {

namespace errors = base::errors;
using base::context::Background;
using graphtest::PartBlock;
using graphtest::TreeBlock;
using graphtest::TreeCtor;
using graphtest::TreeNode;

RefPtr RefOf(std::string_view data) {
  return std::make_shared<BlockRef>(*BuildBlockRef(data, nullptr));
}

using graphtest::TreeAt;

// A store that records the encodings put into it, in order.
class RecordingStore final : public graphtest::MemForwardingStore {
 public:
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override {
    puts.emplace_back(data);
    if (opts) put_opts.push_back(opts->CloneVT());
    return mem.PutBlock(ctx, data, opts);
  }

  std::vector<std::string> puts;
  std::vector<PutOpts> put_opts;
};

// Commits a three-level chain root -> mid (field 2) -> leaf (field 3) and returns its root.
RefPtr CommitChain(const Context& ctx, StorePtr store) {
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  root.SetBlock(std::make_shared<TreeBlock>("root"), true);
  Cursor mid = root.FollowRef(2, nullptr);
  mid.SetBlock(std::make_shared<TreeBlock>("mid"), true);
  Cursor leaf = mid.FollowRef(3, nullptr);
  leaf.SetBlock(std::make_shared<TreeBlock>("leaf"), true);
  auto res = tx->Write(ctx, false);
  EXPECT_FALSE(res.err) << res.err.Message();
  return res.ref;
}

TEST(Cursor, FollowRefKeepsTheFirstNode) {
  auto [tx, root] = NewTransaction(nullptr, nullptr, nullptr, nullptr);
  RefPtr r1 = RefOf("one"), r2 = RefOf("two");
  Cursor a = root.FollowRef(5, r1);
  Cursor b = root.FollowRef(5, r2);
  EXPECT_TRUE(a.SamePosition(b));
  EXPECT_EQ(b.GetRef(), r1);
  EXPECT_TRUE(root.GetExistingRef(5).SamePosition(a));
  EXPECT_FALSE(root.GetExistingRef(6));
  ASSERT_EQ(a.Parents().size(), 1u);
  EXPECT_TRUE(a.Parents()[0].SamePosition(root));
  EXPECT_FALSE(a.IsDirty());
}

TEST(Cursor, FollowSubBlock) {
  auto [tx, root] = NewTransaction(nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(root.FollowSubBlock(5));  // not loaded
  root.SetBlock(std::make_shared<RefBlock>(), false);
  EXPECT_FALSE(root.FollowSubBlock(5));  // no inline parts
  auto tree = std::make_shared<TreeBlock>("t");
  root.SetBlock(tree, false);
  EXPECT_FALSE(root.FollowSubBlock(4));  // no constructor at that field
  Cursor part = root.FollowSubBlock(5);
  ASSERT_TRUE(part);
  EXPECT_TRUE(part.IsSubBlock());
  ASSERT_NE(tree->part, nullptr);
  EXPECT_EQ(part.GetBlock().first.get(), static_cast<Object*>(tree->part.get()));
}

TEST(Cursor, MarkDirtyReachesTheRootAndStops) {
  auto [tx, root] = NewTransaction(nullptr, nullptr, nullptr, nullptr);
  Cursor mid = root.FollowRef(2, RefOf("m"));
  Cursor leaf = mid.FollowRef(3, RefOf("l"));
  Cursor other = mid.FollowRef(4, RefOf("o"));
  leaf.MarkDirty();
  EXPECT_TRUE(leaf.IsDirty());
  EXPECT_TRUE(mid.IsDirty());
  EXPECT_TRUE(root.IsDirty());
  EXPECT_FALSE(other.IsDirty());
  other.MarkDirty();
  EXPECT_TRUE(other.IsDirty());
}

TEST(Cursor, SetRefMovesACleanNode) {
  auto ctx = Background();
  auto store = std::make_shared<RecordingStore>();
  RefPtr root_ref = CommitChain(ctx, store);
  store->puts.clear();

  auto [tx, root] = NewTransaction(store, nullptr, root_ref, nullptr);
  auto rb = TreeAt(ctx, root);
  Cursor mid = root.FollowRef(2, Clone(rb->rec.a.get()));
  auto mb = TreeAt(ctx, mid);
  Cursor leaf = mid.FollowRef(3, Clone(mb->rec.b.get()));
  ASSERT_NE(TreeAt(ctx, leaf), nullptr);

  // Link the clean leaf directly under the root at field 4: the leaf moves, the root changes.
  root.SetRef(4, leaf);
  EXPECT_TRUE(leaf.IsDirty());
  EXPECT_TRUE(root.IsDirty());
  auto res = tx->Write(ctx, false);
  ASSERT_FALSE(res.err) << res.err.Message();
  // The leaf kept its ref; both of its parents, now mid and root, are written again.
  ASSERT_EQ(store->puts.size(), 2u);
  EXPECT_TRUE(EqualsRef(rb->rec.c.get(), leaf.GetRef().get()));
  EXPECT_TRUE(EqualsRef(mb->rec.b.get(), leaf.GetRef().get()));
  EXPECT_EQ(leaf.Parents().size(), 2u);
  EXPECT_FALSE(leaf.IsDirty());

  // A sub-block linked by ref becomes a referenced block and is not moved.
  Cursor part = root.FollowSubBlock(5);
  ASSERT_TRUE(part);
  Cursor holder = root.FollowRef(3, nullptr);
  holder.SetBlock(std::make_shared<TreeBlock>("holder"), true);
  holder.SetRef(2, part);
  EXPECT_FALSE(part.IsSubBlock());
}

TEST(Transaction, CommitWritesChildrenFirst) {
  auto ctx = Background();
  auto store = std::make_shared<RecordingStore>();
  RefPtr root_ref = CommitChain(ctx, store);
  ASSERT_NE(root_ref, nullptr);
  ASSERT_EQ(store->puts.size(), 3u);
  // Writes run in parallel, so the puts are found by their content: each encoding holds the
  // reference of the one below.
  std::map<std::string, size_t> at;
  std::map<std::string, TreeNode> put;
  for (size_t i = 0; i < store->puts.size(); ++i) {
    TreeNode n;
    ASSERT_FALSE(n.UnmarshalVT(store->puts[i]));
    at[n.text] = i;
    put[n.text] = n;
  }
  ASSERT_EQ(at.size(), 3u);
  EXPECT_TRUE(EqualsRef(put["mid"].b.get(), RefOf(store->puts[at["leaf"]]).get()));
  EXPECT_TRUE(EqualsRef(put["root"].a.get(), RefOf(store->puts[at["mid"]]).get()));
  EXPECT_TRUE(EqualsRef(root_ref.get(), RefOf(store->puts[at["root"]]).get()));
  // Each put carries its known outgoing references.
  const PutOpts& root_opts = store->put_opts[at["root"]];
  EXPECT_TRUE(root_opts.refs_known);
  ASSERT_EQ(root_opts.refs.size(), 1u);
  EXPECT_TRUE(EqualsRef(root_opts.refs[0].get(), put["root"].a.get()));
  EXPECT_TRUE(store->put_opts[at["leaf"]].refs_known);
  EXPECT_TRUE(store->put_opts[at["leaf"]].refs.empty());

  // Editing the leaf rewrites the path to the root, and nothing else.
  store->puts.clear();
  auto [tx, rc] = NewTransaction(store, nullptr, root_ref, nullptr);
  auto rb = TreeAt(ctx, rc);
  Cursor side = rc.FollowRef(4, nullptr);  // an unloaded, clean sibling
  Cursor mc = rc.FollowRef(2, Clone(rb->rec.a.get()));
  auto mb = TreeAt(ctx, mc);
  Cursor lc = mc.FollowRef(3, Clone(mb->rec.b.get()));
  auto lb = TreeAt(ctx, lc);
  EXPECT_EQ(lb->rec.text, "leaf");
  auto changed = std::make_shared<TreeBlock>("leaf2");
  lc.SetBlock(changed, true);
  auto res = tx->Write(ctx, false);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(store->puts.size(), 3u);
  EXPECT_FALSE(side.IsDirty());

  auto [tx2, again] = NewTransaction(store, nullptr, res.ref, nullptr);
  auto r2 = TreeAt(ctx, again);
  auto m2 = TreeAt(ctx, again.FollowRef(2, Clone(r2->rec.a.get())));
  auto l2 = TreeAt(ctx, again.FollowRef(2, nullptr).FollowRef(3, Clone(m2->rec.b.get())));
  EXPECT_EQ(l2->rec.text, "leaf2");
}

TEST(Transaction, CleanCommitAndReadOnly) {
  auto ctx = Background();
  auto store = std::make_shared<RecordingStore>();
  RefPtr r = RefOf("stored");
  auto [tx, root] = NewTransaction(store, nullptr, r, nullptr);
  auto res = tx->Write(ctx, false);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.ref, r);
  EXPECT_TRUE(res.cursor.SamePosition(root));
  EXPECT_TRUE(store->puts.empty());

  tx->SetReadOnly();
  root.MarkDirty();
  EXPECT_TRUE(errors::Is(tx->Write(ctx, false).err, kvtx::ErrReadOnly()));

  auto [other, oroot] = NewTransaction(store, nullptr, nullptr, nullptr);
  auto [tx3, root3] = NewTransaction(store, nullptr, nullptr, nullptr);
  EXPECT_TRUE(tx3->WriteAtRoot(ctx, false, &oroot).err == ErrCursorTransactionMismatch);
  EXPECT_TRUE(tx3->SetRoot(oroot) == ErrCursorTransactionMismatch);
}

TEST(Transaction, HashTypeComesFromOptionsThenStore) {
  auto ctx = Background();
  PutOpts o;
  o.force_block_ref = *RefOf("x");
  auto [a, ra] =
      NewTransaction(std::make_shared<MemStore>(net::hash::HashType_BLAKE3), nullptr, nullptr, &o);
  EXPECT_EQ(a->GetPutOpts().hash_type, net::hash::HashType_BLAKE3);
  EXPECT_FALSE(a->GetPutOpts().force_block_ref);
  ra.SetBlock(std::make_shared<TreeBlock>("b3"), true);
  auto res = a->Write(ctx, false);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.ref->GetHash().GetHashType(), net::hash::HashType_BLAKE3);
  auto [b, rb] = NewTransaction(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(b->GetPutOpts().hash_type, net::hash::HashType_SHA256);
}

TEST(Transaction, EmptyEncodingAndSubBlocks) {
  auto ctx = Background();
  auto store = std::make_shared<RecordingStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  auto rootb = std::make_shared<TreeBlock>("root");
  rootb->rec.b = *RefOf("old");
  root.SetBlock(rootb, true);
  // A child whose encoding is empty is not written; the parent gets an empty reference.
  Cursor empty = root.FollowRef(3, RefOf("old"));
  empty.SetBlock(std::make_shared<TreeBlock>(), true);
  // A changed inline part is applied into its parent, never written alone.
  Cursor part = root.FollowSubBlock(5);
  auto pb = std::dynamic_pointer_cast<PartBlock>(part.GetBlock().first);
  pb->rec.note = "inline";
  pb->rec.ref = *RefOf("linked");
  part.MarkDirty();
  auto res = tx->Write(ctx, false);
  ASSERT_FALSE(res.err) << res.err.Message();
  ASSERT_EQ(store->puts.size(), 1u);
  EXPECT_EQ(empty.GetRef(), nullptr);
  TreeNode back;
  ASSERT_FALSE(back.UnmarshalVT(store->puts[0]));
  EXPECT_FALSE(back.b);
  EXPECT_EQ(back.GetPart().note, "inline");
  ASSERT_EQ(store->put_opts[0].refs.size(), 1u);  // the part's reference
  EXPECT_TRUE(EqualsRef(store->put_opts[0].refs[0].get(), RefOf("linked").get()));

  // A commit positioned at the empty node gives none.
  empty.SetBlock(std::make_shared<TreeBlock>(), true);
  auto at = tx->WriteAtRoot(ctx, false, &empty);
  EXPECT_FALSE(at.err);
  EXPECT_EQ(at.ref, nullptr);
}

TEST(Transaction, ReferenceCycle) {
  auto ctx = Background();
  auto store = std::make_shared<RecordingStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  root.SetBlock(std::make_shared<TreeBlock>("root"), true);
  Cursor a = root.FollowRef(2, nullptr);
  a.SetBlock(std::make_shared<TreeBlock>("a"), true);
  Cursor b = a.FollowRef(2, nullptr);
  b.SetBlock(std::make_shared<TreeBlock>("b"), true);
  b.SetRef(3, a);
  auto res = tx->Write(ctx, false);
  EXPECT_TRUE(res.err == ErrReferenceCycle) << res.err.Message();
  EXPECT_TRUE(store->puts.empty());
  b.ClearRef(3);  // break the cycle so the nodes can go
}

TEST(Transaction, ReleaseDropsTheLoadedGraph) {
  auto ctx = Background();
  auto store = std::make_shared<RecordingStore>();
  RefPtr root_ref = CommitChain(ctx, store);
  auto [tx, root] = NewTransaction(store, nullptr, root_ref, nullptr);
  auto rb = TreeAt(ctx, root);
  Cursor mid = root.FollowRef(2, Clone(rb->rec.a.get()));
  TreeAt(ctx, mid);
  mid.SetBlock(std::make_shared<TreeBlock>("mid2"), true);
  auto res = tx->Write(ctx, true);
  ASSERT_FALSE(res.err);
  EXPECT_FALSE(root.GetExistingRef(2));
  EXPECT_FALSE(root.IsDirty());
  // Following again loads the new child from the store.
  auto rb2 = TreeAt(ctx, root);
  auto mb2 = TreeAt(ctx, root.FollowRef(2, Clone(rb2->rec.a.get())));
  EXPECT_EQ(mb2->rec.text, "mid2");
}

TEST(Transaction, CanceledContext) {
  auto store = std::make_shared<RecordingStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  root.SetBlock(std::make_shared<TreeBlock>("root"), true);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  auto res = tx->Write(ctx, false);
  EXPECT_TRUE(res.err == base::context::Canceled()) << res.err.Message();
  EXPECT_EQ(res.ref, nullptr);
  EXPECT_TRUE(res.cursor);
}

TEST(Transaction, RandomTreeRoundTrip) {
  auto ctx = Background();
  auto store = std::make_shared<MemStore>();
  std::mt19937 rng(7);
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  // Build a random tree of up to 300 nodes, remembering each node's text by path.
  std::map<std::string, std::string> want;
  std::vector<std::pair<Cursor, std::string>> open{{root, ""}};
  int made = 0;
  while (!open.empty() && made < 300) {
    auto [c, path] = open.back();
    open.pop_back();
    std::string text = "node-" + std::to_string(made++) + "-" + std::to_string(rng());
    c.SetBlock(std::make_shared<TreeBlock>(text), true);
    want[path] = text;
    for (uint32_t id = 2; id <= 4; ++id) {
      if (rng() % 3 == 0) continue;
      open.emplace_back(c.FollowRef(id, nullptr), path + char('0' + id));
    }
  }
  for (auto& [c, path] : open) c.SetBlock(std::make_shared<TreeBlock>(), true);
  auto res = tx->Write(ctx, true);
  ASSERT_FALSE(res.err) << res.err.Message();

  auto [rtx, rroot] = NewTransaction(store, nullptr, res.ref, nullptr);
  rtx->SetReadOnly();
  std::map<std::string, std::string> got;
  std::vector<std::pair<Cursor, std::string>> stack{{rroot, ""}};
  while (!stack.empty()) {
    auto [c, path] = stack.back();
    stack.pop_back();
    auto b = TreeAt(ctx, c);
    ASSERT_NE(b, nullptr);
    got[path] = b->rec.text;
    auto refs = c.GetAllRefs(false);
    ASSERT_TRUE(refs);
    for (auto& [id, child] : *refs) {
      if (id >= 2 && id <= 4) stack.emplace_back(child, path + char('0' + id));
    }
  }
  EXPECT_EQ(got, want);
}

TEST(Cursor, ReadsCheckTheDigest) {
  auto ctx = Background();
  // A store that answers every read with the same bytes, whatever the reference.
  class LyingStore final : public StoreOps {
   public:
    Result<std::optional<std::string>> GetBlock(const Context&, const BlockRef&) override {
      return std::optional<std::string>(TreeNode{}.MarshalVT() + "\x0a\x01x");
    }
    Result<bool> GetBlockExists(const Context&, const BlockRef&) override { return true; }
    HashType GetHashType() const override { return net::hash::HashType_UNKNOWN; }
    Result<PutResult> PutBlock(const Context&, std::string_view, const PutOpts*) override {
      return errors::Fail(errors::New("read only"));
    }
    Error RmBlock(const Context&, const BlockRef&) override { return nullptr; }
    Result<std::optional<BlockStat>> StatBlock(const Context&, const BlockRef&) override {
      return std::optional<BlockStat>();
    }
    Result<bool> Sync(const Context&) override { return false; }
  };
  auto [tx, root] = NewTransaction(std::make_shared<LyingStore>(), nullptr, RefOf("real"), nullptr);
  auto b = root.Unmarshal(ctx, TreeCtor());
  ASSERT_FALSE(b);
  EXPECT_TRUE(errors::Is(b.error(), net::hash::ErrHashMismatch)) << b.error().Message();
  EXPECT_FALSE(root.GetBlock().first);

  auto [tx2, missing] =
      NewTransaction(std::make_shared<MemStore>(), nullptr, RefOf("gone"), nullptr);
  auto nf = missing.Unmarshal(ctx, TreeCtor());
  ASSERT_FALSE(nf);
  EXPECT_TRUE(errors::Is(nf.error(), ErrNotFound));

  auto [tx3, none] = NewTransaction(nullptr, nullptr, RefOf("x"), nullptr);
  EXPECT_TRUE(none.Unmarshal(ctx, TreeCtor()).error() == ErrNoStore);
  // An empty ref gives the constructor's empty object, installed at the node.
  auto [tx4, fresh] = NewTransaction(nullptr, nullptr, nullptr, nullptr);
  auto e1 = fresh.Unmarshal(ctx, TreeCtor());
  auto e2 = fresh.Unmarshal(ctx, TreeCtor());
  ASSERT_TRUE(e1 && e2 && *e1);
  EXPECT_EQ(e1->get(), e2->get());
  EXPECT_EQ(*fresh.Unmarshal(ctx, nullptr), *e1);
}

TEST(Cursor, SetAsSubBlockChecks) {
  auto [tx, root] = NewTransaction(nullptr, nullptr, nullptr, nullptr);
  auto [other, oroot] = NewTransaction(nullptr, nullptr, nullptr, nullptr);
  Cursor none;
  Cursor empty = root.FollowRef(2, nullptr);
  Cursor tree = root.FollowRef(3, nullptr);
  tree.SetBlock(std::make_shared<TreeBlock>("t"), false);
  Cursor refblk = root.FollowRef(4, nullptr);
  refblk.SetBlock(std::make_shared<RefBlock>(), false);
  struct Case {
    const char* name;
    Cursor part, container;
    Error want;
  } cases[] = {
      {"no cursor", none, tree, ErrNilCursor},
      {"other transaction", tree, oroot, ErrCursorsTransactionDiffer},
      {"no block", empty, tree, ErrNilBlock},
      {"container without parts", tree, refblk, ErrNotBlockWithSubBlocks},
      {"part is not a sub-block", refblk, tree, ErrNotSubBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.part.SetAsSubBlock(5, c.container) == c.want);
  }
  EXPECT_TRUE(tree.SetAsSubBlock(5, tree) == ErrSubBlockOfItself);

  // Moving a part into another container applies it there and dirties that container.
  Cursor part = tree.FollowSubBlock(5);
  Cursor box = root.FollowRef(6, nullptr);
  auto boxb = std::make_shared<TreeBlock>("box");
  box.SetBlock(boxb, false);
  ASSERT_FALSE(part.SetAsSubBlock(5, box));
  EXPECT_EQ(static_cast<Object*>(boxb->part.get()), part.GetBlock().first.get());
  EXPECT_TRUE(box.IsDirty());
  ASSERT_EQ(part.Parents().size(), 1u);
  EXPECT_TRUE(part.Parents()[0].SamePosition(box));
}

TEST(Cursor, DetachAndDiscard) {
  auto [tx, root] = NewTransaction(nullptr, nullptr, nullptr, nullptr);
  Cursor mid = root.FollowRef(2, RefOf("m"));
  Cursor leaf = mid.FollowRef(3, RefOf("l"));
  EXPECT_FALSE(root.DiscardDetached());
  EXPECT_FALSE(mid.DiscardDetached());
  Cursor copy = mid.Detach(true);
  EXPECT_TRUE(copy.Parents().empty());
  EXPECT_EQ(leaf.Parents().size(), 2u);
  auto kids = copy.DiscardDetached();
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_TRUE(kids->at(3).SamePosition(leaf));
  EXPECT_EQ(leaf.Parents().size(), 1u);
}

TEST(ExtractBlockRefs, OwnThenInlineInFieldOrder) {
  EXPECT_TRUE(ExtractBlockRefs(nullptr)->empty());
  struct Plain : Object {};
  Plain p;
  EXPECT_TRUE(ExtractBlockRefs(&p)->empty());
  TreeBlock t("t");
  t.rec.c = *RefOf("c");
  t.rec.a = *RefOf("a");
  t.rec.b = BlockRef();  // empty: dropped
  t.part = std::make_shared<PartBlock>();
  t.part->rec.ref = *RefOf("p");
  auto refs = ExtractBlockRefs(&t);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0], t.rec.a.get());
  EXPECT_EQ((*refs)[1], t.rec.c.get());
  EXPECT_EQ((*refs)[2], t.part->rec.ref.get());
}

}  // namespace
}  // namespace db::block
