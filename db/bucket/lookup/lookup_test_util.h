// Test fakes of the bucket lookup: a lookup over one memory bucket, a handle over a lookup, and a
// bus that answers BuildBucketLookup and BuildBucketAPI for a set of memory buckets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/directive/handlers.h"
#include "bus/directive/testing/testing.h"
#include "db/bucket/lookup/lookup.h"
#include "db/bucket/testing/testing.h"

namespace db::bucket::lookup::testing {

using bucket::testing::MemBucket;
using bucket::testing::TestConfig;

// A lookup over one memory bucket that records the options of its calls.
class FakeLookup final : public Lookup {
 public:
  explicit FakeLookup(std::shared_ptr<MemBucket> b) : b_(std::move(b)) {}
  Result<LookupReadOperation> BeginReadOperation(const Context&) override {
    ++read_ops;
    return LookupReadOperation{std::make_shared<FakeLookup>(b_), [] {}};
  }
  Result<std::optional<std::string>> LookupBlock(const Context& ctx, const BlockRef& ref,
                                                 LookupOptions opts) override {
    last_local = BuildLookupBlockOpts(opts).LocalOnly;
    return b_->GetBlock(ctx, ref);
  }
  Result<std::vector<bool>> LookupBlockExistsBatch(const Context& ctx,
                                                   std::span<const BlockRef> refs,
                                                   LookupOptions opts) override {
    last_local = BuildLookupBlockOpts(opts).LocalOnly;
    return b_->GetBlockExistsBatch(ctx, refs);
  }
  Result<std::optional<StoredBlock>> LookupStoredBlock(const Context& ctx, const BlockRef& ref,
                                                       LookupOptions opts) override {
    last_local = BuildLookupBlockOpts(opts).LocalOnly;
    return b_->GetStoredBlock(ctx, ref);
  }
  LookupPut PutBlock(const Context& ctx, std::string_view data,
                     const block::PutOpts* opts) override {
    auto put = b_->PutBlock(ctx, data, opts);
    if (!put) return LookupPut{{}, false, put.error()};
    ObjectRef r;
    r.root_ref = put->ref;
    return LookupPut{{ObjectRef(), r}, put->existed, nullptr};
  }

  std::atomic<bool> last_local{false};
  int read_ops = 0;

 private:
  std::shared_ptr<MemBucket> b_;
};

class FakeHandle final : public Handle {
 public:
  explicit FakeHandle(LookupPtr l, ConfigPtr conf = TestConfig("b"))
      : l_(std::move(l)), conf_(std::move(conf)) {}
  ConfigPtr GetBucketConfig() const override { return conf_; }
  bool GetDisposed() const override { return false; }
  Result<LookupPtr> GetLookup(const Context&) override { return l_; }

 private:
  LookupPtr l_;
  ConfigPtr conf_;
};

// A bus that answers BuildBucketLookup for every bucket added with Add (reads and writes go to
// its "all" bucket) and BuildBucketAPI for volume "v1" of those buckets.
struct TestBus {
  struct Buckets {
    std::shared_ptr<MemBucket> all;
    std::shared_ptr<MemBucket> v1;
    std::shared_ptr<FakeLookup> lookup;
  };

  bus::directive::testing::Harness h;

  TestBus() {
    rel = *h.c->AddHandler(bus::directive::NewFuncHandler(
        [this](const Context&, const bus::directive::InstancePtr& inst)
            -> Result<std::vector<bus::directive::ResolverPtr>> {
          const auto* dir = inst->GetDirective().get();
          if (auto* bl = dynamic_cast<const BuildBucketLookup*>(dir)) {
            HandlePtr handle = HandleOf(bl->BuildBucketLookupBucketID());
            if (!handle) return std::vector<bus::directive::ResolverPtr>{};
            return std::vector<bus::directive::ResolverPtr>{bus::directive::NewFuncResolver(
                [handle](const Context&, const bus::directive::ResolverHandlerPtr& r) {
                  r->AddValue(bus::directive::MakeValue(handle));
                  return Error();
                })};
          }
          if (auto* api = dynamic_cast<const BuildBucketAPI*>(dir)) {
            const Buckets* b = Find(api->BuildBucketAPIBucketID());
            BucketPtr bkt = b && api->BuildBucketAPIStoreID() == "v1" ? b->v1 : nullptr;
            std::string id = api->BuildBucketAPIBucketID();
            return std::vector<bus::directive::ResolverPtr>{bus::directive::NewFuncResolver(
                [id, bkt](const Context&, const bus::directive::ResolverHandlerPtr& r) {
                  r->AddValue(bus::directive::MakeValue(NewBucketHandle(id, bkt)));
                  return Error();
                })};
          }
          return std::vector<bus::directive::ResolverPtr>{};
        }));
  }
  ~TestBus() { rel(); }

  // Adds a bucket (configuration conf, or a plain one) and returns its memory buckets; v1 may
  // be given to stand for the bucket in volume "v1".
  Buckets& Add(const std::string& id, ConfigPtr conf = nullptr,
               std::shared_ptr<MemBucket> v1 = nullptr) {
    if (!conf) conf = TestConfig(id);
    std::lock_guard lk(mu);
    Buckets& b = buckets[id];
    b.all = std::make_shared<MemBucket>(conf);
    b.v1 = v1 ? std::move(v1) : std::make_shared<MemBucket>(conf);
    b.lookup = std::make_shared<FakeLookup>(b.all);
    handles[id] = std::make_shared<FakeHandle>(b.lookup, conf);
    return b;
  }

  HandlePtr HandleOf(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = handles.find(id);
    return it == handles.end() ? nullptr : it->second;
  }

  // The references held on directives of the bus.
  size_t References() {
    size_t n = 0;
    for (const auto& inst : h.c->GetDirectives()) {
      for (const auto& r : inst->GetReferences()) n += r.weak ? 0 : 1;
    }
    return n;
  }

  std::shared_ptr<bus::directive::DirectiveController> Bus() { return h.c; }

  bus::directive::ReleaseFn rel;

 private:
  const Buckets* Find(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = buckets.find(id);
    return it == buckets.end() ? nullptr : &it->second;
  }

  std::mutex mu;
  std::map<std::string, Buckets> buckets;
  std::map<std::string, HandlePtr> handles;
};

}  // namespace db::bucket::lookup::testing
