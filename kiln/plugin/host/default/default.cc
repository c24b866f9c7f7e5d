#include "kiln/plugin/host/default/default.h"

#include <filesystem>
#include <mutex>

#include "bus/controller/loader/loader.h"
#include "kiln/plugin/host/brisel-quickjs/controller.h"
#include "kiln/plugin/host/process/controller.h"

namespace kiln::plugin::host::defaults {

namespace loader = bus::controller::loader;

std::vector<FactoryCtor> FactoryCtors() {
  return {[](bus::bus::BusPtr b) { return process::NewFactory(std::move(b)); },
          [](bus::bus::BusPtr b) { return brisel_quickjs::NewFactory(std::move(b)); }};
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

  brisel_quickjs::Config js;
  js.cache_dir = (std::filesystem::path(state_dir) / ".quickjs-cache").string();
  auto quickjs =
      RunHost(ctx, b, brisel_quickjs::NewFactory(b), std::make_shared<brisel_quickjs::HostConfig>(js));
  if (!quickjs) {
    proc->reference->Release();
    return base::errors::Fail(quickjs.error());
  }
  bus::directive::ReferencePtr quickjs_ref = quickjs->reference;

  auto once = std::make_shared<std::once_flag>();
  auto proc_ref = proc->reference;
  StartedHosts out;
  out.hosts.ProcessHost = proc->controller;
  out.hosts.QuickjsHost = quickjs->controller;
  out.release = [once, quickjs_ref, proc_ref] {
    std::call_once(*once, [&] {
      if (quickjs_ref) quickjs_ref->Release();
      proc_ref->Release();
    });
  };
  return out;
}

}  // namespace kiln::plugin::host::defaults
