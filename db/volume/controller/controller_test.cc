#include "db/volume/controller/controller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "base/task/task.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "db/block/gc/keys.h"
#include "db/block/store/store.h"
#include "db/kvtx/runner.h"
#include "db/volume/blockstore.h"
#include "db/volume/controller/bucket.h"
#include "db/volume/controller/gc.h"
#include "db/volume/testing/testing.h"

namespace db::volume::controller {
namespace {

using base::context::Background;
using testing::MemVolume;
using testing::NewMemVolume;
using namespace std::chrono_literals;

// A sink whose tests can wait for what was logged.
class WaitSink final : public base::log::Sink {
 public:
  struct Entry {
    std::string message;
    std::vector<base::log::Field> fields;
    bool Has(std::string_view key) const {
      for (const auto& f : fields) {
        if (f.key == key) return true;
      }
      return false;
    }
  };
  using Entries = std::vector<Entry>;

  WaitSink() { SetLevel(base::log::Level::kDebug); }
  void Write(base::log::Level, std::string_view message,
             std::span<const base::log::Field> fields) override {
    std::lock_guard lk(mu_);
    entries_.push_back({std::string(message), {fields.begin(), fields.end()}});
    cv_.notify_all();
  }
  // Waits until pred holds for the entries; the limit only keeps a fault from hanging the test.
  bool WaitFor(const std::function<bool(const Entries&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return pred(entries_); });
  }
  bool Wait(std::string_view message) {
    return WaitFor([&](const Entries& es) { return CountIn(es, message) > 0; });
  }
  int Count(std::string_view message) {
    std::lock_guard lk(mu_);
    return CountIn(entries_, message);
  }
  static int CountIn(const Entries& es, std::string_view message) {
    int n = 0;
    for (const auto& e : es) n += e.message == message;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Entries entries_;
};

struct Fixture {
  std::shared_ptr<WaitSink> sink = std::make_shared<WaitSink>();
  base::log::Logger le{sink};
  bus::bus::BusPtr b =
      bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
  ~Fixture() { (void)b->Close(); }

  bus::controller::Info Info() {
    bus::controller::Info i;
    i.id = "test/volume/controller";
    i.version = "0.0.1";
    return i;
  }
  ControllerPtr New(Config conf, Constructor ctor) {
    return NewController(le, std::make_shared<const Config>(std::move(conf)), *b, Info(),
                         std::move(ctor));
  }
  // A controller over vol, added to the bus.
  ControllerPtr Run(std::shared_ptr<MemVolume> vol, Config conf = {}) {
    auto c = New(std::move(conf), [vol](const Context&, const base::log::Logger&) {
      return Result<VolumePtr>(vol);
    });
    auto rel = b->AddController(Background(), c, nullptr);
    EXPECT_TRUE(rel);
    auto got = c->GetVolume(Background());
    EXPECT_TRUE(got);
    return c;
  }
};

Config WithAlias(std::string alias, std::string gc = "1h") {
  Config c;
  c.volume_id_alias.push_back(std::move(alias));
  c.gc_interval_dur = std::move(gc);
  return c;
}

// --- construction ---------------------------------------------------------------------------

TEST(VolumeController, RetryCapAndTerminalState) {
  Fixture f;
  Error boom = base::errors::New("boom");
  int calls = 0;
  bool succeed = false;
  auto vol = NewMemVolume();
  auto c = f.New({}, [&](const Context&, const base::log::Logger&) -> Result<VolumePtr> {
    ++calls;
    if (succeed) return VolumePtr(vol);
    return base::errors::Fail(boom);
  });
  auto [ctx, cancel] = base::context::WithCancel(Background());

  // Four failures are returned unchanged; a success resets the count.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(c->Execute(ctx), boom);
    EXPECT_EQ(c->ConstructionFailures(), i);
  }
  succeed = true;
  base::wait::WaitCh ran = base::wait::WaitCh::Make();
  base::task::Start([&, c] {
    EXPECT_EQ(c->Execute(ctx), base::context::Canceled());
    ran.Close();
  });
  ASSERT_TRUE(c->GetVolume(Background()));
  EXPECT_EQ(c->ConstructionFailures(), 0);
  cancel();
  ran.Wait();
  EXPECT_EQ(vol->closes.load(), 1);
  // The run's volume is withdrawn before it is closed.
  EXPECT_EQ(c->GetHeldStore(), nullptr);

  // Five failures in a row make the controller terminal.
  succeed = false;
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(c->Execute(Background()), boom);
  EXPECT_EQ(c->Execute(Background()), nullptr);
  EXPECT_EQ(f.sink->Count("volume unavailable: retry cap exceeded, not restarting"), 1);
  Error term = c->GetTerminal();
  EXPECT_EQ(term.Message(), "volume construction failed 5 times consecutively: boom");
  EXPECT_TRUE(IsPermanent(term));
  EXPECT_TRUE(base::errors::Is(term, boom));

  // Readers get the terminal error at once.
  auto got = c->GetVolume(Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), term);
  auto bucket = c->BuildBucketAPI(Background(), "b");
  ASSERT_FALSE(bucket);
  EXPECT_EQ(bucket.error(), term);

  // On the bus, its resolvers answer with the terminal error.
  ASSERT_TRUE(f.b->AddController(Background(), c, nullptr));
  auto lookup = ExLookupVolume(Background(), *f.b, "", {}, false);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().Message(), term.Message());
}

TEST(VolumeController, TerminalErrorReachesWaitingCallers) {
  Fixture f;
  base::wait::WaitCh fail = base::wait::WaitCh::Make();
  auto c = f.New({}, [&](const Context&, const base::log::Logger&) -> Result<VolumePtr> {
    fail.Wait();
    return base::errors::Fail(Permanent(base::errors::New("format too new")));
  });
  base::wait::WaitCh waited = base::wait::WaitCh::Make();
  Error seen;
  base::task::Start([&, c] {
    auto got = c->BuildBucketAPI(Background(), "b");
    seen = got ? Error() : got.error();
    waited.Close();
  });
  base::wait::WaitCh ran = base::wait::WaitCh::Make();
  base::task::Start([&, c] {
    EXPECT_EQ(c->Execute(Background()), nullptr);
    ran.Close();
  });
  fail.Close();
  ran.Wait();
  waited.Wait();
  EXPECT_EQ(seen.Message(), "format too new");
  EXPECT_EQ(f.sink->Count("volume unavailable: permanent storage error, not retrying"), 1);
  EXPECT_EQ(c->ConstructionFailures(), 0);
}

// A construction failure that waits for a conflicting claim.
class ClaimError final : public base::errors::ErrorValue, public ConstructionWaiter {
 public:
  explicit ClaimError(int* waits) : waits_(waits) {}
  std::string Message() const override { return "volume is claimed"; }
  Error Wait(const Context&) const override {
    ++*waits_;
    return nullptr;
  }

 private:
  int* waits_;
};

TEST(VolumeController, ConflictingClaimWaitsWithoutCounting) {
  Fixture f;
  int waits = 0, calls = 0;
  auto vol = NewMemVolume();
  auto c = f.New({}, [&](const Context&, const base::log::Logger&) -> Result<VolumePtr> {
    if (++calls == 1) return base::errors::Fail(base::errors::Make<ClaimError>(&waits));
    return VolumePtr(vol);
  });
  auto [ctx, cancel] = base::context::WithCancel(Background());
  base::wait::WaitCh ran = base::wait::WaitCh::Make();
  base::task::Start([&, c] {
    (void)c->Execute(ctx);
    ran.Close();
  });
  ASSERT_TRUE(c->GetVolume(Background()));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(c->ConstructionFailures(), 0);
  cancel();
  ran.Wait();
}

TEST(VolumeController, VolumeTaskFailureEndsTheRun) {
  Fixture f;
  auto vol = NewMemVolume();
  Error boom = base::errors::New("volume failed");
  auto c =
      f.New({}, [vol](const Context&, const base::log::Logger&) { return Result<VolumePtr>(vol); });
  vol->execute_result.TrySend(boom);
  EXPECT_EQ(c->Execute(Background()), boom);
  EXPECT_EQ(vol->closes.load(), 1);
  EXPECT_EQ(c->GetHeldStore(), nullptr);
}

// --- directives -----------------------------------------------------------------------------

TEST(VolumeController, LookupsOnTheBus) {
  Fixture f;
  auto vol = NewMemVolume();
  auto other = NewMemVolume();
  auto c = f.Run(vol, WithAlias("alias"));

  for (std::string id : {std::string(), vol->GetID(), std::string("alias")}) {
    auto got = ExLookupVolume(Background(), *f.b, id, {}, true);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_NE(got->volume, nullptr) << id;
    EXPECT_EQ(got->volume->GetID(), vol->GetID());
    got->reference->Release();
  }
  for (auto [id, peer] : {std::pair{std::string("nope"), net::peer::ID()},
                          std::pair{std::string(), other->GetPeerID()}}) {
    auto got = ExLookupVolume(Background(), *f.b, id, peer, true);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->volume, nullptr) << id;
  }
  auto st = block::store::ExLookupFirstBlockStore(Background(), *f.b, "alias", true, nullptr);
  ASSERT_TRUE(st);
  ASSERT_NE(st->store, nullptr);
  EXPECT_EQ(st->store->GetID(), vol->GetID());
  st->reference->Release();

  // The peer controller answers for the volume's peer.
  int peers = 0;
  for (const auto& ctrl : f.b->GetControllers()) {
    if (ctrl->GetControllerInfo().id == "skyrail/peer") ++peers;
  }
  EXPECT_EQ(peers, 1);

  // An object store with an empty volume id, opened and written through the handle.
  auto os = ExBuildObjectStoreAPI(Background(), *f.b, false, "my-store", "", nullptr);
  ASSERT_TRUE(os) << os.error().Message();
  ASSERT_NE(os->handle, nullptr);
  EXPECT_EQ(os->handle->GetVolumeId(), vol->GetID());
  EXPECT_EQ(os->handle->GetID(), "my-store");
  ASSERT_EQ(
      kvtx::RunTransaction(Background(), *os->handle->GetObjectStore(), true,
                           [](const Context& c, kvtx::Tx& tx) { return tx.Set(c, "k", "v"); }),
      nullptr);
  os->reference->Release();
  auto again = vol->AccessObjectStore(Background(), "my-store", nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(kvtx::RunTransaction(Background(), *again->store, false,
                                 [](const Context& c, kvtx::Tx& tx) -> Error {
                                   auto v = tx.Get(c, "k");
                                   if (!v || !*v || **v != "v") return base::errors::New("missing");
                                   return nullptr;
                                 }),
            nullptr);
}

TEST(VolumeController, LookupBlockStoreCanBeSwitchedOffAndPeerLeftOut) {
  Fixture f;
  auto vol = NewMemVolume();
  Config conf = WithAlias("alias");
  conf.disable_lookup_block_store = true;
  conf.disable_peer = true;
  auto c = f.Run(vol, conf);
  auto st = block::store::ExLookupFirstBlockStore(Background(), *f.b, "", true, nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->store, nullptr);
  EXPECT_EQ(vol->get_peer_calls.load(), 0);
}

std::shared_ptr<const bucket::Config> Conf(std::string id, uint32_t rev) {
  return std::make_shared<const bucket::Config>(*bucket::NewConfig(std::move(id), rev, nullptr));
}

TEST(VolumeController, BucketConfigsAndHandles) {
  Fixture f;
  auto vol = NewMemVolume();
  auto c = f.Run(vol, WithAlias("alias"));
  auto ctx = Background();

  // A bucket the volume does not hold: a handle that reports no bucket.
  auto missing = bucket::ExBuildBucketAPI(ctx, *f.b, false, "b", "alias", nullptr);
  ASSERT_TRUE(missing) << missing.error().Message();
  ASSERT_NE(missing->handle, nullptr);
  EXPECT_FALSE(missing->handle->GetExists());
  EXPECT_EQ(missing->handle->GetBucket(), nullptr);
  auto* raw = dynamic_cast<const BucketHandle*>(missing->handle.get());
  ASSERT_NE(raw, nullptr);
  auto mh = std::const_pointer_cast<BucketHandle>(
      std::static_pointer_cast<const BucketHandle>(missing->handle));
  auto put = mh->PutBlock(ctx, "data", nullptr);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), bucket::ErrBucketNotFound);
  block::BlockRef any = *block::PrepareBlockPut("data", nullptr, net::hash::HashType_SHA256);
  EXPECT_EQ(mh->RmBlock(ctx, any), nullptr);

  // An empty store id is not answered by the volume.
  auto none = bucket::ExBuildBucketAPI(ctx, *f.b, true, "b", "", nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->handle, nullptr);

  // Applying the configuration replaces the handle of the live tracker.
  auto applied = bucket::ExApplyBucketConfig(
      ctx, *f.b, bucket::NewApplyBucketConfig(Conf("b", 1), nullptr, {}));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(applied->result->updated) << applied->result->String();
  EXPECT_EQ(applied->result->volume_id, vol->GetID());
  EXPECT_FALSE(applied->result->old_bucket_conf);
  auto live = c->BuildBucketAPI(ctx, "b");
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->handle->GetExists());
  EXPECT_EQ(live->handle->GetBucketConfig()->rev, 1u);
  missing->reference->Release();

  // The same revision again: not updated, the stored configuration, no old one.
  auto same = bucket::ExApplyBucketConfig(ctx, *f.b,
                                          bucket::NewApplyBucketConfig(Conf("b", 1), nullptr, {}));
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->result->updated);
  EXPECT_EQ(same->result->bucket_conf.value_or_default().rev, 1u);
  EXPECT_FALSE(same->result->old_bucket_conf);
  // A refused configuration is reported in the result.
  bucket::Config bad;
  bad.id = "c";
  auto refused = bucket::ExApplyBucketConfig(
      ctx, *f.b,
      bucket::NewApplyBucketConfig(std::make_shared<const bucket::Config>(bad), nullptr, {}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result->error, "bucket rev cannot be empty");
  EXPECT_FALSE(refused->result->bucket_conf);

  // Writes through the handle are recorded in the reference graph under the bucket.
  auto bkt = std::const_pointer_cast<BucketHandle>(
      std::static_pointer_cast<const BucketHandle>(live->handle));
  block::PutOpts sync;
  sync.sync = true;
  auto wrote = bkt->PutBlock(ctx, "hello", &sync);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_TRUE(*vol->GetBlockExists(ctx, wrote->ref));
  auto graph = vol->GetRefGraph();
  auto from_root = graph->GetOutgoingRefs(ctx, "gcroot");
  ASSERT_TRUE(from_root);
  EXPECT_EQ(*from_root, std::vector<std::string>{BucketNode("b")});
  auto held = graph->GetOutgoingRefs(ctx, BucketNode("b"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->size(), 1u);
  ASSERT_TRUE(*bkt->GetBlock(ctx, wrote->ref));

  // A higher revision replaces the handle by a copy with the new configuration.
  ASSERT_TRUE(bucket::ExApplyBucketConfig(ctx, *f.b,
                                          bucket::NewApplyBucketConfig(Conf("b", 2), nullptr, {})));
  auto newer = c->BuildBucketAPI(ctx, "b");
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->handle->GetBucketConfig()->rev, 2u);
  EXPECT_NE(newer->handle, live->handle);
  EXPECT_EQ(dynamic_cast<const BucketHandle&>(*newer->handle).fields().gc_ops,
            bkt->fields().gc_ops);
  newer->release();

  // ListBuckets reports the bucket with the volume's information.
  auto listed = bus::bus::ExecWaitValue<const VolumeBucketInfo>(
      ctx, *f.b, NewListBuckets("", nullptr, {"alias"}), bus::bus::ReturnWhenIdle(), nullptr,
      nullptr);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_NE(listed->value, nullptr);
  EXPECT_EQ(listed->value->bucket_info.value_or_default().config.value_or_default().id, "b");
  EXPECT_EQ(listed->value->volume_info.value_or_default().volume_id, vol->GetID());
  EXPECT_EQ(listed->value->volume_info.value_or_default().controller_info.value_or_default().id,
            "test/volume/controller");
  listed->reference->Release();
  live->release();
}

TEST(VolumeController, GCSwitchedOffLeavesWritesUntracked) {
  Fixture f;
  auto vol = NewMemVolume();
  auto c = f.Run(vol, WithAlias("alias", "0"));
  ASSERT_TRUE(vol->ApplyBucketConfig(Background(), *Conf("b", 1)));
  auto h = c->BuildBucketAPI(Background(), "b");
  ASSERT_TRUE(h);
  auto bkt = std::const_pointer_cast<BucketHandle>(
      std::static_pointer_cast<const BucketHandle>(h->handle));
  EXPECT_EQ(bkt->fields().gc_ops, nullptr);
  ASSERT_TRUE(bkt->PutBlock(Background(), "x", nullptr));
  EXPECT_TRUE(vol->GetRefGraph()->GetOutgoingRefs(Background(), "gcroot")->empty());
  EXPECT_TRUE(f.sink->Wait("gc disabled (interval=0)"));
  h->release();
}

TEST(VolumeController, NamedBlockStoreTakesTheBlocks) {
  Fixture f;
  auto mem = std::make_shared<block::MemStore>();
  auto named = block::store::NewStore("blocks", mem);
  ASSERT_TRUE(f.b->AddHandler(bus::directive::NewFuncHandler(
      [named](const Context&, const bus::directive::InstancePtr& inst)
          -> Result<std::vector<bus::directive::ResolverPtr>> {
        auto* l = dynamic_cast<const block::store::LookupBlockStore*>(inst->GetDirective().get());
        if (!l || l->LookupBlockStoreId() != "blocks")
          return std::vector<bus::directive::ResolverPtr>{};
        return std::vector<bus::directive::ResolverPtr>{bus::directive::NewFuncResolver(
            [named](const Context&, const bus::directive::ResolverHandlerPtr& h) -> Error {
              h->AddValue(bus::directive::MakeValue(named));
              return nullptr;
            })};
      })));
  auto vol = NewMemVolume();
  Config conf = WithAlias("alias");
  conf.block_store_id = "blocks";
  conf.block_store_overlay_mode = block::LOWER_ONLY;
  auto c = f.Run(vol, conf);
  auto got = c->GetVolume(Background());
  ASSERT_TRUE(got);
  auto* wrapped = dynamic_cast<VolumeBlockStore*>(got->get());
  ASSERT_NE(wrapped, nullptr);
  auto put = (*got)->PutBlock(Background(), "elsewhere", nullptr);
  ASSERT_TRUE(put);
  EXPECT_TRUE(*mem->GetBlockExists(Background(), put->ref));
  EXPECT_FALSE(*vol->GetBlockExists(Background(), put->ref));
  EXPECT_TRUE(f.sink->Wait("wrapped volume with block store blocks mode LOWER_ONLY"));
}

// A memory volume that reports its health; tests set the write state.
class HealthyVolume final : public MemVolume, public HealthWatcher {
 public:
  std::pair<VolumeHealth, base::wait::WaitCh> GetHealthSnapshotWithWait() override {
    std::lock_guard lk(mu_);
    ++snapshots_;
    cv_.notify_all();
    VolumeHealth h;
    h.write_state = state_;
    return {h, changed_};
  }
  void SetState(VolumeWriteState s) {
    base::wait::WaitCh old;
    {
      std::lock_guard lk(mu_);
      state_ = s;
      old = changed_;
      changed_ = base::wait::WaitCh::Make();
    }
    old.Close();
  }
  int Snapshots() {
    std::lock_guard lk(mu_);
    return snapshots_;
  }
  // Waits until more than n snapshots were taken.
  bool WaitSnapshots(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return snapshots_ > n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int snapshots_ = 0;
  VolumeWriteState state_ = VOLUME_WRITE_STATE_WRITABLE;
  base::wait::WaitCh changed_ = base::wait::WaitCh::Make();
};

TEST(VolumeGCSweep, DiskReserveCollectsOnceOnEntry) {
  Fixture f;
  auto vol = std::make_shared<HealthyVolume>();
  auto c = f.Run(vol, WithAlias("alias", "1h"));
  EXPECT_EQ(HealthRegistrations(vol.get()), 1);
  ASSERT_TRUE(vol->WaitSnapshots(0));
  constexpr std::string_view kEntered = "volume below its disk reserve, collecting now";

  vol->SetState(VOLUME_WRITE_STATE_RESERVE);
  // One immediate collection, with a full block pass.
  ASSERT_TRUE(f.sink->WaitFor([&](const WaitSink::Entries& es) {
    bool entered = false;
    for (const auto& e : es) {
      if (e.message == kEntered) entered = true;
      if (entered && e.message == "gc sweep completed" && e.Has("roots")) return true;
    }
    return false;
  }));
  // Staying in the reserve collects nothing more.
  int seen = vol->Snapshots();
  vol->SetState(VOLUME_WRITE_STATE_RESERVE);
  ASSERT_TRUE(vol->WaitSnapshots(seen));
  EXPECT_EQ(f.sink->Count(kEntered), 1);
  // Leaving and entering again collects again.
  seen = vol->Snapshots();
  vol->SetState(VOLUME_WRITE_STATE_WRITABLE);
  ASSERT_TRUE(vol->WaitSnapshots(seen));
  vol->SetState(VOLUME_WRITE_STATE_RESERVE);
  ASSERT_TRUE(f.sink->WaitFor(
      [&](const WaitSink::Entries& es) { return WaitSink::CountIn(es, kEntered) == 2; }));
}

// Records, when it is closed, whether readers could still reach it.
class ClosingVolume final : public MemVolume, public HealthWatcher {
 public:
  std::pair<VolumeHealth, base::wait::WaitCh> GetHealthSnapshotWithWait() override {
    return {VolumeHealth(), base::wait::WaitCh::Make()};
  }
  Error Close() override {
    held_at_close = ctrl->GetHeldStore() != nullptr;
    health_at_close = HealthRegistrations(this);
    return MemVolume::Close();
  }
  Controller* ctrl = nullptr;
  bool held_at_close = true;
  int health_at_close = -1;
};

TEST(VolumeController, RunEndWithdrawsTheVolumeBeforeClosingIt) {
  Fixture f;
  auto vol = std::make_shared<ClosingVolume>();
  auto c = f.New(WithAlias("alias", "1h"), [vol](const Context&, const base::log::Logger&) {
    return Result<VolumePtr>(vol);
  });
  vol->ctrl = c.get();
  base::wait::WaitCh exited = base::wait::WaitCh::Make();
  Error out;
  auto rel = f.b->AddController(Background(), c, [&](const Error& e) {
    out = e;
    exited.Close();
  });
  ASSERT_TRUE(rel);
  auto found = ExLookupVolume(Background(), *f.b, "alias", {}, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->volume, vol);
  EXPECT_EQ(HealthRegistrations(vol.get()), 1);
  (*rel)();
  exited.Wait();
  EXPECT_EQ(vol->closes.load(), 1);
  EXPECT_FALSE(vol->held_at_close);
  EXPECT_EQ(vol->health_at_close, 0);
  EXPECT_EQ(HealthRegistrations(vol.get()), 0);
  found->reference->Release();
}

// --- configuration and GC schedule ----------------------------------------------------------

TEST(VolumeControllerConfig, Durations) {
  struct Case {
    std::string gc, writeback;
    std::chrono::nanoseconds interval;
    bool disabled;
    std::string err;
  } cases[] = {
      {"", "", 60s, false, ""},
      {"0", "", 0s, true, ""},
      {"0s", "1m30s", 0s, true, ""},
      {"1h30m", "", 90min, false, ""},
      {"soon", "", 0s, false, "gc_interval_dur: "},
      {"-1s", "", 0s, false, "gc_interval_dur: duration cannot be negative"},
      {"", "x", 60s, false, "block_store_writeback_timeout_dur: "},
      {"", "-5ms", 60s, false, "block_store_writeback_timeout_dur: duration cannot be negative"},
  };
  for (const auto& c : cases) {
    Config conf;
    conf.gc_interval_dur = c.gc;
    conf.block_store_writeback_timeout_dur = c.writeback;
    Error err = Validate(&conf);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message().rfind(c.err, 0), 0u)
          << c.gc << "/" << c.writeback << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(err, nullptr) << err.Message();
    EXPECT_EQ(*ParseGCIntervalDur(&conf), c.interval) << c.gc;
    EXPECT_EQ(GCDisabled(&conf), c.disabled) << c.gc;
  }
  EXPECT_EQ(*ParseBlockStoreWritebackTimeoutDur(nullptr), 0s);
  EXPECT_EQ(*ParseGCIntervalDur(nullptr), 60s);
}

TEST(VolumeGCSchedule, PersistsInTheVolume) {
  auto vol = NewMemVolume();
  auto ctx = Background();
  auto none = ReadGcSchedule(ctx, *vol);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, SystemTime{});
  SystemTime when = SystemTime(std::chrono::seconds(1800000000) + std::chrono::nanoseconds(5));
  ASSERT_EQ(WriteGcSchedule(ctx, *vol, when), nullptr);
  auto back = ReadGcSchedule(ctx, *vol);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, when);
  // A damaged record is an error, which the sweep treats as no schedule.
  auto acc = vol->AccessObjectStore(ctx, kGcScheduleStoreID, nullptr);
  ASSERT_EQ(kvtx::RunTransaction(
                ctx, *acc->store, true,
                [](const Context& c, kvtx::Tx& tx) { return tx.Set(c, kGcScheduleKey, "\xff"); }),
            nullptr);
  EXPECT_FALSE(ReadGcSchedule(ctx, *vol));
}

TEST(VolumeGCSchedule, FirstBlockPass) {
  const auto now = block::gc::Clock::time_point(1000h);
  const SystemTime now_sys = SystemTime(std::chrono::seconds(1700000000));
  struct Case {
    SystemTime stored;
    std::chrono::nanoseconds want;
  } cases[] = {
      {now_sys + 1min, 5min},
      {now_sys + 3h, 2h},
      {now_sys + 30min, 30min},
      {SystemTime{}, 15min},
  };
  for (const auto& c : cases) {
    block::gc::Collector col(nullptr, nullptr);
    col.SetClock([now] { return now; });
    ScheduleFirstBlockPass(col, 60s, c.stored, now_sys, now);
    EXPECT_EQ(col.NextMark() - now, c.want);
  }
}

TEST(VolumeGCSchedule, BlockPassSavesTheSchedule) {
  Fixture f;
  auto vol = NewMemVolume();
  auto c = f.Run(vol, WithAlias("alias", "2ms"));
  // The first block pass is due 5 intervals on. The sweep saves the schedule after reporting a
  // pass and before it starts the next one, so once the report after the block pass's is logged
  // the schedule is in the volume.
  constexpr std::string_view kDone = "gc sweep completed";
  ASSERT_TRUE(f.sink->WaitFor([&](const WaitSink::Entries& es) {
    bool block_pass = false;
    for (const auto& e : es) {
      if (e.message != kDone) continue;
      if (block_pass) return true;
      block_pass = e.Has("roots") && !e.Has("minor");
    }
    return false;
  }));
  auto got = ReadGcSchedule(Background(), *vol);
  ASSERT_TRUE(got);
  EXPECT_NE(*got, SystemTime{});
  EXPECT_LT(*got, std::chrono::system_clock::now() + 1h);
}

}  // namespace
}  // namespace db::volume::controller
