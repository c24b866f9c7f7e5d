#include "db/kvtx/block/iavl/iavl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "db/block/blob/blob.h"
#include "db/block/memstore.h"
#include "db/block/typed.h"
#include "db/kvtx/kvtxtest/model.h"

namespace db::kvtx::block::iavl {
namespace {

using kvtxtest::ModelKeys;

using base::context::Background;

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

struct Fixture {
  std::shared_ptr<bk::MemStore> store = std::make_shared<bk::MemStore>();
  Context ctx = Background();

  // A write transaction over the tree at root (none: an empty tree) owning its block tx.
  std::unique_ptr<Tx> Open(bk::RefPtr root, bool write) {
    auto [btx, c] = bk::NewTransaction(store, nullptr, std::move(root), nullptr);
    if (!write) btx->SetReadOnly();
    auto t = NewTx(ctx, c, btx, write, nullptr);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  // Commits and gives the written root.
  bk::RefPtr CommitRoot(Tx& t) {
    auto btx = t.RootCursor().GetTransaction();
    auto res = btx->WriteAtRoot(ctx, false, nullptr);
    EXPECT_EQ(res.err, nullptr);
    t.Discard();
    return res.ref;
  }
};

[[maybe_unused]] std::vector<std::string> Keys(kvtx::Iterator& it) {
  std::vector<std::string> out;
  while (it.Next()) out.emplace_back(it.Key());
  EXPECT_EQ(it.Err(), nullptr);
  return out;
}

TEST(IavlNode, GoldenEncodingAndValidation) {
  Node n;
  n.height = 1;
  n.size = 2;
  n.key = "b";
  n.left_child_ref = bk::BlockRef();
  n.left_child_ref->hash = net::hash::Hash();
  n.left_child_ref->hash->hash_type = net::hash::HashType_SHA256;
  n.left_child_ref->hash->hash = std::string(32, '\x01');
  // Fields in number order: 1, 2, 3, then 5.
  EXPECT_EQ(Hex(n.MarshalVT()).substr(0, 18), "080110021a01622a26");
  EXPECT_EQ(Validate(&n), nullptr);

  struct Case {
    const char* name;
    std::function<void(Node&)> edit;
    const char* err;
  } cases[] = {
      {"inner with value ref", [](Node& x) { x.value_ref = *x.left_child_ref; },
       "unexpected value ref in non-leaf node"},
      {"inner with blob",
       [](Node& x) {
         x.value_blob = bk::blob::Blob();
         x.value_blob->total_size = 1;
         x.value_blob->raw_data = "x";
       },
       "unexpected value ref blob flag in non-leaf node"},
      {"leaf with both",
       [](Node& x) {
         x.height = 0;
         x.value_ref = *x.left_child_ref;
         x.value_blob = bk::blob::Blob();
         x.value_blob->total_size = 1;
         x.value_blob->raw_data = "x";
       },
       "value_blob cannot be set simultaneously with value_ref"},
      {"bad child digest", [](Node& x) { x.left_child_ref->hash->hash = "short"; }, nullptr},
  };
  for (auto& c : cases) {
    Node m = n;
    c.edit(m);
    Error err = Validate(&m);
    ASSERT_NE(err, nullptr) << c.name;
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.name;
    }
  }
  // An empty reference message counts as absent beside a blob.
  Node leaf;
  leaf.size = 1;
  leaf.key = "a";
  leaf.value_ref = bk::BlockRef();
  leaf.value_blob = bk::blob::Blob();
  leaf.value_blob->total_size = 1;
  leaf.value_blob->raw_data = "x";
  EXPECT_EQ(Validate(&leaf), nullptr);
  NodeBlock nb(leaf);
  EXPECT_EQ(nb.GetBlockRefs()->size(), 3u);
  EXPECT_EQ(nb.ApplySubBlock(5, nullptr), nullptr);
  EXPECT_EQ(nb.ApplySubBlock(8, std::make_shared<NodeBlock>()), bk::ErrUnexpectedType);
}

TEST(IavlTx, ShapeOfFourInsertionsAndRemovals) {
  Fixture f;
  auto t = f.Open(nullptr, true);
  int changed = 0;
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_EQ(t->Set(f.ctx, k, k), nullptr);
  (void)changed;
  ASSERT_TRUE(t->RootNode());
  EXPECT_EQ(t->RootNode()->rec.key, "c");
  EXPECT_EQ(t->Height(), 2u);
  EXPECT_EQ(*t->Size(f.ctx), 4u);
  auto l = FollowLeft(*t->RootNode(), f.ctx, t->RootCursor());
  auto r = FollowRight(*t->RootNode(), f.ctx, t->RootCursor());
  EXPECT_EQ(l->node->rec.key, "b");
  EXPECT_EQ(r->node->rec.key, "d");

  ASSERT_EQ(t->Delete(f.ctx, "a"), nullptr);
  EXPECT_EQ(t->RootNode()->rec.key, "c");
  EXPECT_EQ(*t->Size(f.ctx), 3u);
  EXPECT_EQ(t->Height(), 2u);
  l = FollowLeft(*t->RootNode(), f.ctx, t->RootCursor());
  EXPECT_EQ(l->node->rec.key, "b");
  EXPECT_TRUE(l->node->IsLeaf());
  ASSERT_EQ(t->Delete(f.ctx, "b"), nullptr);
  EXPECT_EQ(t->RootNode()->rec.key, "d");
  EXPECT_EQ(*t->Size(f.ctx), 2u);
  ASSERT_EQ(t->Delete(f.ctx, "zz"), nullptr);
  EXPECT_EQ(*t->Size(f.ctx), 2u);
}

// Walks an iterator to the end, keys in order.
std::vector<std::string> Walk(kvtx::Iterator& it) { return Keys(it); }

void CheckAgainst(const Context& ctx, Tx& t, const std::map<std::string, std::string>& m,
                  std::mt19937& rng) {
  ASSERT_NO_FATAL_FAILURE(kvtxtest::ExpectModelReads(ctx, t, m));
  for (const char* p : {"", "a", "b", "ab", "q", "\xff"}) {
    for (bool rev : {false, true}) {
      auto it = t.Iterate(ctx, p, true, rev);
      ASSERT_EQ(Walk(*it), ModelKeys(m, p, rev)) << "prefix " << p << " rev " << rev;
    }
  }
  std::vector<std::string> scanned;
  ASSERT_EQ(t.ScanPrefix(ctx, "a",
                         [&](std::string_view k, std::string_view v) {
                           EXPECT_EQ(m.at(std::string(k)), v);
                           scanned.emplace_back(k);
                           return Error();
                         }),
            nullptr);
  ASSERT_EQ(scanned, ModelKeys(m, "a", false));
  // Seeks against lower_bound / upper_bound of the model.
  std::vector<std::string> targets;
  for (int i = 0; i < 20; ++i) {
    std::string target(1 + rng() % 3, 'a');
    for (char& c : target) c = static_cast<char>('a' + rng() % 4);
    targets.push_back(std::move(target));
  }
  ASSERT_NO_FATAL_FAILURE(kvtxtest::ExpectSeeksMatchModel(ctx, t, m, targets));
  std::vector<std::string> batch = {"a", "zz", "a"};
  if (!m.empty()) batch.push_back(m.begin()->first);
  ASSERT_NO_FATAL_FAILURE(kvtxtest::ExpectBatchMatchesModel(ctx, t, m, batch));
}

TEST(IavlTx, RandomOperationsMatchAMap) {
  Fixture f;
  std::mt19937 rng(7);
  std::map<std::string, std::string> model;
  bk::RefPtr root;
  for (int round = 0; round < 6; ++round) {
    auto t = f.Open(root, true);
    for (int i = 0; i < 150; ++i) {
      std::string key(1 + rng() % 3, 'a');
      for (char& c : key) c = static_cast<char>('a' + rng() % 4);
      if (rng() % 3 == 0) {
        ASSERT_EQ(t->Delete(f.ctx, key), nullptr);
        model.erase(key);
      } else {
        std::string value = std::to_string(rng() % 1000);
        if (rng() % 10 == 0) value.clear();
        ASSERT_EQ(t->Set(f.ctx, key, value), nullptr);
        model[key] = value;
      }
    }
    CheckAgainst(f.ctx, *t, model, rng);
    root = f.CommitRoot(*t);
    // Read back through a read-only transaction with a decoded-block cache: the read path.
    auto [btx, c] = bk::NewTransaction(f.store, nullptr, root, nullptr);
    btx->SetReadOnly();
    btx->SetDecodedBlockCache(bk::NewDecodedBlockCache());
    auto rt = NewTx(f.ctx, c, btx, false, nullptr);
    ASSERT_TRUE(rt.has_value());
    CheckAgainst(f.ctx, **rt, model, rng);
    (*rt)->Discard();
  }
}

TEST(IavlTx, EdgeCases) {
  Fixture f;
  auto t = f.Open(nullptr, true);
  EXPECT_EQ(t->Get(f.ctx, "").error(), kvtx::ErrEmptyKey());
  EXPECT_FALSE(t->Get(f.ctx, "a")->has_value());
  EXPECT_FALSE(*t->Exists(f.ctx, "a"));
  EXPECT_EQ(*t->GetCursorAtKey(f.ctx, "a"), nullptr);
  EXPECT_EQ(*t->DeleteCursorAtKey(f.ctx, "a"), nullptr);
  auto it = t->Iterate(f.ctx, "", true, false);
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(it->Err(), nullptr);
  it->Close();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->Err(), base::context::Canceled());

  int calls = 0;
  auto [btx, c] = bk::NewTransaction(f.store, nullptr, nullptr, nullptr);
  auto t2 = *NewTx(f.ctx, c, btx, true, [&](const bk::Cursor&) { ++calls; });
  ASSERT_EQ(t2->Set(f.ctx, "a", ""), nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(**t2->Get(f.ctx, "a"), "");
  ASSERT_EQ(t2->Set(f.ctx, "a", "x"), nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*t2->Size(f.ctx), 1u);
  ASSERT_EQ(t2->Delete(f.ctx, "b"), nullptr);
  EXPECT_EQ(calls, 2);
  // A value by reference: the stored block under the cursor.
  auto put = f.store->PutBlock(f.ctx, "raw bytes", nullptr);
  ASSERT_TRUE(put.has_value());
  auto vc = std::make_shared<bk::Cursor>(c.Detach(false));
  vc->ClearAllRefs();
  vc->SetRefAtCursor(bk::Clone(&put->ref), true);
  ASSERT_EQ(t2->SetCursorAtKey(f.ctx, "r", vc, false), nullptr);
  EXPECT_EQ(**t2->Get(f.ctx, "r"), "raw bytes");
  auto gc = *t2->GetCursorAtKey(f.ctx, "r");
  ASSERT_TRUE(gc && *gc);
  auto removed = t2->GetAndDelete(f.ctx, "a");
  EXPECT_EQ(**removed, "x");
  auto dc = t2->DeleteCursorAtKey(f.ctx, "r");
  ASSERT_TRUE(*dc);
  auto leaf = (*dc)->FetchLeaf(f.ctx);
  EXPECT_EQ(**leaf, "raw bytes");
  EXPECT_EQ(*t2->Size(f.ctx), 0u);
  EXPECT_FALSE(t2->Get(f.ctx, "r")->has_value());
  EXPECT_EQ(t2->Commit(f.ctx), nullptr);
  EXPECT_EQ(t2->Commit(f.ctx), nullptr);
  t2->Discard();
}

TEST(IavlIterator, PrefixSeekAndReverse) {
  Fixture f;
  auto t = f.Open(nullptr, true);
  for (const char* k : {"a", "ab", "b", "c"}) ASSERT_EQ(t->Set(f.ctx, k, k), nullptr);
  auto fwd = t->Iterate(f.ctx, "a", true, false);
  EXPECT_EQ(Walk(*fwd), (std::vector<std::string>{"a", "ab"}));
  auto rev = t->Iterate(f.ctx, "a", true, true);
  EXPECT_EQ(Walk(*rev), (std::vector<std::string>{"ab", "a"}));
  auto all = t->Iterate(f.ctx, "", false, true);
  EXPECT_EQ(Walk(*all), (std::vector<std::string>{"c", "b", "ab", "a"}));
  auto s = t->Iterate(f.ctx, "", true, false);
  ASSERT_EQ(s->Seek("aa"), nullptr);
  EXPECT_EQ(s->Key(), "ab");
  ASSERT_EQ(s->Seek("d"), nullptr);
  EXPECT_FALSE(s->Valid());
  auto sr = t->Iterate(f.ctx, "", true, true);
  ASSERT_EQ(sr->Seek("aa"), nullptr);
  EXPECT_EQ(sr->Key(), "a");
  auto v = sr->ValueCopy("old contents");
  EXPECT_EQ(*v, "a");
  // A cancelled context ends the walk with "context canceled".
  auto [cctx, cancel] = base::context::WithCancel(f.ctx);
  auto ci = t->Iterate(cctx, "", true, false);
  EXPECT_TRUE(ci->Next());
  cancel(nullptr);
  EXPECT_FALSE(ci->Next());
  EXPECT_EQ(ci->Err(), base::context::Canceled());
}

TEST(AVLTree, CommitsMoveTheHandle) {
  Fixture f;
  bucket::lookup::Cursor cur;
  cur.SetTransactionStore(f.store);
  AVLTree tree(std::move(cur));
  EXPECT_FALSE(tree.GetRootNodeRef().root_ref);
  {
    auto w = tree.NewTransaction(f.ctx, true);
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ((*w)->Set(f.ctx, "a", "1"), nullptr);
    ASSERT_EQ((*w)->Commit(f.ctx), nullptr);
  }
  EXPECT_TRUE(tree.GetRootNodeRef().root_ref);
  auto r = tree.NewTransaction(f.ctx, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**(*r)->Get(f.ctx, "a"), "1");
  // Readers share the tree; a writer waits for them.
  auto r2 = tree.NewTransaction(f.ctx, false);
  ASSERT_TRUE(r2.has_value());
  (*r)->Discard();
  (*r2)->Discard();
  auto w2 = tree.NewTransaction(f.ctx, true);
  ASSERT_TRUE(w2.has_value());
  (*w2)->Discard();
}

// A crafted tree whose inner child stands as tall as its parent: every walk ends with an error.
TEST(IavlTx, HostileHeightsEndWithAnError) {
  Fixture f;
  auto put = [&](const Node& n) {
    auto r = f.store->PutBlock(f.ctx, n.MarshalVT(), nullptr);
    EXPECT_TRUE(r.has_value());
    return r->ref;
  };
  auto leaf = [&](const char* k) {
    Node n;
    n.size = 1;
    n.key = k;
    n.value_blob = bk::blob::Blob();
    n.value_blob->total_size = 1;
    n.value_blob->raw_data = "v";
    return put(n);
  };
  Node b;
  b.height = 1;
  b.size = 2;
  b.key = "b";
  b.left_child_ref = leaf("a");
  b.right_child_ref = leaf("b");
  Node a;
  a.height = 1;  // Not above its child b.
  a.size = 3;
  a.key = "c";
  a.left_child_ref = put(b);
  a.right_child_ref = leaf("c");
  auto root = std::make_shared<bk::BlockRef>(put(a));
  const std::string want = "iavl node height 1 not below its parent's height 1";
  auto t = f.Open(root, false);
  auto got = t->Get(f.ctx, "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), want);
  auto it = t->Iterate(f.ctx, "", true, false);
  while (it->Next()) {
  }
  ASSERT_NE(it->Err(), nullptr);
  EXPECT_EQ(it->Err().Message(), want);
  auto w = f.Open(root, true);
  Error err = w->Delete(f.ctx, "a");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), want);
}

}  // namespace
}  // namespace db::kvtx::block::iavl
