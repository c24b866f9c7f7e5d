// Configuration sets in memory: for each config key a built configuration and its revision; and
// the directives with which a set is applied (ApplyConfigSet) or config keys are followed
// (LookupConfigSet).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "bus/directive/directive.h"

namespace bus::controller::configset {

using base::errors::Error;

class ControllerConfig {
 public:
  virtual ~ControllerConfig() = default;
  virtual config::ConfigPtr GetConfig() const = 0;
  virtual uint64_t GetRev() const = 0;
};

using ControllerConfigPtr = std::shared_ptr<const ControllerConfig>;

ControllerConfigPtr NewControllerConfig(uint64_t rev, config::ConfigPtr conf);

// Config key to configuration. Held by pointer where an absent set differs from an empty one.
using ConfigSet = std::map<std::string, ControllerConfigPtr>;
using ConfigSetPtr = std::shared_ptr<const ConfigSet>;

// Same keys, equal configurations and equal revisions. An absent set equals nothing, not even
// another absent set; two empty sets are equal.
bool Equal(const ConfigSet* a, const ConfigSet* b);

// What a config key runs: its configuration, the running controller, the last error.
class State : public directive::ValueBase {
 public:
  virtual ControllerPtr GetController() const = 0;
  virtual ControllerConfigPtr GetControllerConfig() const = 0;
  virtual Error GetError() const = 0;
  virtual std::string GetId() const = 0;
};

using StatePtr = std::shared_ptr<const State>;

// A hold on a config key; told the key's state on every change.
class Reference {
 public:
  virtual ~Reference() = default;
  virtual void AddStateCallback(std::function<void(const StatePtr&)> cb) = 0;
  virtual std::string GetConfigKey() const = 0;
  virtual StatePtr GetState() const = 0;
  virtual void Release() = 0;
};

using ReferencePtr = std::shared_ptr<Reference>;

// Applies a set for as long as a reference to the directive is held. Values: one State per key.
class ApplyConfigSet : public directive::DirectiveWithSuperceeds {
 public:
  virtual ConfigSetPtr GetApplyConfigSet() const = 0;
};

std::shared_ptr<ApplyConfigSet> NewApplyConfigSet(ConfigSetPtr set);

// Follows config keys without configurations. Values: one State per key.
class LookupConfigSet : public directive::DirectiveWithSuperceeds {
 public:
  virtual std::vector<std::string> GetLookupConfigSetControllerKeys() const = 0;
};

std::shared_ptr<LookupConfigSet> NewLookupConfigSet(std::vector<std::string> keys);

}  // namespace bus::controller::configset
