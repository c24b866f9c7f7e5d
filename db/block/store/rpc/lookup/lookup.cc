#include "db/block/store/rpc/lookup/lookup.h"

#include "db/block/store/factory.h"
#include "db/block/store/rpc/rpc.h"
#include "db/dex/dex.h"

namespace db::block::store::rpc::lookup {

namespace errors = base::errors;

const Error ErrEmptyBucketID = errors::New("bucket id cannot be empty");

Error Validate(const Config* conf) {
  static const Config kEmpty;
  if (!conf) conf = &kEmpty;
  if (conf->bucket_id.empty()) return ErrEmptyBucketID;
  if (conf->service_id.empty()) return rpc::ErrServiceIDEmpty;
  return nullptr;
}

namespace {

rpc::Config InnerConfig(const Config& conf) {
  rpc::Config inner;
  inner.block_store_id = conf.bucket_id;
  inner.service_id = conf.service_id;
  inner.client_id = conf.client_id;
  inner.read_only = true;
  inner.bucket_ids = {conf.bucket_id};
  inner.skip_not_found = conf.skip_not_found;
  inner.verbose = conf.verbose;
  return inner;
}

}  // namespace

Controller::Controller(std::shared_ptr<bus::directive::DirectiveController> b, base::log::Logger le,
                       Config conf)
    : conf_(std::move(conf)),
      inner_(rpc::NewController(std::move(b), std::move(le), InnerConfig(conf_))) {}

bus::controller::Info Controller::GetControllerInfo() const {
  return bus::controller::NewInfo(
      std::string(kConfigID), bus::controller::MustParseVersion(kVersion), "lookup blocks via rpc");
}

Result<std::vector<bus::directive::ResolverPtr>> Controller::HandleDirective(
    const Context& ctx, const bus::directive::InstancePtr& inst) {
  if (!std::dynamic_pointer_cast<const dex::LookupBlockFromNetwork>(inst->GetDirective())) {
    return std::vector<bus::directive::ResolverPtr>{};
  }
  return inner_->HandleDirective(ctx, inst);
}

bus::controller::FactoryPtr NewFactory(std::shared_ptr<bus::directive::DirectiveController> b) {
  return std::make_shared<ConfigFactory<LookupConfig>>(
      kConfigID, kVersion,
      [b](const Context&, const Config& conf,
          const bus::controller::ConstructOpts& opts) -> Result<bus::controller::ControllerPtr> {
        return bus::controller::ControllerPtr(
            std::make_shared<Controller>(b, opts.GetLogger(), conf));
      });
}

}  // namespace db::block::store::rpc::lookup
