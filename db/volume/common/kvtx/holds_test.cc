#include <gtest/gtest.h>

#include "db/block/deadlist.pb.h"
#include "db/block/gc/collector.h"
#include "db/block/gc/keys.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/volume/common/kvtx/testing_test.h"

namespace db::volume::common::kvtx {
namespace {

using base::context::Background;
using testing::Backing;
using testing::Known;
using testing::Node;
namespace gc = block::gc;

// A volume over memory with the reference graph read directly, for its hold counts.
struct HoldsFixture {
  Backing b = Backing::Mem();
  VolumePtr v;
  HoldsFixture() {
    auto opened = testing::Open(b);
    EXPECT_TRUE(opened) << opened.error().Message();
    v = *opened;
  }
  uint64_t Holds(const block::BlockRef& r) {
    gc::RefGraph g(std::make_shared<::db::kvtx::prefixer::Prefixer>(b.kv, std::string(kGraphPrefix)));
    auto h = g.GetHolds(Background(), Node(r));
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : 0;
  }
  block::BlockRef Owned(const std::string& data, std::vector<block::BlockRef> kids = {}) {
    auto opts = Known();
    for (const auto& k : kids) opts.refs.emplace_back(k);
    auto put = v->PrepareOwnedBlock(Background(), "b1", data, &opts);
    EXPECT_TRUE(put) << put.error().Message();
    return put->ref;
  }
  Error Root(const std::string& name, const block::BlockRef& ref) {
    return v->SetBucketRoots(Background(), "b1", {}, std::vector<block::NamedRoot>{{name, ref}});
  }
};

TEST(Holds, SharingFollowsTheConfiguration) {
  Backing b = Backing::Mem();
  auto fresh = testing::Open(b);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->KeepsHoldCounts());
  auto off = std::make_shared<store::kvtx::Config>();
  off->disable_hold_counts = true;
  auto disabled = testing::Open(b, off);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE((*disabled)->KeepsHoldCounts());
  gc::RefGraph g(std::make_shared<::db::kvtx::prefixer::Prefixer>(b.kv, std::string(kGraphPrefix)));
  EXPECT_EQ(g.GetSharing(Background())->Phase, gc::SharingPhase::kOff);
  auto again = testing::Open(b);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->KeepsHoldCounts());
  EXPECT_NE(g.GetSharing(Background())->Phase, gc::SharingPhase::kOff);
}

TEST(Holds, ReputBlocksAreHeldOnceAtTheTop) {
  // x is stored before the batch; each case puts a batch around it.
  struct Case {
    const char* name;
    int parent;  // 0: x alone; 1: under a new parent; 2: under a parent stored before
    uint64_t want;
  };
  for (const auto& c : std::vector<Case>{{"alone", 0, 1}, {"new parent", 1, 1},
                                         {"stored parent", 2, 0}}) {
    SCOPED_TRACE(c.name);
    HoldsFixture f;
    block::BlockRef x = f.Owned("x block");
    std::vector<block::PutBatchEntry> batch;
    if (c.parent == 2) f.Owned("parent", {x});
    if (c.parent > 0) batch.push_back(testing::KnownEntry("parent", {x}));
    batch.push_back(testing::KnownEntry("x block"));
    batch.push_back(testing::KnownEntry("x block"));  // a repeated entry adds nothing
    auto put = f.v->PrepareOwnedBlockBatch(Background(), "b1", batch);
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(f.Holds(x), c.want);
  }
}

TEST(Holds, DeadlistRootsCountTheirHoldsOnce) {
  HoldsFixture f;
  block::BlockRef h1 = f.Owned("held one"), h2 = f.Owned("held two"), found = f.Owned("found"),
                  from = f.Owned("old root");
  block::Deadlist d;
  d.from = from;
  d.held.emplace_back(h1);
  d.held.emplace_back(h2);
  d.found.emplace_back(found);
  block::BlockRef rec = f.Owned(d.MarshalVT());
  ASSERT_FALSE(f.Root("deadlist/7", rec));
  EXPECT_EQ(f.Holds(h1), 1u);
  EXPECT_EQ(f.Holds(h2), 1u);
  EXPECT_EQ(f.Holds(from), 1u);
  EXPECT_EQ(f.Holds(found), 0u);  // clamped at zero
  EXPECT_EQ(f.v->GetFlows().DeadlistCountUnderflows, 1u);
  // The due root of the same suffix names the same record: counted already.
  ASSERT_FALSE(f.Root("deadlist-due/7", rec));
  EXPECT_EQ(f.Holds(h1), 1u);
  // A due root whose pending root names another record counts it.
  ASSERT_FALSE(f.Root("deadlist-due/8", rec));
  EXPECT_EQ(f.Holds(h1), 2u);
  // Roots without a deadlist prefix never read their block as a record; deadlist roots do.
  block::BlockRef plain = f.Owned("not a record");
  ASSERT_FALSE(f.Root("main", plain));
  Error err = f.Root("deadlist/9", plain);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("count held pages of deadlist record: ")) << err.Message();
}

TEST(Holds, DueDeadlistsAreAppliedAndReleasedByAFullPass) {
  HoldsFixture f;
  block::BlockRef from = f.Owned("previous root");
  block::Deadlist d;
  d.from = from;
  block::BlockRef rec = f.Owned(d.MarshalVT());
  block::BlockRef gone = f.Owned(block::Deadlist().MarshalVT() + std::string("\x08\x01", 2));
  ASSERT_FALSE(f.Root("deadlist-due/a", rec));
  ASSERT_FALSE(f.Root("deadlist-due/b", gone));
  ASSERT_FALSE(f.v->RmBlock(Background(), gone));  // its record went missing
  gc::Collector c(f.v->GetRefGraph(),
                  std::static_pointer_cast<block::StoreOps>(f.v->shared_from_this()));
  auto [st, err] = c.Collect(Background(), true, {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(f.v->GetFlows().DeadlistsChecked, 1u);
  for (const char* name : {"deadlist-due/a", "deadlist-due/b"}) {
    EXPECT_TRUE(f.v->GetRefGraph()->GetOutgoingRefs(Background(), RootOwnerIRI("b1", name))->empty())
        << name;
  }
}

}  // namespace
}  // namespace db::volume::common::kvtx
