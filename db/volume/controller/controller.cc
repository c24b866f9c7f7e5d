#include "db/volume/controller/controller.h"

#include <fmt/format.h>

#include <vector>

#include "base/chan/chan.h"
#include "base/log/duration.h"
#include "base/task/task.h"
#include "db/block/overlay.h"
#include "db/block/store/store.h"
#include "db/traceutil/traceutil.h"
#include "db/volume/blockstore.h"
#include "db/volume/capability.h"
#include "db/volume/controller/bucket.h"
#include "net/peer/controller/controller.h"

namespace db::volume::controller {

namespace errors = base::errors;

const Error ErrBlockStoreReleased = errors::New("block store released");

namespace {

const ConstructionWaiter* FindWaiter(const Error& err) {
  const ConstructionWaiter* found = nullptr;
  errors::Find(err, [&](const Error& e) {
    found = dynamic_cast<const ConstructionWaiter*>(e.value());
    return found != nullptr;
  });
  return found;
}

// Tasks started beside the run and awaited at its end.
class TaskGroup {
 public:
  void Go(std::function<void()> fn) {
    base::wait::WaitCh done = base::wait::WaitCh::Make();
    done_.push_back(done);
    base::task::Start([fn = std::move(fn), done] {
      fn();
      done.Close();
    });
  }
  void Wait() {
    for (const auto& d : done_) d.Wait();
  }

 private:
  std::vector<base::wait::WaitCh> done_;
};

// Clean-up steps of a run, run in the reverse order of their registration.
class Cleanups {
 public:
  void Add(std::function<void()> fn) { steps_.push_back(std::move(fn)); }
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

Controller::Controller(base::log::Logger le, std::shared_ptr<const Config> conf, bus::bus::Bus& bus,
                       bus::controller::Info info, Constructor ctor)
    : le_(std::move(le)),
      conf_(conf ? std::move(conf) : std::make_shared<const Config>()),
      bus_(bus),
      info_(std::move(info)),
      ctor_(std::move(ctor)),
      aliases_(conf_->volume_id_alias) {}

Controller::~Controller() {
  if (trackers_) trackers_->ClearContext();
}

ControllerPtr NewController(base::log::Logger le, std::shared_ptr<const Config> conf,
                            bus::bus::Bus& bus, bus::controller::Info info, Constructor ctor) {
  auto c = std::make_shared<Controller>(std::move(le), std::move(conf), bus, std::move(info),
                                        std::move(ctor));
  std::weak_ptr<Controller> weak = c;
  c->trackers_ = util::keyed::NewKeyedRefCount<std::string, std::shared_ptr<BucketHandleTracker>>(
      [weak](const std::string& id) {
        auto t = std::make_shared<BucketHandleTracker>(weak, id);
        util::keyed::Routine run = [t](const Context& ctx) { return t->Run(ctx); };
        return std::pair{std::move(run), t};
      });
  return c;
}

// --- terminal state -------------------------------------------------------------------------

void Controller::SetTerminal(Error err) {
  std::lock_guard lk(terminal_mu_);
  if (terminal_err_) return;
  terminal_err_ = std::move(err);
  terminal_done_.Close();
}

Error Controller::GetTerminal() const {
  std::lock_guard lk(terminal_mu_);
  return terminal_err_;
}

Controller::TerminalWatch::TerminalWatch(const Controller& c, const Context& ctx) {
  base::task::Start(
      [done = c.terminal_done_, c = c.weak_from_this(), errs = errs_, stop = stop_, ctx] {
        if (base::wait::Select({done.OnClosed(), stop.OnClosed(), ctx.OnDone()}) != 0) return;
        if (auto cp = c.lock()) errs.TrySend(cp->GetTerminal());
      });
}

// --- construction ---------------------------------------------------------------------------

Result<VolumePtr> Controller::ConstructVolume(const Context& ctx) {
  for (;;) {
    Result<VolumePtr> vol;
    {
      auto [sctx, span] = db::traceutil::NewTask(ctx, "mirel/volume/controller/construct");
      vol = ctor_(sctx, le_);
    }
    if (vol && *vol) {
      failures_.store(0);
      return vol;
    }
    Error err = vol ? errors::New("volume constructor returned no volume") : vol.error();
    if (IsPermanent(err)) {
      le_.WithError(err).Error("volume unavailable: permanent storage error, not retrying");
      SetTerminal(err);
      return VolumePtr();
    }
    const ConstructionWaiter* waiter = FindWaiter(err);
    if (!waiter) {
      int n = ++failures_;
      if (n < kConstructionRetryCap) return errors::Fail(err);
      Error term = Permanent(errors::WithCause(
          fmt::format("volume construction failed {} times consecutively: {}", n, err.Message()),
          err));
      le_.WithError(term).Error("volume unavailable: retry cap exceeded, not restarting");
      SetTerminal(term);
      return VolumePtr();
    }
    le_.WithError(err).Warn("volume open waits for the conflicting claim to clear");
    if (Error e = waiter->Wait(ctx)) return errors::Fail(e);
  }
}

// --- the run --------------------------------------------------------------------------------

Error Controller::Execute(const Context& ctx) {
  auto [run_ctx, run_cancel] = base::context::WithCancel(ctx);
  auto vol = ConstructVolume(run_ctx);
  Error out;
  if (!vol) {
    out = vol.error();
  } else if (*vol) {
    out = Run(ctx, run_ctx, std::move(*vol));
  }
  run_cancel();
  return out;
}

Error Controller::Run(const Context& ctx, const Context& run_ctx, VolumePtr vol) {
  // Declared before the clean-ups, which use them.
  PublishedPtr mine;
  TaskGroup group;
  Cleanups cleanups;
  cleanups.Add([vol] { (void)vol->Close(); });
  base::log::Logger run_le = le_.WithField("peer-id", vol->GetPeerID().String());
  run_le.Debug("volume constructed, initializing");

  auto errs = base::chan::Chan<Error>::Make(1);
  auto report = [errs](Error e) {
    if (e) errs.TrySend(std::move(e));
  };
  // The run's tasks and the published pair live under a child that ends before the volume closes.
  auto [cancel_ctx, cancel_run] = base::context::WithCancel(run_ctx);
  cleanups.Add([this, &group, &mine, cancel_run] {
    // No reader gets this run's volume once its tasks stop: it is withdrawn, and the lookups
    // that gave it out see the run end, before anything is closed.
    if (mine) {
      volume_.SwapValue([&](const PublishedPtr& cur) { return cur == mine ? nullptr : cur; });
    }
    cancel_run();
    group.Wait();
  });
  group.Go([vol, cancel_ctx, report] { report(vol->Execute(cancel_ctx)); });

  VolumePtr published = vol;
  if (!conf_->block_store_id.empty()) {
    auto found = block::store::ExLookupFirstBlockStore(ctx, bus_, conf_->block_store_id, false,
                                                       [ctx, report] {
                                                         if (!ctx.IsDone()) {
                                                           report(ErrBlockStoreReleased);
                                                         }
                                                       });
    if (!found) return found.error();
    if (!found->store) return block::store::ErrBlockStoreNotFound;
    cleanups.Add([ref = found->reference] {
      if (ref) ref->Release();
    });
    block::StorePtr blocks = found->store;
    block::OverlayMode mode = conf_->block_store_overlay_mode;
    if (mode != block::LOWER_ONLY) {
      auto timeout = ParseBlockStoreWritebackTimeoutDur(conf_.get());
      if (!timeout) {
        run_le.WithError(timeout.error())
            .Warnf("write back timeout dur is invalid, using 30s: {}",
                   conf_->block_store_writeback_timeout_dur);
        timeout = std::chrono::seconds(30);
      }
      blocks = std::make_shared<block::StoreOverlay>(ctx, run_le, vol, found->store, mode, *timeout,
                                                     conf_->block_store_writeback_put_opts.get());
    }
    published = NewVolumeBlockStore(vol, std::move(blocks));
    run_le.Debugf("wrapped volume with block store {} mode {}", conf_->block_store_id,
                  String(mode));
  }

  if (!conf_->disable_peer) {
    auto peer = published->GetPeer(ctx, true);
    if (!peer) return peer.error();
    auto pc = net::peer::controller::NewController(run_le, *peer);
    auto rel = bus_.AddController(ctx, pc, nullptr);
    if (!rel) {
      run_le.WithError(rel.error()).Warn("failed to mount the peer controller");
    } else {
      cleanups.Add([rel = *rel] { rel(); });
    }
  }

  run_le = run_le.WithField("volume-id", published->GetID());
  run_le.Debug("volume ready");
  {
    auto [sctx, span] = db::traceutil::NewTask(ctx, "mirel/volume/controller/publish-ready");
    mine = std::make_shared<const Published>(Published{published, cancel_ctx});
    volume_.SetValue(mine);
  }
  trackers_->SetContext(ctx, true);
  // Trackers that kept a handle from an earlier run build one over this run's volume.
  trackers_->RestartAllRoutines({[&](const std::string&, std::shared_ptr<BucketHandleTracker>& t) {
    BucketHandlePtr h = t->handle().GetValue();
    return h && h->fields().v != published;
  }});

  bool delegates = dynamic_cast<const GCDelegator*>(published.get()) != nullptr;
  if (auto* hw = dynamic_cast<HealthWatcher*>(published.get()); hw && !delegates) {
    cleanups.Add(RegisterHealth(hw));
  }
  group.Go([this, cancel_ctx, report] { report(RunGCSweep(cancel_ctx)); });

  Error result;
  std::optional<Error> got;
  if (base::wait::Select({errs.OnRecv(got), ctx.OnDone()}) == 0 && got) {
    result = *got;
  } else {
    result = ctx.Err();
  }
  trackers_->ClearContext();
  return result;
}

// --- readers --------------------------------------------------------------------------------

Result<VolumePtr> Controller::GetVolume(const Context& ctx) {
  if (PublishedPtr p = volume_.GetValue()) return p->vol;
  if (Error t = GetTerminal()) return errors::Fail(t);
  TerminalWatch watch(*this, ctx);
  auto got = volume_.WaitValue(ctx, watch.errs());
  if (!got) return errors::Fail(got.error());
  return (*got)->vol;
}

block::StorePtr Controller::GetHeldStore() const {
  PublishedPtr p = volume_.GetValue();
  return p ? p->vol : nullptr;
}

Result<BucketAPI> Controller::BuildBucketAPI(const Context& ctx, std::string_view bucket_id) {
  if (Error t = GetTerminal()) return errors::Fail(t);
  auto [ref, tracker] = AddBucketRef(std::string(bucket_id));
  Result<BucketHandlePtr> got;
  {
    TerminalWatch watch(*this, ctx);
    got = tracker->handle().WaitValue(ctx, watch.errs());
  }
  if (!got) {
    ref->Release();
    return errors::Fail(got.error());
  }
  if ((*got)->err()) {
    ref->Release();
    return errors::Fail((*got)->err());
  }
  return BucketAPI{*got, [ref] { ref->Release(); }};
}

void Controller::RestartBucketHandle(const std::string& bucket_id,
                                     std::optional<bucket::Config> conf) {
  auto [tracker, found] = trackers_->GetKey(bucket_id);
  if (!found || !tracker) return;
  if (conf && tracker->UpdateConfig(*conf)) return;
  if (!conf) tracker->handle().SetValue(nullptr);
  trackers_->RestartRoutine(bucket_id);
}

}  // namespace db::volume::controller
