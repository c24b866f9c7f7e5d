// The world file-system access controller: answers AccessUnixFS for one unixfs id with handles
// on a file system stored as a world object. The world engine is looked up and the file system
// opened once, on first use, and shared by reference count; each user gets a handle of its own.
// By default changes become world operations and the object's later changes are followed.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "bus/bus/bus_controller.h"
#include "bus/config/config.h"
#include "db/unixfs/access/access.h"
#include "db/unixfs/world/access/access.pb.h"
#include "db/unixfs/world/cursor.h"
#include "db/world/engine.h"
#include "util/ccontainer/ccontainer.h"
#include "util/refcount/refcount.h"

namespace db::unixfs::world::access {

inline constexpr std::string_view kConfigID = "mirel/unixfs/world/access";
inline constexpr std::string_view kDescription = "access world-backed unixfs";
const bus::controller::Version& Version();

class AccessConfig final : public bus::config::RecordConfig<AccessConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override;
};

// The sender named in the configuration; the empty id for none.
Result<PeerID> ParsePeerID(const Config& conf);

class Controller final : public bus::bus::BusController<AccessConfig> {
 public:
  using Base = bus::bus::BusController<AccessConfig>;
  Controller(Base base, PeerID sender);

  Error Execute(const Context& ctx) override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;
  // A resolver for a directive naming exactly this controller's unixfs id; else none.
  bus::directive::ResolverPtr ResolveAccessUnixFS(const ::db::unixfs::access::AccessUnixFS& dir);
  // A handle of the caller's own on the shared file system, and its release.
  std::tuple<FSHandlePtr, ::db::unixfs::access::ReleaseFn, Error> AccessUnixFS(
      const Context& ctx, ::db::unixfs::access::ReleaseFn released);

 private:
  static std::tuple<FSHandlePtr, ::db::unixfs::access::ReleaseFn, Error> AccessShared(
      util::refcount::RefCount<FSHandlePtr>& rc, const Context& ctx,
      ::db::unixfs::access::ReleaseFn released);
  // Opens the file system: finds the engine, then a handle at the configured path.
  static std::tuple<FSHandlePtr, util::refcount::ReleaseFn, Error> ResolveFs(
      const Context& ctx, bus::directive::DirectiveController& bus, const Config& conf,
      const Logger& le, const PeerID& sender, util::refcount::ReleaseFn released);

  PeerID sender_;
  std::shared_ptr<util::ccontainer::CContainer<Error>> err_ctr_;
  std::shared_ptr<util::refcount::RefCount<FSHandlePtr>> fs_rc_;
};

Result<std::shared_ptr<Controller>> NewController(Controller::Base base);

std::shared_ptr<bus::controller::Factory> NewFactory(bus::bus::BusPtr b);

}  // namespace db::unixfs::world::access
