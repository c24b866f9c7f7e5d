#include "db/volume/rpc/server/controller.h"

#include <utility>

#include "bus/bus/watch.h"
#include "db/block/store/factory.h"
#include "net/util/confparse/confparse.h"
#include "rpc/lookup.h"
#include "rpc/service_controller.h"
#include "util/ccontainer/ccontainer.h"

namespace db::volume::rpc::server {

namespace errors = base::errors;
namespace vrpc = ::rpc::vrpc;
namespace rpcstream = ::rpc::rpcstream;
namespace directive = bus::directive;

const Error& ErrServiceIDEmpty() {
  static const Error e = errors::New("service id empty");
  return e;
}
const Error& ErrNoVolumeIDs() {
  static const Error e = errors::New("volume id regex or volume id list is set");
  return e;
}
const Error& ErrEmptyVolumeID() {
  static const Error e = errors::New("volume id cannot be empty");
  return e;
}
const Error& ErrUnknownVolumeID() {
  static const Error e = errors::New("unknown volume id");
  return e;
}
const Error& ErrExposeWithoutServerID() {
  static const Error e = errors::New("expose_private_key needs a server id");
  return e;
}

Result<std::chrono::nanoseconds> ParseReleaseDelay(const Config& conf) {
  if (conf.release_delay.empty()) return std::chrono::nanoseconds(std::chrono::seconds(1));
  auto d = net::util::confparse::ParseDuration(conf.release_delay);
  if (!d) return d;
  return *d < std::chrono::nanoseconds(0) ? -*d : *d;
}

Error Validate(const Config* conf) {
  static const Config kEmpty;
  if (!conf) conf = &kEmpty;
  if (conf->service_id.empty()) return ErrServiceIDEmpty();
  if (conf->volume_id_re.empty() && conf->volume_id_list.empty()) return ErrNoVolumeIDs();
  if (!conf->volume_id_re.empty()) {
    if (auto re = ::rpc::CompilePattern(conf->volume_id_re); !re) return re.error();
  }
  if (auto d = ParseReleaseDelay(*conf); !d) return errors::Wrap(d.error(), "release_delay");
  if (conf->expose_private_key && conf->server_id.empty()) return ErrExposeWithoutServerID();
  return nullptr;
}

// One served volume id: the proxy volume of the volume found for it and the mux serving it.
struct Controller::Tracker {
  util::ccontainer::CContainer<std::shared_ptr<ProxyVolume>> proxy;
  util::ccontainer::CContainer<std::shared_ptr<vrpc::Mux>> mux;
};

Controller::Controller(base::log::Logger le, std::shared_ptr<directive::DirectiveController> b,
                       Config conf, std::shared_ptr<const re2::RE2> re,
                       std::chrono::nanoseconds delay)
    : le_(std::move(le)),
      bus_(std::move(b)),
      conf_(std::move(conf)),
      re_(std::move(re)),
      mux_(vrpc::NewMux()) {
  auto bus = bus_;
  const bool expose = conf_.expose_private_key;
  trackers_ = util::keyed::NewKeyedRefCount<std::string, TrackerPtr>(
      [bus, le = le_, expose](const std::string& id) {
        auto t = std::make_shared<Tracker>();
        util::keyed::Routine routine = [bus, le, expose, id, t](const Context& ctx) -> Error {
          le.WithField("volume-id", id).Debug("starting proxy volume");
          auto watch = bus::bus::ExecOneOffWatchCh<VolumePtr>(
              ctx, *bus, NewLookupVolume(id, net::peer::ID()));
          if (!watch) return watch.error();
          struct Releaser {
            directive::ReferencePtr r;
            ~Releaser() {
              if (r) r->Release();
            }
          } releaser{watch->reference};
          VolumePtr current;
          for (;;) {
            auto got = watch->ch.Recv(ctx);
            if (!got) return got.error();
            if (!*got) return base::context::Canceled();
            VolumePtr vol = (*got)->GetValue() ? *(*got)->GetValue() : nullptr;
            if (vol == current) continue;
            current = vol;
            if (!vol) {
              t->proxy.SetValue(nullptr);
              t->mux.SetValue(nullptr);
              continue;
            }
            ProxyVolumeOptions opts;
            opts.expose_private_key = expose;
            auto pv = NewProxyVolume(ctx, vol, opts);
            auto m = vrpc::NewMux();
            if (Error err = RegisterProxyVolumeWithPrefix(*m, pv, "")) return err;
            le.WithField("volume-id", id).Debug("proxy volume ready");
            t->proxy.SetValue(pv);
            t->mux.SetValue(m);
          }
        };
        return std::make_pair(routine, t);
      },
      util::keyed::WithExitLogger(le_), util::keyed::WithReleaseDelay(delay));
}

namespace {

// The controller's mux holds the service through this forwarder, which does not keep the
// controller alive.
class AccessForwarder final : public wire::VRPCAccessVolumesServer {
 public:
  explicit AccessForwarder(std::weak_ptr<Controller> c) : c_(std::move(c)) {}

  Error WatchVolumeInfo(const wire::WatchVolumeInfoRequest& in,
                        const std::shared_ptr<wire::VRPCAccessVolumes_WatchVolumeInfoStream>& strm)
      override {
    auto c = c_.lock();
    if (!c) return base::context::Canceled();
    return c->WatchVolumeInfo(in, strm);
  }
  Error VolumeRpc(const std::shared_ptr<wire::VRPCAccessVolumes_VolumeRpcStream>& strm) override {
    auto c = c_.lock();
    if (!c) return base::context::Canceled();
    return c->VolumeRpc(strm);
  }

 private:
  const std::weak_ptr<Controller> c_;
};

}  // namespace

Error Controller::Init() {
  return mux_->Register(wire::NewVRPCAccessVolumesHandler(
      std::make_shared<AccessForwarder>(weak_from_this()), conf_.service_id));
}

Result<std::shared_ptr<Controller>> NewController(
    base::log::Logger le, std::shared_ptr<directive::DirectiveController> b, const Config& conf) {
  auto re = ::rpc::CompilePattern(conf.volume_id_re);
  if (!re) return errors::Fail(re.error());
  auto delay = ParseReleaseDelay(conf);
  if (!delay) return errors::Fail(delay.error());
  auto c = std::make_shared<Controller>(std::move(le), std::move(b), conf, *re, *delay);
  if (Error err = c->Init()) return errors::Fail(err);
  return c;
}

bus::controller::Info Controller::GetControllerInfo() const {
  return bus::controller::NewInfo(std::string(kConfigID),
                                  bus::controller::MustParseVersion(kVersion),
                                  "rpc volume server");
}

Error Controller::Execute(const Context& ctx) {
  trackers_->SetContext(ctx, true);
  return nullptr;
}

Result<std::vector<directive::ResolverPtr>> Controller::HandleDirective(
    const Context&, const directive::InstancePtr& inst) {
  auto* dir = dynamic_cast<const ::rpc::LookupRpcService*>(inst->GetDirective().get());
  if (!dir || dir->LookupRpcServiceID() != conf_.service_id) {
    return std::vector<directive::ResolverPtr>{};
  }
  // A configured server id is the one this controller answers for.
  if (!conf_.server_id.empty() && dir->LookupRpcServerID() != conf_.server_id) {
    return std::vector<directive::ResolverPtr>{};
  }
  return std::vector<directive::ResolverPtr>{
      ::rpc::NewLookupRpcServiceResolver(std::static_pointer_cast<vrpc::Invoker>(shared_from_this()))};
}

vrpc::InvokeResult Controller::InvokeMethod(std::string_view service_id,
                                            std::string_view method_id,
                                            const std::shared_ptr<vrpc::Stream>& strm) {
  if (!service_id.empty() && service_id != conf_.service_id) return {false, nullptr};
  return mux_->InvokeMethod("", method_id, strm);
}

bool Controller::CheckVolumeID(std::string_view id) const {
  if (re_ && re2::RE2::PartialMatch(id, *re_)) return true;
  for (const auto& v : conf_.volume_id_list) {
    if (v == id) return true;
  }
  return false;
}

Error Controller::WatchVolumeInfo(
    const wire::WatchVolumeInfoRequest& in,
    const std::shared_ptr<wire::VRPCAccessVolumes_WatchVolumeInfoStream>& strm) {
  if (in.volume_id.empty()) return ErrEmptyVolumeID();
  if (!CheckVolumeID(in.volume_id)) return errors::Wrap(ErrUnknownVolumeID(), in.volume_id);
  auto [ref, tracker, existed] = trackers_->AddKeyRef(in.volume_id);
  (void)existed;
  const Context& ctx = strm->Context();
  std::shared_ptr<ProxyVolume> seen;
  bool first = true;
  for (;;) {
    auto next = first ? tracker->proxy.WaitValue(ctx) : tracker->proxy.WaitValueChange(ctx, seen);
    first = false;
    if (!next) return next.error();
    seen = *next;
    wire::WatchVolumeInfoResponse r;
    if (seen) {
      auto info = NewVolumeInfo(ctx, nullptr, *seen->GetVolume());
      if (!info) return info.error();
      r.volume_info = std::move(*info);
    } else {
      r.not_found = true;
    }
    if (Error err = strm->Send(r)) return err;
  }
}

Error Controller::VolumeRpc(const std::shared_ptr<wire::VRPCAccessVolumes_VolumeRpcStream>& strm) {
  auto self = shared_from_this();
  return rpcstream::HandleRpcStream(
      rpcstream::NewRpcStream(strm->stream),
      [self](const Context& ctx, const std::string& id) { return self->GetRpcStreamMux(ctx, id); });
}

rpcstream::InvokerLookup Controller::GetRpcStreamMux(const Context& ctx,
                                                     const std::string& volume_id) {
  if (!CheckVolumeID(volume_id)) return {nullptr, nullptr, ErrUnknownVolumeID()};
  auto [ref, tracker, existed] = trackers_->AddKeyRef(volume_id);
  (void)existed;
  auto m = tracker->mux.WaitValue(ctx);
  if (!m) {
    ref->Release();
    return {nullptr, nullptr, m.error()};
  }
  return {*m, [ref = ref] { ref->Release(); }, nullptr};
}

bus::controller::FactoryPtr NewFactory(std::shared_ptr<directive::DirectiveController> b) {
  return std::make_shared<block::store::ConfigFactory<ServerConfig>>(
      kConfigID, kVersion,
      [b](const Context&, const Config& conf,
          const bus::controller::ConstructOpts& opts) -> Result<bus::controller::ControllerPtr> {
        auto c = NewController(opts.GetLogger(), b, conf);
        if (!c) return errors::Fail(c.error());
        return bus::controller::ControllerPtr(*c);
      });
}

}  // namespace db::volume::rpc::server
