// "mirel/block/store/bucket": a block store found on the bus by its id, offered as a bucket. The
// controller answers BuildBucketAPI for one bucket id and one store id with a handle whose bucket
// reads and writes that block store and carries a fixed bucket configuration.
//
//   Config conf;
//   conf.block_store_id = "cdn";
//   conf.bucket_config = *db::bucket::NewConfig("release", 1, nullptr);
//   auto ctrl = NewController(bus, conf);        // or NewFactory(bus) for the loader
//   bus->AddController(ctx, ctrl, nullptr);
//   auto built = db::bucket::ExBuildBucketAPI(ctx, *bus, false, "release", "cdn", nullptr);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/block/store/bucket/bucket.pb.h"
#include "db/block/store/forward.h"
#include "db/block/store/store.h"
#include "db/bucket/bucket.h"
#include "util/ccontainer/ccontainer.h"
#include "util/refcount/refcount.h"

namespace db::block::store::bucket {

inline constexpr std::string_view kConfigID = "mirel/block/store/bucket";
inline constexpr std::string_view kControllerID = "mirel/block/store/bucket";
inline constexpr std::string_view kVersion = "0.0.1";

// A block store id, then the bucket configuration's own checks.
Error Validate(const Config* conf);

class BucketStoreConfig final : public bus::config::RecordConfig<BucketStoreConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return bucket::Validate(&rec); }
};

// A bucket over a named block store: every block operation goes to the store unchanged, and the
// bucket's configuration is the one it was given.
class Bucket final : public ForwardStore<db::bucket::Bucket>, public CapabilityForwarder {
 public:
  Bucket(NamedStorePtr store, db::bucket::ConfigPtr conf)
      : store_(std::move(store)), inner_(store_), conf_(std::move(conf)) {}

  // The block store's id.
  std::string GetID() const { return store_->GetID(); }
  db::bucket::ConfigPtr GetBucketConfig() const override { return conf_; }

 protected:
  StoreOps& Fwd() const override { return *store_; }
  const StorePtr& InnerPtr() const override { return inner_; }
  StorePtr WrapStage(StorePtr view) const override;

 private:
  const NamedStorePtr store_;
  const StorePtr inner_;
  const db::bucket::ConfigPtr conf_;
};

class Controller final : public bus::controller::Controller {
 public:
  // bucket_conf may be null: the controller then answers only an empty bucket id.
  Controller(std::string bucket_store_id, db::bucket::ConfigPtr bucket_conf,
             AccessStoreFunc access_block_store);

  Error Close() override;
  // Runs until building the bucket handle fails (that error) or ctx ends (its error).
  Error Execute(const Context& ctx) override;
  bus::controller::Info GetControllerInfo() const override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;

  // The resolver for dir, or null when dir names another bucket or store.
  bus::directive::ResolverPtr ResolveBuildBucketAPI(const db::bucket::BuildBucketAPI& dir) const;

  struct Built {
    db::bucket::BucketHandlePtr handle;
    util::refcount::ReleaseFn release;
  };
  // Waits for the handle. released runs once when that handle is dropped later; the caller calls
  // release when done.
  Result<Built> BuildBucketAPI(const Context& ctx, util::refcount::ReleaseFn released);

  const std::string& GetBucketStoreId() const { return bucket_store_id_; }
  const db::bucket::ConfigPtr& GetBucketConf() const { return bucket_conf_; }

 private:
  const std::string bucket_store_id_;
  const db::bucket::ConfigPtr bucket_conf_;
  const AccessStoreFunc access_block_store_;
  // The build failure of the current run, empty while there is none.
  const std::shared_ptr<util::ccontainer::CContainer<Error>> err_ctr_;
  std::shared_ptr<util::refcount::RefCount<db::bucket::BucketHandlePtr>> handle_rc_;
};

// A controller for conf that looks up its block store on b.
std::shared_ptr<Controller> NewController(std::shared_ptr<bus::directive::DirectiveController> b,
                                          const Config& conf);

// The factory of "mirel/block/store/bucket" controllers over b.
bus::controller::FactoryPtr NewFactory(std::shared_ptr<bus::directive::DirectiveController> b);

}  // namespace db::block::store::bucket
