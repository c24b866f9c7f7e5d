// "mirel/block/store/rpc/server": serves a block store of the local bus as the block-store
// service under one service id, read-only unless the configuration says write.
#pragma once

#include <memory>

#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/block/store/rpc/server/server.pb.h"
#include "rpc/service_controller.h"

namespace db::block::store::rpc::server {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kConfigID = "mirel/block/store/rpc/server";
inline constexpr std::string_view kVersion = "0.0.1";

Error Validate(const Config* conf);

class ServerConfig final : public bus::config::RecordConfig<ServerConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return server::Validate(&rec); }
};

// Finds the store, then a registry holding the block-store handler over it (over a read-only
// view unless write is set). The registry is rebuilt when the store goes away.
::rpc::InvokerBuilder NewRpcServiceBuilder(std::shared_ptr<bus::directive::DirectiveController> b,
                                           Config conf);

Result<std::shared_ptr<::rpc::RpcServiceController>> NewController(
    std::shared_ptr<bus::directive::DirectiveController> b, const Config& conf);

bus::controller::FactoryPtr NewFactory(std::shared_ptr<bus::directive::DirectiveController> b);

}  // namespace db::block::store::rpc::server
