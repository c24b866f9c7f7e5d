#include "db/kvtx/block/kvstore.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "db/block/memstore.h"
#include "db/block/unmarshal.h"
#include "db/kvtx/block/iavl/iavl.h"
#include "db/kvtx/block/okra/okra.h"

namespace db::kvtx::block {
namespace {

using base::context::Background;
using Model = std::map<std::string, std::string>;

struct Fixture {
  std::shared_ptr<bk::MemStore> store = std::make_shared<bk::MemStore>();
  Context ctx = Background();

  // Writes the model into a new KeyValueStore of the kind and gives its block reference.
  bk::RefPtr Build(KVImplType kind, const Model& m, bk::RefPtr base = nullptr,
                   const std::vector<std::string>& dels = {}) {
    auto [btx, c] = bk::NewTransaction(store, nullptr, base, nullptr);
    if (!base) {
      auto kvs = std::make_shared<KeyValueStoreBlock>();
      kvs->set_impl_type(kind);
      c.SetBlock(kvs, true);
    }
    auto tx = BuildKvTransaction(ctx, c, true);
    EXPECT_TRUE(tx.has_value()) << (tx ? "" : tx.error().Message());
    for (auto& [k, v] : m) {
      Error err = (*tx)->Set(ctx, k, v);
      if (err) {
        ADD_FAILURE() << err.Message() << " " << k;
        break;
      }
    }
    for (auto& k : dels) {
      Error err = (*tx)->Delete(ctx, k);
      EXPECT_EQ(err, nullptr) << err.Message();
    }
    Error cerr = (*tx)->Commit(ctx);
    EXPECT_EQ(cerr, nullptr) << cerr.Message() << " kind " << kind;
    auto res = btx->WriteAtRoot(ctx, false, nullptr);
    EXPECT_EQ(res.err, nullptr);
    return res.ref;
  }
  bk::Cursor At(bk::RefPtr ref) {
    auto [btx, c] = bk::NewTransaction(store, nullptr, std::move(ref), nullptr);
    btx->SetReadOnly();
    return c;
  }
  Model Read(bk::RefPtr ref) {
    auto tx = BuildKvTransaction(ctx, At(std::move(ref)), false);
    EXPECT_TRUE(tx.has_value());
    Model out;
    EXPECT_EQ((*tx)->ScanPrefix(ctx, "",
                                [&](std::string_view k, std::string_view v) {
                                  out[std::string(k)] = std::string(v);
                                  return Error();
                                }),
              nullptr);
    return out;
  }
};

TEST(KeyValueStore, RecordAndImplTypes) {
  KeyValueStore r;
  EXPECT_EQ(Validate(&r).Message(), "KV_IMPL_TYPE_UNKNOWN: unknown block k/v implementation");
  r.impl_type = KVImplType(9);
  EXPECT_EQ(Validate(&r).Message(), "9: unknown block k/v implementation");
  EXPECT_TRUE(base::errors::Is(Validate(&r), ErrUnknownImpl));
  r.impl_type = KV_IMPL_TYPE_OKRA;
  r.okra_root = okra::Root();
  r.okra_root->height = 3;
  EXPECT_EQ(Validate(&r).Message(), "okra_root: okra empty root cannot have height");
  KeyValueStoreBlock b;
  EXPECT_EQ(b.ApplySubBlock(5, std::make_shared<okra::RootBlock>()), nullptr);
  EXPECT_EQ(b.ApplySubBlock(2, std::make_shared<okra::RootBlock>()), bk::ErrUnexpectedType);
  b.set_impl_type(KV_IMPL_TYPE_OKRA_INLINE);
  EXPECT_EQ(b.GetSubBlocks().count(3), 1u);
  ASSERT_EQ(ObjectTypes().size(), 1u);
  EXPECT_EQ(ObjectTypes()[0].type_id, "kv/store");

  Fixture f;
  auto [btx, c] = bk::NewTransaction(f.store, nullptr, nullptr, nullptr);
  auto loaded = LoadKeyValueStore(f.ctx, c);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->impl_type(), KV_IMPL_TYPE_IAVL);
  auto bad = std::make_shared<KeyValueStoreBlock>();
  bad->set_impl_type(KVImplType(9));
  c.SetBlock(bad, true);
  auto t = BuildKvTransaction(f.ctx, c, true);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message().substr(0, 3), "9: ");
}

TEST(KeyValueStore, EveryKindKeepsItsWrites) {
  for (KVImplType kind : {KV_IMPL_TYPE_IAVL, KV_IMPL_TYPE_OKRA, KV_IMPL_TYPE_OKRA_INLINE}) {
    Fixture f;
    Model m;
    for (int i = 0; i < 300; ++i) m["k" + std::to_string(i * 7919 % 1000)] = std::string(i, 'x');
    auto ref = f.Build(kind, m);
    EXPECT_TRUE(f.Read(ref) == m) << kind;
    // A second version on top of the first.
    Model more{{"new", "v"}};
    auto ref2 = f.Build(kind, more, ref, {"k0"});
    Model want = m;
    want["new"] = "v";
    want.erase("k0");
    EXPECT_TRUE(f.Read(ref2) == want) << kind;
    auto rec = bk::UnmarshalBlock<KeyValueStoreBlock>(f.ctx, f.At(ref2));
    ASSERT_TRUE(rec.has_value() && *rec);
    EXPECT_EQ((*rec)->impl_type(), kind);
    KeyValueStore whole = (*rec)->Record();
    EXPECT_EQ(Validate(&whole), nullptr);
  }
}

// Changed keys between random tree pairs against a reference diff.
TEST(ChangedKeys, MatchAReferenceDiff) {
  std::mt19937 rng(3);
  struct Pair {
    KVImplType a, b;
  } kinds[] = {{KV_IMPL_TYPE_IAVL, KV_IMPL_TYPE_IAVL},
               {KV_IMPL_TYPE_OKRA, KV_IMPL_TYPE_OKRA},
               {KV_IMPL_TYPE_OKRA_INLINE, KV_IMPL_TYPE_OKRA_INLINE},
               {KV_IMPL_TYPE_IAVL, KV_IMPL_TYPE_OKRA}};
  for (const Pair& p : kinds) {
    for (int round = 0; round < 4; ++round) {
      Fixture f;
      Model base;
      int n = 50 + static_cast<int>(rng() % 600);
      for (int i = 0; i < n; ++i) base["key" + std::to_string(rng() % 2000)] = std::to_string(i);
      Model changes;
      std::vector<std::string> dels;
      for (int i = 0; i < 1 + static_cast<int>(rng() % 20); ++i) {
        std::string k = "key" + std::to_string(rng() % 2000);
        if (rng() % 3 == 0) {
          dels.push_back(k);
        } else {
          changes[k] = "changed" + std::to_string(i);
        }
      }
      auto ra = f.Build(p.a, base);
      bk::RefPtr rb = p.a == p.b ? f.Build(p.b, changes, ra, dels) : f.Build(p.b, base);
      Model mb = base;
      if (p.a == p.b) {
        for (auto& [k, v] : changes) mb[k] = v;
        for (auto& k : dels) mb.erase(k);
      }
      std::vector<std::string> want;
      std::map<std::string, int> all;
      for (auto& [k, v] : base) all[k] = 0;
      for (auto& [k, v] : mb) all[k] = 0;
      for (auto& [k, unused] : all) {
        auto ia = base.find(k), ib = mb.find(k);
        bool differs = ia == base.end() || ib == mb.end() || ia->second != ib->second;
        if (differs || p.a != p.b) want.push_back(k);
      }
      auto got = ChangedKeysLimited(f.ctx, f.At(ra), f.At(rb), std::nullopt, 1 << 20);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_TRUE(got->complete);
      EXPECT_EQ(got->keys, want) << p.a << "/" << p.b << " round " << round;
      // Random ranges.
      std::vector<KeyRange> ranges;
      for (int i = 0; i < 3; ++i) {
        std::string s = "key" + std::to_string(rng() % 2000);
        std::string e = "key" + std::to_string(rng() % 2000);
        if (e < s) std::swap(s, e);
        ranges.push_back(KeyRange{s, e});
      }
      auto in = ChangedKeysIn(f.ctx, f.At(ra), f.At(rb), ranges);
      ASSERT_TRUE(in.has_value()) << in.error().Message();
      std::vector<std::string> want_in;
      for (auto& k : want) {
        for (auto& r : ranges) {
          if (k >= *r.Start && k < *r.End) {
            want_in.push_back(k);
            break;
          }
        }
      }
      EXPECT_EQ(*in, want_in);
      // Identical trees: nothing, at once.
      auto same = ChangedKeysLimited(f.ctx, f.At(ra), f.At(ra), std::nullopt, 10);
      EXPECT_TRUE(same->complete);
      EXPECT_TRUE(same->keys.empty());
    }
  }
}

TEST(ChangedKeys, RangesAndLimits) {
  auto n = NormalizeKeyRanges({{"c", "f"}, {"b", "d"}, {"f", "g"}});
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(*n[0].Start, "b");
  EXPECT_EQ(*n[0].End, "g");
  Fixture f;
  auto a = f.Build(KV_IMPL_TYPE_IAVL, {{"a", "1"}});
  auto b = f.Build(KV_IMPL_TYPE_IAVL, {{"a", "2"}});
  EXPECT_TRUE(ChangedKeysIn(f.ctx, f.At(a), f.At(b), {})->empty());
  auto zero = ChangedKeysLimited(f.ctx, f.At(a), f.At(b), std::nullopt, 0);
  EXPECT_FALSE(zero->complete);
  auto empty1 = f.Build(KV_IMPL_TYPE_OKRA, {});
  auto both_empty = ChangedKeysLimited(f.ctx, f.At(empty1), f.At(empty1), std::nullopt, 0);
  EXPECT_TRUE(both_empty->complete);
  auto end_excl = ChangedKeysIn(f.ctx, f.At(a), f.At(b), {KeyRange{std::nullopt, "a"}});
  EXPECT_TRUE(end_excl->empty());
  auto open = ChangedKeysIn(f.ctx, f.At(a), f.At(b), {KeyRange{"a", std::nullopt}});
  EXPECT_EQ(*open, std::vector<std::string>{"a"});
}

TEST(Store, WritersCommitsAndRootChanges) {
  Fixture f;
  bucket::lookup::Cursor cur;
  cur.SetTransactionStore(f.store);
  std::vector<bucket::ObjectRef> seen;
  auto st = NewStore(f.ctx, base::log::Logger(), std::move(cur), [&](bucket::ObjectRef r) {
    seen.push_back(std::move(r));
    return Error();
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto& s = **st;
  {
    auto w = s.NewKvtxBlockTransaction(f.ctx, true);
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ((*w)->Set(f.ctx, "a", "1"), nullptr);
    ASSERT_EQ((*w)->Commit(f.ctx), nullptr);
    (*w)->Discard();
  }
  ASSERT_EQ(seen.size(), 1u);
  bucket::ObjectRef r1 = s.GetRootRef();
  EXPECT_TRUE(bucket::EqualsRef(&r1, &seen[0]));
  auto rd = s.NewKvtxBlockTransaction(f.ctx, false);
  EXPECT_EQ(**(*rd)->Get(f.ctx, "a"), "1");
  EXPECT_EQ((*rd)->Commit(f.ctx), kvtx::ErrReadOnly());
  (*rd)->Discard();
  auto rec = bk::UnmarshalBlock<KeyValueStoreBlock>(f.ctx, f.At(bk::Clone(r1.root_ref.get())));
  EXPECT_EQ((*rec)->impl_type(), KV_IMPL_TYPE_IAVL);
  EXPECT_TRUE((*rec)->iavl_root);

  // A second writer waits for the first; a cancelled wait gives the context's error.
  auto w1 = s.NewKvtxBlockTransaction(f.ctx, true);
  ASSERT_TRUE(w1.has_value());
  auto [cctx, cancel] = base::context::WithCancel(f.ctx);
  cancel(nullptr);
  EXPECT_EQ(s.NewKvtxBlockTransaction(cctx, true).error(), base::context::Canceled());
  // The same root keeps the writer; another root discards it.
  EXPECT_EQ(s.SetRootRef(f.ctx, r1), nullptr);
  ASSERT_EQ((*w1)->Set(f.ctx, "b", "2"), nullptr);
  bucket::ObjectRef empty;
  ASSERT_EQ(s.SetRootRef(f.ctx, empty), nullptr);
  EXPECT_EQ((*w1)->Commit(f.ctx), kvtx::ErrDiscarded());
  auto w2 = s.NewKvtxBlockTransaction(f.ctx, true);
  ASSERT_TRUE(w2.has_value());
  EXPECT_FALSE((*w2)->Get(f.ctx, "a")->has_value());
  std::thread waiter([&] {
    auto w3 = s.NewKvtxBlockTransaction(f.ctx, true);
    EXPECT_TRUE(w3.has_value());
    EXPECT_EQ(**(*w3)->Get(f.ctx, "c"), "3");
    (*w3)->Discard();
  });
  ASSERT_EQ((*w2)->Set(f.ctx, "c", "3"), nullptr);
  ASSERT_EQ((*w2)->Commit(f.ctx), nullptr);
  waiter.join();
  (*w2)->Discard();
  (*w2)->Discard();
}

}  // namespace
}  // namespace db::kvtx::block
