#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/chan/chan.h"
#include "db/block/transform/all/all.h"
#include "db/bucket/lookup/lookup_test_util.h"
#include "db/world/block/engine.h"
#include "db/world/change.h"
#include "db/world/mock/mock.h"

namespace db::world::block {
namespace {

using base::context::Background;
using bucket::lookup::testing::TestBus;

// A world in a memory bucket, with an engine in direct mode.
struct WatchWorld {
  TestBus tb;
  TestBus::Buckets& bkt = tb.Add("w");
  EnginePtr e;

  WatchWorld() {
    auto c = Cursor();
    auto made = BuildNewWorld(Background(), c, false, nullptr);
    EXPECT_TRUE(made) << made.error().Message();
    auto at = Cursor(&*made);
    auto eng = Engine::New(Background(), base::log::Logger(std::make_shared<base::log::MemorySink>()),
                           std::move(at), mock::LookupMockOp, nullptr, false);
    EXPECT_TRUE(eng) << eng.error().Message();
    e = *eng;
  }
  ~WatchWorld() { e->Close(); }

  bucket::lookup::Cursor Cursor(const ObjectRef* at = nullptr) {
    ObjectRef r;
    if (at) r = *at;
    r.bucket_id = "w";
    return std::move(*bucket::lookup::BuildCursor(Background(), tb.Bus(), std::nullopt,
                                                  bk::transform::all::BuildFactorySet(), "", &r,
                                                  nullptr));
  }

  // Creates the missing keys and deletes the present ones in one commit; gives the new seqno.
  uint64_t Toggle(const std::vector<std::string>& keys) {
    auto tx = e->NewBlockEngineTransaction(Background(), true);
    EXPECT_TRUE(tx);
    for (const auto& k : keys) {
      if (*(*tx)->HasObject(Background(), k)) {
        EXPECT_TRUE(*(*tx)->DeleteObject(Background(), k));
      } else {
        EXPECT_TRUE((*tx)->CreateObject(Background(), k, nullptr));
      }
    }
    EXPECT_FALSE((*tx)->Commit(Background()));
    return *e->GetSeqno(Background());
  }
};

struct Delivery {
  uint64_t seqno = 0;
  ChangeSetPtr cs;
};

// A watch running in its own thread, its deliveries on a channel.
struct Watcher {
  base::chan::Chan<Delivery> got = base::chan::Chan<Delivery>::Make();
  base::context::Context ctx;
  base::context::CancelFunc cancel;
  std::thread t;
  Error err;
  Watcher(Engine& e, uint64_t from, ChangeFilter filter = nullptr) {
    std::tie(ctx, cancel) = base::context::WithCancel(Background());
    t = std::thread([this, &e, from, filter] {
      err = e.WatchChanges(ctx, from, filter, [this](uint64_t s, const ChangeSetPtr& cs) {
        got.TrySend({s, cs});
        return Error();
      });
      got.Close();
    });
  }
  Delivery Next() {
    auto d = got.Recv(Background());
    EXPECT_TRUE(d && *d) << "the watch ended";
    return d && *d ? **d : Delivery{};
  }
  ~Watcher() {
    cancel();
    if (t.joinable()) t.join();
  }
};

std::set<std::string> KeysOf(const ChangeSetPtr& cs) {
  return cs ? std::set<std::string>(cs->keys.begin(), cs->keys.end()) : std::set<std::string>{};
}

TEST(EngineWatch, FromTheBaseFromOldHeadsAndFromForgottenOnes) {
  WatchWorld w;
  auto& e = *w.e;
  const uint64_t s1 = w.Toggle({"a"});
  const uint64_t s2 = w.Toggle({"b"});
  const uint64_t s3 = w.Toggle({"c", "a"});

  // From the current head: nothing until the next commit, then that commit's change.
  {
    Watcher now(e, s3);
    const uint64_t s4 = w.Toggle({"d"});
    auto d = now.Next();
    EXPECT_EQ(d.seqno, s4);
    EXPECT_FALSE(d.cs->unknown);
    EXPECT_EQ(KeysOf(d.cs), std::set<std::string>{"d"});
  }
  // From an older head with no history kept: a catch-up comparison gives what changed since.
  {
    Watcher old(e, s1);
    auto d = old.Next();
    EXPECT_FALSE(d.cs->unknown);
    EXPECT_EQ(KeysOf(d.cs), (std::set<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(d.seqno, *e.GetSeqno(Background()));
  }
  (void)s2;
  // A head before every remembered one: an unknown set at the current number.
  const uint64_t base = *e.GetSeqno(Background());
  {
    Watcher listening(e, base);  // keeps the watch and its history running
    uint64_t last = base;
    for (int i = 0; i < 130; ++i) {
      last = w.Toggle({"k" + std::to_string(i % 3)});
      // Each step is compared on its own so that the history holds one span per head.
      uint64_t seen = 0;
      while (seen < last) seen = listening.Next().seqno;
    }
    Watcher forgotten(e, s1);
    auto d = forgotten.Next();
    EXPECT_TRUE(d.cs->unknown);
    EXPECT_EQ(d.seqno, last);

    // A head the history still reaches: one merged set at once.
    Watcher recent(e, last - 3);
    auto r = recent.Next();
    EXPECT_FALSE(r.cs->unknown);
    EXPECT_EQ(r.seqno, last);
    EXPECT_FALSE(KeysOf(r.cs).empty());
  }
}

// The engine remembers 128 heads: the initial one and 127 installs keep the start reachable (a
// catch-up gives known changes); the 128th install forgets it (an unknown set).
TEST(EngineWatch, TheHundredAndTwentyEighthInstallForgetsTheFirstHead) {
  WatchWorld w;
  auto& e = *w.e;
  for (int i = 0; i < 127; ++i) w.Toggle({"k"});
  {
    Watcher kept(e, 0);
    auto d = kept.Next();
    EXPECT_FALSE(d.cs->unknown);
    EXPECT_EQ(KeysOf(d.cs), std::set<std::string>{"k"});
  }
  w.Toggle({"k"});
  Watcher lost(e, 0);
  auto d = lost.Next();
  EXPECT_TRUE(d.cs->unknown);
  EXPECT_EQ(d.seqno, *e.GetSeqno(Background()));
}

TEST(EngineWatch, FiltersAndTheEndOfTheEngine) {
  WatchWorld w;
  auto& e = *w.e;
  const uint64_t s0 = *e.GetSeqno(Background());
  Watcher only_b(e, s0, [](const ChangeSetPtr& cs) { return KeysOf(cs).count("b") > 0; });
  w.Toggle({"a"});
  const uint64_t sb = w.Toggle({"b"});
  auto d = only_b.Next();
  // The commit of "a" alone is filtered out; it may also be compared together with "b".
  EXPECT_EQ(d.seqno, sb);
  EXPECT_TRUE(KeysOf(d.cs).count("b"));

  e.Close();
  only_b.t.join();
  EXPECT_EQ(only_b.err, ErrEngineClosed());
  EXPECT_EQ(e.WatchChanges(Background(), 0, nullptr, nullptr), ErrEngineClosed());
  EXPECT_EQ(e.WaitObjectRev(Background(), "a", 1, false).error(), ErrEngineClosed());
}

TEST(EngineWatch, WaitObjectRev) {
  WatchWorld w;
  auto& e = *w.e;
  w.Toggle({"a"});
  EXPECT_EQ(*e.WaitObjectRev(Background(), "a", 1, false), 1u);
  EXPECT_EQ(e.WaitObjectRev(Background(), "b", 1, false).error(), ErrObjectNotFound());
  Result<uint64_t> got = 0;
  std::thread waiter([&] { got = e.WaitObjectRev(Background(), "b", 1, true); });
  w.Toggle({"c"});  // another key: the waiter stays
  w.Toggle({"b"});
  waiter.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 1u);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  std::thread canceller([c = std::move(cancel)]() mutable { c(); });
  EXPECT_EQ(e.WaitObjectRev(ctx, "a", 5, false).error(), base::context::Canceled());
  canceller.join();
}

// Watchers started at random heads while random commits run; each delivery must name every key
// whose existence differs between the two heads and nothing that no commit in between touched
// (the first delivery may reach back further).
TEST(EngineWatch, RandomWatchersMatchAModel) {
  WatchWorld w;
  auto& e = *w.e;
  std::mt19937 rng(109);
  std::map<uint64_t, std::set<std::string>> state{{0, {}}};
  std::map<uint64_t, std::set<std::string>> touched;  // keys of the commit that reached seqno
  std::set<std::string> cur;
  struct Started {
    uint64_t from;
    std::unique_ptr<Watcher> w;
  };
  std::vector<Started> watchers;
  for (int step = 0; step < 60; ++step) {
    if (rng() % 4 == 0 || watchers.empty()) {
      auto it = state.begin();
      std::advance(it, rng() % state.size());
      watchers.push_back({it->first, std::make_unique<Watcher>(e, it->first)});
    }
    std::vector<std::string> keys;
    for (int i = 0, n = 1 + rng() % 3; i < n; ++i) {
      std::string k(1, char('a' + rng() % 6));
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    for (const auto& k : keys) cur.count(k) ? (void)cur.erase(k) : (void)cur.insert(k);
    const uint64_t s = w.Toggle(keys);
    state[s] = cur;
    touched[s] = std::set<std::string>(keys.begin(), keys.end());
  }
  const uint64_t final_seqno = state.rbegin()->first;
  int unknown = 0;
  for (auto& st : watchers) {
    uint64_t last = st.from;
    while (last < final_seqno) {
      auto d = st.w->Next();
      ASSERT_GT(d.seqno, last);
      ASSERT_TRUE(state.count(d.seqno)) << "a delivery at a number no head had";
      if (d.cs->unknown) {
        ++unknown;
      } else {
        std::set<std::string> differ, may;
        const auto& a = state[last];
        const auto& b = state[d.seqno];
        std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(),
                                      std::inserter(differ, differ.end()));
        // The first set may reach back to where the change watch stood when the watcher joined,
        // which can be before its start.
        const uint64_t since = last == st.from ? 0 : last;
        for (auto it = touched.upper_bound(since); it != touched.end() && it->first <= d.seqno;
             ++it) {
          may.insert(it->second.begin(), it->second.end());
        }
        const auto got = KeysOf(d.cs);
        auto show2 = [](const std::set<std::string>& ks) {
          std::string out;
          for (const auto& k : ks) out += k + " ";
          return out;
        };
        EXPECT_TRUE(std::includes(got.begin(), got.end(), differ.begin(), differ.end()))
            << "from " << last << " to " << d.seqno << " (start " << st.from << "): got "
            << show2(got) << "; differ " << show2(differ);
        auto show = [](const std::set<std::string>& ks) {
          std::string out;
          for (const auto& k : ks) out += k + " ";
          return out;
        };
        EXPECT_TRUE(std::includes(may.begin(), may.end(), got.begin(), got.end()))
            << "from " << last << " to " << d.seqno << " (start " << st.from << "): got "
            << show(got) << "; touched " << show(may);
      }
      last = d.seqno;
    }
  }
  // Only a start from a forgotten head gives an unknown set, and nothing here is forgotten.
  EXPECT_EQ(unknown, 0);
}

}  // namespace
}  // namespace db::world::block
