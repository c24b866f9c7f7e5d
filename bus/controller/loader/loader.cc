#include "bus/controller/loader/loader.h"

#include <mutex>
#include <optional>

#include "base/chan/chan.h"
#include "base/log/duration.h"
#include "base/timer/timer.h"
#include "base/wait/wait.h"
#include "bus/directive/handlers.h"

namespace bus::controller::loader {

namespace {

using namespace std::chrono_literals;

// A run at least this long resets the backoff before the next attempt.
constexpr auto kResetAfterRun = 10s;

const Version& LoaderVersion() {
  static const Version* v = new Version(MustParseVersion("0.0.1"));
  return *v;
}

std::unique_ptr<util::backoff::BackOff> DefaultBackoff() {
  util::backoff::Backoff rec;
  rec.backoff_kind = util::backoff::BackoffKind_EXPONENTIAL;
  auto& e = rec.exponential.emplace();
  e.initial_interval = 100;
  e.multiplier = 1.8f;
  e.max_interval = 2000;
  e.randomization_factor = 0.5f;
  return util::backoff::Construct(&rec);
}

directive::DebugValues ConfigDebugVals(const config::ConfigPtr& conf) {
  directive::DebugValues out;
  if (!conf) return out;
  out["config-id"] = {conf->GetConfigID()};
  if (const auto* dbg = dynamic_cast<const directive::Debuggable*>(conf.get())) {
    for (auto& [k, v] : dbg->GetDebugVals()) out.try_emplace(k, v);
  }
  return out;
}

class ExecControllerDir final : public ExecController, public directive::Debuggable {
 public:
  ExecControllerDir(FactoryPtr f, config::ConfigPtr c)
      : factory_(std::move(f)), conf_(std::move(c)) {}

  config::ConfigPtr GetExecControllerConfig() const override { return conf_; }
  FactoryPtr GetExecControllerFactory() const override { return factory_; }
  RetryBackoffCtor GetExecControllerRetryBackoff() const override { return nullptr; }
  std::string GetName() const override { return "ExecController"; }
  directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override {
    if (!conf_ || !factory_) return base::errors::New("config and factory cannot be nil");
    return conf_->Validate();
  }
  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const ExecController*>(&other);
    if (!o) return false;
    auto of = o->GetExecControllerFactory();
    if (!factory_ || !of || factory_->GetConfigID() != of->GetConfigID()) return false;
    auto oc = o->GetExecControllerConfig();
    return conf_ ? conf_->EqualsConfig(oc.get()) : !oc;
  }
  bool Superceeds(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const ExecController*>(&other);
    if (!o) return false;
    auto of = o->GetExecControllerFactory();
    return factory_ && of && factory_->GetVersion().GT(of->GetVersion());
  }
  directive::DebugValues GetDebugVals() const override { return ConfigDebugVals(conf_); }

 private:
  const FactoryPtr factory_;
  const config::ConfigPtr conf_;
};

class ExecValue final : public ExecControllerValue {
 public:
  ExecValue(WallTime updated, WallTime retry, ControllerPtr ctrl, Error err)
      : updated_(updated), retry_(retry), ctrl_(std::move(ctrl)), err_(std::move(err)) {}
  ControllerPtr GetController() const override { return ctrl_; }
  Error GetError() const override { return err_; }
  WallTime GetNextRetryTimestamp() const override { return retry_; }
  WallTime GetUpdatedTimestamp() const override { return updated_; }

 private:
  const WallTime updated_, retry_;
  const ControllerPtr ctrl_;
  const Error err_;
};

class Resolver final : public directive::Resolver {
 public:
  Resolver(Context ctx, std::shared_ptr<ExecController> dir, std::shared_ptr<Controller> loader)
      : ctx_(std::move(ctx)), dir_(std::move(dir)), loader_(std::move(loader)) {}

  Error Resolve(const Context& ctx, const directive::ResolverHandlerPtr& h) override {
    config::ConfigPtr conf = dir_->GetExecControllerConfig();
    FactoryPtr factory = dir_->GetExecControllerFactory();
    if (!conf || !factory) return base::errors::New("config and factory cannot be nil");
    const base::log::Logger le = loader_->Logger().WithField("config", factory->GetConfigID());

    std::unique_ptr<util::backoff::BackOff> bo;
    if (auto ctor = dir_->GetExecControllerRetryBackoff()) bo = ctor();
    if (!bo) bo = DefaultBackoff();

    Error last;
    for (;;) {
      h->ClearValues();
      if (last) {
        auto d = bo->NextBackOff();
        if (d == util::backoff::kStop) return base::errors::Wrap(last, "backoff timeout exceeded");
        le.WithField("backoff-duration", base::log::FormatDuration(d))
            .Debug("backing off before controller re-start");
        const WallTime now = std::chrono::system_clock::now();
        auto [vid, accepted] = h->AddValue(directive::MakeValue(NewExecControllerValue(
            now, now + std::chrono::duration_cast<WallTime::duration>(d), nullptr, last)));
        base::wait::WaitCh due = base::wait::WaitCh::Make();
        base::timer::Timer t = base::timer::AfterFunc(d, [due] { due.Close(); });
        if (base::wait::Select({due.OnClosed(), ctx.OnDone()}) == 1) {
          t.Stop();
          return ctx.Err();
        }
        if (accepted) h->RemoveValue(vid);
      }

      const auto start = loader_->Now();
      const WallTime start_wall = std::chrono::system_clock::now();
      auto built = factory->Construct(ctx, conf, ConstructOpts{le});
      if (!built) {
        last = built.error();
        continue;
      }
      ControllerPtr ctrl = std::move(*built);
      if (!ctrl) {
        le.Warn("controller construct returned nil");
        return base::errors::New("controller construct returned nil");
      }
      le.Debug("starting controller");
      bus::BusPtr b = loader_->Bus();
      if (!b) return bus::ErrBusClosed();
      auto exited = base::chan::Chan<Error>::Make(1);
      auto rel = b->AddController(ctx_, ctrl, [exited](const Error& err) { exited.TrySend(err); });
      if (!rel) {
        last = rel.error();
        continue;
      }
      h->AddValue(directive::MakeValue(NewExecControllerValue(start_wall, {}, ctrl, nullptr)));

      std::optional<Error> exit_err;
      if (base::wait::Select({exited.OnRecv(exit_err), ctx.OnDone()}) == 1) {
        h->ClearValues();
        (*rel)();
        return base::context::Canceled();
      }
      if (!exit_err || !*exit_err) {
        h->ClearValues();
        return nullptr;
      }
      const auto ran = loader_->Now() - start;
      if (ran >= kResetAfterRun) bo->Reset();
      le.WithField("exec-dur", base::log::FormatDuration(
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(ran)))
          .WithError(*exit_err)
          .Warn("controller exited with error");
      last = *exit_err;
    }
  }

 private:
  const Context ctx_;
  const std::shared_ptr<ExecController> dir_;
  const std::shared_ptr<Controller> loader_;
};

}  // namespace

std::shared_ptr<ExecController> NewExecController(FactoryPtr factory, config::ConfigPtr conf) {
  return std::make_shared<ExecControllerDir>(std::move(factory), std::move(conf));
}

std::shared_ptr<ExecControllerValue> NewExecControllerValue(WallTime updated, WallTime retry,
                                                            ControllerPtr ctrl, Error err) {
  return std::make_shared<ExecValue>(updated, retry, std::move(ctrl), std::move(err));
}

std::shared_ptr<Controller> NewController(base::log::Logger le, bus::BusPtr b) {
  return NewControllerWithClock(std::move(le), std::move(b),
                                [] { return std::chrono::steady_clock::now(); });
}

std::shared_ptr<Controller> NewControllerWithClock(
    base::log::Logger le, bus::BusPtr b,
    std::function<std::chrono::steady_clock::time_point()> clock) {
  return std::make_shared<Controller>(std::move(le), std::move(b), std::move(clock));
}

Info Controller::GetControllerInfo() const {
  return NewInfo("relaygrid/loader", LoaderVersion(), "controller loader");
}

Result<std::vector<directive::ResolverPtr>> Controller::HandleDirective(
    const Context& ctx, const directive::InstancePtr& inst) {
  auto dir = std::dynamic_pointer_cast<const ExecController>(inst->GetDirective());
  if (!dir) return std::vector<directive::ResolverPtr>{};
  return std::vector<directive::ResolverPtr>{std::make_shared<Resolver>(
      ctx, std::const_pointer_cast<ExecController>(dir), shared_from_this())};
}

const Error& ErrUnexpectedControllerType() {
  static const Error* err =
      new Error(base::errors::New("exec controller constructed unexpected controller type"));
  return *err;
}

Result<Running> WaitExecControllerRunning(const Context& ctx, directive::DirectiveController& b,
                                          directive::DirectivePtr dir,
                                          std::function<void()> value_disposed) {
  using Typed = directive::TypedAttachedValue<ExecControllerValue>;
  struct State {
    std::mutex mu;
    uint32_t running_id = 0;
    bool returned = false;
    std::atomic<bool> called{false};
    base::context::CancelFunc cancel;
    std::function<void()> value_disposed;
    base::chan::Chan<Typed> queue = base::chan::Chan<Typed>::Make(1);
    // Cancels the wait; once the caller holds the controller, tells it (at most once).
    void Dispose() {
      cancel();
      bool returned_now;
      {
        std::lock_guard lk(mu);
        returned_now = returned;
      }
      if (returned_now && value_disposed && !called.exchange(true)) value_disposed();
    }
  };
  auto st = std::make_shared<State>();
  auto [cctx, cancel] = base::context::WithCancel(ctx);
  st->cancel = cancel;
  st->value_disposed = std::move(value_disposed);

  auto handler = directive::NewCallbackHandler(
      [st](const directive::AttachedValuePtr& v) {
        auto ev = directive::ValueAs<ExecControllerValue>(v->GetValue());
        if (!ev) return;
        if (ev->GetController()) {
          std::lock_guard lk(st->mu);
          st->running_id = v->GetValueID();
        }
        Typed tv(v->GetValueID(), std::move(ev));
        while (!st->queue.TrySend(tv)) st->queue.TryRecv();
      },
      [st](const directive::AttachedValuePtr& v) {
        bool dispose = false;
        {
          std::lock_guard lk(st->mu);
          if (st->running_id != 0 && st->running_id == v->GetValueID()) {
            st->running_id = 0;
            dispose = st->returned;
          }
        }
        if (dispose) st->Dispose();
      },
      [st] { st->Dispose(); });

  auto added = b.AddDirective(ctx, std::move(dir), handler);
  if (!added) {
    cancel();
    return base::errors::Fail(added.error());
  }
  auto [inst, ref] = std::move(*added);
  for (;;) {
    std::optional<Typed> got;
    if (base::wait::Select({st->queue.OnRecv(got), cctx.OnDone()}) == 1 || !got) {
      ref->Release();
      cancel();
      return base::errors::Fail(cctx.Err() ? cctx.Err() : base::context::Canceled());
    }
    const auto& ev = got->GetValue();
    if (Error err = ev->GetError()) {
      ref->Release();
      cancel();
      return base::errors::Fail(err);
    }
    if (!ev->GetController()) continue;
    {
      std::lock_guard lk(st->mu);
      st->returned = got->GetValueID() == st->running_id;
      if (!st->returned) continue;
    }
    cancel();
    return Running{ev->GetController(), std::move(inst), std::move(ref)};
  }
}

}  // namespace bus::controller::loader
