#include "kiln/plugin/host/default/default.h"

#include <mutex>

#include "bus/controller/loader/loader.h"
#include "kiln/plugin/host/process/controller.h"

namespace kiln::plugin::host::defaults {

namespace loader = bus::controller::loader;

std::vector<FactoryCtor> FactoryCtors() {
  // The JavaScript host's factory follows here once that host is built.
  return {[](bus::bus::BusPtr b) { return process::NewFactory(std::move(b)); }};
}

namespace {

// Runs one configuration through the loader; the reference keeps the controller running.
Result<loader::RunningTyped<controller::Controller>> RunHost(
    const Context& ctx, const bus::bus::BusPtr& b, bus::controller::FactoryPtr factory,
    bus::config::ConfigPtr conf) {
  if (Error err = conf->Validate()) return base::errors::Fail(err);
  return loader::WaitExecControllerRunningTyped<controller::Controller>(
      ctx, *b, loader::NewExecController(std::move(factory), std::move(conf)),
      nullptr);
}

}  // namespace

Result<StartedHosts> StartPluginHost(const Context& ctx, const bus::bus::BusPtr& b,
                                     const std::string& state_dir, const std::string& dist_dir) {
  process::Config native;
  native.state_dir = state_dir;
  native.dist_dir = dist_dir;
  auto conf = std::make_shared<process::ProcessConfig>(native);
  if (Error err = conf->Validate()) return base::errors::Fail(err);
  // The loader would retry a host that cannot be built; its folders are checked here instead.
  if (auto probe = process::NewProcessHost(base::log::Logger(), state_dir, dist_dir); !probe) {
    return base::errors::Fail(probe.error());
  }
  auto proc = RunHost(ctx, b, process::NewFactory(b), conf);
  if (!proc) return base::errors::Fail(proc.error());

  // The JavaScript host starts here, with its cache folder at state_dir/.quickjs-cache; when it
  // fails, proc->reference is released before its error returns.
  bus::directive::ReferencePtr quickjs_ref;

  auto once = std::make_shared<std::once_flag>();
  auto proc_ref = proc->reference;
  StartedHosts out;
  out.hosts.ProcessHost = proc->controller;
  out.release = [once, quickjs_ref, proc_ref] {
    std::call_once(*once, [&] {
      if (quickjs_ref) quickjs_ref->Release();
      proc_ref->Release();
    });
  };
  return out;
}

}  // namespace kiln::plugin::host::defaults
