#include "db/node/controller/controller.h"

#include <gtest/gtest.h>

#include <map>

#include "base/chan/chan.h"
#include "bus/bus/exec.h"
#include "bus/controller/testing/testing.h"
#include "bus/core/core.h"
#include "bus/directive/handlers.h"
#include "db/block/store/store.h"
#include "db/bucket/lookup/concurrent/concurrent.h"
#include "db/bucket/lookup/lookup.h"
#include "db/bucket/testing/testing.h"

namespace db::node::controller {
namespace {

using base::context::Background;
namespace directive = bus::directive;
namespace lookup = bucket::lookup;
using bucket::testing::MemBucket;

// --- a lookup controller that reports every handle set pushed into it ---

constexpr const char* kFakeLookupID = "test/lookup";

struct Push {
  uint32_t rev = 0;    // of the bucket configuration the controller serves
  size_t handles = 0;  // in the pushed set
  bool first = false;  // the first set this controller received
};

class FakeLookupConfig final
    : public bus::config::RecordConfig<FakeLookupConfig, lookup::concurrent::Config>,
      public lookup::Config {
 public:
  std::string GetConfigID() const override { return kFakeLookupID; }
  const bucket::Config* GetBucketConf() const override { return rec.bucket_conf.get(); }
  void SetBucketConf(const bucket::Config* conf) override {
    if (conf) rec.bucket_conf = *conf;
  }
};

class FakeLookup final : public lookup::Controller {
 public:
  FakeLookup(uint32_t rev, base::chan::Chan<Push> pushes) : rev_(rev), pushes_(pushes) {}
  Error Close() override { return nullptr; }
  Error Execute(const Context&) override { return nullptr; }
  bus::controller::Info GetControllerInfo() const override {
    bus::controller::Info info;
    info.id = kFakeLookupID;
    return info;
  }
  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context&, const directive::InstancePtr&) override {
    return std::vector<directive::ResolverPtr>{};
  }
  void PushBucketHandles(const Context&, std::vector<bucket::BucketHandlePtr> handles) override {
    pushes_.TrySend(Push{rev_, handles.size(), !pushed_});
    pushed_ = true;
  }
  Result<lookup::LookupReadOperation> BeginReadOperation(const Context&) override {
    return base::errors::Fail(lookup::ErrLookupNotImplemented);
  }
  Result<std::optional<std::string>> LookupBlock(const Context&, const block::BlockRef&,
                                                 lookup::LookupOptions) override {
    return std::optional<std::string>();
  }
  Result<std::vector<bool>> LookupBlockExistsBatch(const Context&,
                                                   std::span<const block::BlockRef> refs,
                                                   lookup::LookupOptions) override {
    return std::vector<bool>(refs.size(), false);
  }
  Result<std::optional<block::StoredBlock>> LookupStoredBlock(const Context&,
                                                              const block::BlockRef&,
                                                              lookup::LookupOptions) override {
    return std::optional<block::StoredBlock>();
  }
  lookup::LookupPut PutBlock(const Context&, std::string_view, const block::PutOpts*) override {
    return {};
  }

  const uint32_t rev_;

 private:
  base::chan::Chan<Push> pushes_;
  bool pushed_ = false;  // the node pushes from one loop only
};

class FakeLookupFactory final : public bus::controller::Factory {
 public:
  explicit FakeLookupFactory(base::chan::Chan<Push> pushes) : pushes_(pushes) {}
  Result<bus::controller::ControllerPtr> Construct(const Context&,
                                                   const bus::config::ConfigPtr& conf,
                                                   const bus::controller::ConstructOpts&) override {
    auto* c = dynamic_cast<FakeLookupConfig*>(conf.get());
    uint32_t rev = c && c->rec.bucket_conf ? c->rec.bucket_conf->rev : 0;
    return bus::controller::ControllerPtr(std::make_shared<FakeLookup>(rev, pushes_));
  }
  bus::config::ConfigPtr ConstructConfig() override { return std::make_shared<FakeLookupConfig>(); }
  std::string GetConfigID() const override { return kFakeLookupID; }
  bus::controller::Version GetVersion() const override {
    return bus::controller::MustParseVersion("0.0.1");
  }

 private:
  base::chan::Chan<Push> pushes_;
};

// --- a block store on the bus with the buckets it holds ---

class StoreCtrl final : public bus::controller::Controller {
 public:
  explicit StoreCtrl(std::string id) : id_(std::move(id)), store_(NewStoreOf(id_)) {}

  // A bucket of this store; without a configuration the store reports it as absent.
  std::shared_ptr<MemBucket> Hold(std::string bucket_id, bucket::ConfigPtr conf) {
    auto b = conf ? std::make_shared<MemBucket>(std::move(conf)) : nullptr;
    buckets_[std::move(bucket_id)] = b;
    return b;
  }

  Error Close() override { return nullptr; }
  Error Execute(const Context&) override { return nullptr; }
  bus::controller::Info GetControllerInfo() const override {
    bus::controller::Info info;
    info.id = "test/store/" + id_;
    return info;
  }
  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context&, const directive::InstancePtr& inst) override {
    std::vector<directive::ResolverPtr> out;
    const directive::Directive* d = inst->GetDirective().get();
    if (auto* l = dynamic_cast<const block::store::LookupBlockStore*>(d)) {
      if (l->LookupBlockStoreId().empty() || l->LookupBlockStoreId() == id_)
        out.push_back(directive::NewValueResolver(store_));
    } else if (auto* api = dynamic_cast<const bucket::BuildBucketAPI*>(d)) {
      if (api->BuildBucketAPIStoreID() != id_) return out;
      auto it = buckets_.find(api->BuildBucketAPIBucketID());
      bucket::BucketPtr b = it == buckets_.end() ? nullptr : it->second;
      out.push_back(
          directive::NewValueResolver(bucket::NewBucketHandle(api->BuildBucketAPIBucketID(), b)));
    }
    return out;
  }

 private:
  static block::store::NamedStorePtr NewStoreOf(const std::string& id) {
    return block::store::NewStore(id, std::make_shared<block::MemStore>());
  }
  std::string id_;
  block::store::NamedStorePtr store_;
  std::map<std::string, bucket::BucketPtr> buckets_;
};

bucket::ConfigPtr BucketConf(uint32_t rev, const char* lookup_id, bool disable = false) {
  auto c = std::make_shared<bucket::Config>();
  c->id = "b";
  c->rev = rev;
  if (lookup_id || disable) {
    auto& l = c->lookup.emplace();
    l.disable = disable;
    if (lookup_id) l.controller.emplace().id = lookup_id;
  }
  return c;
}

// Keeps every entry, and hands each one's message to a channel as it is written.
class SignalSink final : public base::log::MemorySink {
 public:
  void Write(base::log::Level level, std::string_view message,
             std::span<const base::log::Field> fields) override {
    MemorySink::Write(level, message, fields);
    written.TrySend(std::string(message));
  }
  base::chan::Chan<std::string> written = base::chan::Chan<std::string>::Make();
};

struct Node {
  explicit Node(Config conf = Config()) {
    sink->SetLevel(base::log::Level::kDebug);
    cb = *bus::core::NewCoreBus(Background(), base::log::Logger(sink));
    cb.resolver->AddFactory(std::make_shared<FakeLookupFactory>(pushes));
    cb.resolver->AddFactory(std::make_shared<lookup::concurrent::Factory>(cb.bus.get()));
    auto [c, cancel] = base::context::WithCancel(Background());
    ctx = c;
    stop = cancel;
    rel = *cb.bus->AddController(
        ctx, NewController(std::move(conf), base::log::Logger(sink), cb.bus.get()), nullptr);
  }
  ~Node() {
    for (auto& [id, r] : stores) r();
    rel();
    stop();
    EXPECT_FALSE(cb.bus->Close());
  }

  // A store holding bucket "b" with conf (none: the store reports the bucket absent).
  std::shared_ptr<MemBucket> AddStore(const std::string& id, bucket::ConfigPtr conf) {
    auto st = std::make_shared<StoreCtrl>(id);
    auto b = st->Hold("b", std::move(conf));
    stores[id] = *cb.bus->AddController(ctx, st, nullptr);
    return b;
  }
  void RemoveStore(const std::string& id) {
    stores[id]();
    stores.erase(id);
  }

  // Receives pushes until one matches.
  Push WaitPush(uint32_t rev, size_t handles) {
    for (;;) {
      auto got = pushes.Recv(Background());
      EXPECT_TRUE(got && *got);
      if (!got || !*got) return {};
      EXPECT_FALSE((*got)->first && (*got)->handles == 0) << "an empty first set";
      if ((*got)->rev == rev && (*got)->handles == handles) return **got;
    }
  }

  // Waits until an entry with the message is written; gives the fields of the latest such entry.
  std::map<std::string, std::string> WaitLogged(std::string_view message) {
    for (;;) {
      auto got = sink->written.Recv(Background());
      if (!got || !*got) return {};
      if (**got != message) continue;
      auto entries = sink->Entries();
      for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (e->message != message) continue;
        std::map<std::string, std::string> fields;
        for (const auto& f : e->fields) fields[f.key] = f.value;
        return fields;
      }
    }
  }

  bool Logged(std::string_view message) const {
    for (const auto& e : sink->Entries()) {
      if (e.message == message) return true;
    }
    return false;
  }

  std::shared_ptr<SignalSink> sink = std::make_shared<SignalSink>();
  base::chan::Chan<Push> pushes = base::chan::Chan<Push>::Make();
  bus::core::CoreBus cb;
  Context ctx;
  base::context::CancelFunc stop;
  directive::ReleaseFn rel;
  std::map<std::string, directive::ReleaseFn> stores;
};

lookup::BuiltBucketLookup Find(Node& n, bool return_when_idle = false) {
  auto got = lookup::ExBuildBucketLookup(Background(), *n.cb.bus, return_when_idle, "b", nullptr);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got ? *got : lookup::BuiltBucketLookup{};
}

// Waits for the directive's handle of that revision: the resolver follows the tracker's states
// in a task of its own.
lookup::BuiltBucketLookup FindRev(Node& n, uint32_t rev) {
  auto got = bus::bus::ExecWaitValue<lookup::Handle>(
      Background(), *n.cb.bus, lookup::NewBuildBucketLookup("b"), bus::bus::WaitWhenIdle(false),
      nullptr, [rev](const lookup::Handle& h) -> std::pair<bool, Error> {
        auto conf = h.GetBucketConfig();
        return {conf && conf->rev == rev, nullptr};
      });
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  if (!got) return {};
  return lookup::BuiltBucketLookup{got->value, got->instance, got->reference};
}

// The node follows the stores that hold a bucket: the newest revision wins, one lookup controller
// runs per revision, and it always holds the handles of the stores that have the bucket.
TEST(NodeController, TracksBucketsAsStoresComeAndGo) {
  Node n;
  // No store has the bucket: the directive stays idle, with no handle.
  auto idle = Find(n, true);
  EXPECT_FALSE(idle.handle);

  n.AddStore("a", BucketConf(2, kFakeLookupID));
  auto first = Find(n);
  ASSERT_TRUE(first.handle);
  EXPECT_EQ(first.handle->GetBucketConfig()->rev, 2u);
  n.WaitPush(2, 1);
  auto lk = first.handle->GetLookup(Background());
  ASSERT_TRUE(lk.has_value());
  ASSERT_TRUE(*lk);
  EXPECT_EQ(std::dynamic_pointer_cast<FakeLookup>(*lk)->rev_, 2u);

  // An older revision changes nothing but joins the handle set.
  n.AddStore("old", BucketConf(1, kFakeLookupID));
  n.WaitPush(2, 2);
  // A store without the bucket stays out of the set.
  n.AddStore("none", nullptr);
  n.WaitPush(2, 2);
  EXPECT_TRUE(n.Logged("bucket not in block store"));

  // A newer revision replaces the configuration and the controller, and the directive's handle.
  n.AddStore("c", BucketConf(3, kFakeLookupID));
  n.WaitPush(3, 3);
  // The same revision with other content changes nothing.
  auto same_rev = BucketConf(3, kFakeLookupID);
  const_cast<bucket::Config&>(*same_rev).put_opts.emplace().hash_type = net::hash::HashType_SHA256;
  n.AddStore("d", same_rev);
  n.WaitPush(3, 4);
  auto second = FindRev(n, 3);
  ASSERT_TRUE(second.handle);
  EXPECT_EQ(second.handle->GetBucketConfig()->rev, 3u);
  EXPECT_FALSE(second.handle->GetBucketConfig()->put_opts);
  first.reference->Release();

  // A store object replaced under a known id rebuilds that store's trackers.
  n.RemoveStore("d");
  n.AddStore("d", nullptr);
  n.WaitPush(3, 3);

  // Stores that go away leave the set; the last one leaves it empty, and the configuration stays.
  for (const char* id : {"a", "old", "c"}) n.RemoveStore(id);
  n.WaitPush(3, 0);
  auto third = FindRev(n, 3);
  ASSERT_TRUE(third.handle);
  EXPECT_EQ(third.handle->GetBucketConfig()->rev, 3u);
  second.reference->Release();
  third.reference->Release();
}

// The default lookup controller is the concurrent one: the bucket's blocks are read from the
// stores that hold it.
TEST(NodeController, DefaultLookupReadsTheStores) {
  Node n;
  auto mem = n.AddStore("a", BucketConf(1, nullptr));
  block::BlockRef ref = mem->mem.PutBlock(Background(), "data", nullptr)->ref;
  auto found = Find(n);
  ASSERT_TRUE(found.handle);
  auto lk = found.handle->GetLookup(Background());
  ASSERT_TRUE(lk.has_value() && *lk) << (lk ? "" : lk.error().Message());
  auto got = (*lk)->LookupBlock(Background(), ref, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "data");
  found.reference->Release();
}

// A bucket without a lookup controller gives a handle whose lookup waits; once nobody holds the
// bucket, tracking ends and the handle reports it.
TEST(NodeController, NoLookupAndRelease) {
  for (bool disable_default : {false, true}) {
    Config conf;
    conf.disable_default_lookup = disable_default;
    Node n(conf);
    // Either the bucket disables its lookup, or it names none and the node has no default.
    n.AddStore("a", BucketConf(1, nullptr, !disable_default));
    auto found = Find(n);
    ASSERT_TRUE(found.handle);
    lookup::HandlePtr h = found.handle;
    {
      auto [ctx, cancel] = base::context::WithTimeout(Background(), std::chrono::milliseconds(20));
      EXPECT_EQ(h->GetLookup(ctx).error(), base::context::DeadlineExceeded());
      cancel();
    }
    EXPECT_FALSE(h->GetDisposed());
    found.reference->Release();
    // Nothing can install a lookup, so the wait ends only when tracking does.
    auto after = h->GetLookup(Background());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), ErrBucketReleased());
    EXPECT_EQ(after.error().Message(), "bucket released: bucket not found");
    EXPECT_TRUE(base::errors::Is(after.error(), bucket::ErrBucketNotFound));
    EXPECT_TRUE(h->GetDisposed());
  }
}

// A bucket whose lookup controller cannot be built has no lookup; the failure is logged.
TEST(NodeController, LookupControllerThatCannotRun) {
  Node n;
  n.cb.resolver->AddFactory(std::make_shared<bus::controller::testing::Factory>());
  n.AddStore("a", BucketConf(1, "no/such"));
  auto found = Find(n);
  ASSERT_TRUE(found.handle);
  auto unknown = n.WaitLogged("lookup controller exited with error");
  EXPECT_EQ(unknown["bucket-conf-rev"], "1");
  EXPECT_NE(unknown["error"].find("no/such"), std::string::npos) << unknown["error"];

  // A newer revision names a configuration that is not a lookup configuration.
  n.AddStore("b", BucketConf(2, bus::controller::testing::kTestConfigID));
  auto wrong = n.WaitLogged("lookup controller exited with error");
  EXPECT_EQ(wrong["bucket-conf-rev"], "2");
  EXPECT_EQ(wrong["error"], "config test/controller is not a bucket_lookup.Config");
  found.reference->Release();
}

TEST(NodeController, DisableLookupAnswersNothing) {
  Config conf;
  conf.disable_lookup = true;
  Node n(conf);
  n.AddStore("a", BucketConf(1, kFakeLookupID));
  EXPECT_FALSE(Find(n, true).handle);
  // Nobody answers, however long one waits.
  auto [ctx, cancel] = base::context::WithTimeout(Background(), std::chrono::milliseconds(50));
  auto got = lookup::ExBuildBucketLookup(ctx, *n.cb.bus, false, "b", nullptr);
  cancel();
  ASSERT_FALSE(got.has_value());
}

TEST(NodeController, Config) {
  Factory f(nullptr);
  EXPECT_EQ(f.GetConfigID(), "mirel/node");
  EXPECT_EQ(f.GetVersion().String(), "0.0.1");
  auto conf = f.ConstructConfig();
  EXPECT_FALSE(conf->Validate());
  EXPECT_TRUE(conf->EqualsConfig(f.ConstructConfig().get()));
  auto ctrl = NewController(Config(), base::log::Logger(), nullptr);
  auto info = ctrl->GetControllerInfo();
  EXPECT_EQ(info.id, "mirel/node");
  EXPECT_EQ(info.description, "node controller");

  Config rec;
  ASSERT_FALSE(rec.UnmarshalJSON(R"({"disable_lookup":true,"defaultLookup":{"id":"x"}})"));
  EXPECT_TRUE(rec.disable_lookup);
  EXPECT_EQ(rec.default_lookup->id, "x");
  ASSERT_FALSE(rec.UnmarshalJSON(R"({"defaultLookup":null})"));
  EXPECT_FALSE(rec.default_lookup);
  EXPECT_EQ(Config().UnmarshalVT(std::string("\x0a\x00", 2)).Message(),
            "proto: wrong wireType = 2 for field DisableLookup");
}

}  // namespace
}  // namespace db::node::controller
