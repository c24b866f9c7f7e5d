// The storage node controller: every bucket of every block store on the bus, reachable by id.
//
// It watches the block stores of the bus, and for each bucket that somebody asks for through
// BuildBucketLookup it asks every store for its handle of the bucket, keeps the newest bucket
// configuration seen, runs one lookup controller for the bucket (the concurrent one unless the
// bucket or the node's configuration names another) and keeps that controller fed with the
// handles of the stores that hold the bucket.
//
//   auto ctrl = NewController(Config(), le, bus);
//   bus->AddController(ctx, ctrl, nullptr);
//   auto found = db::bucket::lookup::ExBuildBucketLookup(ctx, *bus, false, "my-bucket", nullptr);
//   auto lookup = found->handle->GetLookup(ctx);    // reads every store that holds the bucket
#pragma once

#include <memory>
#include <string_view>

#include "base/log/log.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/node/controller/controller.pb.h"

namespace db::node::controller {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kConfigID = "mirel/node";
inline constexpr std::string_view kVersionText = "0.0.1";

const bus::controller::Version& Version();

// "bucket released: bucket not found": a lookup asked of a bucket that is no longer tracked.
const Error& ErrBucketReleased();

// The bus configuration over the Config record. Every configuration is valid.
class NodeConfig final : public bus::config::RecordConfig<NodeConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
};

// Nothing runs until Execute. bus must outlive the controller.
bus::controller::ControllerPtr NewController(Config conf, base::log::Logger le,
                                             bus::directive::DirectiveController* bus);

class Factory final : public bus::controller::Factory {
 public:
  explicit Factory(bus::directive::DirectiveController* bus) : bus_(bus) {}
  Result<bus::controller::ControllerPtr> Construct(
      const Context& ctx, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override;
  bus::config::ConfigPtr ConstructConfig() override { return std::make_shared<NodeConfig>(); }
  std::string GetConfigID() const override { return std::string(kConfigID); }
  bus::controller::Version GetVersion() const override { return Version(); }

 private:
  bus::directive::DirectiveController* bus_;
};

}  // namespace db::node::controller
