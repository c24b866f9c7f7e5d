#include "db/block/store/rpc/rpc.h"

#include "db/block/rpc/client/client.h"
#include "db/block/store/factory.h"
#include "net/hash/hash.h"
#include "rpc/lookup.h"

namespace db::block::store::rpc {

namespace errors = base::errors;

const Error ErrServiceIDEmpty = errors::New("service id empty");

Error Validate(const Config* conf) {
  static const Config kEmpty;
  if (!conf) conf = &kEmpty;
  if (conf->block_store_id.empty() && conf->block_store_ids.empty()) return ErrBlockStoreIDEmpty;
  if (conf->service_id.empty()) return ErrServiceIDEmpty;
  if (Error e = net::hash::Validate(conf->force_hash_type)) {
    return errors::Wrap(e, "force_hash_type");
  }
  return nullptr;
}

controller::StoreBuilder NewBlockStoreBuilder(
    std::shared_ptr<bus::directive::DirectiveController> b, Config conf) {
  return [b = std::move(b), conf = std::move(conf)](const Context& ctx,
                                                    util::refcount::ReleaseFn released)
             -> std::tuple<NamedStorePtr, util::refcount::ReleaseFn, Error> {
    auto found = ::rpc::ExLookupRpcClientSet(ctx, *b, conf.service_id, conf.client_id,
                                             /*wait_one=*/true, std::move(released));
    if (!found) return {nullptr, nullptr, found.error()};
    auto svc = ::block::rpc::NewVRPCBlockStoreClientWithServiceID(found->client, conf.service_id);
    auto st = std::make_shared<db::block::rpc::client::BlockStore>(
        std::move(svc), conf.force_hash_type, conf.read_only);
    auto ref = found->reference;
    return {NewStore(conf.block_store_id, std::move(st)),
            [ref] {
              if (ref) ref->Release();
            },
            nullptr};
  };
}

std::shared_ptr<controller::Controller> NewController(
    std::shared_ptr<bus::directive::DirectiveController> b, base::log::Logger le,
    const Config& conf) {
  std::vector<std::string> ids;
  if (!conf.block_store_id.empty()) ids.push_back(conf.block_store_id);
  ids.insert(ids.end(), conf.block_store_ids.begin(), conf.block_store_ids.end());
  return controller::NewController(
      std::move(le),
      bus::controller::NewInfo(std::string(kConfigID), bus::controller::MustParseVersion(kVersion),
                               "rpc block store"),
      NewBlockStoreBuilder(std::move(b), conf), std::move(ids), conf.lookup_on_start,
      conf.skip_not_found, conf.verbose, conf.bucket_ids);
}

bus::controller::FactoryPtr NewFactory(std::shared_ptr<bus::directive::DirectiveController> b) {
  return std::make_shared<ConfigFactory<RpcStoreConfig>>(
      kConfigID, kVersion,
      [b](const Context&, const Config& conf,
          const bus::controller::ConstructOpts& opts) -> Result<bus::controller::ControllerPtr> {
        return bus::controller::ControllerPtr(NewController(b, opts.GetLogger(), conf));
      });
}

}  // namespace db::block::store::rpc
