// "mirel/block/store/rpc": a block store behind an RPC service, offered on the local bus like a
// local one through the generic block-store controller.
#pragma once

#include <memory>

#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/block/store/controller/controller.h"
#include "db/block/store/rpc/rpc.pb.h"

namespace db::block::store::rpc {

inline constexpr std::string_view kConfigID = "mirel/block/store/rpc";
inline constexpr std::string_view kVersion = "0.0.1";

// "service id empty".
extern const Error ErrServiceIDEmpty;

Error Validate(const Config* conf);

class RpcStoreConfig final : public bus::config::RecordConfig<RpcStoreConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return rpc::Validate(&rec); }
};

// The builder: waits for at least one RPC client of the service, then a client block store over
// the clients found, named block_store_id. Losing a client rebuilds the store.
controller::StoreBuilder NewBlockStoreBuilder(
    std::shared_ptr<bus::directive::DirectiveController> b, Config conf);

// The generic block-store controller for conf.
std::shared_ptr<controller::Controller> NewController(
    std::shared_ptr<bus::directive::DirectiveController> b, base::log::Logger le,
    const Config& conf);

bus::controller::FactoryPtr NewFactory(std::shared_ptr<bus::directive::DirectiveController> b);

}  // namespace db::block::store::rpc
