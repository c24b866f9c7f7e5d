#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "db/block/gc/collector.h"
#include "db/block/gc/keys.h"
#include "db/volume/common/kvtx/testing_test.h"

namespace db::volume::common::kvtx {
namespace {

using base::context::Background;
using testing::Backing;
using testing::Known;
using testing::Node;
namespace gc = block::gc;
using Edges = std::set<std::string>;

Edges Out(Volume& v, const std::string& node) {
  auto out = v.GetRefGraph()->GetOutgoingRefs(Background(), node);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? Edges(out->begin(), out->end()) : Edges();
}

block::BlockRef Put(Volume& v, const std::string& data) {
  auto opts = Known();
  auto put = v.PutBlock(Background(), data, &opts);
  EXPECT_TRUE(put) << put.error().Message();
  return put->ref;
}

block::BlockRef Unstored(const std::string& data) { return *block::BuildBlockRef(data, nullptr); }

// Runs full collector passes until the graph settles.
void Collect(Volume& v) {
  gc::Collector c(v.GetRefGraph(),
                  std::static_pointer_cast<block::StoreOps>(v.shared_from_this()));
  for (int i = 0; i < 2; ++i) {
    auto [st, err] = c.Collect(Background(), true, {});
    ASSERT_FALSE(err) << err.Message();
  }
}

bool Stored(Volume& v, const block::BlockRef& r) { return *v.GetBlockExists(Background(), r); }

TEST(Roots, RootOwnerNames) {
  struct Case {
    std::string bucket, name;
  };
  for (const auto& c : std::vector<Case>{{"b1", "main"},
                                         {"b/x", "deadlist/17"},
                                         {"", ""},
                                         {std::string("\xff\x00z", 3), "deadlist-due/a/b"}}) {
    std::string iri = RootOwnerIRI(c.bucket, c.name);
    EXPECT_TRUE(iri.starts_with("head:"));
    EXPECT_EQ(std::count(iri.begin(), iri.end(), '/'), 1) << iri;
    EXPECT_EQ(iri.find('='), std::string::npos);
    auto back = ParseRootOwnerIRI(iri);
    ASSERT_TRUE(back) << iri;
    EXPECT_EQ(back->BucketID, c.bucket);
    EXPECT_EQ(back->Name, c.name);
  }
  EXPECT_EQ(RootOwnerIRI("b1", "main"), "head:YjE/bWFpbg");
  for (const char* bad : {"head:YjE", "heads:YjE/bWFpbg", "bucket:b1", "head:Y*E/bWFpbg",
                          "head:YjE/b", "head:YjE/bWFp=bg"}) {
    EXPECT_FALSE(ParseRootOwnerIRI(bad)) << bad;
  }
}

class RootsBoth : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    b_ = GetParam() ? Backing::Disk("roots") : Backing::Mem();
    auto v = testing::Open(b_);
    ASSERT_TRUE(v) << v.error().Message();
    v_ = *v;
  }
  Backing b_;
  VolumePtr v_;
};
INSTANTIATE_TEST_SUITE_P(Roots, RootsBoth, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "disk" : "mem"; });

TEST_P(RootsBoth, NamedRootsMoveTheOwnerEdge) {
  Volume& v = *v_;
  const Context ctx = Background();
  block::PutBatchEntry e;
  e.Data = "root one";
  e.Ref = Unstored(e.Data);
  e.RefsKnown = true;
  block::BlockRef a = e.Ref;
  std::string owner = RootOwnerIRI("b1", "main");
  // The entry is put for the bucket and the root takes over the bucket's hold on it.
  ASSERT_FALSE(v.SetBucketRoots(ctx, "b1", {&e, 1}, std::vector<block::NamedRoot>{{"main", a}}));
  EXPECT_TRUE(Out(v, "gcroot").contains("bucket:b1"));
  EXPECT_EQ(Out(v, "bucket:b1"), (Edges{owner}));
  EXPECT_EQ(Out(v, owner), (Edges{Node(a)}));

  block::PutBatchEntry e2;
  e2.Data = "root two";
  e2.Ref = Unstored(e2.Data);
  e2.RefsKnown = true;
  block::BlockRef b = e2.Ref;
  ASSERT_FALSE(v.SetBucketRoots(ctx, "b1", {&e2, 1}, std::vector<block::NamedRoot>{{"main", b}}));
  EXPECT_EQ(Out(v, owner), (Edges{Node(b)}));
  // The same root again changes nothing.
  ASSERT_FALSE(v.SetBucketRoots(ctx, "b1", {}, std::vector<block::NamedRoot>{{"main", b}}));
  EXPECT_EQ(Out(v, owner), (Edges{Node(b)}));

  // A missing block leaves the root as it was.
  block::BlockRef gone = Unstored("never stored");
  Error err = v.SetBucketRoots(ctx, "b1", {}, std::vector<block::NamedRoot>{{"main", gone}});
  EXPECT_EQ(err.Message(), "named root main of bucket b1: " + block::NotFoundError(&gone).Message());
  EXPECT_EQ(Out(v, owner), (Edges{Node(b)}));

  // An empty reference clears the root: the bucket lets go of the owner and the owner of b.
  ASSERT_FALSE(v.SetBucketRoots(ctx, "b1", {}, std::vector<block::NamedRoot>{{"main", {}}}));
  EXPECT_TRUE(Out(v, "bucket:b1").empty());
  EXPECT_TRUE(Out(v, owner).empty());
  Collect(v);
  EXPECT_FALSE(Stored(v, a));
  EXPECT_FALSE(Stored(v, b));
  EXPECT_EQ(v.GetFlows().Puts[kPathRoots].Blocks, 2u);
}

// The graph the volume hands out traces owners itself, so the volume controller's diagnostics
// reach the named root that holds a block.
TEST_P(RootsBoth, OwnersTraceThroughTheVolumeGraph) {
  Volume& v = *v_;
  const Context ctx = Background();
  block::PutBatchEntry e;
  e.Data = "traced";
  e.Ref = Unstored(e.Data);
  e.RefsKnown = true;
  ASSERT_FALSE(v.SetBucketRoots(ctx, "b1", {&e, 1}, std::vector<block::NamedRoot>{{"main", e.Ref}}));
  auto tracer = std::dynamic_pointer_cast<gc::OwnerTracer>(v.GetRefGraph());
  ASSERT_TRUE(tracer);
  std::vector<std::string> blocks{Node(e.Ref)};
  auto traces = tracer->TraceOwners(ctx, blocks, 64);
  ASSERT_TRUE(traces) << traces.error().Message();
  ASSERT_EQ(traces->size(), 1u);
  EXPECT_EQ((*traces)[0].Owner, RootOwnerIRI("b1", "main"));
}

TEST_P(RootsBoth, RootPinsKeepWhatTheyName) {
  Volume& v = *v_;
  const Context ctx = Background();
  auto opts = Known();
  auto a = v.PrepareOwnedBlock(ctx, "b1", "pinned root", &opts);
  ASSERT_TRUE(a);
  auto pin1 = v.PinBucketRoot(ctx, a->ref);
  ASSERT_TRUE(pin1) << pin1.error().Message();
  auto pin2 = v.PinBucketRoot(ctx, a->ref);
  ASSERT_TRUE(pin2);
  std::string owner = v.RootPinOwner();
  EXPECT_TRUE(owner.starts_with("reader:")) << owner;
  EXPECT_EQ(owner.size(), 7u + 26u);
  EXPECT_TRUE(Out(v, "gcroot").contains(owner));
  EXPECT_EQ(Out(v, owner), (Edges{Node(a->ref)}));

  // The bucket lets go; the pins keep the block through collections.
  ASSERT_FALSE(v.ReleaseBucketRoots(ctx, "b1", std::vector<block::BlockRef>{a->ref}));
  Collect(v);
  EXPECT_TRUE(Stored(v, a->ref));
  (*pin1)();
  (*pin1)();  // a second call of the same release does nothing
  ASSERT_FALSE(v.ApplyDeferredAlone(ctx));
  Collect(v);
  EXPECT_TRUE(Stored(v, a->ref));
  EXPECT_EQ(Out(v, owner), (Edges{Node(a->ref)}));
  // The last release is carried out by the next transaction that writes.
  (*pin2)();
  EXPECT_EQ(Out(v, owner), (Edges{Node(a->ref)}));
  ASSERT_FALSE(v.ApplyDeferredAlone(ctx));
  EXPECT_TRUE(Out(v, owner).empty());
  Collect(v);
  EXPECT_FALSE(Stored(v, a->ref));

  // A missing block is not pinned.
  block::BlockRef gone = Unstored("not here");
  auto bad = v.PinBucketRoot(ctx, gone);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "reader root pin: " + block::NotFoundError(&gone).Message());
  EXPECT_TRUE(Out(v, owner).empty());
}

TEST_P(RootsBoth, StagesHoldTheirBlocksUntilReleased) {
  Volume& v = *v_;
  const Context ctx = Background();
  auto st = v.OpenStage(ctx);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->id.starts_with("stage:"));
  auto opts = Known();
  auto put = v.PrepareStagedBlock(ctx, st->id, "staged block", &opts);
  ASSERT_TRUE(put) << put.error().Message();
  std::string owner = v.RootPinOwner();
  EXPECT_TRUE(Out(v, owner).contains(st->id));
  EXPECT_EQ(Out(v, st->id), (Edges{Node(put->ref)}));
  Collect(v);
  EXPECT_TRUE(Stored(v, put->ref));

  // A complete root is held by the stage; an incomplete one and an empty reference are not.
  block::BlockRef done = Put(v, "complete root"), open = Put(v, "open root");
  ASSERT_FALSE(v.MarkRootsComplete(ctx, std::vector<block::BlockRef>{done}));
  auto held = v.HoldStageCompleteRoots(ctx, st->id, std::vector<block::BlockRef>{done, open, {}});
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(Out(v, st->id).contains(Node(done)));

  // A written stage is released with the next transaction; then puts into it are refused.
  st->release();
  EXPECT_EQ(v.PrepareStagedBlock(ctx, st->id, "late", &opts).error(), block::ErrStageReleased);
  EXPECT_TRUE(Out(v, owner).contains(st->id));
  ASSERT_FALSE(v.ApplyDeferredAlone(ctx));
  EXPECT_FALSE(Out(v, owner).contains(st->id));
  Collect(v);
  EXPECT_FALSE(Stored(v, put->ref));

  // A stage never written goes at once.
  auto quiet = v.OpenStage(ctx);
  ASSERT_TRUE(quiet);
  quiet->release();
  EXPECT_EQ(v.HoldStageCompleteRoots(ctx, quiet->id, {}).error(), block::ErrStageReleased);
  EXPECT_EQ(v.GetFlows().Puts[kPathStaged].Blocks, 1u);
}

TEST_P(RootsBoth, ClosingRemovesThePinOwner) {
  const Context ctx = Background();
  auto opts = Known();
  auto a = v_->PrepareOwnedBlock(ctx, "b1", "pinned", &opts);
  ASSERT_TRUE(a);
  ASSERT_TRUE(v_->PinBucketRoot(ctx, a->ref));
  auto st = v_->OpenStage(ctx);
  ASSERT_TRUE(st);
  ASSERT_TRUE(v_->PrepareStagedBlock(ctx, st->id, "staged", &opts));
  std::string owner = v_->RootPinOwner();
  ASSERT_FALSE(v_->Close());
  EXPECT_EQ(v_->OpenStage(ctx).error(), block::ErrPublicationWriterClosed);
  EXPECT_EQ(v_->PinBucketRoot(ctx, a->ref).error(), block::ErrPublicationWriterClosed);
  st->release();
  v_.reset();
  b_.Reopen();
  auto again = testing::Open(b_);
  ASSERT_TRUE(again);
  if (GetParam()) {
    EXPECT_FALSE(Out(**again, "gcroot").contains(owner));
    EXPECT_TRUE(Out(**again, owner).empty());
  }
  ASSERT_FALSE((*again)->Close());
}

TEST(Roots, ReapingTakesOnlyDeadOwners) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  const Context ctx = Background();
  block::BlockRef dead_pin = Put(vol, "held by a dead reader"), live_pin = Put(vol, "held");
  auto pin = vol.PinBucketRoot(ctx, live_pin);
  ASSERT_TRUE(pin);
  // A process that died left its owner in the graph; nobody holds its lease.
  std::string dead = "reader:01hzzzzzzzzzzzzzzzzzzzzzzz";
  ASSERT_FALSE(vol.GetRefGraph()->AddRef(ctx, "gcroot", dead));
  ASSERT_FALSE(vol.GetRefGraph()->AddRef(ctx, dead, Node(dead_pin)));
  ASSERT_FALSE(vol.ReapRootPins(ctx));
  Edges roots = Out(vol, "gcroot");
  EXPECT_FALSE(roots.contains(dead));
  EXPECT_TRUE(Out(vol, dead).empty());
  EXPECT_TRUE(roots.contains(vol.RootPinOwner()));
  EXPECT_EQ(Out(vol, vol.RootPinOwner()), (Edges{Node(live_pin)}));
  ASSERT_FALSE(vol.Close());
}

TEST(Roots, WithoutAtomicCommits) {
  auto kv = std::make_shared<testing::PlainStore>();
  auto v = NewVolume(Background(), "p", testing::DiskLayout(), kv, nullptr, false, false, nullptr,
                     nullptr);
  ASSERT_TRUE(v);
  const Context ctx = Background();
  EXPECT_EQ((*v)->SetBucketRoots(ctx, "b", {}, {}), block::ErrAtomicPublicationUnsupported);
  auto st = (*v)->OpenStage(ctx);
  ASSERT_TRUE(st);
  auto opts = Known();
  EXPECT_EQ((*v)->PrepareStagedBlock(ctx, st->id, "x", &opts).error(),
            block::ErrAtomicPublicationUnsupported);
  auto empty = (*v)->PrepareStagedBlockBatch(ctx, st->id, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE((*v)->ReapRootPins(ctx));
}

TEST(Roots, RootProofs) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  const Context ctx = Background();
  block::BlockRef a = Put(vol, "proof a"), gone = Unstored("proof gone");
  // A missing block fails the call and records nothing of it; an empty reference is skipped.
  Error err = vol.MarkRootsComplete(ctx, std::vector<block::BlockRef>{a, gone});
  EXPECT_EQ(err.Message(), "root proof: " + block::NotFoundError(&gone).Message());
  EXPECT_EQ(vol.PendingRootProofs(), 0u);
  ASSERT_FALSE(vol.MarkRootsComplete(ctx, std::vector<block::BlockRef>{a, {}}));
  EXPECT_EQ(vol.PendingRootProofs(), 1u);
  EXPECT_EQ(*vol.RootsComplete(ctx, std::vector<block::BlockRef>{a, {}, gone}),
            (std::vector<bool>{true, false, false}));
  ASSERT_FALSE(vol.ApplyDeferredAlone(ctx));
  EXPECT_EQ(vol.PendingRootProofs(), 0u);
  EXPECT_TRUE(Out(vol, Node(a)).contains(std::string(kCompleteNode)));
  EXPECT_EQ(*vol.RootsComplete(ctx, std::vector<block::BlockRef>{a}), (std::vector<bool>{true}));

  // A proof whose block went before it was written is dropped without an edge.
  block::BlockRef c = Put(vol, "proof c");
  ASSERT_FALSE(vol.MarkRootsComplete(ctx, std::vector<block::BlockRef>{c}));
  ASSERT_FALSE(vol.RmBlock(ctx, c));
  ASSERT_FALSE(vol.ApplyDeferredAlone(ctx));
  EXPECT_EQ(vol.PendingRootProofs(), 0u);
  EXPECT_TRUE(Out(vol, Node(c)).empty());

  // Past 1,280 pending proofs, recording writes batches until at most 1,024 remain.
  std::vector<block::BlockRef> many;
  for (int i = 0; i < 1281; ++i) many.push_back(Put(vol, "proof " + std::to_string(i)));
  ASSERT_FALSE(vol.MarkRootsComplete(ctx, std::span(many).first(1280)));
  EXPECT_EQ(vol.PendingRootProofs(), 1280u);
  ASSERT_FALSE(vol.MarkRootsComplete(ctx, std::span(many).last(1)));
  EXPECT_EQ(vol.PendingRootProofs(), 1281u - 2 * 256);
  ASSERT_FALSE(vol.Close());
}

TEST(Roots, PublicationSetsRootsWithPinAndProof) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  const Context ctx = Background();
  block::AtomicPublication pub;
  block::PutBatchEntry e;
  e.Data = "published root";
  e.Ref = Unstored(e.Data);
  e.RefsKnown = true;
  pub.Entries = {e};
  pub.BucketID = "b1";
  pub.TrackGC = true;
  pub.RootName = "head";
  pub.Root = std::make_shared<block::BlockRef>(e.Ref);
  block::BlockRef side = Put(vol, "side root");
  pub.Roots = {{"side", side}};
  pub.Heads.push_back({"heads", "main", [](const Context&, const std::string*, bool) {
                         return Result<std::string>("1");
                       }});
  auto receipt = vol.SubmitAtomic(ctx, pub);
  ASSERT_TRUE(receipt);
  ASSERT_FALSE((*receipt)->Wait(ctx));
  std::string pin_owner = vol.RootPinOwner();
  EXPECT_EQ(Out(vol, RootOwnerIRI("b1", "head")), (Edges{Node(e.Ref)}));
  EXPECT_EQ(Out(vol, RootOwnerIRI("b1", "side")), (Edges{Node(side)}));
  EXPECT_EQ(Out(vol, pin_owner), (Edges{Node(e.Ref)}));
  EXPECT_TRUE(Out(vol, Node(e.Ref)).contains(std::string(kCompleteNode)));
  (*receipt)->Release();
  ASSERT_FALSE(vol.ApplyDeferredAlone(ctx));
  EXPECT_TRUE(Out(vol, pin_owner).empty());
  EXPECT_TRUE(Stored(vol, e.Ref));
  ASSERT_FALSE(vol.Close());
}

// Pins of a few roots taken and released from several tasks at once against a count per root:
// whenever a task holds a pin, the pin owner's edge to the root is there, and once every pin is
// released and a transaction ran, no edge is left.
TEST(Roots, ConcurrentPinsAgainstCounts) {
  Backing b = Backing::Mem();
  auto v = testing::Open(b);
  ASSERT_TRUE(v);
  Volume& vol = **v;
  const Context ctx = Background();
  std::vector<block::BlockRef> roots;
  for (int i = 0; i < 3; ++i) roots.push_back(Put(vol, "pin root " + std::to_string(i)));
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(seed + static_cast<uint64_t>(t));
      std::vector<std::pair<size_t, block::ReleaseFunc>> held;
      for (int step = 0; step < 60; ++step) {
        int r = static_cast<int>(rng() % 10);
        if (r < 5) {
          size_t i = rng() % roots.size();
          auto pin = vol.PinBucketRoot(ctx, roots[i]);
          if (!pin) {
            ++failures;
            continue;
          }
          held.emplace_back(i, std::move(*pin));
        } else if (r < 8 && !held.empty()) {
          size_t k = rng() % held.size();
          held[k].second();
          held.erase(held.begin() + static_cast<long>(k));
        } else if (Error e = vol.ApplyDeferredAlone(ctx)) {
          ++failures;
        }
        for (const auto& [i, _] : held) {
          auto out = vol.GetRefGraph()->GetOutgoingRefs(ctx, vol.RootPinOwner());
          bool has = out && std::find(out->begin(), out->end(), Node(roots[i])) != out->end();
          if (!has) ++failures;
        }
      }
      for (auto& [i, rel] : held) rel();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_FALSE(vol.ApplyDeferredAlone(ctx));
  EXPECT_TRUE(Out(vol, vol.RootPinOwner()).empty());
  ASSERT_FALSE(vol.Close());
}

}  // namespace
}  // namespace db::volume::common::kvtx
