#include "bus/bus/inmem/inmem.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/task/task.h"
#include "base/timer/timer.h"
#include "base/wait/wait.h"

namespace bus::bus::inmem {

namespace {

using namespace std::chrono_literals;
using controller::ControllerPtr;
using Lock = std::unique_lock<std::mutex>;

// How often finalization warns while it waits for Execute to return.
constexpr auto kExecuteWaitWarning = 30s;

struct Attached {
  ControllerPtr ctrl;
  ReleaseFn rel;
  bool detached = false;  // guarded by the bus lock
  base::context::CancelFunc cancel;
  base::wait::WaitCh execute_done = base::wait::WaitCh::Make();
  Error execute_err;  // written before execute_done is closed
  std::function<void(const Error&)> callback;
  std::atomic<bool> finalizing{false};
  base::wait::WaitCh finalized = base::wait::WaitCh::Make();
  Error final_err;  // written before finalized is closed
};

Error JoinControllerErrors(Error exec_err, Error close_err) {
  if (!close_err) return exec_err;
  Error ce = base::errors::Make<ControllerCloseError>(std::move(close_err));
  if (!exec_err) return ce;
  return base::errors::Join({std::move(exec_err), std::move(ce)});
}

// Runs Execute, turning a raised failure into "controller panicked".
Error ExecuteGuarded(controller::Controller& ctrl, const Context& ctx) {
  try {
    return ctrl.Execute(ctx);
  } catch (const directive::Panic& p) {
    std::fprintf(stderr, "controller panic: %s\n", p.what());
    if (p.error()) return base::errors::Wrap(p.error(), "controller panicked");
    return base::errors::New("controller panicked");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "controller panic: %s\n", e.what());
    return base::errors::Wrap(base::errors::New(e.what()), "controller panicked");
  } catch (...) {
    std::fprintf(stderr, "controller panic\n");
    return base::errors::New("controller panicked");
  }
}

Error CloseGuarded(controller::Controller& ctrl) {
  try {
    return ctrl.Close();
  } catch (...) {
    return directive::PanicToError(std::current_exception());
  }
}

class InmemBus final : public Bus, public std::enable_shared_from_this<InmemBus> {
 public:
  InmemBus(std::shared_ptr<directive::DirectiveController> ctrl, base::log::Logger le)
      : ctrl_(std::move(ctrl)), le_(std::move(le)) {}

  Result<directive::AddedDirective> AddDirective(const Context& ctx, directive::DirectivePtr dir,
                                                 directive::ReferenceHandlerPtr h) override {
    return ctrl_->AddDirective(ctx, std::move(dir), std::move(h));
  }
  Result<ReleaseFn> AddHandler(directive::DirectiveHandlerPtr h) override {
    return ctrl_->AddHandler(std::move(h));
  }
  std::vector<directive::InstancePtr> GetDirectives() override { return ctrl_->GetDirectives(); }
  util::broadcast::Broadcast& GetDirectivesBroadcast() override {
    return ctrl_->GetDirectivesBroadcast();
  }

  Result<ReleaseFn> AddController(const Context& ctx, ControllerPtr ctrl,
                                  std::function<void(const Error&)> exited) override {
    auto [run_ctx, cancel] = RunContext(ctx, *ctrl);
    auto rec = Attach(ctrl, cancel, std::move(exited));
    if (!rec) {
      cancel();
      return base::errors::Fail(rec.error());
    }
    auto self = shared_from_this();
    base::task::Start([self, rec = *rec, run_ctx = run_ctx] {
      Error err = ExecuteGuarded(*rec->ctrl, run_ctx);
      self->ExecuteDone(rec, std::move(err));
    });
    return ReleaseFn([self, rec = *rec] { self->Finalize(rec); });
  }

  Error ExecuteController(const Context& ctx, ControllerPtr ctrl) override {
    auto [run_ctx, cancel] = RunContext(ctx, *ctrl);
    auto rec = Attach(ctrl, cancel, nullptr);
    if (!rec) {
      cancel();
      return rec.error();
    }
    Error err = ExecuteGuarded(*ctrl, run_ctx);
    if (!err) {
      (*rec)->execute_err = nullptr;
      (*rec)->execute_done.Close();
      return nullptr;
    }
    return ExecuteDone(*rec, std::move(err));
  }

  void RemoveController(const ControllerPtr& ctrl) override {
    std::shared_ptr<Attached> found;
    {
      Lock lk(mtx_);
      for (const auto& rec : controllers_) {
        if (rec->ctrl == ctrl && !rec->detached) {
          found = rec;
          break;
        }
      }
    }
    if (found) Finalize(found);
  }

  Error Close() override {
    std::call_once(close_once_, [this] {
      std::vector<std::shared_ptr<Attached>> recs;
      {
        Lock lk(mtx_);
        closed_ = true;
        admitted_.wait(lk, [this] { return admitting_ == 0; });
        recs = controllers_;
      }
      for (const auto& rec : recs) rec->cancel();
      std::vector<Error> errs;
      for (const auto& rec : recs) {
        Error final_err = Finalize(rec);
        if (auto* ce = base::errors::As<ControllerCloseError>(final_err)) {
          errs.push_back(base::errors::Make<ControllerCloseError>(ce->Err()));
        }
      }
      close_err_ = base::errors::Join(std::move(errs));
    });
    return close_err_;
  }

  std::vector<ControllerPtr> GetControllers() override {
    Lock lk(mtx_);
    std::vector<ControllerPtr> out;
    out.reserve(controllers_.size());
    for (const auto& rec : controllers_) {
      if (!rec->detached) out.push_back(rec->ctrl);
    }
    return out;
  }

  util::broadcast::Broadcast& GetControllersBroadcast() override { return bcast_; }

 private:
  static std::pair<Context, base::context::CancelFunc> RunContext(const Context& ctx,
                                                                  controller::Controller& ctrl) {
    return base::context::WithCancel(
        directive::WithOriginController(ctx, ctrl.GetControllerInfo().id));
  }

  void Wake() {
    bcast_.HoldLock(
        [](util::broadcast::BroadcastFn broadcast, util::broadcast::WaitChFn) { broadcast(); });
  }

  Result<std::shared_ptr<Attached>> Attach(const ControllerPtr& ctrl,
                                           base::context::CancelFunc cancel,
                                           std::function<void(const Error&)> exited) {
    {
      Lock lk(mtx_);
      if (closed_) {
        lk.unlock();
        Error cerr = CloseGuarded(*ctrl);
        return base::errors::Fail(JoinControllerErrors(ErrBusClosed(), cerr));
      }
      ++admitting_;
    }
    struct Admitted {
      InmemBus* b;
      ~Admitted() {
        Lock lk(b->mtx_);
        if (--b->admitting_ == 0) b->admitted_.notify_all();
      }
    } admitted{this};

    auto rel = ctrl_->AddHandler(ctrl);
    if (!rel) {
      Error cerr = CloseGuarded(*ctrl);
      return base::errors::Fail(JoinControllerErrors(rel.error(), cerr));
    }
    auto rec = std::make_shared<Attached>();
    rec->ctrl = ctrl;
    rec->rel = std::move(*rel);
    rec->cancel = std::move(cancel);
    rec->callback = std::move(exited);
    {
      Lock lk(mtx_);
      controllers_.push_back(rec);
    }
    Wake();
    return rec;
  }

  // Records what Execute returned; a failure finalizes the attachment.
  Error ExecuteDone(const std::shared_ptr<Attached>& rec, Error err) {
    rec->execute_err = err;
    rec->execute_done.Close();
    if (!err) return nullptr;
    return Finalize(rec);
  }

  Error Finalize(const std::shared_ptr<Attached>& rec) {
    if (rec->finalizing.exchange(true)) {
      rec->finalized.Wait();
      return rec->final_err;
    }
    rec->cancel();
    bool detach = false;
    {
      Lock lk(mtx_);
      if (!rec->detached) {
        rec->detached = true;
        detach = true;
      }
    }
    if (detach) {
      rec->rel();
      Wake();
    }
    while (!rec->execute_done.Closed()) {
      base::wait::WaitCh tick = base::wait::WaitCh::Make();
      base::timer::Timer timer =
          base::timer::AfterFunc(kExecuteWaitWarning, [tick] { tick.Close(); });
      if (base::wait::Select({rec->execute_done.OnClosed(), tick.OnClosed()}) == 0) {
        timer.Stop();
        break;
      }
      le_.WithField("controller", rec->ctrl->GetControllerInfo().id)
          .Warn("waiting for controller Execute to return");
    }
    Error cerr = CloseGuarded(*rec->ctrl);
    rec->final_err = JoinControllerErrors(rec->execute_err, cerr);
    if (rec->callback) rec->callback(rec->final_err);
    {
      Lock lk(mtx_);
      auto it = std::find(controllers_.begin(), controllers_.end(), rec);
      if (it != controllers_.end()) {
        *it = controllers_.back();
        controllers_.pop_back();
      }
    }
    rec->finalized.Close();
    return rec->final_err;
  }

  const std::shared_ptr<directive::DirectiveController> ctrl_;
  const base::log::Logger le_;
  util::broadcast::Broadcast bcast_;
  std::mutex mtx_;
  std::condition_variable admitted_;
  std::vector<std::shared_ptr<Attached>> controllers_;
  bool closed_ = false;
  int admitting_ = 0;
  std::once_flag close_once_;
  Error close_err_;
};

}  // namespace

BusPtr NewBusWithLogger(std::shared_ptr<directive::DirectiveController> ctrl,
                        std::optional<base::log::Logger> le) {
  return std::make_shared<InmemBus>(std::move(ctrl),
                                    le ? *le : directive::NewLogger(base::log::Level::kInfo));
}

}  // namespace bus::bus::inmem
