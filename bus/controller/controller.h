// Controllers and their factories: what every component of the platform is.
//
// A controller has an identity (Info), is built by a Factory from a configuration, is attached to
// a bus, runs its Execute loop and is offered every directive on that bus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "bus/config/config.h"
#include "bus/controller/controller.pb.h"
#include "bus/directive/directive.h"

namespace bus::controller {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// A parsed semantic version; the text keeps any suffix ("1.2.3-beta+7").
class Version {
 public:
  Version() = default;
  const std::string& String() const { return value_; }
  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  // Major, minor, patch, then the whole text byte by byte.
  bool GT(const Version& other) const { return Compare(other) > 0; }
  bool GTE(const Version& other) const { return Compare(other) >= 0; }
  int Compare(const Version& other) const;

 private:
  friend Result<Version> ParseVersion(std::string_view text);
  std::string value_;
  uint64_t major_ = 0, minor_ = 0, patch_ = 0;
};

Result<Version> ParseVersion(std::string_view text);
// For built-in version literals; a bad literal aborts.
Version MustParseVersion(std::string_view text);

Info NewInfo(std::string id, const Version& version, std::string description);

struct ConstructOpts {
  std::optional<base::log::Logger> Logger;
  // The Logger, or a new debug-level logger on standard error.
  base::log::Logger GetLogger() const;
};

class Controller : public directive::DirectiveHandler, public directive::ValueBase {
 public:
  // Releases what the controller holds; called once per attachment, after Execute returned.
  virtual Error Close() = 0;
  // The main loop. Returning no error leaves the controller attached; an error removes it.
  virtual Error Execute(const Context& ctx) = 0;
  virtual Info GetControllerInfo() const = 0;
};

using ControllerPtr = std::shared_ptr<Controller>;

class Factory : public directive::ValueBase {
 public:
  virtual Result<ControllerPtr> Construct(const Context& ctx, const config::ConfigPtr& conf,
                                          const ConstructOpts& opts) = 0;
  virtual config::ConfigPtr ConstructConfig() = 0;
  virtual std::string GetConfigID() const = 0;
  virtual Version GetVersion() const = 0;
};

using FactoryPtr = std::shared_ptr<Factory>;

// A factory whose controllers stop when its context ends.
class FactoryWithContext : public Factory {
 public:
  virtual Context GetFactoryContext() const = 0;
};

// Finds factories; a resolver without a match returns null and no error.
class FactoryResolver {
 public:
  virtual ~FactoryResolver() = default;
  virtual Result<std::shared_ptr<config::Constructor>> GetConfigCtorByID(
      const Context& ctx, const std::string& config_id) = 0;
  virtual Result<FactoryPtr> GetFactoryMatchingConfig(const Context& ctx,
                                                      const config::ConfigPtr& conf) = 0;
  virtual std::string GetResolverID() const = 0;
  virtual Version GetResolverVersion() const = 0;
};

using FactoryResolverPtr = std::shared_ptr<FactoryResolver>;

}  // namespace bus::controller
