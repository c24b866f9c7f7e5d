// Controllers, configurations and factories for tests of code that builds controllers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan/chan.h"
#include "base/wait/wait.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "bus/controller/testing/testing.pb.h"

namespace bus::controller::testing {

inline constexpr const char* kTestConfigID = "test/controller";

class Config final : public config::RecordConfig<Config, TestConfig> {
 public:
  Config() = default;
  explicit Config(std::string name) { rec.name = std::move(name); }
  std::string GetConfigID() const override { return kTestConfigID; }
  Error Validate() const override {
    return rec.invalid ? base::errors::New("test config is invalid") : Error();
  }
};

// A controller whose Execute returns exec_err, or waits for its context when wait is set.
class Ctrl final : public Controller {
 public:
  Ctrl(std::string id, bool wait, Error exec_err)
      : id_(std::move(id)), wait_(wait), err_(exec_err) {}
  Error Close() override {
    ++closes;
    closed.TrySend(true);
    return nullptr;
  }
  // Waits (when wait is set) for its context or for an error sent on fail.
  Error Execute(const Context& ctx) override {
    started.TrySend(true);
    if (wait_) {
      std::optional<Error> err;
      if (base::wait::Select({fail.OnRecv(err), ctx.OnDone()}) == 0 && err) return *err;
      return nullptr;
    }
    return err_;
  }
  Info GetControllerInfo() const override {
    Info info;
    info.id = id_;
    return info;
  }
  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context&, const directive::InstancePtr&) override {
    return std::vector<directive::ResolverPtr>{};
  }
  std::atomic<int> closes{0};
  base::chan::Chan<bool> started = base::chan::Chan<bool>::Make();
  base::chan::Chan<bool> closed = base::chan::Chan<bool>::Make();
  base::chan::Chan<Error> fail = base::chan::Chan<Error>::Make();

 private:
  const std::string id_;
  const bool wait_;
  const Error err_;
};

// Builds test controllers; what it builds is set by the test.
class Factory final : public controller::Factory {
 public:
  explicit Factory(std::string version = "0.0.1") : version_(MustParseVersion(version)) {}
  Result<ControllerPtr> Construct(const Context&, const config::ConfigPtr& conf,
                                  const ConstructOpts&) override {
    ++constructs;
    std::lock_guard lk(mu);
    if (construct) return construct(conf);
    auto c = std::make_shared<Ctrl>(version_.String(), true, nullptr);
    last = c;
    return ControllerPtr(c);
  }
  config::ConfigPtr ConstructConfig() override { return std::make_shared<Config>(); }
  std::string GetConfigID() const override { return kTestConfigID; }
  Version GetVersion() const override { return version_; }

  std::mutex mu;
  std::function<Result<ControllerPtr>(const config::ConfigPtr&)> construct;
  std::shared_ptr<Ctrl> last;
  std::atomic<int> constructs{0};

 private:
  const Version version_;
};

}  // namespace bus::controller::testing
