// A fake plugin host of the scheduler's tests: a platform id and a record of the executions.
#pragma once

#include <string>
#include <vector>

#include "kiln/plugin/host/scheduler/host.h"

namespace kiln::plugin::host::scheduler::schedtest {

class FakeHost final : public SchedulerPluginHost {
 public:
  explicit FakeHost(std::string platform) : platform_(std::move(platform)) {}
  std::string GetPlatformId() const override { return platform_; }
  Error ExecutePlugin(const Context&, const ExecuteRequest&) override { return nullptr; }
  Error Execute(const Context&) override { return nullptr; }
  base::errors::Result<std::vector<std::string>> ListPlugins(const Context&) override {
    return std::vector<std::string>{};
  }
  Error DeletePlugin(const Context&, const std::string&) override { return nullptr; }

 private:
  std::string platform_;
};

inline PluginHostPtr Host(std::string platform) {
  return std::make_shared<FakeHost>(std::move(platform));
}

}  // namespace kiln::plugin::host::scheduler::schedtest
