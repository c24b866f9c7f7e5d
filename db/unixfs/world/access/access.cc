#include "db/unixfs/world/access/access.h"

#include "bus/directive/resolvers.h"
#include "db/unixfs/block/names.h"
#include "db/unixfs/errors/errors.h"
#include "db/world/engineworld.h"
#include "db/world/lookup.h"
#include "util/refcount/refcount_access.h"

namespace db::unixfs::world::access {

namespace wd = ::db::world;
namespace bd = bus::directive;
using base::errors::Fail;
using ::db::unixfs::access::ReleaseFn;

const bus::controller::Version& Version() {
  static const bus::controller::Version v = bus::controller::MustParseVersion("0.0.1");
  return v;
}

Result<PeerID> ParsePeerID(const Config& conf) {
  if (conf.peer_id.empty()) return PeerID();
  return net::peer::IDB58Decode(conf.peer_id);
}

Error AccessConfig::Validate() const {
  if (rec.fs_id.empty()) return ::db::unixfs::errors::ErrEmptyUnixFSID();
  if (rec.engine_id.empty()) return base::errors::New("engine id cannot be empty");
  if (Error e = world::Validate(rec.fs_ref.get())) return base::errors::Wrap(e, "fs_ref");
  if (auto id = ParsePeerID(rec); !id) return id.error();
  if (rec.timestamp && (rec.timestamp->seconds != 0 || rec.timestamp->nanos != 0)) {
    return ::db::unixfs::block::ValidateTimestamp(*rec.timestamp);
  }
  return nullptr;
}

Controller::Controller(Base base, PeerID sender)
    : Base(std::move(base)),
      sender_(std::move(sender)),
      err_ctr_(std::make_shared<util::ccontainer::CContainer<Error>>()) {
  // Kept when unreferenced: the opened file system waits for the next user.
  // The resolver holds copies of what it reads, never the controller: the shared value may be
  // reached through an access function that outlives it.
  fs_rc_ = util::refcount::NewRefCount<FSHandlePtr>(
      std::nullopt, true, nullptr, err_ctr_,
      [bus = GetBus(), conf = GetConfig(), le = GetLogger(), sender = sender_](
          const Context& ctx, util::refcount::ReleaseFn released) {
        return ResolveFs(ctx, *bus, conf->rec, le, sender, std::move(released));
      });
}

Result<std::shared_ptr<Controller>> NewController(Controller::Base base) {
  auto sender = ParsePeerID(base.GetConfig() ? base.GetConfig()->rec : Config());
  if (!sender) return Fail(sender.error());
  return std::make_shared<Controller>(std::move(base), std::move(*sender));
}

Error Controller::Execute(const Context& ctx) {
  fs_rc_->SetContext(ctx);
  auto failed = err_ctr_->WaitValue(ctx);
  fs_rc_->ClearContext();
  if (!failed) return failed.error();
  return *failed;
}

Result<std::vector<bd::ResolverPtr>> Controller::HandleDirective(const Context&,
                                                                 const bd::InstancePtr& inst) {
  std::vector<bd::ResolverPtr> out;
  auto dir =
      std::dynamic_pointer_cast<const ::db::unixfs::access::AccessUnixFS>(inst->GetDirective());
  if (!dir) return out;
  if (auto res = ResolveAccessUnixFS(*dir)) out.push_back(std::move(res));
  return out;
}

bd::ResolverPtr Controller::ResolveAccessUnixFS(const ::db::unixfs::access::AccessUnixFS& dir) {
  if (dir.AccessUnixFSID() != GetConfig()->rec.fs_id) return nullptr;
  std::weak_ptr<util::refcount::RefCount<FSHandlePtr>> weak = fs_rc_;
  ::db::unixfs::access::AccessUnixFSFunc fn =
      [weak](const Context& ctx, ReleaseFn released) -> std::tuple<FSHandlePtr, ReleaseFn, Error> {
    auto rc = weak.lock();
    if (!rc) return {nullptr, nullptr, ::db::unixfs::errors::ErrReleased()};
    return AccessShared(*rc, ctx, std::move(released));
  };
  return bd::NewValueResolver(std::move(fn));
}

std::tuple<FSHandlePtr, ReleaseFn, Error> Controller::AccessUnixFS(const Context& ctx,
                                                                   ReleaseFn released) {
  return AccessShared(*fs_rc_, ctx, std::move(released));
}

std::tuple<FSHandlePtr, ReleaseFn, Error> Controller::AccessShared(
    util::refcount::RefCount<FSHandlePtr>& rc, const Context& ctx, ReleaseFn released) {
  auto [shared, rel, err] = rc.ResolveWithReleased(ctx, std::move(released));
  if (err) return {nullptr, nullptr, err};
  auto own = shared->Clone(ctx);
  if (!own) {
    if (rel) rel();
    return {nullptr, nullptr, own.error()};
  }
  FSHandlePtr h = *own;
  return {h,
          [h, rel] {
            h->Release();
            if (rel) rel();
          },
          nullptr};
}

std::tuple<FSHandlePtr, util::refcount::ReleaseFn, Error> Controller::ResolveFs(
    const Context& ctx, bd::DirectiveController& bus, const Config& conf, const Logger& le,
    const PeerID& sender, util::refcount::ReleaseFn released) {
  auto found = wd::ExLookupWorldEngine(ctx, bus, false, conf.engine_id, released);
  if (!found) return {nullptr, nullptr, found.error()};
  wd::EnginePtr engine = found->engine;
  bd::ReferencePtr engine_ref = found->reference;
  auto drop_engine = [engine_ref] {
    if (engine_ref) engine_ref->Release();
  };
  auto ws = wd::NewEngineWorldState(engine, true);
  const bool writable = !conf.disable_watch_changes;
  Time ts = ::db::unixfs::block::FromTimestamp(conf.timestamp.get());
  // The path prefix is never created: mkdir_path is not consulted.
  auto h = BuildFSFromUnixfsRef(ctx, le, ws, sender, conf.fs_ref ? *conf.fs_ref : UnixfsRef(),
                                false, writable, ts);
  if (!h) {
    drop_engine();
    return {nullptr, nullptr, h.error()};
  }
  FSHandlePtr handle = *h;
  return {handle,
          [handle, drop_engine] {
            handle->Release();
            drop_engine();
          },
          nullptr};
}

std::shared_ptr<bus::controller::Factory> NewFactory(bus::bus::BusPtr b) {
  return bus::bus::NewBusFactory<AccessConfig, Controller>(
      b, std::string(kConfigID), Version(), [] { return std::make_shared<AccessConfig>(); },
      [](std::optional<base::log::Logger> le, bus::bus::BusPtr bus,
         std::shared_ptr<AccessConfig> conf) -> Result<std::shared_ptr<Controller>> {
        return NewController(Controller::Base(std::move(le), std::move(bus), std::move(conf),
                                              std::string(kConfigID), Version(),
                                              std::string(kDescription)));
      });
}

}  // namespace db::unixfs::world::access
