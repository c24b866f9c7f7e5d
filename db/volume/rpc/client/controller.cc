#include "db/volume/rpc/client/controller.h"

#include <mutex>
#include <set>

#include "base/log/duration.h"
#include "base/task/task.h"
#include "base/timer/timer.h"
#include "base/wait/wait.h"
#include "db/block/store/factory.h"
#include "db/bucket/bucket.h"
#include "net/util/confparse/confparse.h"
#include "rpc/lookup.h"
#include "rpc/rpcstream/rpcstream.h"
#include "rpc/service_controller.h"

namespace db::volume::rpc::client {

namespace errors = base::errors;
namespace vrpc = ::rpc::vrpc;
namespace rpcstream = ::rpc::rpcstream;
namespace directive = bus::directive;

const Error& ErrServiceIDEmpty() {
  static const Error e = errors::New("service id empty");
  return e;
}
const Error& ErrVolumeIDMismatch() {
  static const Error e = errors::New("volume id does not match this rpc client");
  return e;
}

Result<std::shared_ptr<const re2::RE2>> ParseVolumeIdRe(const Config& conf) {
  return ::rpc::CompilePattern(conf.volume_id_re);
}

Result<std::chrono::nanoseconds> ParseReleaseDelay(const Config& conf) {
  if (conf.release_delay.empty()) return std::chrono::nanoseconds(std::chrono::seconds(1));
  return net::util::confparse::ParseDuration(conf.release_delay);
}

Error Validate(const Config* conf) {
  static const Config kEmpty;
  if (!conf) conf = &kEmpty;
  if (conf->service_id.empty()) return ErrServiceIDEmpty();
  if (auto re = ParseVolumeIdRe(*conf); !re) return re.error();
  if (auto d = ParseReleaseDelay(*conf); !d) return errors::Wrap(d.error(), "release_delay");
  return nullptr;
}

std::unique_ptr<util::backoff::BackOff> BuildReconnectBackoff(const Config& conf) {
  if (!util::backoff::GetEmpty(conf.backoff.get())) return util::backoff::Construct(conf.backoff.get());
  util::backoff::Backoff b;
  b.backoff_kind = util::backoff::BackoffKind_EXPONENTIAL;
  auto& e = b.exponential.emplace();
  e.initial_interval = 250;
  e.multiplier = 2.0f;
  e.max_interval = 5000;
  return util::backoff::Construct(&b);
}

std::shared_ptr<ProxyVolumeController> NewProxyVolumeController(bus::bus::Bus& b,
                                                                base::log::Logger le,
                                                                const VolumeInfo& info,
                                                                std::vector<std::string> aliases,
                                                                ServiceClients clients) {
  auto conf = std::make_shared<volume::controller::Config>();
  conf->volume_id_alias = std::move(aliases);
  conf->disable_event_block_rm = true;
  conf->disable_peer = true;
  auto ctrl_info = bus::controller::NewInfo(std::string(kVolumeControllerID),
                                            bus::controller::MustParseVersion(kVersion),
                                            "volume controller: " + info.volume_id);
  volume::controller::Constructor ctor = [info, clients](const Context&,
                                                         const base::log::Logger&)
      -> Result<VolumePtr> {
    auto pv = NewProxyVolume(&info, clients);
    if (!pv) return errors::Fail(pv.error());
    return VolumePtr(*pv);
  };
  auto ctrl = volume::controller::NewController(std::move(le), std::move(conf), b,
                                                std::move(ctrl_info), std::move(ctor));
  return std::make_shared<ProxyVolumeController>(std::move(ctrl), info, std::move(clients));
}

namespace {

using InfoPtr = std::shared_ptr<const VolumeInfo>;

// The routine of one tracker: connection attempts, retried with backoff.
class TrackerRun {
 public:
  TrackerRun(bus::bus::BusPtr b, std::shared_ptr<const Config> conf, base::log::Logger le,
             std::string volume_id, Controller::TrackerPtr t)
      : bus_(std::move(b)),
        conf_(std::move(conf)),
        le_(std::move(le)),
        volume_id_(std::move(volume_id)),
        t_(std::move(t)) {}

  Error Execute(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      timer_ = BuildReconnectBackoff(*conf_);
    }
    while (!ctx.IsDone()) {
      le_.Debug("starting proxy volume controller");
      Error err = ExecuteOnce(ctx);
      t_->cell.SetValue(nullptr);
      if (!err || errors::Is(err, base::context::Canceled())) {
        le_.Debug("proxy volume controller exited without an error");
        continue;
      }
      std::chrono::nanoseconds d;
      {
        std::lock_guard lock(mu_);
        d = timer_->NextBackOff();
      }
      if (d == util::backoff::kStop) return err;
      le_.WithError(err)
          .WithField("backoff", base::log::FormatDuration(d))
          .Warn("proxy volume controller exited with error");
      base::wait::WaitCh due = base::wait::WaitCh::Make();
      base::timer::Timer tm = base::timer::AfterFunc(d, [due] { due.Close(); });
      if (base::wait::Select({due.OnClosed(), ctx.OnDone()}) == 1) {
        tm.Stop();
        return base::context::Canceled();
      }
    }
    return base::context::Canceled();
  }

 private:
  void ResetBackoff() {
    std::lock_guard lock(mu_);
    if (timer_) timer_->Reset();
  }

  std::vector<std::string> AliasesOf(const std::string& remote_id) const {
    auto it = conf_->volume_aliases.find(remote_id);
    if (it == conf_->volume_aliases.end() || !it->second) return {};
    return it->second->from;
  }

  Error ExecuteOnce(const Context& ctx) {
    auto found = ::rpc::ExLookupRpcClientSet(ctx, *bus_, conf_->service_id, conf_->client_id, true,
                                             nullptr);
    if (!found) return found.error();
    struct Releaser {
      directive::ReferencePtr r;
      ~Releaser() {
        if (r) r->Release();
      }
    } releaser{found->reference};

    auto access = wire::NewVRPCAccessVolumesClientWithServiceID(found->client, conf_->service_id);
    rpcstream::RpcStreamCaller caller =
        [access](const Context& c) -> Result<std::shared_ptr<rpcstream::RpcStream>> {
      auto s = access->VolumeRpc(c);
      if (!s) return errors::Fail(s.error());
      return rpcstream::NewRpcStream((*s)->stream);
    };
    auto per_volume = vrpc::NewClient(rpcstream::NewRpcStreamOpenStream(caller, volume_id_, false));

    wire::WatchVolumeInfoRequest req;
    req.volume_id = volume_id_;
    auto watch = access->WatchVolumeInfo(ctx, req);
    if (!watch) return watch.error();
    auto strm = *watch;

    auto infos = std::make_shared<util::ccontainer::CContainer<InfoPtr>>(
        InfoPtr(), util::ccontainer::EqualVT<InfoPtr>);
    auto errq = util::ccontainer::ErrCh::Make(5);
    base::wait::WaitCh recv_done = base::wait::WaitCh::Make();
    base::task::Start([strm, infos, errq, recv_done] {
      for (;;) {
        auto got = strm->Recv();
        if (!got) {
          errq.TrySend(got.error());
          break;
        }
        InfoPtr info;
        if (!got->not_found && got->volume_info && !got->volume_info->volume_id.empty()) {
          info = std::make_shared<const VolumeInfo>(*got->volume_info);
        }
        infos->SetValue(std::move(info));
      }
      recv_done.Close();
    });

    // The information the running controller was made for; read by the controller tasks.
    auto current = std::make_shared<std::atomic<std::shared_ptr<const VolumeInfo>>>();
    std::optional<base::context::CancelFunc> cancel_running;
    base::wait::WaitCh running;  // closed when the running controller's task has ended
    Error result;
    InfoPtr seen;
    for (;;) {
      auto next = infos->WaitValueChange(ctx, seen, errq);
      if (cancel_running) (*cancel_running)();
      cancel_running.reset();
      // The cancelled controller's task ends before anything else is mounted.
      if (!running.IsNull()) running.Wait();
      if (!next) {
        result = next.error();
        break;
      }
      seen = *next;
      current->store(seen);
      // Nothing is mounted while the remote volume is not there; the next report decides.
      if (!seen) {
        t_->cell.SetValue(nullptr);
        continue;
      }
      auto [child, cancel] = base::context::WithCancel(ctx);
      cancel_running = cancel;
      base::wait::WaitCh done = base::wait::WaitCh::Make();
      running = done;
      base::task::Start([this, child = child, info = seen, per_volume, current, errq, done] {
        Error err = ExecProxyVolumeController(child, *info, AliasesOf(info->volume_id), per_volume);
        if (err && current->load() == info) errq.TrySend(err);
        done.Close();
      });
    }
    if (!running.IsNull()) running.Wait();
    strm->Close();
    recv_done.Wait();
    return result;
  }

  Error ExecProxyVolumeController(const Context& ctx, const VolumeInfo& info,
                                  std::vector<std::string> aliases,
                                  const std::shared_ptr<vrpc::Client>& cc) {
    auto ctrl = NewProxyVolumeController(*bus_, le_, info, std::move(aliases),
                                         NewServiceClients(cc));
    if (ctx.IsDone()) return base::context::Canceled();
    le_.Debug("proxy volume controller ready");
    t_->cell.SetValue(ctrl);
    ResetBackoff();
    return bus_->ExecuteController(ctx, ctrl);
  }

  const bus::bus::BusPtr bus_;
  const std::shared_ptr<const Config> conf_;
  const base::log::Logger le_;
  const std::string volume_id_;
  const Controller::TrackerPtr t_;
  std::mutex mu_;
  std::unique_ptr<util::backoff::BackOff> timer_;
};

// Holds a tracker reference for the life of its directive instance, and the directive busy until
// the tracker's volume controller exists.
class LoadProxyVolumeResolver final : public directive::Resolver {
 public:
  LoadProxyVolumeResolver(std::weak_ptr<Controller> c, std::weak_ptr<directive::Instance> di,
                          std::string volume_id)
      : c_(std::move(c)), di_(std::move(di)), volume_id_(std::move(volume_id)) {}

  Error Resolve(const Context& ctx, const directive::ResolverHandlerPtr&) override {
    if (ref_added_->exchange(true)) return nullptr;
    auto c = c_.lock();
    auto di = di_.lock();
    if (!c || !di) {
      ref_added_->store(false);
      return base::context::Canceled();
    }
    auto le = c->logger().WithField("volume-id", volume_id_);
    le.Debug("adding proxy volume reference");
    auto [ref, tracker] = c->AddRef(volume_id_);
    di->AddDisposeCallback([le, flag = ref_added_, ref = ref] {
      le.Debug("removed proxy volume reference");
      flag->store(false);
      ref->Release();
    });
    auto got = tracker->cell.WaitValue(ctx);
    return got ? Error() : got.error();
  }

 private:
  const std::weak_ptr<Controller> c_;
  const std::weak_ptr<directive::Instance> di_;
  const std::string volume_id_;
  const std::shared_ptr<std::atomic<bool>> ref_added_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

Controller::Controller(base::log::Logger le, bus::bus::BusPtr b, Config conf,
                       std::shared_ptr<const re2::RE2> re, std::chrono::nanoseconds delay)
    : le_(std::move(le)), bus_(std::move(b)), conf_(std::move(conf)), re_(std::move(re)) {
  // Routines hold the configuration through a shared copy, never the controller.
  auto conf_copy = std::make_shared<const Config>(conf_);
  trackers_ = util::keyed::NewKeyedRefCount<std::string, TrackerPtr>(
      [bus = bus_, conf_copy, le = le_](const std::string& id) {
        auto t = std::make_shared<Tracker>();
        auto run = std::make_shared<TrackerRun>(bus, conf_copy, le.WithField("volume-id", id), id, t);
        util::keyed::Routine routine = [run](const Context& ctx) {
          return run->Execute(ctx);
        };
        return std::make_pair(routine, t);
      },
      util::keyed::WithExitLogger(le_),
      util::keyed::WithReleaseDelay(delay < std::chrono::nanoseconds(0) ? -delay : delay));
  if (conf_.load_on_startup) {
    for (const auto& id : conf_.volume_id_list) {
      if (id.empty()) continue;
      auto [ref, t, existed] = trackers_->AddKeyRef(id);
      (void)t;
      (void)existed;
      startup_refs_.push_back(std::move(ref));
    }
  }
}

Result<std::shared_ptr<Controller>> NewController(base::log::Logger le, bus::bus::BusPtr b,
                                                  const Config& conf) {
  auto re = ParseVolumeIdRe(conf);
  if (!re) return errors::Fail(re.error());
  auto delay = ParseReleaseDelay(conf);
  if (!delay) return errors::Fail(delay.error());
  return std::make_shared<Controller>(std::move(le), std::move(b), conf, *re, *delay);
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

std::pair<std::string, bool> Controller::CheckVolumeID(const std::string& id) const {
  if (id.empty()) return {"", false};
  if (!re_ && conf_.volume_id_list.empty() && conf_.volume_aliases.empty()) return {id, true};
  // Aliases are searched in ascending key order, so an id in several lists resolves alike.
  for (const auto& [remote, aliases] : conf_.volume_aliases) {
    if (!aliases) continue;
    for (const auto& from : aliases->from) {
      if (from == id) return {remote, true};
    }
  }
  for (const auto& v : conf_.volume_id_list) {
    if (v == id) return {id, true};
  }
  if (re_ && re2::RE2::PartialMatch(id, *re_)) return {id, true};
  return {"", false};
}

std::pair<std::shared_ptr<Controller::Set::Ref>, Controller::TrackerPtr> Controller::AddRef(
    const std::string& remote_id) {
  auto [ref, t, existed] = trackers_->AddKeyRef(remote_id);
  (void)existed;
  return {std::move(ref), std::move(t)};
}

std::vector<directive::ResolverPtr> Controller::ResolveIDs(const directive::InstancePtr& inst,
                                                           const std::vector<std::string>& ids) {
  std::vector<directive::ResolverPtr> out;
  std::set<std::string> done;
  for (const auto& id : ids) {
    auto [remote, ok] = CheckVolumeID(id);
    if (!ok || remote.empty() || !done.insert(remote).second) continue;
    out.push_back(std::make_shared<LoadProxyVolumeResolver>(weak_from_this(), inst, remote));
  }
  return out;
}

Result<std::vector<directive::ResolverPtr>> Controller::HandleDirective(
    const Context&, const directive::InstancePtr& inst) {
  const auto* d = inst->GetDirective().get();
  if (auto* x = dynamic_cast<const bucket::BuildBucketAPI*>(d)) {
    return ResolveIDs(inst, {x->BuildBucketAPIStoreID()});
  }
  if (auto* x = dynamic_cast<const LookupVolume*>(d)) return ResolveIDs(inst, {x->LookupVolumeID()});
  if (auto* x = dynamic_cast<const BuildObjectStoreAPI*>(d)) {
    return ResolveIDs(inst, {x->BuildObjectStoreAPIVolumeID()});
  }
  if (auto* x = dynamic_cast<const ListBuckets*>(d)) {
    return ResolveIDs(inst, x->ListBucketsVolumeIDList());
  }
  if (auto* x = dynamic_cast<const bucket::ApplyBucketConfig*>(d)) {
    return ResolveIDs(inst, x->ApplyBucketConfigVolumeIDList());
  }
  return std::vector<directive::ResolverPtr>{};
}

Result<Controller::Loaded> Controller::LoadProxyVolume(const Context& ctx,
                                                       const std::string& volume_id) {
  auto [remote, ok] = CheckVolumeID(volume_id);
  if (!ok) return errors::Fail(ErrVolumeIDMismatch());
  auto le = le_.WithField("volume-id", remote);
  le.Debug("adding proxy volume reference");
  auto [ref, tracker] = AddRef(remote);
  auto got = tracker->cell.WaitValue(ctx);
  if (!got) {
    le.Debug("removed proxy volume reference");
    ref->Release();
    return errors::Fail(got.error());
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return Loaded{*got, [le, once, ref = ref] {
                  if (once->exchange(true)) return;
                  le.Debug("removed proxy volume reference");
                  ref->Release();
                }};
}

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b) {
  return std::make_shared<block::store::ConfigFactory<ClientConfig>>(
      kConfigID, kVersion,
      [b](const Context&, const Config& conf,
          const bus::controller::ConstructOpts& opts) -> Result<bus::controller::ControllerPtr> {
        auto c = NewController(opts.GetLogger(), b, conf);
        if (!c) return errors::Fail(c.error());
        return bus::controller::ControllerPtr(*c);
      });
}

}  // namespace db::volume::rpc::client
