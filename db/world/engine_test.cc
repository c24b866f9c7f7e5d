#include "db/world/engine.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/task/task.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/bucket/lookup/cursor.h"
#include "db/coord/coord.h"
#include "db/kvtx/kvtx.h"
#include "db/world/access.h"
#include "db/world/engineworld.h"
#include "db/world/forward.h"
#include "db/world/mock/mock.h"
#include "db/world/testing/memworld.h"
#include "net/peer/id.h"

namespace db::world {
namespace {

using base::context::Background;
using testing::MemWorld;

struct Counts {
  std::atomic<int> discards{0}, commits{0}, opened{0}, fail_commits{0};
  Error fail_with;
};

class TestTx final : public ForwardingTx {
 public:
  TestTx(std::shared_ptr<MemWorld> w, std::shared_ptr<Counts> c)
      : ForwardingTx(*w), w_(std::move(w)), c_(std::move(c)) {}
  Error Commit(const Context&) override {
    c_->commits++;
    if (c_->fail_commits.load() > 0) {
      c_->fail_commits--;
      return c_->fail_with;
    }
    return nullptr;
  }
  void Discard() override { c_->discards++; }

 private:
  std::shared_ptr<MemWorld> w_;
  std::shared_ptr<Counts> c_;
};

class TestEngine final : public Engine {
 public:
  explicit TestEngine(std::shared_ptr<MemWorld> w) : w(std::move(w)) {}
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return w->AccessWorldState(ctx, ref, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return w->BuildStorageCursor(ctx);
  }
  Result<uint64_t> GetSeqno(const Context& ctx) override { return w->GetSeqno(ctx); }
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t n) override {
    return w->WaitSeqno(ctx, n);
  }
  Result<OperationAuthorInfo> OperationAuthor(const Context&) override {
    return OperationAuthorInfo{};
  }
  Result<TxPtr> NewTransaction(const Context&, bool) override {
    counts->opened++;
    return TxPtr(std::make_shared<TestTx>(w, counts));
  }
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override {
    return w->StageWorldState(ctx);
  }
  Result<bool> Sync(const Context&) override { return true; }
  Result<uint64_t> SyncThrough(const Context& ctx, uint64_t n) override {
    return w->WaitSeqno(ctx, n);
  }
  Result<uint64_t> WaitObjectRev(const Context&, std::string_view, uint64_t, bool) override {
    return base::errors::Fail(base::errors::New("unused"));
  }

  std::shared_ptr<MemWorld> w;
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
};

class TestController final : public Controller,
                             public std::enable_shared_from_this<TestController> {
 public:
  TestController(std::string id, std::shared_ptr<TestEngine> e)
      : id_(std::move(id)), e_(std::move(e)) {}
  Error Close() override { return nullptr; }
  Error Execute(const Context&) override { return nullptr; }
  bus::controller::Info GetControllerInfo() const override {
    return bus::controller::NewInfo("test/world", bus::controller::MustParseVersion("0.0.1"), "");
  }
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context&, const InstancePtr& inst) override {
    std::vector<bus::directive::ResolverPtr> out;
    auto* d = dynamic_cast<const LookupWorldEngine*>(inst->GetDirective().get());
    if (d && (d->LookupWorldEngineID().empty() || d->LookupWorldEngineID() == id_)) {
      out.push_back(NewWorldEngineResolver(shared_from_this()));
    }
    return out;
  }
  Result<EnginePtr> GetWorldEngine(const Context&) override { return EnginePtr(e_); }

 private:
  std::string id_;
  std::shared_ptr<TestEngine> e_;
};

struct Fixture {
  Fixture()
      : bus(bus::bus::inmem::NewBusWithLogger(
            bus::directive::controller::NewController(Background()))) {}
  ~Fixture() { (void)bus->Close(); }
  std::shared_ptr<TestEngine> AddEngine(std::string id, bus::bus::ReleaseFn* rel = nullptr) {
    auto e = std::make_shared<TestEngine>(MemWorld::New());
    auto got = bus->AddController(Background(), std::make_shared<TestController>(id, e), nullptr);
    EXPECT_TRUE(got);
    if (rel && got) *rel = *got;
    return e;
  }
  bus::bus::BusPtr bus;
};

TEST(RefCountEngine, TransactionsAndAdmissions) {
  Fixture f;
  auto e = f.AddEngine("w");
  ASSERT_TRUE(e->w->CreateObject(Background(), "k", nullptr));
  auto h = NewRefCountEngine(Background(), f.bus, "w");
  EXPECT_EQ(*h->GetSeqno(Background()), 1u);

  auto tx = h->NewTransaction(Background(), true);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(*(*tx)->HasObject(Background(), "k"));
  EXPECT_EQ(dynamic_cast<ObjectPurger*>(tx->get()), nullptr);
  auto adm = CommitAdmit(Background(), **tx);
  ASSERT_TRUE(adm) << adm.error().Message();
  EXPECT_EQ((*adm)->Seqno(), 1u);
  (*tx)->Discard();  // admitted: ignored
  EXPECT_EQ(e->counts->discards.load(), 0);
  EXPECT_EQ(e->counts->commits.load(), 1);
  (*adm)->Release();

  auto tx2 = *h->NewTransaction(Background(), false);
  tx2->Discard();
  tx2->Discard();
  EXPECT_EQ(e->counts->discards.load(), 2);

  auto [cctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_EQ(*DurableAdmission(5).WaitDurable(cctx), 5u);
  auto rel = OnReinstall(Background(), *e, [](uint64_t) {});
  ASSERT_TRUE(rel);
  (*rel)();
}

TEST(RefCountEngine, WaitFollowsAReplacedEngine) {
  Fixture f;
  bus::bus::ReleaseFn remove_a;
  auto a = f.AddEngine("w", &remove_a);
  auto h = NewRefCountEngine(Background(), f.bus, "w");
  ASSERT_TRUE(h->GetSeqno(Background()));

  auto result = std::make_shared<Result<uint64_t>>(0u);
  auto done = base::wait::WaitCh::Make();
  base::task::Start([h, result, done] {
    *result = h->WaitSeqno(Background(), 2);
    done.Close();
  });
  remove_a();
  auto b = f.AddEngine("w");
  b->w->Bump();
  b->w->Bump();
  done.Wait();
  ASSERT_TRUE(*result) << result->error().Message();
  EXPECT_EQ(**result, 2u);
  EXPECT_EQ(*a->w->GetSeqno(Background()), 0u);
}

class IdConfig final : public EngineConfig {
 public:
  bool EqualsConfig(const bus::config::Config*) const override { return false; }
  std::string GetConfigID() const override { return "test/world"; }
  Error Validate() const override { return nullptr; }
  proto::runtime::Message& Record() override { return rec_; }
  const proto::runtime::Message& Record() const override { return rec_; }
  std::string GetEngineId() const override { return ""; }

 private:
  GraphQuad rec_;
};

TEST(RefCountEngine, StartEngineRefusesAnEmptyEngineId) {
  Fixture f;
  auto got = StartEngine(Background(), f.bus, std::make_shared<IdConfig>(), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrEmptyEngineID());
  EXPECT_TRUE(f.bus->GetDirectives().empty());
}

TEST(Stages, PassthroughForReadOnlyWorlds) {
  auto ro = MemWorld::New(true);
  auto st = OpenWorldStorage(Background(), *ro);
  ASSERT_TRUE(st);
  EXPECT_FALSE((*st)->ReleaseRoots(Background(), {}));
  (*st)->Release();
  EXPECT_EQ(MemWorld::New(true)->StageWorldState(Background()).error(), ErrReadOnly());
}

TEST(Stages, StorageStageRefusesStoresAfterRelease) {
  auto w = MemWorld::New();
  auto stage = NewStorageStage(w);
  auto cur = stage->BuildStorageCursor(Background());
  ASSERT_TRUE(cur) << cur.error().Message();
  (*cur)->Release();
  stage->Release();
  stage->Release();
  auto late = stage->BuildStorageCursor(Background());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrStageReleased());
  Error err =
      stage->AccessWorldState(Background(), nullptr, [](StorageCursor&) { return Error(); });
  EXPECT_EQ(err, ErrStageReleased());
}

TEST(EngineWorldState, RetriesConflictsElevenTimesAtMost) {
  auto e = std::make_shared<TestEngine>(MemWorld::New());
  const auto ctx = Background();
  auto ro = NewEngineWorldState(e, false);
  EXPECT_EQ(ro->CreateObject(ctx, "k", nullptr).error(), ErrReadOnly());
  EXPECT_EQ(e->counts->opened.load(), 0);

  auto ws = NewEngineWorldState(e, true);
  ASSERT_TRUE(ws->CreateObject(ctx, "k", nullptr));
  mock::WorldOp op;
  op.rec.object_key = "k";
  op.rec.next_msg = "m";
  struct Case {
    int failures;
    Error with;
    int want_opened;
    bool ok;
  } cases[] = {
      {10, coord::ErrStaleGeneration(), 11, true},
      {11, db::kvtx::ErrSnapshotInvalid(), 11, false},
      {1, base::errors::New("disk on fire"), 1, false},
  };
  for (const auto& c : cases) {
    e->counts->opened = 0;
    e->counts->fail_commits = c.failures;
    e->counts->fail_with = c.with;
    auto out = ws->ApplyWorldOp(ctx, &op, net::peer::ID());
    EXPECT_EQ(e->counts->opened.load(), c.want_opened) << c.failures;
    EXPECT_EQ(!out.err, c.ok) << out.err.Message();
    if (!c.ok) {
      EXPECT_EQ(out.err, c.with);
    }
    e->counts->fail_commits = 0;
  }
}

TEST(EngineWorldState, HandlesAndIterators) {
  auto e = std::make_shared<TestEngine>(MemWorld::New());
  const auto ctx = Background();
  auto ws = NewEngineWorldState(e, true);
  for (auto k : {"a", "b", "c"}) ASSERT_TRUE(ws->CreateObject(ctx, k, nullptr));
  EXPECT_EQ(*ws->GetObject(ctx, "zz"), nullptr);

  auto it = ws->IterateObjects(ctx, "", false);
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "a");
  ASSERT_TRUE(*ws->DeleteObject(ctx, "b"));
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "c");
  EXPECT_FALSE(it->Next());
  it->Close();
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(it->Err(), base::context::Canceled());

  auto h = *ws->GetObject(ctx, "a");
  auto moved = ws->RenameObject(ctx, "c", "d", false);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->GetKey(), "d");
  ASSERT_TRUE(*ws->DeleteObject(ctx, "a"));
  EXPECT_EQ(h->GetRootRef(ctx).error(), ErrObjectNotFound());

  // Object access through a handle writes the root through a stage and stores it.
  auto d = *ws->GetObject(ctx, "d");
  mock::ObjectOp oop;
  oop.rec.next_msg = "n";
  auto applied = d->ApplyObjectOp(ctx, oop, net::peer::ID());
  ASSERT_FALSE(applied.err) << applied.err.Message();
  auto rr = d->GetRootRef(ctx);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->rev, 3u);  // created, renamed, written

  auto read = ExecTransaction(ctx, *e, false, [](const Context& c, WorldState& tx) -> Error {
    return *tx.HasObject(c, "d") ? Error() : base::errors::New("missing");
  });
  EXPECT_FALSE(read);
}

}  // namespace
}  // namespace db::world
