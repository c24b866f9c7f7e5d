#include "db/volume/common/kvtx/volume.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log/log.h"
#include "db/block/gc/keys.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/volume/common/kvtx/testing_test.h"
#include "net/keypem/keypem.h"
#include "util/base58/base58.h"

namespace db::volume::common::kvtx {
namespace {

using base::context::Background;
using testing::Backing;
using testing::Known;
using testing::Node;
using testing::PlainStore;
namespace gc = block::gc;

Result<std::optional<std::string>> Get(::db::kvtx::Store& kv, std::string_view key) {
  auto tx = kv.NewTransaction(Background(), false);
  if (!tx) return base::errors::Fail(tx.error());
  auto v = (*tx)->Get(Background(), key);
  (*tx)->Discard();
  return v;
}

class BothStores : public ::testing::TestWithParam<bool> {
 protected:
  Backing Make(const std::string& name) {
    return GetParam() ? Backing::Disk(name) : Backing::Mem();
  }
};

INSTANTIATE_TEST_SUITE_P(Volume, BothStores, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "disk" : "mem"; });

TEST_P(BothStores, FreshStoreIdentityAndReopen) {
  Backing b = Make("fresh");
  auto v = testing::Open(b);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)->FormatVersion(), kFormatVersion);
  EXPECT_EQ(**Get(*b.kv, "h/format"), "6");
  auto pem = Get(*b.kv, "h/priv");
  ASSERT_TRUE(pem && *pem);
  auto key = net::keypem::ParsePrivKeyPem(**pem);
  ASSERT_TRUE(key);
  std::string id = (*v)->GetID();
  EXPECT_EQ(id, "test/kvvol/" + util::base58::Encode((*v)->GetPeerID().bytes()));
  auto pub = (*v)->GetPeer(Background(), false);
  ASSERT_TRUE(pub);
  EXPECT_FALSE((*pub)->GetPrivKey(Background()));
  EXPECT_TRUE((*(*v)->GetPeer(Background(), true))->GetPrivKey(Background()));
  EXPECT_TRUE((*v)->SupportsAtomicPublication());
  ASSERT_FALSE((*v)->Close());
  // The database goes with the last holder of the volume.
  v = base::errors::Fail(base::errors::New("dropped"));

  b.Reopen();
  auto again = testing::Open(b);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->GetID(), id);
  ASSERT_FALSE((*again)->Close());
}

TEST(Volume, KeyOptionsAndConflicts) {
  // Without writing, each open makes a new peer and stores none.
  Backing b = Backing::Mem();
  auto a = testing::Open(b, nullptr, false, true);
  auto c = testing::Open(b, nullptr, false, true);
  ASSERT_TRUE(a && c);
  EXPECT_NE((*a)->GetPeerID(), (*c)->GetPeerID());
  EXPECT_FALSE(*Get(*b.kv, "h/priv"));

  auto none = testing::Open(b, nullptr, true, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "peer private key doesn't exist");
  EXPECT_FALSE(IsPermanent(none.error()));

  auto conf = std::make_shared<store::kvtx::Config>();
  conf->disable_hold_counts = true;
  conf->upgrade_shared_counts = true;
  auto bad = testing::Open(b, conf);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsPermanent(bad.error()));
  EXPECT_EQ(bad.error().Message(),
            "store config sets both disable_hold_counts and upgrade_shared_counts");
}

TEST(Volume, ConcurrentKeyClaimsEndWithOneKey) {
  Backing b = Backing::Mem();
  std::vector<std::thread> ts;
  std::vector<std::string> ids(6);
  for (size_t i = 0; i < ids.size(); ++i) {
    ts.emplace_back([&, i] {
      auto v = testing::Open(b);
      ASSERT_TRUE(v);
      ids[i] = (*v)->GetID();
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST(Volume, ValueFamiliesOfTheDiskLayout) {
  store::kvkey::KVKey key(testing::DiskLayout());
  auto fams = ValueFamilies(key);
  ASSERT_EQ(fams.size(), 3u);
  EXPECT_EQ(fams[0].Name, "block");
  EXPECT_EQ(fams[0].Prefix, "h/b/");
  EXPECT_EQ(fams[1].Name, "object");
  EXPECT_EQ(fams[1].Prefix, "h/objs/");
  EXPECT_EQ(fams[2].Name, "graph");
  EXPECT_EQ(fams[2].Prefix, std::string("\x02", 1));
}

TEST(Volume, StoreWithoutAtomicCommits) {
  auto kv = std::make_shared<PlainStore>();
  auto v = NewVolume(Background(), "p", testing::DiskLayout(), kv, nullptr, false, false, nullptr,
                     nullptr);
  ASSERT_TRUE(v);
  EXPECT_FALSE((*v)->SupportsAtomicPublication());
  EXPECT_NE(std::dynamic_pointer_cast<gc::RefGraph>((*v)->GetRefGraph()), nullptr);
  auto opts = Known();
  auto owned = (*v)->PrepareOwnedBlock(Background(), "b", "data", &opts);
  ASSERT_FALSE(owned);
  EXPECT_TRUE(base::errors::Is(owned.error(), block::ErrAtomicPublicationUnsupported));
  gc::Stats st;
  EXPECT_TRUE(base::errors::Is((*v)->SweepUnreachedBlocks(Background(), *(*v)->GetRefGraph(), st),
                               gc::ErrAtomicSweepUnsupported()));
}

// --- puts and reads ---------------------------------------------------------------------------

class MemorySinkTest {
 public:
  std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
  int Count(std::string_view msg) {
    int n = 0;
    for (const auto& e : sink->Entries()) n += e.message == msg;
    return n;
  }
};

TEST_P(BothStores, DirectPutsChecksAndCounters) {
  Backing b = Make("direct");
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  MemorySinkTest logs;
  vol.SetLogger(base::log::Logger(logs.sink));
  const Context ctx = Background();

  // A new block of unknown references is refused, counted and logged once.
  for (int i = 0; i < 2; ++i) {
    auto put = vol.PutBlock(ctx, "unknown" + std::to_string(i), nullptr);
    ASSERT_FALSE(put);
    EXPECT_TRUE(base::errors::Is(put.error(), block::ErrRefsUnknown));
    auto ref = block::BuildBlockRef("unknown" + std::to_string(i), nullptr);
    EXPECT_EQ(put.error().Message(), block::MarshalString(&*ref) + ": block refs unknown");
  }
  EXPECT_EQ(logs.Count("block put without references"), 1);

  auto opts = Known();
  auto put = vol.PutBlock(ctx, "hello", &opts);
  ASSERT_TRUE(put);
  EXPECT_FALSE(put->existed);
  // A re-put of a stored block passes without declared references.
  auto again = vol.PutBlock(ctx, "hello", nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);

  EXPECT_EQ(**vol.GetBlock(ctx, put->ref), "hello");
  EXPECT_TRUE(*vol.GetBlockExists(ctx, put->ref));
  auto st = vol.StatBlock(ctx, put->ref);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->Size, 5);
  ASSERT_FALSE(vol.RmBlock(ctx, put->ref));
  EXPECT_FALSE(*vol.GetBlockExists(ctx, put->ref));
  EXPECT_FALSE(*vol.GetBlock(ctx, put->ref));

  // Batches: tombstones alone skip the reserve; counts per entry.
  std::vector<block::PutBatchEntry> batch(2);
  batch[0].Data = "one";
  batch[0].RefsKnown = true;
  batch[0].Ref = *block::BuildBlockRef("one", nullptr);
  batch[1].Data = "two";
  batch[1].RefsKnown = true;
  batch[1].Ref = *block::BuildBlockRef("two", nullptr);
  auto ex = vol.PutBlockBatch(ctx, batch);
  ASSERT_TRUE(ex) << ex.error().Message();
  EXPECT_EQ(*ex, (std::vector<bool>{false, false}));

  auto flows = vol.GetFlows();
  ASSERT_EQ(flows.Puts.size(), 6u);
  EXPECT_EQ(flows.Puts[0].Path, "direct");
  EXPECT_EQ(flows.Puts[5].Path, "roots");
  EXPECT_EQ(flows.Puts[0].Blocks, 3u);
  EXPECT_EQ(flows.Puts[0].Bytes, 5u + 3 + 3);
  EXPECT_EQ(flows.Puts[0].Existing, 1u);
  EXPECT_EQ(flows.Puts[0].Refused, 2u);
  ASSERT_FALSE(vol.Close());
}

TEST_P(BothStores, OwnedPutsAttachBlocksToTheirBucket) {
  Backing b = Make("owned");
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  const Context ctx = Background();
  auto leaf_opts = Known();
  auto leaf = vol.PrepareOwnedBlock(ctx, "bkt", "leaf", &leaf_opts);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  auto root_opts = Known({leaf->ref});
  auto root = vol.PrepareOwnedBlock(ctx, "bkt", "root", &root_opts);
  ASSERT_TRUE(root);
  auto& g = *vol.GetRefGraph();
  auto roots = g.GetOutgoingRefs(ctx, std::string(gc::kGCRoot));
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, std::vector<std::string>{"bucket:bkt"});
  auto held = g.GetOutgoingRefs(ctx, "bucket:bkt");
  ASSERT_TRUE(held);
  // The new block's claim replaces the bucket's claim on its child.
  EXPECT_EQ(*held, std::vector<std::string>{Node(root->ref)});
  auto kids = g.GetOutgoingRefs(ctx, Node(root->ref));
  ASSERT_TRUE(kids);
  EXPECT_EQ(*kids, std::vector<std::string>{Node(leaf->ref)});

  // Without declared references a new block is refused and nothing of the put is kept.
  auto bad = vol.PrepareOwnedBlock(ctx, "other", "stray", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::errors::Is(bad.error(), block::ErrRefsUnknown));
  EXPECT_TRUE(g.GetOutgoingRefs(ctx, "bucket:other")->empty());
  EXPECT_EQ(*g.GetOutgoingRefs(ctx, std::string(gc::kGCRoot)),
            std::vector<std::string>{"bucket:bkt"});
  auto flows = vol.GetFlows();
  EXPECT_EQ(flows.Puts[kPathOwned].Blocks, 2u);
  EXPECT_EQ(flows.Puts[kPathOwned].Refused, 1u);
  ASSERT_FALSE(vol.Close());
}

TEST_P(BothStores, AtomicPublicationsWriteBlocksAndHeadsTogether) {
  Backing b = Make("publish");
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  const Context ctx = Background();
  block::AtomicPublication pub;
  pub.BucketID = "bkt";
  pub.TrackGC = true;
  block::PutBatchEntry e;
  e.Data = "published";
  e.Ref = *block::BuildBlockRef(e.Data, nullptr);
  e.RefsKnown = true;
  pub.Entries.push_back(e);
  pub.Heads.push_back({"heads", "main", [](const Context&, const std::string* cur, bool found) {
                         EXPECT_FALSE(found);
                         EXPECT_EQ(cur, nullptr);
                         return Result<std::string>("head-1");
                       }});
  auto receipt = vol.SubmitAtomic(ctx, pub);
  ASSERT_TRUE(receipt);
  ASSERT_FALSE((*receipt)->Wait(ctx));
  EXPECT_EQ((*receipt)->Existed(), std::vector<bool>{false});
  EXPECT_TRUE(*vol.GetBlockExists(ctx, e.Ref));
  auto acc = vol.AccessObjectStore(ctx, "heads", nullptr);
  ASSERT_TRUE(acc);
  auto tx = acc->store->NewTransaction(ctx, false);
  ASSERT_TRUE(tx);
  EXPECT_EQ(**(*tx)->Get(ctx, "main"), "head-1");
  (*tx)->Discard();

  // A failing head discards the whole publication; a later one waiting on it fails too.
  block::AtomicPublication bad;
  block::PutBatchEntry e2;
  e2.Data = "never";
  e2.Ref = *block::BuildBlockRef(e2.Data, nullptr);
  e2.RefsKnown = true;
  bad.Entries.push_back(e2);
  bad.Heads.push_back({"heads", "main", [](const Context&, const std::string*, bool) {
                         return Result<std::string>(base::errors::Fail(base::errors::New("no")));
                       }});
  auto r2 = vol.SubmitAtomic(ctx, bad);
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)->Wait(ctx).Message(), "no");
  EXPECT_FALSE(*vol.GetBlockExists(ctx, e2.Ref));
  block::AtomicPublication after;
  after.After = *r2;
  after.Heads.push_back({"heads", "other", [](const Context&, const std::string*, bool) {
                           return Result<std::string>("unreached");
                         }});
  auto r3 = vol.SubmitAtomic(ctx, after);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(base::errors::Is((*r3)->Wait(ctx), block::ErrPublicationPredecessor));
  ASSERT_FALSE(vol.Close());
}

// --- the reference graph adapter ----------------------------------------------------------------

TEST(Volume, RefBatchIsAtomicAndKeptWholeOnFailure) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  auto graph = (*v)->GetRefGraph();
  const Context ctx = Background();
  std::vector<gc::RefEdge> adds;
  for (int i = 0; i < 300; ++i) adds.push_back({"group:g", "object:o" + std::to_string(i), false});
  ASSERT_FALSE(graph->ApplyRefBatch(ctx, adds, {}));
  EXPECT_EQ(graph->GetOutgoingRefs(ctx, "group:g")->size(), 300u);
  EXPECT_EQ(*graph->HasIncomingRefs(ctx, "object:o1"),
            *graph->HasIncomingRefsExcluding(ctx, "object:o1", {}));
  EXPECT_EQ(*graph->GetUnreferencedNodes(ctx),
            *graph->GetOutgoingRefs(ctx, std::string(gc::kUnreferenced)));

  ASSERT_FALSE((*v)->Close());
  std::vector<gc::RefEdge> removes{{"group:g", "object:o1", false}};
  Error err = graph->ApplyRefBatch(ctx, adds, removes);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::errors::Is(err, block::ErrPublicationWriterClosed));
  auto rem = gc::RefBatchRemainder(err);
  ASSERT_TRUE(rem.ok);
  EXPECT_EQ(rem.adds.size(), adds.size());
  EXPECT_EQ(rem.removes.size(), 1u);
  EXPECT_EQ(rem.adds[7].Object, adds[7].Object);
  EXPECT_TRUE(base::errors::Is(graph->AddRef(ctx, "a", "b"), block::ErrPublicationWriterClosed));
  EXPECT_FALSE(graph->Close());
}

// --- lifecycle ---------------------------------------------------------------------------------

TEST(Volume, CloseOnceDeleteAndDirectReads) {
  Backing b = Backing::Mem();
  Error boom = base::errors::New("close hook failed");
  std::atomic<int> closes{0};
  auto v = NewVolume(Background(), "p", testing::DiskLayout(), b.kv, nullptr, false, false,
                     nullptr, [&]() -> Error {
                       ++closes;
                       return boom;
                     },
                     {[] { return base::errors::New("delete hook failed"); }});
  ASSERT_TRUE(v);
  auto& dr = *(*v)->DirectReadStore();
  auto w = dr.NewTransaction(Background(), true);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), ErrDirectReadOnly());
  {
    auto r = dr.NewTransaction(Background(), false);
    ASSERT_TRUE(r);
    // A read transaction in flight holds the close until it ends.
    (*r)->Discard();
  }
  Error e1, e2;
  std::thread t1([&] { e1 = (*v)->Close(); });
  std::thread t2([&] { e2 = (*v)->Close(); });
  t1.join();
  t2.join();
  EXPECT_EQ(e1, e2);
  EXPECT_TRUE(base::errors::Is(e1, boom));
  EXPECT_EQ((*v)->Close(), e1);
  EXPECT_EQ(closes.load(), 1);
  EXPECT_TRUE(base::errors::Is(dr.NewTransaction(Background(), false).error(),
                               block::ErrPublicationWriterClosed));
  auto opts = Known();
  auto owned = (*v)->PrepareOwnedBlock(Background(), "b", "x", &opts);
  ASSERT_FALSE(owned);
  EXPECT_TRUE(base::errors::Is(owned.error(), block::ErrPublicationWriterClosed));
  // Delete returns the close's error first.
  EXPECT_EQ((*v)->Delete(), e1);

  Backing b2 = Backing::Mem();
  auto v2 = NewVolume(Background(), "p", testing::DiskLayout(), b2.kv, nullptr, false, false,
                      nullptr, nullptr, {[] { return base::errors::New("delete hook failed"); }});
  ASSERT_TRUE(v2);
  EXPECT_EQ((*v2)->Delete().Message(), "delete hook failed");
}

// --- health and the disk reserve ------------------------------------------------------------------

TEST(Volume, DiskReserveHysteresisAndExemption) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  auto [h0, ch0] = vol.GetHealthSnapshotWithWait();
  EXPECT_FALSE(h0.sizes_known);
  EXPECT_EQ(h0.write_state, VOLUME_WRITE_STATE_WRITABLE);
  EXPECT_EQ(h0.gc_phase, VOLUME_GC_PHASE_IDLE);

  constexpr uint64_t R = 1000;
  std::atomic<uint64_t> free{R - 1};
  std::atomic<uint64_t> reserve{R};
  std::atomic<int> releases{0};
  vol.SetReserveRelease([&](const Context&) {
    ++releases;
    return Error();
  });
  vol.SetHealthSizes([&](const Context&) -> Result<HealthSizes> {
    return HealthSizes{10, 5, free.load(), reserve.load()};
  });
  // Waits until a measurement with the given free bytes shows.
  auto measured = [&](uint64_t f) {
    for (;;) {
      auto [h, ch] = vol.GetHealthSnapshotWithWait();
      if (h.sizes_known && h.free_disk_bytes == f) return h;
      ch.Wait();
    }
  };
  struct Step {
    uint64_t free;
    VolumeWriteState want;
  };
  const Step steps[] = {
      {R - 1, VOLUME_WRITE_STATE_RESERVE},
      {R, VOLUME_WRITE_STATE_RESERVE},            // still below: hysteresis
      {R + R / 4 - 1, VOLUME_WRITE_STATE_RESERVE},
      {R + R / 4, VOLUME_WRITE_STATE_WRITABLE},
      {R, VOLUME_WRITE_STATE_WRITABLE},           // above once, R itself is not below
  };
  const Context ctx = Background();
  auto opts = Known();
  for (const auto& s : steps) {
    free = s.free;
    // A write wakes the health task when it passes its due point; the tick measures too.
    (void)vol.PutBlock(WithReserveExempt(ctx), std::string(2 << 20, 'x') + std::to_string(s.free),
                       &opts);
    auto h = measured(s.free);
    EXPECT_EQ(h.write_state, s.want) << "free " << s.free;
    if (s.want == VOLUME_WRITE_STATE_RESERVE) {
      auto put = vol.PutBlock(ctx, "refused", &opts);
      ASSERT_FALSE(put);
      EXPECT_TRUE(base::errors::Is(put.error(), ErrBelowReserve()));
      EXPECT_NE(put.error().Message().find("1000"), std::string::npos);
      auto owned = vol.PrepareOwnedBlock(ctx, "b", "refused", &opts);
      EXPECT_FALSE(owned);
      EXPECT_TRUE(vol.PutBlock(WithReserveExempt(ctx), "exempt", &opts));
    } else {
      EXPECT_TRUE(vol.PutBlock(ctx, "fine" + std::to_string(s.free), &opts));
    }
  }
  EXPECT_GT(releases.load(), 0);
  // A reserve of 0 is never hit.
  reserve = 0;
  free = 0;
  (void)vol.PutBlock(ctx, std::string(2 << 20, 'y'), &opts);
  auto h = measured(0);
  EXPECT_EQ(h.write_state, VOLUME_WRITE_STATE_WRITABLE);
  EXPECT_TRUE(vol.GetStorageStats(ctx));
  ASSERT_FALSE(vol.Close());
}

}  // namespace
}  // namespace db::volume::common::kvtx
