#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "db/block/gc/collector.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/volume/common/kvtx/testing_test.h"

namespace db::volume::common::kvtx {
namespace {

using base::context::Background;
using testing::Backing;
namespace gc = block::gc;

block::AtomicHeadUpdate Head(const std::string& key, std::string value, bool fail = false) {
  return {"heads", key, [value, fail](const Context&, const std::string*, bool) {
            if (fail) return Result<std::string>(base::errors::Fail(base::errors::New("refused")));
            return Result<std::string>(value);
          }};
}

std::optional<std::string> ReadHead(Volume& v, const std::string& key) {
  auto acc = v.AccessObjectStore(Background(), "heads", nullptr);
  EXPECT_TRUE(acc);
  auto tx = acc->store->NewTransaction(Background(), false);
  auto got = (*tx)->Get(Background(), key);
  (*tx)->Discard();
  return got ? *got : std::nullopt;
}

TEST(Publications, AdmissionRefusals) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  struct Case {
    const char* name;
    std::function<void(block::AtomicPublication&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no heads", [](auto& p) { p.Heads.clear(); }, "invalid atomic publication"},
      {"tracked without bucket", [](auto& p) { p.TrackGC = true; }, "invalid atomic publication"},
      {"twice the same head", [](auto& p) { p.Heads.push_back(Head("k", "2")); },
       "invalid atomic publication"},
      {"head without key", [](auto& p) { p.Heads[0].Key.clear(); }, "invalid atomic publication"},
      {"empty reference", [](auto& p) { p.Entries.push_back({}); }, "empty block reference"},
      {"no data",
       [](auto& p) {
         auto e = testing::KnownEntry("x");
         e.Data.clear();
         p.Entries.push_back(e);
       },
       "block data cannot be nil"},
      {"too many entries",
       [](auto& p) { p.Entries.resize(32769, testing::KnownEntry("same")); },
       "publication exceeds bounded admission budget"},
      {"too large", [](auto& p) { p.Entries.push_back(testing::KnownEntry(std::string(33 << 20, 'x'))); },
       "publication exceeds bounded admission budget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    block::AtomicPublication pub;
    pub.Heads.push_back(Head("k", "1"));
    c.edit(pub);
    auto r = (*v)->SubmitAtomic(Background(), std::move(pub));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto bad = testing::KnownEntry("data");
  bad.Data = "other data";
  block::AtomicPublication pub;
  pub.Heads.push_back(Head("k", "1"));
  pub.Entries.push_back(bad);
  EXPECT_FALSE((*v)->SubmitAtomic(Background(), std::move(pub)));
  EXPECT_EQ((*v)->GetPublicationStats().Accepted, 0u);
  ASSERT_FALSE((*v)->Close());
}

// Publications held back by the first one's Ready signal are visible to reads while they wait,
// then applied together in one transaction; a member whose head fails fails alone, and its
// dependent with it.
TEST(Publications, QueuedPublicationsShareOneCommit) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  const Context ctx = Background();
  base::wait::WaitCh ready = base::wait::WaitCh::Make();
  std::vector<block::ReceiptPtr> receipts;
  for (int i = 0; i < 6; ++i) {
    block::AtomicPublication pub;
    pub.Entries.push_back(testing::KnownEntry("queued " + std::to_string(i)));
    pub.Heads.push_back(Head("k" + std::to_string(i), std::to_string(i), i == 2));
    if (i == 0) pub.Ready = ready;
    if (i == 3) pub.After = receipts[2];
    auto r = vol.SubmitAtomic(ctx, std::move(pub));
    ASSERT_TRUE(r) << r.error().Message();
    receipts.push_back(*r);
  }
  EXPECT_TRUE(*vol.GetBlockExists(ctx, testing::KnownEntry("queued 5").Ref));
  EXPECT_EQ(**vol.GetBlock(ctx, testing::KnownEntry("queued 4").Ref), "queued 4");
  EXPECT_EQ(vol.GetPublicationStats().Pending, 6);
  ready.Close();
  for (int i = 0; i < 6; ++i) {
    Error err = receipts[i]->Wait(ctx);
    if (i == 2) {
      EXPECT_EQ(err.Message(), "refused");
    } else if (i == 3) {
      EXPECT_EQ(err.Message(), "publication predecessor did not succeed: refused");
    } else {
      EXPECT_FALSE(err) << i << ": " << err.Message();
    }
    EXPECT_EQ(*vol.GetBlockExists(ctx, testing::KnownEntry("queued " + std::to_string(i)).Ref), i != 2 && i != 3);
  }
  auto st = vol.GetPublicationStats();
  EXPECT_EQ(st.Completed, 6u);
  EXPECT_EQ(st.Rejected, 2u);
  EXPECT_EQ(st.PhysicalCommits, 1u);
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.PendingBytes, 0);
  ASSERT_FALSE(vol.Close());
}

// A random chain of publications against an oracle: each succeeds exactly when its own head
// succeeds and its predecessor (if any) succeeded, and every head ends at the value of the last
// successful publication that wrote it. Ready signals hold parts of the queue back at random.
TEST(Publications, RandomChainsAgainstAnOracle) {
  for (bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    Backing b = disk ? Backing::Disk("pubmodel") : Backing::Mem();
    auto v = testing::Open(b);
    ASSERT_TRUE(v);
    Volume& vol = **v;
    uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const Context ctx = Background();
    std::vector<block::ReceiptPtr> receipts;
    std::vector<bool> ok;
    std::map<std::string, std::string> heads;
    std::vector<base::wait::WaitCh> gates;
    for (int i = 0; i < 120; ++i) {
      block::AtomicPublication pub;
      bool fail = rng() % 6 == 0;
      std::string key = "k" + std::to_string(rng() % 4);
      pub.Heads.push_back(Head(key, std::to_string(i), fail));
      if (rng() % 2) pub.Entries.push_back(testing::KnownEntry("chain " + std::to_string(i)));
      int after = !receipts.empty() && rng() % 3 == 0 ? static_cast<int>(rng() % receipts.size()) : -1;
      if (after >= 0) pub.After = receipts[after];
      if (rng() % 10 == 0) {
        gates.push_back(base::wait::WaitCh::Make());
        pub.Ready = gates.back();
      }
      pub.Ordered = rng() % 2;
      auto r = vol.SubmitAtomic(ctx, std::move(pub));
      ASSERT_TRUE(r) << r.error().Message();
      receipts.push_back(*r);
      bool good = !fail && (after < 0 || ok[after]);
      ok.push_back(good);
      if (good) heads[key] = std::to_string(i);
      if (!gates.empty() && rng() % 4 == 0) {
        gates[rng() % gates.size()].Close();
      }
      // A held gate holds back the whole queue behind it; open them all before it could fill.
      if (i % 32 == 31) {
        for (auto& g : gates) g.Close();
      }
    }
    for (auto& g : gates) g.Close();
    for (size_t i = 0; i < receipts.size(); ++i) {
      Error err = receipts[i]->Wait(ctx);
      EXPECT_EQ(err == nullptr, static_cast<bool>(ok[i])) << i << ": " << err.Message();
      receipts[i]->Release();
    }
    for (const auto& [k, want] : heads) EXPECT_EQ(ReadHead(vol, k), want) << k;
    ASSERT_TRUE(*vol.Sync(ctx));
    EXPECT_EQ(vol.GetPublicationStats().Completed, receipts.size());
    ASSERT_FALSE(vol.Close());
  }
}

// A publication asking for a recount starts a new sharing walk and is resolved as not counting;
// the next full pass completes the walk and later publications count again.
TEST(Publications, RecountStartsASharingWalk) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  const Context ctx = Background();
  auto opts = testing::Known();
  ASSERT_TRUE(vol.PrepareOwnedBlock(ctx, "b1", "tracked", &opts));
  auto publish = [&](bool recount, const std::string& value) {
    block::AtomicPublication pub;
    pub.BucketID = "b1";
    pub.TrackGC = true;
    pub.Recount = recount;
    pub.Heads.push_back(Head("k", value));
    auto r = vol.SubmitAtomic(ctx, std::move(pub));
    EXPECT_TRUE(r);
    EXPECT_FALSE((*r)->Wait(ctx));
    return (*r)->Counting();
  };
  EXPECT_TRUE(publish(false, "1"));
  EXPECT_FALSE(publish(true, "2"));
  gc::RefGraph g(std::make_shared<::db::kvtx::prefixer::Prefixer>(b.kv, std::string(kGraphPrefix)));
  EXPECT_TRUE(gc::Walking(g.GetSharing(ctx)->Phase));
  gc::Collector c(vol.GetRefGraph(), std::static_pointer_cast<block::StoreOps>(vol.shared_from_this()));
  ASSERT_FALSE(c.Collect(ctx, true, {}).second);
  EXPECT_TRUE(publish(false, "3"));
  ASSERT_FALSE(vol.Close());
}

// Cache fills from many tasks all land; one whose references are unknown and whose block is not
// stored fails alone.
TEST(Fills, ConcurrentFillsLandAndARefusedOneFailsAlone) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  const Context ctx = Background();
  constexpr int kFills = 12;
  std::vector<Result<block::PutResult>> got(kFills, base::errors::Fail(base::errors::New("unset")));
  std::vector<std::thread> ts;
  for (int i = 0; i < kFills; ++i) {
    ts.emplace_back([&, i] {
      block::PutOpts opts;
      opts.cache_fill = true;
      opts.refs_known = i != 0;
      got[i] = vol.PrepareOwnedBlock(ctx, i % 2 ? "b1" : "b2", "fill " + std::to_string(i), &opts);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_FALSE(got[0]);
  EXPECT_TRUE(base::errors::Is(got[0].error(), block::ErrRefsUnknown)) << got[0].error().Message();
  for (int i = 1; i < kFills; ++i) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().Message();
    EXPECT_FALSE(got[i]->existed);
    EXPECT_TRUE(*vol.GetBlockExists(ctx, got[i]->ref));
  }
  auto flows = vol.GetFlows();
  EXPECT_EQ(flows.Puts[kPathFill].Blocks, static_cast<uint64_t>(kFills - 1));
  EXPECT_GE(flows.Puts[kPathFill].Refused, 1u);
  ASSERT_FALSE(vol.Close());
}

}  // namespace
}  // namespace db::volume::common::kvtx
