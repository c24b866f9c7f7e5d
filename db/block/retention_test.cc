#include "db/block/retention.h"

#include <gtest/gtest.h>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "db/block/overlay.h"
#include "db/block/publish.h"
#include "db/block/store_test_util.h"

namespace db::block {
namespace {

namespace errors = base::errors;
using base::context::Background;
using storetest::LogStore;
using V = std::vector<std::string>;

using storetest::RefOf;

TEST(RootRetention, FallbacksWithoutSupport) {
  auto plain = std::make_shared<MemStore>();
  auto off = std::make_shared<LogStore>(false);
  BlockRef r = RefOf("x");
  std::span<const BlockRef> one(&r, 1);
  NamedRoot nr{"head", r};
  for (StoreOps* s : {static_cast<StoreOps*>(plain.get()), static_cast<StoreOps*>(off.get()),
                      static_cast<StoreOps*>(nullptr)}) {
    auto ctx = Background();
    EXPECT_FALSE(KeepsHoldCounts(s));
    EXPECT_FALSE(SetRetainedRoots(ctx, s, {}, {&nr, 1}));
    auto pin = PinRoot(ctx, s, &r);
    ASSERT_TRUE(pin && *pin);
    (*pin)();
    EXPECT_FALSE(ReleaseRoots(ctx, s, one));
    EXPECT_EQ(*RootsComplete(ctx, s, one), std::vector<bool>{false});
    EXPECT_FALSE(*RootComplete(ctx, s, r));
    EXPECT_FALSE(MarkRootsComplete(ctx, s, one));
    EXPECT_EQ(*HoldCompleteRoots(ctx, s, one), std::vector<bool>{false});
  }
  EXPECT_TRUE(off->TakeLog().empty());
  auto stage = OpenStage(Background(), plain);
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->view, plain);
  stage->release();
}

TEST(RootRetention, ShortCutsOnASupportingStore) {
  auto on = std::make_shared<LogStore>(true);
  auto ctx = Background();
  BlockRef empty;
  std::vector<PutBatchEntry> entries(1);
  EXPECT_FALSE(SetRetainedRoots(ctx, on.get(), entries, {}));
  auto pin = PinRoot(ctx, on.get(), &empty);
  ASSERT_TRUE(pin);
  (*pin)();
  EXPECT_TRUE(RootsComplete(ctx, on.get(), {})->empty());
  EXPECT_TRUE(on->TakeLog().empty());
  // Retention but no complete-root holder: all false.
  BlockRef r = RefOf("x");
  EXPECT_EQ(*HoldCompleteRoots(ctx, on.get(), {&r, 1}), std::vector<bool>{false});
}

// Complete only when told so; counts its calls.
class CompleteStore final : public StoreOps, public RootRetainer, public CompleteRootHolder {
 public:
  Result<std::optional<std::string>> GetBlock(const Context&, const BlockRef&) override {
    return std::optional<std::string>();
  }
  Result<bool> GetBlockExists(const Context&, const BlockRef&) override { return false; }
  HashType GetHashType() const override { return net::hash::HashType_UNKNOWN; }
  Result<PutResult> PutBlock(const Context&, std::string_view, const PutOpts*) override {
    return errors::Fail(errors::New("no puts"));
  }
  Error RmBlock(const Context&, const BlockRef&) override { return nullptr; }
  Result<std::optional<BlockStat>> StatBlock(const Context&, const BlockRef&) override {
    return std::optional<BlockStat>();
  }
  Result<bool> Sync(const Context&) override { return true; }
  bool KeepsHoldCounts() override { return false; }
  Error MarkRootsComplete(const Context&, std::span<const BlockRef> refs) override {
    marked += refs.size();
    return nullptr;
  }
  Result<Stage> OpenStage(const Context&) override { return Stage{}; }
  Result<ReleaseFunc> PinRoot(const Context&, const BlockRef&) override { return ReleaseFunc(); }
  Error ReleaseRoots(const Context&, std::span<const BlockRef>) override { return nullptr; }
  Result<std::vector<bool>> RootsComplete(const Context&, std::span<const BlockRef> refs) override {
    if (fail) return errors::Fail(fail);
    return std::vector<bool>(refs.size(), complete);
  }
  Error SetRetainedRoots(const Context&, std::span<const PutBatchEntry>,
                         std::span<const NamedRoot>) override {
    return nullptr;
  }
  bool SupportsRootRetention() override { return true; }
  Result<std::vector<bool>> HoldCompleteRoots(const Context&,
                                              std::span<const BlockRef> refs) override {
    ++holds;
    return std::vector<bool>(refs.size(), true);
  }

  bool complete = false;
  Error fail;
  size_t marked = 0;
  int holds = 0;
};

TEST(RootRetention, DerivedRootsAndHolders) {
  auto s = std::make_shared<CompleteStore>();
  auto ctx = Background();
  BlockRef base = RefOf("base"), fresh = RefOf("new"), empty;
  EXPECT_FALSE(MarkDerivedRootsComplete(ctx, s.get(), &empty, {&fresh, 1}));
  EXPECT_EQ(s->marked, 1u);
  EXPECT_FALSE(MarkDerivedRootsComplete(ctx, s.get(), &base, {&fresh, 1}));
  EXPECT_EQ(s->marked, 1u);
  s->fail = errors::New("lookup failed");
  EXPECT_TRUE(MarkDerivedRootsComplete(ctx, s.get(), &base, {&fresh, 1}) == s->fail);
  EXPECT_EQ(s->marked, 1u);
  s->fail = nullptr;
  s->complete = true;
  EXPECT_FALSE(MarkDerivedRootsComplete(ctx, s.get(), &base, {&fresh, 1}));
  EXPECT_EQ(s->marked, 2u);
  // A holder is asked even for no refs.
  EXPECT_TRUE(HoldCompleteRoots(ctx, s.get(), {})->empty());
  EXPECT_EQ(s->holds, 1);
}

TEST(PublicationReceipt, ResolvesOnceAndReleasesOnce) {
  int released = 0;
  auto r = std::make_shared<PublicationReceipt>([&] { ++released; });
  EXPECT_EQ(PublicationReceipt::Local(r.get()), r.get());
  EXPECT_EQ(PublicationReceipt::Local(nullptr), nullptr);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_TRUE(r->Wait(ctx) == base::context::Canceled());
  EXPECT_FALSE(r->Err());

  auto done = base::chan::Chan<int>::Make(1);
  base::task::Start([r, done] {
    r->Release();  // returns only once the receipt is resolved
    done.TrySend(1);
  });
  r->ResolveExisted(nullptr, {true, false}, true);
  r->Resolve(errors::New("late"));  // changes nothing
  ASSERT_TRUE(done.Recv(Background()));
  EXPECT_FALSE(r->Wait(ctx));
  EXPECT_EQ(r->Existed(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(r->Counting());
  r->Release();
  EXPECT_EQ(released, 1);

  PublicationReceipt failed;
  failed.ResolveExisted(errors::New("no"), {true}, true);
  EXPECT_TRUE(failed.Existed().empty());
  EXPECT_FALSE(failed.Counting());
  EXPECT_EQ(failed.Wait(Background()).Message(), "no");
}

TEST(PeerWait, KeepsTheFirstSkippedRef) {
  auto pw = std::make_shared<PeerWait>();
  Context ctx = WithPeerWait(Background(), pw);
  EXPECT_EQ(PeerWaitFromContext(ctx), pw.get());
  EXPECT_EQ(PeerWaitFromContext(Background()), nullptr);
  EXPECT_EQ(pw->GetRef(), nullptr);
  pw->Skip(RefOf("a"));
  pw->Skip(RefOf("b"));
  BlockRef a = RefOf("a");
  EXPECT_TRUE(EqualsRef(pw->GetRef().get(), &a));
}

// Resolves every publication from a task of its own with a fixed outcome.
class FakePublisher final : public AtomicPublisher {
 public:
  std::string AtomicPublicationVolumeID() override { return "vol"; }
  Error PublishAtomic(const Context& ctx, AtomicPublication pub) override {
    return PublishBySubmit(ctx, *this, std::move(pub));
  }
  Result<ReceiptPtr> SubmitAtomic(const Context&, AtomicPublication) override {
    auto r = std::make_shared<PublicationReceipt>([this] { ++released; });
    base::task::Start([r, e = outcome] { r->Resolve(e); });
    return r;
  }
  bool SupportsAtomicPublication() override { return true; }
  Error outcome;
  std::atomic<int> released{0};
};

TEST(AtomicPublication, PublishWaitsForTheOutcomeWhateverTheContext) {
  FakePublisher p;
  p.outcome = errors::New("rejected");
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  Error err = p.PublishAtomic(ctx, {});
  EXPECT_EQ(err.Message(), "rejected");
  EXPECT_EQ(p.released.load(), 1);
  Error dep = NewPublicationDependencyError(err);
  EXPECT_TRUE(errors::Is(dep, ErrPublicationPredecessor) && errors::Is(dep, err));
}

}  // namespace
}  // namespace db::block
