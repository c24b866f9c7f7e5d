#include "db/background/controller.h"

#include <variant>

#include "bus/bus/exec.h"
#include "bus/controller/loader/loader.h"
#include "bus/controller/resolver/resolver.h"

namespace db::background {
namespace {

namespace directive = bus::directive;

class RunJobImpl final : public RunJob {
 public:
  RunJobImpl(std::string key, JobFunc fn) : key_(std::move(key)), fn_(std::move(fn)) {}

  std::string GetName() const override { return std::string(kDirectiveName); }
  // No value limit, and disposed as soon as its last reference goes.
  directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return ValidateJob(key_, fn_); }
  bool IsEquivalent(const directive::Directive& other) const override {
    auto* o = dynamic_cast<const RunJob*>(&other);
    return o && o->RunJobKey() == key_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override { return {{"key", {key_}}}; }
  const std::string& RunJobKey() const override { return key_; }
  const JobFunc& RunJobFunc() const override { return fn_; }

 private:
  std::string key_;
  JobFunc fn_;
};

// Keeps the job's latest state as this resolver's one value.
class JobResolver final : public directive::Resolver {
 public:
  JobResolver(std::shared_ptr<JobRunner> runner, std::shared_ptr<const RunJob> job)
      : runner_(std::move(runner)), job_(std::move(job)) {}

  Error Resolve(const Context& ctx, const directive::ResolverHandlerPtr& handler) override {
    uint32_t value_id = 0;
    JobFunc fn = job_->RunJobFunc();
    return runner_->RunJob(ctx, job_->RunJobKey(), fn, [&](const JobState& state) {
      if (value_id != 0) handler->RemoveValue(value_id);
      auto [id, ok] = handler->AddValue(directive::MakeValue(state));
      value_id = ok ? id : 0;
    });
  }

 private:
  std::shared_ptr<JobRunner> runner_;
  std::shared_ptr<const RunJob> job_;
};

}  // namespace

std::shared_ptr<const RunJob> NewRunJob(std::string key, JobFunc fn) {
  return std::make_shared<RunJobImpl>(std::move(key), std::move(fn));
}

Controller::Controller(base::log::Logger le, Config conf)
    : runner_(std::make_shared<JobRunner>(std::move(le), std::move(conf))) {}

bus::controller::Info Controller::GetControllerInfo() const {
  static const bus::controller::Version version = bus::controller::MustParseVersion(kVersion);
  return bus::controller::NewInfo(std::string(kControllerID), version, std::string(kDescription));
}

base::errors::Result<std::vector<directive::ResolverPtr>> Controller::HandleDirective(
    const Context&, const directive::InstancePtr& inst) {
  auto job = std::dynamic_pointer_cast<const RunJob>(inst->GetDirective());
  if (!job) return std::vector<directive::ResolverPtr>{};
  return std::vector<directive::ResolverPtr>{std::make_shared<JobResolver>(runner_, job)};
}

base::errors::Result<bus::controller::ControllerPtr> Factory::Construct(
    const Context&, const bus::config::ConfigPtr& conf,
    const bus::controller::ConstructOpts& opts) {
  Config rec;
  if (auto* c = dynamic_cast<const BackgroundConfig*>(conf.get())) rec = c->rec;
  return bus::controller::ControllerPtr(
      std::make_shared<Controller>(opts.GetLogger(), std::move(rec)));
}

bus::config::ConfigPtr Factory::ConstructConfig() { return std::make_shared<BackgroundConfig>(); }

bus::controller::Version Factory::GetVersion() const {
  return bus::controller::MustParseVersion(kVersion);
}

Error ExRunJob(const Context& ctx, bus::directive::DirectiveController& bus, std::string key,
               JobFunc fn) {
  // An empty function would fail inside the resolver, out of the caller's sight.
  auto job = NewRunJob(std::move(key), std::move(fn));
  if (Error e = job->Validate()) return e;
  auto running = bus::controller::loader::WaitExecControllerRunning(
      ctx, bus,
      bus::controller::resolver::NewLoadControllerWithConfig(std::make_shared<BackgroundConfig>()),
      nullptr);
  if (!running) return running.error();
  struct Release {
    directive::ReferencePtr ref;
    ~Release() { ref->Release(); }
  } hold{running->reference};
  auto done = bus::bus::ExecWaitValue<JobState>(
      ctx, bus, job, nullptr, nullptr, [](const JobState& s) -> std::pair<bool, Error> {
        return {std::holds_alternative<JobState_Done>(s.state), nullptr};
      });
  if (!done) return done.error();
  if (done->reference) done->reference->Release();
  return nullptr;
}

}  // namespace db::background
