// "mirel/block/store/rpc/lookup": answers LookupBlockFromNetwork for one bucket from a remote
// block store behind an RPC service, read-only, through an inner RPC block-store controller.
#pragma once

#include <memory>

#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/block/store/controller/controller.h"
#include "db/block/store/rpc/lookup/lookup.pb.h"

namespace db::block::store::rpc::lookup {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kConfigID = "mirel/block/store/rpc/lookup";
inline constexpr std::string_view kVersion = "0.0.1";

// "bucket id cannot be empty".
extern const Error ErrEmptyBucketID;

Error Validate(const Config* conf);

class LookupConfig final : public bus::config::RecordConfig<LookupConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return lookup::Validate(&rec); }
};

class Controller final : public bus::controller::Controller {
 public:
  Controller(std::shared_ptr<bus::directive::DirectiveController> b, base::log::Logger le,
             Config conf);

  Error Close() override { return inner_->Close(); }
  Error Execute(const Context& ctx) override { return inner_->Execute(ctx); }
  bus::controller::Info GetControllerInfo() const override;
  // Network lookups only; LookupBlockStore is not answered.
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;

 private:
  Config conf_;
  std::shared_ptr<controller::Controller> inner_;
};

bus::controller::FactoryPtr NewFactory(std::shared_ptr<bus::directive::DirectiveController> b);

}  // namespace db::block::store::rpc::lookup
