#include "db/kvtx/block/okra/okra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "db/block/blob/blob.h"
#include "db/block/memstore.h"
#include "db/kvtx/block/okra/internal.h"
#include "db/kvtx/kvtxtest/model.h"

namespace db::kvtx::block::okra {
namespace {

using base::context::Background;
using kvtxtest::Model;
using kvtxtest::ModelKeys;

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

  std::unique_ptr<Tx> Open(bk::RefPtr root, bool write, bool inline_values = false,
                           bool cache = false) {
    auto [btx, c] = bk::NewTransaction(store, nullptr, std::move(root), nullptr);
    if (!write) btx->SetReadOnly();
    if (cache) btx->SetDecodedBlockCache(bk::NewDecodedBlockCache());
    auto t = inline_values ? NewTxWithInlineValues(ctx, c, btx, write, nullptr)
                           : NewTx(ctx, c, btx, write, nullptr);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
    return std::move(*t);
  }
  // Writes the transaction's block graph and gives the root block's reference.
  bk::RefPtr Write(Tx& t) {
    auto res = t.RootCursor().GetTransaction()->WriteAtRoot(ctx, false, nullptr);
    EXPECT_EQ(res.err, nullptr);
    return res.ref;
  }
};

std::string RandKey(std::mt19937& rng, int alphabet = 6, int maxlen = 4) {
  std::string k(1 + rng() % maxlen, 'a');
  for (char& c : k) c = static_cast<char>('a' + rng() % alphabet);
  return k;
}

std::vector<std::string> Walk(kvtx::Iterator& it) {
  std::vector<std::string> out;
  while (it.Next()) out.emplace_back(it.Key());
  EXPECT_EQ(it.Err(), nullptr);
  return out;
}

void CheckAgainst(const Context& ctx, Tx& t, const Model& m, std::mt19937& rng) {
  ASSERT_NO_FATAL_FAILURE(kvtxtest::ExpectModelReads(ctx, t, m));
  for (int i = 0; i < 30; ++i) {
    std::string k = RandKey(rng);
    auto got = t.Get(ctx, k);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->has_value(), m.contains(k)) << k;
  }
  for (const char* p : {"", "a", "b", "ab", "zz"}) {
    for (bool rev : {false, true}) {
      auto it = t.Iterate(ctx, p, true, rev);
      ASSERT_EQ(Walk(*it), ModelKeys(m, p, rev)) << "prefix " << p << " rev " << rev;
    }
  }
  std::vector<std::string> targets;
  for (int i = 0; i < 30; ++i) targets.push_back(RandKey(rng));
  ASSERT_NO_FATAL_FAILURE(kvtxtest::ExpectSeeksMatchModel(ctx, t, m, targets));
  std::vector<std::string> batch;
  for (int i = 0; i < 40; ++i) batch.push_back(RandKey(rng));
  ASSERT_NO_FATAL_FAILURE(kvtxtest::ExpectBatchMatchesModel(ctx, t, m, batch));
}

TEST(OkraHash, Vectors) {
  EXPECT_EQ(Hex(MustAnchorHash()), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(Hex(*HashEntryRange({})), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(Hex(*HashLeaf("a", nullptr, false)), "f39bd65e0288b1f54b1f9d0aed568987");
  EXPECT_EQ(Hex(*HashLeaf("a", nullptr, true)), "e828f56e79f447ca2531922c6206d5f8");
  EXPECT_TRUE(IsBoundary(std::string("\x07\xff\xff\xff", 4)));
  EXPECT_FALSE(IsBoundary(std::string("\x08\x00\x00\x00", 4)));
  EXPECT_FALSE(IsBoundary(std::string("\x00\x00", 2)));
  bk::blob::Blob b;
  b.total_size = 1;
  b.raw_data = "x";
  bk::BlockRef r;
  r.hash = net::hash::Hash();
  r.hash->hash_type = net::hash::HashType_SHA256;
  r.hash->hash = std::string(32, '\x02');
  EXPECT_EQ(*HashBuildEntry("k", &r, false, &b), *HashBuildEntry("k", nullptr, true, &b));
}

// A valid level-0 page of [anchor, "b", "d"].
Page SmallPage() {
  Page p;
  auto add = [&](bool anchor, std::string key) {
    Entry e;
    e.anchor = anchor;
    e.key = key;
    e.hash = anchor ? MustAnchorHash() : *HashLeaf(key, nullptr, false);
    e.size = anchor ? 0 : 1;
    p.entries.emplace_back(std::move(e));
  };
  add(true, "");
  add(false, "b");
  add(false, "d");
  EXPECT_EQ(RefreshPage(p), nullptr);
  return p;
}

TEST(OkraPage, GoldenEncodingAndValidation) {
  Page p = SmallPage();
  std::string enc = p.MarshalVT();
  // Level 0 writes no field 1: the lower bound comes first, the entries after the page hash.
  EXPECT_EQ(Hex(enc.substr(0, 9)), "120162200128023210");
  EXPECT_EQ(Hex(enc.substr(25, 1)), "3a");
  // The anchor entry: flag, hash, no key and no size.
  EXPECT_EQ(Hex(enc.substr(26, 5)), "1408011a10");
  Page back;
  ASSERT_EQ(back.UnmarshalVT(enc), nullptr);
  EXPECT_EQ(back.MarshalVT(), enc);
  EXPECT_EQ(Validate(&p), nullptr);

  struct Case {
    const char* name;
    std::function<void(Page&)> edit;
    const char* err;
  } cases[] = {
      {"empty", [](Page& x) { x = Page(); },
       "level 0 entries 0 page_hash_len 0: okra page metadata is invalid"},
      {"short page hash",
       [](Page& x) {
         x.level = 2;
         x.page_hash.resize(15);
       },
       "level 2 entries 3 page_hash_len 15: okra page metadata is invalid"},
      {"unsorted", [](Page& x) { std::swap(x.entries[1]->key, x.entries[2]->key); },
       "entry 2: okra entries must be strictly sorted"},
      {"anchor late",
       [](Page& x) {
         x.entries[1]->anchor = true;
         x.entries[1]->key.clear();
       },
       "entry 1 invalid anchor: okra entry metadata is invalid"},
      {"anchor key", [](Page& x) { x.entries[0]->key = "a"; },
       "entry 0 invalid anchor: okra entry metadata is invalid"},
      {"hash length", [](Page& x) { x.entries[1]->hash.resize(3); },
       "entry 1 hash_len 3: okra entry metadata is invalid"},
      {"lower bound on anchor page", [](Page& x) { x.lower_bound = "c"; },
       "anchor page lower bound: okra page metadata is invalid"},
      {"upper bound at first key", [](Page& x) { x.upper_bound = "b"; },
       "upper bound before first key: okra page metadata is invalid"},
      {"size", [](Page& x) { x.size = 7; }, "size 7 != 2: okra page metadata is invalid"},
      {"inline value flag", [](Page& x) { x.entries[1]->value_blob = bk::blob::Blob(); },
       "entry 1 ambiguous inline value: okra entry metadata is invalid"},
      {"anchor value", [](Page& x) { x.entries[0]->value_is_blob = true; },
       "entry 0 anchor value: okra entry metadata is invalid"},
  };
  for (auto& c : cases) {
    Page m = p;
    c.edit(m);
    Error err = Validate(&m);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
    // The flat page reads the same bytes and refuses them with the same text.
    FlatPage fp;
    ASSERT_EQ(fp.UnmarshalDecodedBlock(m.MarshalVT()), nullptr) << c.name;
    Error ferr = fp.ValidateDecodedBlock();
    ASSERT_NE(ferr, nullptr) << c.name;
    EXPECT_EQ(ferr.Message(), c.err) << c.name;
  }
  PageBlock pb(p);
  EXPECT_EQ(pb.ApplyBlockRef(999999, nullptr), nullptr);
  EXPECT_EQ(pb.ApplyBlockRef(EntryChildRefID(3), nullptr), ErrEntryMetadata);
}

TEST(OkraFlatPage, DecodingAndSearch) {
  Page p = SmallPage();
  std::string enc = p.MarshalVT() + std::string("\x48\x05", 2);  // unknown field 9
  FlatPage fp;
  ASSERT_EQ(fp.UnmarshalDecodedBlock(enc), nullptr);
  EXPECT_EQ(fp.ValidateDecodedBlock(), nullptr);
  EXPECT_EQ(*fp.MarshalVT(), enc);
  EXPECT_EQ(fp.SearchEntry("a"), 0);
  EXPECT_EQ(fp.SearchEntry("b"), 1);
  EXPECT_EQ(fp.SearchEntry("c"), 1);
  EXPECT_EQ(fp.SearchEntry("e"), 2);
  EXPECT_NE(fp.ApplyBlockRef(1, nullptr), nullptr);
  // Unknown fields pass as the record decoder passes them: a group with its content, and a
  // varint whose tenth byte is above 1 (refused in a known field). Found by the fuzz target:
  // an unknown group inside a child reference's digest.
  {
    std::string loose = "\x48" + std::string(9, '\xff') + "\x7f";
    for (std::string extra : {std::string("\x4b\x08\x01\x4c"), loose}) {
      std::string e2 = p.MarshalVT() + extra;
      PageBlock pb;
      ASSERT_EQ(pb.UnmarshalDecodedBlock(e2), nullptr);
      FlatPage f2;
      ASSERT_EQ(f2.UnmarshalDecodedBlock(e2), nullptr);
      EXPECT_EQ(f2.ValidateDecodedBlock(), nullptr);
    }
    FlatPage f3;
    std::string known = "\x08" + std::string(9, '\xff') + "\x7f";
    EXPECT_NE(f3.UnmarshalDecodedBlock(known), nullptr);
    PageBlock pb3;
    EXPECT_NE(pb3.UnmarshalDecodedBlock(known), nullptr);
    const std::string found("\x08\x01\x20\x01\x28\x02\x32\x10" + std::string(16, '\x11') +
                            "\x3a\x3e\x08\x01\x1a\x10" + std::string(16, '\x22') +
                            "\x20\x02\x2a\x26\x0a\x24\x48\x01\xeb\xdf\xff\xff" +
                            std::string(29, '\0') + "\x04");
    ASSERT_EQ(found.size(), 88u);
    PageBlock pb4;
    ASSERT_EQ(pb4.UnmarshalDecodedBlock(found), nullptr);
    FlatPage f4;
    ASSERT_EQ(f4.UnmarshalDecodedBlock(found), nullptr);
    EXPECT_EQ(pb4.ValidateDecodedBlock() == nullptr, f4.ValidateDecodedBlock() == nullptr);
  }

  struct Case {
    std::string bytes;
    const char* err;
  } bad[] = {
      {std::string("\x80", 1), "field key: okra page: malformed encoding"},
      {std::string("\x12\x05"
                   "ab",
                   4),
       "length: okra page: malformed encoding"},
      {std::string("\x49\x01\x02\x03", 4), "truncated field: okra page: malformed encoding"},
      {std::string("\x0b", 1), "group: okra page: malformed encoding"},
      {std::string("\x4c", 1), "wire type 4: okra page: malformed encoding"},
      {std::string("\x35\x01\x02\x03\x04", 5),
       "wire type 5 for page field 6: okra page: malformed encoding"},
      {std::string("\x3a\x02\x10\x01", 4),
       "wire type 0 for entry field 2: okra page: malformed encoding"},
  };
  for (auto& c : bad) {
    FlatPage f;
    Error err = f.UnmarshalDecodedBlock(c.bytes);
    ASSERT_NE(err, nullptr) << Hex(c.bytes);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_TRUE(base::errors::Is(err, ErrMalformedPage));
  }
}

TEST(OkraRoot, Validation) {
  Root r;
  EXPECT_EQ(Validate(&r), nullptr);
  r.height = 1;
  EXPECT_EQ(Validate(&r), ErrEmptyRootHeight);
  Root n;
  n.size = 1;
  n.height = 1;
  n.root_hash = std::string(16, 'x');
  n.hash_size = 16;
  n.fanout_degree = 31;
  EXPECT_EQ(Validate(&n), ErrRootMetadata);
  n.fanout_degree = 32;
  EXPECT_TRUE(base::errors::Is(Validate(&n), bk::ErrEmptyBlockRef));
}

// Key-by-key writes in random order (with deletes on the way) and a bulk build of the same
// content give the same root hash and the same stored pages.
TEST(OkraTree, BulkBuildEqualsInsertion) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    Fixture f;
    Model model;
    size_t n = seed * 120;
    while (model.size() < n) model[RandKey(rng, 26, 6)] = std::to_string(rng());
    std::vector<std::pair<std::string, std::string>> order(model.begin(), model.end());
    std::shuffle(order.begin(), order.end(), rng);

    auto inc = f.Open(nullptr, true);
    for (auto& [k, v] : order) {
      ASSERT_EQ(inc->Set(f.ctx, k, v), nullptr);
      if (rng() % 5 == 0) {
        ASSERT_EQ(inc->Delete(f.ctx, k), nullptr);
        ASSERT_EQ(inc->Set(f.ctx, k, v), nullptr);
      }
    }
    auto bulk = f.Open(nullptr, true);
    ASSERT_EQ(
        bulk->ReplaceAll(
            f.ctx,
            [&](const std::function<bool(std::pair<std::string_view, std::string_view>)>& yield) {
              for (auto& [k, v] : model) {
                if (!yield({k, v})) return;
              }
            }),
        nullptr);
    ASSERT_EQ(inc->RootRecord()->rec.root_hash, bulk->RootRecord()->rec.root_hash) << seed;
    EXPECT_EQ(inc->RootRecord()->rec.height, bulk->RootRecord()->rec.height);
    EXPECT_EQ(inc->RootRecord()->rec.size, n);
    auto a = f.Write(*inc);
    auto b = f.Write(*bulk);
    EXPECT_TRUE(bk::EqualsRef(a.get(), b.get())) << "pages differ, seed " << seed;
    CheckAgainst(f.ctx, *inc, model, rng);
  }
}

TEST(OkraTree, RandomOperationsMatchAMap) {
  Fixture f;
  std::mt19937 rng(11);
  Model model;
  bk::RefPtr root;
  for (int round = 0; round < 5; ++round) {
    bool inline_values = round % 2 == 1;
    auto t = f.Open(root, true, inline_values);
    if (round == 3) t->DeferCursorWrites();
    std::vector<kvtx::WriteBatchEntry> batch;
    for (int i = 0; i < 300; ++i) {
      std::string key = RandKey(rng);
      int op = rng() % 6;
      if (op == 0) {
        ASSERT_EQ(t->Delete(f.ctx, key), nullptr);
        model.erase(key);
      } else if (op == 1) {
        batch.push_back({key, std::to_string(i), rng() % 3 == 0});
      } else {
        std::string value(rng() % 300, 'v');
        value += std::to_string(i);
        ASSERT_EQ(t->Set(f.ctx, key, value), nullptr);
        model[key] = value;
      }
      if (batch.size() == 20) {
        ASSERT_EQ(t->ApplyWriteBatch(f.ctx, batch), nullptr);
        for (auto& e : batch) {
          if (e.del) {
            model.erase(e.key);
          } else {
            model[e.key] = e.value;
          }
        }
        batch.clear();
      }
    }
    CheckAgainst(f.ctx, *t, model, rng);
    ASSERT_EQ(t->Commit(f.ctx), nullptr);
    root = t->RootCursor().GetRef();
    // Read back: plain, and through zero-copy pages of a decoded-block cache.
    for (bool cache : {false, true}) {
      auto r = f.Open(root, false, inline_values, cache);
      CheckAgainst(f.ctx, *r, model, rng);
      r->Discard();
    }
  }
}

TEST(OkraTree, EdgeCases) {
  Fixture f;
  auto t = f.Open(nullptr, true);
  EXPECT_EQ(*t->Size(f.ctx), 0u);
  EXPECT_FALSE(t->Get(f.ctx, "a")->has_value());
  EXPECT_EQ(t->Get(f.ctx, "").error(), kvtx::ErrEmptyKey());
  ASSERT_EQ(t->Set(f.ctx, "a", "1"), nullptr);
  EXPECT_EQ(t->RootRecord()->rec.height, 1u);
  EXPECT_EQ(t->RootRecord()->rec.size, 1u);
  Root before = t->RootRecord()->rec;
  ASSERT_EQ(t->Set(f.ctx, "a", "1"), nullptr);
  EXPECT_EQ(t->RootRecord()->rec, before);
  std::vector<std::string> keys = {"b", "a", "b"};
  ASSERT_EQ(t->Set(f.ctx, "b", "2"), nullptr);
  auto got = *t->GetBatch(f.ctx, keys);
  EXPECT_EQ(*got[0], "2");
  EXPECT_EQ(*got[1], "1");
  EXPECT_EQ(*got[2], "2");
  EXPECT_EQ(**t->GetAndDelete(f.ctx, "b"), "2");
  ASSERT_EQ(t->Delete(f.ctx, "a"), nullptr);
  EXPECT_EQ(t->RootRecord()->rec, Root());
  // Held writes answer reads at once and reach the tree at the next flush.
  t->DeferCursorWrites();
  ASSERT_EQ(t->Delete(f.ctx, "zz"), nullptr);
  EXPECT_EQ(t->Held(), 1);
  EXPECT_FALSE(*t->Exists(f.ctx, "zz"));
  auto put = f.store->PutBlock(f.ctx, "raw", nullptr);
  auto vc = std::make_shared<bk::Cursor>(t->RootCursor().Detach(false));
  vc->ClearAllRefs();
  vc->SetRefAtCursor(bk::Clone(&put->ref), true);
  ASSERT_EQ(t->SetCursorAtKey(f.ctx, "r", vc, false), nullptr);
  EXPECT_TRUE(*t->Exists(f.ctx, "r"));
  EXPECT_EQ(t->Held(), 2);
  EXPECT_EQ(**t->Get(f.ctx, "r"), "raw");
  EXPECT_EQ(t->Held(), 0);
  EXPECT_EQ(*t->DeleteCursorAtKey(f.ctx, "nope"), nullptr);
  EXPECT_EQ(t->Held(), 0);
  // Bulk input out of order fails and leaves the root alone.
  Root r = t->RootRecord()->rec;
  Error err = t->ReplaceAll(f.ctx, [](const auto& yield) {
    if (yield({"b", "1"})) yield({"a", "2"});
  });
  EXPECT_EQ(err, ErrUnsorted);
  EXPECT_EQ(t->RootRecord()->rec, r);
  EXPECT_EQ(t->Commit(f.ctx), nullptr);
  EXPECT_EQ(t->Commit(f.ctx), nullptr);
  EXPECT_EQ(t->ApplyWriteBatch(f.ctx, {}), kvtx::ErrDiscarded());
}

TEST(OkraIterator, PrefixBoundsAndSnapshot) {
  Fixture f;
  auto t = f.Open(nullptr, true);
  for (const char* k : {"a", "ab", "abc", "b"}) ASSERT_EQ(t->Set(f.ctx, k, k), nullptr);
  auto fwd = t->Iterate(f.ctx, "ab", true, false);
  EXPECT_EQ(Walk(*fwd), (std::vector<std::string>{"ab", "abc"}));
  auto rev = t->Iterate(f.ctx, "ab", true, true);
  EXPECT_EQ(Walk(*rev), (std::vector<std::string>{"abc", "ab"}));
  auto s = t->Iterate(f.ctx, "ab", true, false);
  ASSERT_EQ(s->Seek("abb"), nullptr);
  EXPECT_EQ(s->Key(), "abc");
  ASSERT_EQ(s->Seek("b"), nullptr);
  EXPECT_FALSE(s->Valid());
  auto sr = t->Iterate(f.ctx, "ab", true, true);
  ASSERT_EQ(sr->Seek("abb"), nullptr);
  EXPECT_EQ(sr->Key(), "ab");
  ASSERT_EQ(sr->Seek("a"), nullptr);
  EXPECT_FALSE(sr->Valid());
  EXPECT_EQ(sr->Err(), nullptr);
  // The snapshot: deleting the current key does not disturb the walk.
  auto it = t->Iterate(f.ctx, "", true, false);
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "a");
  ASSERT_EQ(t->Delete(f.ctx, "a"), nullptr);
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "ab");
  ASSERT_EQ(it->Seek("a"), nullptr);
  EXPECT_EQ(it->Key(), "ab");
  it->Close();
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->Err(), base::context::Canceled());
}

TEST(OkraSalvage, MissingPages) {
  Fixture f;
  Model model;
  std::mt19937 rng(5);
  while (model.size() < 3000) model[RandKey(rng, 26, 5)] = "v";
  auto t = f.Open(nullptr, true);
  ASSERT_EQ(t->ReplaceAll(f.ctx,
                          [&](const auto& yield) {
                            for (auto& [k, v] : model) {
                              if (!yield(std::pair<std::string_view, std::string_view>{k, v}))
                                return;
                            }
                          }),
            nullptr);
  ASSERT_EQ(t->Commit(f.ctx), nullptr);
  bk::RefPtr root = t->RootCursor().GetRef();
  ASSERT_GE(t->RootRecord()->rec.height, 2u);

  // Everything present: every key of the span, in order, and no holes.
  {
    auto r = f.Open(root, false);
    std::vector<std::string> seen;
    ASSERT_EQ(r->Salvage(
                  f.ctx, "c", "m",
                  [&](const BuildEntry& e) {
                    seen.push_back(e.Key);
                    return true;
                  },
                  [](const SalvageHole&) {
                    ADD_FAILURE();
                    return true;
                  }),
              nullptr);
    std::vector<std::string> want;
    for (auto& [k, v] : model) {
      if (k >= "c" && k < "m") want.push_back(k);
    }
    EXPECT_EQ(seen, want);
    auto holes = r->SalvageHoles(f.ctx, "c", "m");
    ASSERT_TRUE(holes.has_value());
    EXPECT_EQ(holes->first, want.size());
    EXPECT_TRUE(holes->second.empty());
  }
  // Drop two leaf pages from the store.
  auto r = f.Open(root, false);
  auto path = f.Open(root, true);
  std::vector<bk::BlockRef> dropped;
  {
    auto rp =
        LoadPage(f.ctx, r->RootCursor().FollowRef(
                            kRootPageRefID, bk::Clone(r->RootRecord()->rec.root_page_ref.get())));
    ASSERT_TRUE(rp.has_value());
  }
  uint64_t lost = 0;
  std::vector<std::string> lost_keys;
  auto walker = f.Open(root, false);
  ASSERT_EQ(walker->Salvage(f.ctx, "", "", nullptr, nullptr), nullptr);
  // Find leaf pages through an iterator walk: remove the pages holding "d..." and "k...".
  for (std::string probe : {"d", "k"}) {
    bk::Cursor c = walker->RootCursor();
    auto fresh = f.Open(root, true);
    auto p = LoadPage(f.ctx,
                      fresh->RootCursor().FollowRef(
                          kRootPageRefID, bk::Clone(fresh->RootRecord()->rec.root_page_ref.get())));
    ASSERT_TRUE(p.has_value());
    PagePtr page = *p;
    bk::Cursor pc = fresh->RootCursor().FollowRef(
        kRootPageRefID, bk::Clone(fresh->RootRecord()->rec.root_page_ref.get()));
    const Entry* parent = nullptr;
    while (page->rec.level > 0) {
      int64_t i = SearchEntry(page->rec, probe);
      parent = page->rec.entries[static_cast<size_t>(i)].get();
      pc = FollowChild(pc, page.get(), static_cast<size_t>(i));
      page = *LoadPage(f.ctx, pc);
    }
    ASSERT_TRUE(parent && parent->child_ref);
    dropped.push_back(*parent->child_ref);
    lost += parent->size;
    ASSERT_EQ(f.store->RmBlock(f.ctx, *parent->child_ref), nullptr);
  }
  auto damaged = f.Open(root, false);
  std::vector<std::string> seen;
  std::vector<SalvageHole> holes;
  ASSERT_EQ(damaged->Salvage(
                f.ctx, "", "",
                [&](const BuildEntry& e) {
                  seen.push_back(e.Key);
                  return true;
                },
                [&](const SalvageHole& h) {
                  holes.push_back(h);
                  return true;
                }),
            nullptr);
  ASSERT_EQ(holes.size(), 2u);
  EXPECT_EQ(seen.size() + lost, model.size());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  for (auto& h : holes) {
    EXPECT_EQ(h.Level, 0u);
    EXPECT_TRUE(IsSalvageHole(h.Err));
    for (auto& k : seen) EXPECT_FALSE(k >= h.Low && (h.High.empty() || k < h.High)) << k;
  }
  auto counted = damaged->SalvageHoles(f.ctx, "", "");
  ASSERT_TRUE(counted.has_value()) << counted.error().Message();
  EXPECT_EQ(counted->first, seen.size());
  ASSERT_EQ(counted->second.size(), 2u);
  EXPECT_LT(counted->second[0].Low, counted->second[1].Low);
  // The ordinary read fails at the first missing page.
  auto it = damaged->Iterate(f.ctx, "", true, false);
  while (it->Next()) {
  }
  EXPECT_TRUE(IsSalvageHole(it->Err()));
  // A callback that declines ends the walk without an error.
  int calls = 0;
  EXPECT_EQ(damaged->Salvage(
                f.ctx, "", "", [&](const BuildEntry&) { return ++calls < 1; }, nullptr),
            nullptr);
  EXPECT_EQ(calls, 1);
}

// Crafted trees: a root record whose height is not its page's level, and a page whose child
// stands two levels below it. Reads and walks end with an error.
TEST(OkraTree, HostileLevelsEndWithAnError) {
  Fixture f;
  Model model;
  std::mt19937 rng(9);
  while (model.size() < 3000) model[RandKey(rng, 26, 5)] = "v";
  auto t = f.Open(nullptr, true);
  ASSERT_EQ(t->ReplaceAll(f.ctx,
                          [&](const auto& yield) {
                            for (auto& [k, v] : model) {
                              if (!yield(std::pair<std::string_view, std::string_view>{k, v}))
                                return;
                            }
                          }),
            nullptr);
  ASSERT_EQ(t->Commit(f.ctx), nullptr);
  bk::RefPtr root = t->RootCursor().GetRef();
  Root rec = t->RootRecord()->rec;
  ASSERT_GE(rec.height, 2u);
  auto putRoot = [&](const Root& r) {
    auto res = f.store->PutBlock(f.ctx, r.MarshalVT(), nullptr);
    EXPECT_TRUE(res.has_value());
    return std::make_shared<bk::BlockRef>(res->ref);
  };
  {
    Root taller = rec;
    taller.height = rec.height + 1;
    auto r = f.Open(putRoot(taller), false);
    auto got = r->Get(f.ctx, model.begin()->first);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::errors::Is(got.error(), ErrRootMetadata)) << got.error().Message();
  }
  // A root page whose first child reference skips a level.
  auto r = f.Open(root, false);
  bk::Cursor rc = r->RootCursor().FollowRef(kRootPageRefID,
                                            bk::Clone(r->RootRecord()->rec.root_page_ref.get()));
  PagePtr top = *LoadPage(f.ctx, rc);
  bk::Cursor cc = FollowChild(rc, top.get(), 0);
  PagePtr mid = *LoadPage(f.ctx, cc);
  ASSERT_TRUE(mid->rec.entries[0]->child_ref);
  Page bad = top->rec;
  bad.entries[0]->child_ref = *mid->rec.entries[0]->child_ref;
  auto pres = f.store->PutBlock(f.ctx, bad.MarshalVT(), nullptr);
  ASSERT_TRUE(pres.has_value());
  Root skip = rec;
  skip.root_page_ref = pres->ref;
  auto root2 = putRoot(skip);
  const std::string first = model.begin()->first;
  for (bool cache : {false, true}) {
    auto h = f.Open(root2, false, false, cache);
    auto got = h->Get(f.ctx, first);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::errors::Is(got.error(), ErrPageMetadata)) << got.error().Message();
    auto it = h->Iterate(f.ctx, "", true, false);
    while (it->Next()) {
    }
    ASSERT_NE(it->Err(), nullptr);
    EXPECT_TRUE(base::errors::Is(it->Err(), ErrPageMetadata)) << it->Err().Message();
  }
  auto w = f.Open(root2, true);
  Error err = w->Delete(f.ctx, first);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(base::errors::Is(err, ErrPageMetadata)) << err.Message();
}

}  // namespace
}  // namespace db::kvtx::block::okra
