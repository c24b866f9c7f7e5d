#include "db/world/control/control.h"

#include "db/block/cursor.h"
#include "db/bucket/lookup/cursor.h"
#include "db/bucket/objectref.pb.h"
#include "db/world/access.h"
#include "db/world/engine.h"
#include "db/world/engineworld.h"
#include "db/world/readset.h"

namespace db::world::control {

namespace errors = base::errors;
namespace context = base::context;

WatchLoop::WatchLoop(std::optional<Logger> le, std::string object_key, Handler handler)
    : le_(std::move(le)), object_key_(std::move(object_key)), handler_(std::move(handler)) {}

Error WatchLoop::Execute(const Context& ctx, WorldState& ws) {
  if (!handler_) return nullptr;
  for (;;) {
    auto [done, err] = Pass(ctx, ws);
    if (done) return err;
  }
}

void WatchLoop::Wake() {
  std::lock_guard l(mu_);
  if (waiter_) {
    waiter_->cancel();
    waiter_.reset();
  } else {
    pending_ = true;
  }
}

WatchLoop::BegunWait WatchLoop::BeginWait(const Context& ctx) {
  auto [wctx, cancel] = context::WithCancel(ctx);
  std::lock_guard l(mu_);
  if (pending_) {
    pending_ = false;
    cancel();
    return {wctx, [] {}, true};
  }
  auto w = std::make_shared<Waiter>(Waiter{cancel});
  waiter_ = w;
  return {wctx,
          [this, w, cancel] {
            cancel();
            std::lock_guard l2(mu_);
            if (waiter_ == w) waiter_.reset();
          },
          false};
}

std::pair<bool, Error> WatchLoop::Pass(const Context& ctx, WorldState& ws) {
  if (ctx.IsDone()) return {true, context::Canceled()};
  auto n = ws.GetSeqno(ctx);
  if (!n) return {true, n.error()};
  auto reads = NewReadSet();
  auto tracked = reads->Track(ws);

  ObjectStatePtr os;
  std::shared_ptr<ObjectRef> ref;
  uint64_t rev = 0;
  struct Releaser {
    ObjectStatePtr* os;
    ~Releaser() { ReleaseObjectState(os->get()); }
  } releaser{&os};
  if (!object_key_.empty()) {
    auto got = tracked->GetObject(ctx, object_key_);
    if (!got) return {true, got.error()};
    os = std::move(*got);
    if (os) {
      auto rr = os->GetRootRef(ctx);
      if (!rr) return {true, rr.error()};
      ref = rr->ref;
      rev = rr->rev;
      if (le_) le_->WithField("object-key", object_key_).Debugf("object found at rev {}", rev);
    }
  }

  auto [wait, err] = handler_(ctx, le_, *tracked, os.get(), ref.get(), rev);
  if (err && errors::Is(err, ErrUnhandledOp())) {
    if (le_) le_->Debug("handler skipped unhandled operation");
    wait = true;
    err = nullptr;
  } else if (err && le_ && !(ctx.IsDone() && errors::Is(err, context::Canceled()))) {
    Logger l = le_->WithError(err);
    if (!object_key_.empty()) l = l.WithField("object-key", object_key_);
    l.WithField("world-seqno", *n)
        .WithField("wait-for-changes", wait)
        .Warn("handler returned error");
  }
  if (!wait) return {true, err};

  auto begun = BeginWait(ctx);
  if (begun.woken) return {false, nullptr};
  auto waited = reads->WaitChange(begun.ctx, ws, *n);
  begun.end();
  if (!waited && !errors::Is(waited.error(), context::Canceled())) return {true, waited.error()};
  return {false, nullptr};
}

Error ExecuteBusWatchLoop(const Context& ctx,
                          std::shared_ptr<bus::directive::DirectiveController> bus,
                          std::string engine_id, bool, WatchLoop& loop) {
  auto engine = NewRefCountEngine(ctx, std::move(bus), std::move(engine_id));
  auto ws = NewEngineWorldState(engine, true);
  Error err = loop.Execute(ctx, *ws);
  if (ctx.IsDone() && errors::Is(err, context::Canceled())) return context::Canceled();
  return err;
}

Handler NewWaitForStateHandler(StateFn fn) {
  return [fn = std::move(fn)](const Context& ctx, const std::optional<Logger>&, WorldState& ws,
                              ObjectState* os, const ObjectRef* ref,
                              uint64_t rev) -> std::pair<bool, Error> {
    if (!os) return fn(ctx, ws, nullptr, nullptr, rev);
    bool wait = false;
    Error err = ws.AccessWorldState(ctx, ref, [&](StorageCursor& cur) -> Error {
      auto [tx, root] = cur.BuildTransaction(nullptr);
      auto [w, e] = fn(ctx, ws, os, &root, rev);
      wait = w;
      return e;
    });
    return {wait, err};
  };
}

}  // namespace db::world::control
