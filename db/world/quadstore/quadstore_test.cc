#include "db/world/quadstore/quadstore.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "db/kvtx/inmem/inmem.h"
#include "db/world/graph.h"

namespace db::world::quadstore {
namespace {

using base::context::Background;

CayleyQuad CQ(std::string_view s, std::string_view p, std::string_view o,
              std::string_view l = "") {
  return CayleyQuad{{ParseGraphValue(s), ParseGraphValue(p), ParseGraphValue(o),
                     ParseGraphValue(l)}};
}

std::string Text(const CayleyQuad& q) {
  std::string out;
  for (const auto& v : q.v) out += GraphValueText(v) + " ";
  return out;
}

struct Fixture {
  std::shared_ptr<kvtx::inmem::Store> kv = std::make_shared<kvtx::inmem::Store>();
  std::shared_ptr<QuadStore> qs;
  Fixture(Options o = {}) {
    auto g = NewGraph(Background(), kv, std::move(o));
    EXPECT_TRUE(g);
    qs = g->store;
  }
  std::multiset<std::string> Collect(QuadIteratorPtr it) {
    std::multiset<std::string> out;
    while (it->Next(Background())) {
      auto q = qs->Quad(Background(), it->Result());
      EXPECT_TRUE(q) << q.error().Message();
      if (q) out.insert(Text(*q));
    }
    EXPECT_FALSE(it->Err()) << it->Err().Message();
    (void)it->Close();
    return out;
  }
  std::map<std::string, std::string> Dump() {
    std::map<std::string, std::string> out;
    auto tx = kv->NewTransaction(Background(), false);
    EXPECT_TRUE(tx);
    Error e = (*tx)->ScanPrefix(Background(), "", [&](std::string_view k, std::string_view v) {
      out.emplace(k, v);
      return Error();
    });
    EXPECT_FALSE(e) << e.Message();
    (*tx)->Discard();
    return out;
  }
  // Removes every posting of the indexes, as a lost page of them would.
  void DropPostings(const std::vector<QuadIndex>& layout) {
    auto tx = kv->NewTransaction(Background(), true);
    ASSERT_TRUE(tx);
    for (const auto& [k, v] : Dump()) {
      for (const auto& idx : layout) {
        if (k.starts_with(IndexBucketName(idx) + "/")) {
          ASSERT_FALSE((*tx)->Delete(Background(), k));
        }
      }
    }
    ASSERT_FALSE((*tx)->Commit(Background()));
  }
  std::multiset<std::string> Dir(QuadDir d, std::string_view v) {
    auto n = qs->ValueOf(Background(), ParseGraphValue(v));
    EXPECT_TRUE(n);
    if (!*n) return {};
    return Collect(qs->QuadIteratorOf(Background(), d, *n));
  }
};

TEST(QuadStore, DeltasAreCheckedBeforeAnythingIsWritten) {
  Fixture f;
  const auto ctx = Background();
  auto a = CQ("<a>", "<p>", "<b>");
  ASSERT_FALSE(f.qs->ApplyDeltas(ctx, {{a}}, false, false));
  // A duplicate inside a batch, or of a stored quad, refuses the batch with the delta error.
  for (auto batch : {std::vector<QuadDelta>{{CQ("<x>", "<p>", "<y>")}, {a}},
                     std::vector<QuadDelta>{{CQ("<x>", "<p>", "<y>")}, {CQ("<x>", "<p>", "<y>")}}}) {
    Error e = f.qs->ApplyDeltas(ctx, batch, false, false);
    EXPECT_TRUE(base::errors::Is(e, ErrQuadExists())) << e.Message();
    EXPECT_EQ(f.Dir(QuadDir::kSubject, "<x>").size(), 0u);
  }
  Error e = f.qs->ApplyDeltas(ctx, {{a}}, false, false);
  EXPECT_EQ(e.Message(), "add <a> -- <p> -> <b>: quad exists");
  e = f.qs->ApplyDeltas(ctx, {{CQ("<a>", "<p>", "<c>"), true}}, false, false);
  EXPECT_EQ(e.Message(), "delete <a> -- <p> -> <c>: quad does not exist");
  // Ignored duplicates and missing quads are skipped.
  EXPECT_FALSE(f.qs->ApplyDeltas(ctx, {{a}, {CQ("<a>", "<p>", "<c>"), true}}, true, true));
  auto st = f.qs->Stats(ctx, true);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->quads, 1);
  EXPECT_EQ(st->nodes, 3);
  // The writer refuses what the store refuses and removes what it holds; nodes go with their
  // last quad.
  auto w = f.qs->NewQuadWriter(ctx);
  ASSERT_TRUE(w);
  EXPECT_TRUE(base::errors::Is((*w)->AddQuad(ctx, a), ErrQuadExists()));
  EXPECT_FALSE((*w)->RemoveQuad(ctx, a));
  st = f.qs->Stats(ctx, true);
  EXPECT_EQ(st->quads, 0);
  EXPECT_EQ(st->nodes, 0);
  auto n = f.qs->ValueOf(ctx, ParseGraphValue("<a>"));
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
}

TEST(QuadStore, LogRecordsTurnBackIntoQuads) {
  Fixture f;
  const auto ctx = Background();
  auto q = CQ("<a>", "\"v\\\"/x\"", "<b/c>", "<l>");
  ASSERT_FALSE(f.qs->ApplyDeltas(ctx, {{q}}, false, false));
  auto all = f.qs->QuadsAllIterator(ctx);
  ASSERT_TRUE(all->Next(ctx));
  NodeRef ref = all->Result();
  EXPECT_FALSE(all->Next(ctx));
  (void)all->Close();
  // The log holds three node records and one quad record, which turns back into the quad.
  auto tx = f.kv->NewTransaction(ctx, false);
  ASSERT_TRUE(tx);
  int nodes = 0, quads = 0;
  Error scan = (*tx)->ScanPrefix(ctx, kLogPrefix, [&](std::string_view k, std::string_view v) {
    auto rec = DecodeLogRecord(k, v);
    if (!rec) return rec.error();
    if (!rec->is_quad) {
      ++nodes;
      return Error();
    }
    ++quads;
    auto back = f.qs->QuadOfRecord(ctx, *rec);
    if (!back) return back.error();
    EXPECT_EQ(Text(*back), Text(q));
    return Error();
  });
  EXPECT_FALSE(scan) << scan.Message();
  EXPECT_EQ(nodes, 4);
  EXPECT_EQ(quads, 1);
  (*tx)->Discard();
  auto back = f.qs->Quad(ctx, ref);
  ASSERT_TRUE(back);
  EXPECT_EQ(Text(*back), Text(q));
  auto dir = f.qs->QuadDirection(ctx, ref, QuadDir::kLabel);
  ASSERT_TRUE(dir);
  auto name = f.qs->NameOf(ctx, *dir);
  ASSERT_TRUE(name);
  EXPECT_EQ(GraphValueText(*name), "<l>");
  EXPECT_FALSE(DecodeLogRecord("l/short", "Q"));
}

// Every direction is answered, with or without an index that starts with it, and sizes are
// exact, over random changes checked against a set of quads.
TEST(QuadStore, RandomChangesMatchASetOfQuads) {
  const char* layouts[] = {"default", "subject only"};
  for (const char* layout : layouts) {
    SCOPED_TRACE(layout);
    Options o;
    if (std::string_view(layout) == "subject only") {
      o.trust_quad_indexes = {QuadIndex{{QuadDir::kSubject, QuadDir::kPredicate}}};
    }
    Fixture f(o);
    const auto ctx = Background();
    std::mt19937 rng(7);
    std::set<std::array<std::string, 4>> model;
    auto term = [&](char kind, int n) {
      int i = static_cast<int>(rng() % n);
      return kind == 'p' ? "<p" + std::to_string(i) + ">"
                         : (kind == 'l' ? (i == 0 ? std::string() : "<l" + std::to_string(i) + ">")
                                        : "<n" + std::to_string(i) + ">");
    };
    for (int round = 0; round < 60; ++round) {
      std::vector<QuadDelta> batch;
      auto shadow = model;
      bool ok = true;
      int n = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < n; ++i) {
        std::array<std::string, 4> t{term('n', 6), term('p', 3), term('n', 6), term('l', 3)};
        bool remove = rng() % 3 == 0;
        if (remove && !shadow.empty() && rng() % 2) t = *std::next(shadow.begin(), rng() % shadow.size());
        batch.push_back({CQ(t[0], t[1], t[2], t[3]), remove});
        if (remove ? shadow.erase(t) == 0 : !shadow.insert(t).second) ok = false;
      }
      bool ignore = rng() % 2;
      Error e = f.qs->ApplyDeltas(ctx, batch, ignore, ignore);
      if (ok || ignore) {
        ASSERT_FALSE(e) << e.Message();
        for (const auto& d : batch) {
          std::array<std::string, 4> t;
          for (int j = 0; j < 4; ++j) t[j] = GraphValueText(d.quad.v[j]);
          if (d.remove) model.erase(t); else model.insert(t);
        }
      } else {
        ASSERT_TRUE(e);
      }
    }
    ASSERT_FALSE(model.empty());
    auto st = f.qs->Stats(ctx, true);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->quads, static_cast<int64_t>(model.size()));
    std::multiset<std::string> want_all;
    for (const auto& t : model) want_all.insert(Text(CQ(t[0], t[1], t[2], t[3])));
    EXPECT_EQ(f.Collect(f.qs->QuadsAllIterator(ctx)), want_all);
    std::set<std::string> values;
    for (const auto& t : model) values.insert(t.begin(), t.end());
    values.erase("");
    int64_t nodes = 0;
    auto it = f.qs->NodesAllIterator(ctx);
    while (it->Next(ctx)) ++nodes;
    EXPECT_EQ(nodes, static_cast<int64_t>(values.size()));
    EXPECT_EQ(st->nodes, nodes);
    for (const auto& v : values) {
      for (int d = 1; d <= 4; ++d) {
        std::multiset<std::string> want;
        for (const auto& t : model) {
          if (t[d - 1] == v) want.insert(Text(CQ(t[0], t[1], t[2], t[3])));
        }
        EXPECT_EQ(f.Dir(static_cast<QuadDir>(d), v), want) << v << " " << d;
        auto node = f.qs->ValueOf(ctx, ParseGraphValue(v));
        auto size = f.qs->QuadIteratorSize(ctx, static_cast<QuadDir>(d), *node);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->size, static_cast<int64_t>(want.size()));
      }
    }
    // Postings rebuilt from the log are the ones the changes left, also when they were lost.
    const auto stored = f.Dump();
    ASSERT_FALSE(f.qs->RebuildIndexes(ctx));
    EXPECT_EQ(f.Dump(), stored);
    f.DropPostings(o.trust_quad_indexes.empty() ? DefaultLayout() : o.trust_quad_indexes);
    EXPECT_NE(f.Dump(), stored);
    ASSERT_FALSE(f.qs->RebuildIndexes(ctx));
    EXPECT_EQ(f.Dump(), stored);
  }
}

TEST(QuadStore, IndexScanLeavesOneDirectionOpen) {
  Fixture f;
  const auto ctx = Background();
  std::vector<QuadDelta> batch;
  for (int i = 0; i < 5; ++i) {
    batch.push_back({CQ("<k" + std::to_string(i) + ">", "<type>", "<types/t>")});
  }
  batch.push_back({CQ("<k1>", "<type>", "<types/t>", "<other>")});
  batch.push_back({CQ("<k9>", "<type>", "<types/u>")});
  ASSERT_FALSE(f.qs->ApplyDeltas(ctx, batch, false, false));
  auto t = f.qs->ValueOf(ctx, ParseGraphValue("<types/t>"));
  auto p = f.qs->ValueOf(ctx, ParseGraphValue("<type>"));
  auto k1 = f.qs->ValueOf(ctx, ParseGraphValue("<k1>"));
  const QuadIndex& ops = f.qs->Layout()[1];
  auto scan = [&](uint64_t after, int stop_after) {
    std::vector<std::string> keys;
    uint64_t prefix[] = {t->key, p->key};
    Error e = f.qs->ScanIndex(ctx, ops, prefix, after, [&](uint64_t id, const auto& live) -> Error {
      auto l = live();
      EXPECT_TRUE(l && *l);
      auto v = f.qs->NameOf(ctx, NodeRef{id});
      keys.push_back(GraphValueText(*v));
      return static_cast<int>(keys.size()) == stop_after ? ErrEndOfStream() : nullptr;
    });
    EXPECT_FALSE(e) << e.Message();
    return keys;
  };
  EXPECT_EQ(scan(0, 0), (std::vector<std::string>{"<k0>", "<k1>", "<k2>", "<k3>", "<k4>"}));
  EXPECT_EQ(scan(k1->key, 0), (std::vector<std::string>{"<k2>", "<k3>", "<k4>"}));
  EXPECT_EQ(scan(0, 2).size(), 2u);
  uint64_t one[] = {t->key};
  EXPECT_TRUE(f.qs->ScanIndex(ctx, ops, one, 0, nullptr));
}

// The pieces of the key layout that tools reading the tree rely on.
TEST(QuadStore, KeyLayoutPieces) {
  EXPECT_EQ(GraphLogKey(42), "l/42");
  EXPECT_EQ(Base62(0), "0");
  EXPECT_EQ(Base62(61), "Z");
  EXPECT_EQ(Base62(62), "10");
  EXPECT_EQ(Base62(UINT64_MAX), "lYGhA16ahyf");
  EXPECT_EQ(IndexBucketName(DefaultLayout()[0]), "sp");
  EXPECT_EQ(IndexBucketName(DefaultLayout()[1]), "ops");
  EXPECT_EQ(IndexBucketName(QuadIndex{{QuadDir::kLabel, QuadDir::kAny}}), "ca");

  const struct {
    std::string seg;
    size_t n;
    std::vector<uint64_t> ids;
    std::string err;
  } keys[] = {
      {"a:Z:10", 3, {10, 61, 62}, ""},
      {"lYGhA16ahyf", 1, {UINT64_MAX}, ""},
      {"lYGhA16ahyg", 1, {}, "bad ID \"lYGhA16ahyg\""},
      {"5", 2, {}, "want 2 IDs, got 1"},
      {"1::2", 3, {}, "bad ID \"\""},
      {"-1", 1, {}, "bad ID \"-1\""},
  };
  for (const auto& k : keys) {
    auto got = DecodePostingKey(k.seg, k.n);
    if (k.err.empty()) {
      ASSERT_TRUE(got) << k.seg << ": " << got.error().Message();
      EXPECT_EQ(*got, k.ids);
    } else {
      ASSERT_FALSE(got) << k.seg;
      EXPECT_EQ(got.error().Message(), k.err);
    }
  }

  const struct {
    std::string data;
    std::vector<uint64_t> values;
    bool ok;
  } varints[] = {
      {"", {}, true},
      {"\x01\x7f\x80\x01", {1, 127, 128}, true},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"), {UINT64_MAX}, true},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"), {}, false},  // overflows
      {"\x80", {}, false},                                                // truncated
  };
  for (const auto& v : varints) {
    auto got = DecodeUvarints(v.data);
    ASSERT_EQ(bool(got), v.ok) << v.data.size();
    if (got) {
      EXPECT_EQ(*got, v.values);
    } else {
      EXPECT_EQ(got.error().Message(), "bad uvarint");
    }
  }

  const struct {
    std::string key;
    std::vector<std::string> parts;
  } flat[] = {
      {"l/42", {"l", "42"}},
      {"v/a\\/b\\\\c/", {"v", "a/b\\c"}},
      {"m", {"m"}},
      {"", {}},
  };
  for (const auto& f : flat) {
    auto got = DecodeFlatKey(f.key);
    ASSERT_TRUE(got) << f.key;
    EXPECT_EQ(*got, f.parts) << f.key;
  }
  EXPECT_FALSE(DecodeFlatKey("l/4\\"));

  LogRecord node;
  node.id = 7;
  node.value = "<a>";
  auto back = DecodeLogRecord("l/7", EncodeLogRecord(node));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->is_quad);
  EXPECT_EQ(back->value, "<a>");
  EXPECT_FALSE(DecodeLogRecord("l/8", EncodeLogRecord(node)));  // the key names another id
  // A node record that also carries quad terms drops them, so it writes back to itself.
  back = DecodeLogRecord("", std::string("\x08\x07\x10\x05\x42\x03<a>", 9));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->terms, (std::array<uint64_t, 4>{}));
  EXPECT_EQ(EncodeLogRecord(*back), EncodeLogRecord(node));
  LogRecord quad;
  quad.id = 9;
  quad.is_quad = true;
  quad.deleted = true;
  quad.terms = {1, 2, 3, 0};
  back = DecodeLogRecord("", EncodeLogRecord(quad));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is_quad && back->deleted);
  EXPECT_EQ(back->terms, quad.terms);
  EXPECT_EQ(ValueHash(ParseGraphValue("<a>")).size(), kValueHashSize);
  EXPECT_NE(ValueHash(GraphValue::IRI("a")), ValueHash(GraphValue::String("a")));
}

}  // namespace
}  // namespace db::world::quadstore
