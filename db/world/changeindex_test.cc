#include "db/world/changeindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "db/world/readset.h"
#include "db/world/testing/quads.h"

namespace db::world {
namespace {

using testing::Q;

ChangeSetPtr CS(std::vector<std::string> keys, std::vector<GraphQuad> quads = {}) {
  auto cs = std::make_shared<ChangeSet>();
  cs->keys = std::move(keys);
  cs->quads = std::move(quads);
  return cs;
}

struct Watcher {
  int id = 0;
};
using WP = std::shared_ptr<Watcher>;

ChangeInterestPtr Interest(std::vector<std::string> keys, std::vector<QuadTerm> terms = {},
                           std::vector<ReadSetPtr> shared = {}) {
  auto in = std::make_shared<ChangeInterest>();
  in->keys = std::move(keys);
  in->terms = std::move(terms);
  in->shared = std::move(shared);
  return in;
}

std::set<int> Ids(const std::vector<WP>& ws) {
  std::set<int> out;
  for (const auto& w : ws) out.insert(w->id);
  return out;
}

TEST(ChangeIndex, DirectOthersAndUnknown) {
  ChangeIndex<WP> idx;
  auto a = std::make_shared<Watcher>(Watcher{1});
  auto b = std::make_shared<Watcher>(Watcher{2});
  auto c = std::make_shared<Watcher>(Watcher{3});
  auto d = std::make_shared<Watcher>(Watcher{4});
  idx.Add(a, Interest({"k"}, {{QuadField::kSubject, "<s>"}}));
  idx.Add(b, Interest({}, {{QuadField::kObject, "<v>"}}));
  idx.Add(c, nullptr);
  idx.Add(d, std::make_shared<ChangeInterest>(NewChangeInterest(nullptr)));
  EXPECT_EQ(idx.Len(), 4u);

  auto [dir, oth] = idx.Candidates(*CS({"k"}, {Q("<s>", "<p>", "<o>")}));
  EXPECT_EQ(Ids(dir), (std::set<int>{1}));  // not again among the others
  EXPECT_EQ(Ids(oth), (std::set<int>{3, 4}));

  auto [dir2, oth2] = idx.Candidates(*CS({}, {Q("<x>", "<p>", "<v>")}));
  EXPECT_TRUE(dir2.empty());
  EXPECT_EQ(Ids(oth2), (std::set<int>{2, 3, 4}));
  auto [dir3, oth3] = idx.Candidates(*CS({}, {Q("<v>", "<p>", "<x>")}));
  EXPECT_EQ(Ids(oth3), (std::set<int>{3, 4}));  // v as subject is another term
  auto [dir4, oth4] = idx.Candidates(*CS({}));
  EXPECT_EQ(Ids(oth4), (std::set<int>{3, 4}));

  auto [udir, uoth] = idx.Candidates(*NewUnknownChangeSet());
  EXPECT_TRUE(udir.empty());
  EXPECT_EQ(Ids(uoth), (std::set<int>{1, 2, 3, 4}));

  // Re-adding with a new interest: old-only keys no longer reach it, shared keys still do.
  idx.Add(a, Interest({"k", "n"}));
  EXPECT_EQ(Ids(idx.Candidates(*CS({"n"})).first), (std::set<int>{1}));
  idx.Add(a, Interest({"n"}));
  EXPECT_TRUE(idx.Candidates(*CS({"k"})).first.empty());
  EXPECT_EQ(Ids(idx.Candidates(*CS({"n"})).first), (std::set<int>{1}));

  // Entries promote another member when the first leaves; the last member deletes the entry.
  idx.Add(b, Interest({"n"}));
  idx.Remove(a);
  EXPECT_EQ(Ids(idx.Candidates(*CS({"n"})).first), (std::set<int>{2}));
  idx.Remove(b);
  EXPECT_TRUE(idx.Candidates(*CS({"n"})).first.empty());
  idx.Remove(b);  // unregistered: nothing changes
  EXPECT_EQ(idx.Len(), 2u);

  ChangeIndex<WP> empty;
  auto [e1, e2] = empty.Candidates(*CS({"k"}, {Q("<s>", "<p>", "<o>")}));
  EXPECT_TRUE(e1.empty() && e2.empty());
}

TEST(ChangeIndex, SharedReadSetsAreHeldOnce) {
  auto child = NewReadSet();
  child->AddKey("deep");
  auto shared = NewReadSet();
  shared->AddKey("top");
  shared->Join(child);

  ChangeIndex<WP> idx;
  auto a = std::make_shared<Watcher>(Watcher{1});
  auto b = std::make_shared<Watcher>(Watcher{2});
  idx.Add(a, Interest({}, {}, {shared}));
  idx.Add(b, Interest({}, {}, {shared}));
  EXPECT_EQ(idx.HeldSets(), 2u);
  EXPECT_EQ(Ids(idx.Candidates(*CS({"deep"})).first), (std::set<int>{1, 2}));
  EXPECT_EQ(Ids(idx.Candidates(*CS({"top"})).first), (std::set<int>{1, 2}));

  idx.Remove(a);
  EXPECT_EQ(idx.HeldSets(), 2u);
  EXPECT_EQ(Ids(idx.Candidates(*CS({"deep"})).first), (std::set<int>{2}));
  idx.Remove(b);
  EXPECT_EQ(idx.HeldSets(), 0u);

  // A shared set named by terms puts its watchers among the others.
  auto pat = NewReadSet();
  pat->AddPatterns({Q("", "<p>", "")});
  idx.Add(a, Interest({}, {}, {pat}));
  auto [d, o] = idx.Candidates(*CS({}, {Q("<s>", "<p>", "<o>")}));
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(Ids(o), (std::set<int>{1}));
}

// Watchers with random reads against random changes, the way the watch loop files them: every
// change that touches a watcher's reads must wake it, and the index must not make the filter
// the rule: direct candidates are always touched.
TEST(ChangeIndex, RandomizedWatchersNeverMissATouchingChange) {
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto key = [&] { return "k" + std::to_string(pick(30)); };
  auto iri = [&] { return "<" + key() + ">"; };
  auto pred = [&] { return "<p" + std::to_string(pick(3)) + ">"; };

  struct Model {
    WP w;
    ReadSetPtr reads;
  };
  std::vector<Model> live;
  ChangeIndex<WP> idx;
  int next_id = 0;
  uint64_t candidates = 0, spurious_candidates = 0, touched_total = 0, changes = 0;

  auto record = [&](ReadSet& rs) {
    switch (pick(10)) {
      case 0:
        rs.AddPrefix(key());
        break;
      case 1:
        if (pick(5) == 0) rs.MarkGraph();
        break;
      case 2:
        rs.AddPatterns({Q(iri(), "", "")});
        break;
      case 3:
        rs.AddPatterns({Q("", pred(), "")});
        break;
      case 4:
        rs.AddPatterns({Q("", "", iri())});
        break;
      default:
        rs.AddKey(key());
        break;
    }
  };
  auto file = [&](Model& m) {
    auto rs = m.reads;
    idx.Add(m.w, rs->WaitInterest([rs](const ChangeSetPtr& cs) { return rs->Touched(cs); }, {}));
  };
  auto sharedSet = NewReadSet();
  sharedSet->AddKey("k1");

  for (int step = 0; step < 4000; step++) {
    int op = pick(10);
    if (op < 2 || live.empty()) {
      Model m{std::make_shared<Watcher>(Watcher{next_id++}), NewReadSet()};
      int n = 1 + pick(3);
      for (int i = 0; i < n; i++) record(*m.reads);
      if (pick(8) == 0) m.reads->Join(sharedSet);
      file(m);
      live.push_back(m);
    } else if (op == 2) {
      size_t i = pick(live.size());
      idx.Remove(live[i].w);
      live.erase(live.begin() + i);
    } else if (op == 3) {
      // A recording while waiting re-files the watcher with its grown reads.
      auto& m = live[pick(live.size())];
      record(*m.reads);
      file(m);
    } else {
      ChangeSetPtr cs;
      if (pick(50) == 0) {
        cs = NewUnknownChangeSet();
      } else {
        std::vector<std::string> keys;
        std::vector<GraphQuad> quads;
        for (int i = pick(3); i > 0; i--) keys.push_back(key());
        for (int i = pick(3); i > 0; i--) quads.push_back(Q(iri(), pred(), iri()));
        cs = CS(std::move(keys), std::move(quads));
      }
      changes++;
      auto [direct, others] = idx.Candidates(*cs);
      std::set<int> woken;
      for (const auto& w : direct) woken.insert(w->id);
      std::unordered_map<int, ReadSetPtr> by_id;
      for (const auto& m : live) by_id[m.w->id] = m.reads;
      for (const auto& w : direct) ASSERT_TRUE(by_id.at(w->id)->Touched(cs)) << "direct untouched";
      for (const auto& w : others) {
        candidates++;
        if (by_id.at(w->id)->Touched(cs)) {
          woken.insert(w->id);
        } else {
          spurious_candidates++;
        }
      }
      candidates += direct.size();
      for (const auto& m : live) {
        bool touched = m.reads->Touched(cs);
        touched_total += touched;
        ASSERT_EQ(touched, woken.contains(m.w->id)) << "step " << step << " watcher " << m.w->id;
      }
    }
  }
  ASSERT_GT(changes, 1000u);
  ASSERT_GT(touched_total, 100u);
  // Candidates that the filter turns away stay the exception.
  EXPECT_LT(spurious_candidates * 2, candidates)
      << spurious_candidates << " of " << candidates << " candidates were not touched";
}

}  // namespace
}  // namespace db::world
