#include "db/block/store/bucket/bucket.h"

#include "bus/directive/resolvers.h"
#include "db/block/store/factory.h"

namespace db::block::store::bucket {

namespace errors = base::errors;

Error Validate(const Config* conf) {
  const Config& c = proto::runtime::OrDefault(conf);
  if (c.block_store_id.empty()) return ErrBlockStoreIDEmpty;
  return db::bucket::Validate(c.bucket_config.get());
}

StorePtr Bucket::WrapStage(StorePtr view) const {
  return std::make_shared<Bucket>(NewStore(store_->GetID(), std::move(view)), conf_);
}

namespace {

// Builds the shared bucket handle over the block store that access finds.
std::tuple<db::bucket::BucketHandlePtr, util::refcount::ReleaseFn, Error> ResolveBucketHandle(
    const AccessStoreFunc& access, const db::bucket::ConfigPtr& conf, const Context& ctx,
    util::refcount::ReleaseFn released) {
  auto got = access(ctx, std::move(released));
  if (!got) return {nullptr, nullptr, got.error()};
  if (!got->store) {
    if (got->release) got->release();
    return {nullptr, nullptr, ErrBlockStoreNotFound};
  }
  std::string id = conf ? conf->id : std::string();
  auto bkt = std::make_shared<Bucket>(std::move(got->store), conf);
  return {db::bucket::NewBucketHandle(std::move(id), std::move(bkt)), std::move(got->release),
          nullptr};
}

}  // namespace

Controller::Controller(std::string bucket_store_id, db::bucket::ConfigPtr bucket_conf,
                       AccessStoreFunc access_block_store)
    : bucket_store_id_(std::move(bucket_store_id)),
      bucket_conf_(std::move(bucket_conf)),
      access_block_store_(std::move(access_block_store)),
      err_ctr_(std::make_shared<util::ccontainer::CContainer<Error>>()) {
  // The handle is kept while nothing references it, until Execute ends or Close. A failed build
  // is recorded here and not in the shared value's error container, which forgets the error as
  // soon as its last waiter lets go, before Execute may have seen it. A build stopped by the end
  // of its run records nothing.
  handle_rc_ = util::refcount::NewRefCount<db::bucket::BucketHandlePtr>(
      std::nullopt, /*keep_unref=*/true, nullptr, nullptr,
      [access = access_block_store_, conf = bucket_conf_, failed = err_ctr_](
          const Context& ctx, util::refcount::ReleaseFn released) {
        auto built = ResolveBucketHandle(access, conf, ctx, std::move(released));
        if (const Error& err = std::get<2>(built)) {
          failed->SwapValue([&](const Error& cur) { return ctx.IsDone() ? cur : err; });
        }
        return built;
      });
}

Error Controller::Execute(const Context& ctx) {
  err_ctr_->SetValue(nullptr);
  handle_rc_->SetContext(ctx);
  auto failed = err_ctr_->WaitValue(ctx);
  if (failed) {
    // The failure is recorded before it is published: let it reach those waiting for the handle
    // before the run ends, which would drop it unseen. Bounded, for when the last waiter has let
    // go meanwhile and this wait starts a build of its own.
    auto [wctx, cancel] = base::context::WithTimeout(ctx, std::chrono::seconds(1));
    auto [handle, ref, err] = handle_rc_->Wait(wctx);
    cancel();
    if (ref) ref->Release();
  }
  handle_rc_->ClearContext();
  return failed ? *failed : failed.error();
}

Error Controller::Close() {
  handle_rc_->ClearContext();
  return nullptr;
}

bus::controller::Info Controller::GetControllerInfo() const {
  static const bus::controller::Version version = bus::controller::MustParseVersion(kVersion);
  return bus::controller::NewInfo(std::string(kControllerID), version, "block-store backed bucket");
}

Result<std::vector<bus::directive::ResolverPtr>> Controller::HandleDirective(
    const Context&, const bus::directive::InstancePtr& inst) {
  std::vector<bus::directive::ResolverPtr> out;
  auto dir = std::dynamic_pointer_cast<const db::bucket::BuildBucketAPI>(inst->GetDirective());
  if (!dir) return out;
  if (auto res = ResolveBuildBucketAPI(*dir)) out.push_back(std::move(res));
  return out;
}

bus::directive::ResolverPtr Controller::ResolveBuildBucketAPI(
    const db::bucket::BuildBucketAPI& dir) const {
  const std::string& want = bucket_conf_ ? bucket_conf_->id : std::string();
  if (dir.BuildBucketAPIBucketID() != want || dir.BuildBucketAPIStoreID() != bucket_store_id_) {
    return nullptr;
  }
  return bus::directive::NewRefCountResolver(handle_rc_);
}

Result<Controller::Built> Controller::BuildBucketAPI(const Context& ctx,
                                                     util::refcount::ReleaseFn released) {
  auto [handle, release, err] = handle_rc_->ResolveWithReleased(ctx, std::move(released));
  if (err) return errors::Fail(err);
  return Built{std::move(handle), std::move(release)};
}

std::shared_ptr<Controller> NewController(std::shared_ptr<bus::directive::DirectiveController> b,
                                          const Config& conf) {
  std::string store_id = conf.bucket_store_id.empty() ? conf.block_store_id : conf.bucket_store_id;
  db::bucket::ConfigPtr bucket_conf;
  if (const db::bucket::Config* bc = conf.bucket_config.get()) {
    bucket_conf = std::make_shared<const db::bucket::Config>(bc->CloneVT());
  }
  // A rebuild may start while the bus closes: the lookup holds the bus only while it runs.
  std::weak_ptr<bus::directive::DirectiveController> weak = b;
  AccessStoreFunc access = [weak, id = conf.block_store_id, if_idle = conf.not_found_if_idle](
                               const Context& ctx,
                               std::function<void()> released) -> Result<AccessedStore> {
    auto b = weak.lock();
    if (!b) return errors::Fail(ErrBlockStoreNotFound);
    return NewAccessBlockStoreViaBusFunc(*b, id, if_idle)(ctx, std::move(released));
  };
  return std::make_shared<Controller>(std::move(store_id), std::move(bucket_conf),
                                      std::move(access));
}

bus::controller::FactoryPtr NewFactory(std::shared_ptr<bus::directive::DirectiveController> b) {
  return std::make_shared<ConfigFactory<BucketStoreConfig>>(
      kConfigID, kVersion,
      [b](const Context&, const Config& conf,
          const bus::controller::ConstructOpts&) -> Result<bus::controller::ControllerPtr> {
        return bus::controller::ControllerPtr(NewController(b, conf));
      });
}

}  // namespace db::block::store::bucket
