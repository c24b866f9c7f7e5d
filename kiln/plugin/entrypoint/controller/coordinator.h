// The start-up group: ready once every start-up plugin of the distribution has got past its
// start-up, whatever the outcome (registered, failed, or out of its start-up wait budget).
//
// The coordinator holds a reference to each start-up plugin only while it watches it; keeping
// the plugins running is the bootstrap's business. Once ready it stays ready.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiln/plugin/plugin.h"
#include "util/broadcast/broadcast.h"
#include "util/keyed/keyed.h"

namespace kiln::plugin::entrypoint::controller {

using base::context::Context;
using base::errors::Error;

// Gives plugin references; the scheduler controller implements it.
class StartupPluginReferenceSource {
 public:
  virtual ~StartupPluginReferenceSource() = default;
  virtual std::pair<std::shared_ptr<RunningPluginRef>, std::function<void()>> AddPluginReference(
      const std::string& plugin_id, const std::string& instance_key) = 0;
};

// Registered, failed, or pending with the start-up budget used up.
bool IsTerminalLoadState(const PluginLoadState& st);

// "startup plugin reference source is required"
extern const Error ErrNoReferenceSource;

class StartupGroupCoordinator {
 public:
  // The ids are copied, sorted and de-duplicated. Nothing starts yet.
  StartupGroupCoordinator(const std::vector<std::string>& plugin_ids,
                          std::shared_ptr<StartupPluginReferenceSource> source);
  StartupGroupCoordinator(const StartupGroupCoordinator&) = delete;
  StartupGroupCoordinator& operator=(const StartupGroupCoordinator&) = delete;
  // Ends the watchers still running.
  ~StartupGroupCoordinator();

  // Starts one watcher per plugin under ctx and returns at once. Call once.
  Error Start(const Context& ctx);
  bool IsReady() const;
  Error WaitReady(const Context& ctx) const;
  std::shared_ptr<::util::ccontainer::Watchable<bool>> GetReadyCtr() const;
  const std::vector<std::string>& PluginIDs() const;

  // What the watchers share with the coordinator; they may outlive it briefly.
  struct State;

 private:
  const std::shared_ptr<State> st_;
  std::shared_ptr<::util::keyed::Keyed<std::string, bool>> watchers_;
};

}  // namespace kiln::plugin::entrypoint::controller
