// The background job controller on the controller bus: configuration "cindermoor/background",
// the RunBackgroundJob directive and ExRunJob.
//
// Every RunBackgroundJob directive is answered by a job resolver that runs the job function
// under the controller's run slots and keeps the job's latest JobState as the directive's value.
// A request with the key of a live job joins it: its own function is never called.
#pragma once

#include <memory>
#include <string>

#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "bus/directive/directive.h"
#include "db/background/background.h"

namespace db::background {

// The bus configuration over the Config record.
class BackgroundConfig final : public bus::config::RecordConfig<BackgroundConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return background::Validate(&rec); }
};

// A request to run one job until it succeeds.
class RunJob : public bus::directive::DirectiveWithSuperceeds, public bus::directive::Debuggable {
 public:
  virtual const std::string& RunJobKey() const = 0;
  virtual const JobFunc& RunJobFunc() const = 0;
};

std::shared_ptr<const RunJob> NewRunJob(std::string key, JobFunc fn);

class Controller final : public bus::controller::Controller {
 public:
  Controller(base::log::Logger le, Config conf);

  Error Close() override { return nullptr; }
  // The controller works in its resolvers only.
  Error Execute(const Context&) override { return nullptr; }
  bus::controller::Info GetControllerInfo() const override;
  // One job resolver for every RunJob directive; nothing for any other.
  base::errors::Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;

 private:
  std::shared_ptr<JobRunner> runner_;
};

class Factory final : public bus::controller::Factory {
 public:
  base::errors::Result<bus::controller::ControllerPtr> Construct(
      const Context& ctx, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override;
  bus::config::ConfigPtr ConstructConfig() override;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  bus::controller::Version GetVersion() const override;
};

// Has the bus run the background controller of the empty configuration (loaded through its
// factory, one run slot, shared by every caller), adds a RunJob for key and fn and waits until the
// job has succeeded. The function's own errors never reach the caller: it returns the
// controller's start error, ctx's error, or the first resolver error once the job is idle.
Error ExRunJob(const Context& ctx, bus::directive::DirectiveController& bus, std::string key,
               JobFunc fn);

}  // namespace db::background
