#include "db/unixfs/access/access.h"

#include <atomic>

#include "bus/bus/exec.h"
#include "bus/directive/handlers.h"
#include "db/unixfs/errors/errors.h"
#include "db/unixfs/handle_cursor.h"

namespace db::unixfs::access {

namespace ue = db::unixfs::errors;
namespace bd = bus::directive;

namespace {

class accessUnixFS final : public AccessUnixFS {
 public:
  explicit accessUnixFS(std::string id) : id_(std::move(id)) {}
  std::string GetName() const override { return "AccessUnixFS"; }
  bd::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return id_.empty() ? ue::ErrEmptyUnixFSID() : Error(); }
  bool IsEquivalent(const bd::Directive& other) const override {
    auto* o = dynamic_cast<const AccessUnixFS*>(&other);
    return o && o->AccessUnixFSID() == id_;
  }
  bool Superceeds(const bd::Directive&) const override { return false; }
  bd::DebugValues GetDebugVals() const override { return {{"unixfs-id", {id_}}}; }
  std::string AccessUnixFSID() const override { return id_; }

 private:
  const std::string id_;
};

std::tuple<FSHandlePtr, ReleaseFn, Error> Blocked(const Context& ctx, const ReleaseFn&) {
  base::wait::Select({ctx.OnDone()});
  return {nullptr, nullptr, ctx.Err()};
}

const Error& ErrInvalidValue() {
  static const Error err = base::errors::New("access unixfs value invalid result");
  return err;
}

}  // namespace

std::shared_ptr<AccessUnixFS> NewAccessUnixFS(std::string id) {
  return std::make_shared<accessUnixFS>(std::move(id));
}

std::tuple<AccessUnixFSFunc, bd::ReferencePtr, Error> ExAccessUnixFS(
    const Context& ctx, bd::DirectiveController& b, const std::string& id, bool return_if_idle,
    std::function<void()> value_disposed) {
  auto got = bus::bus::ExecOneOff(ctx, b, NewAccessUnixFS(id),
                                  bus::bus::ReturnIfIdle(return_if_idle), std::move(value_disposed));
  if (!got) return {nullptr, nullptr, got.error()};
  if (!got->value) {
    if (got->reference) got->reference->Release();
    return {nullptr, nullptr, nullptr};
  }
  auto fn = bd::ValueAs<AccessUnixFSFunc>(got->value->GetValue());
  if (!fn || !*fn) {
    if (got->reference) got->reference->Release();
    return {nullptr, nullptr, ErrInvalidValue()};
  }
  return {*fn, got->reference, nullptr};
}

Result<std::vector<bd::ResolverPtr>> Controller::HandleDirective(const Context&,
                                                                 const bd::InstancePtr& inst) {
  auto dir = std::dynamic_pointer_cast<const AccessUnixFS>(inst->GetDirective());
  if (!dir) return std::vector<bd::ResolverPtr>{};
  auto res = ResolveAccessUnixFS(*dir);
  if (!res) return std::vector<bd::ResolverPtr>{};
  return std::vector<bd::ResolverPtr>{res};
}

bd::ResolverPtr Controller::ResolveAccessUnixFS(const AccessUnixFS& dir) {
  const std::string id = dir.AccessUnixFSID();
  if (std::find(fs_ids_.begin(), fs_ids_.end(), id) == fs_ids_.end()) return nullptr;
  // The value holds the access function alone, not this controller.
  AccessUnixFSFunc cb = cb_;
  AccessUnixFSFunc fn = [cb](const Context& ctx,
                             ReleaseFn released) -> std::tuple<FSHandlePtr, ReleaseFn, Error> {
    if (!cb) return {nullptr, nullptr, base::errors::New("access unixfs callback is unset")};
    return cb(ctx, std::move(released));
  };
  return bd::NewValueResolver(std::move(fn));
}

std::tuple<FSHandlePtr, ReleaseFn, Error> Controller::Access(const Context& ctx, ReleaseFn released) {
  if (!cb_) return {nullptr, nullptr, base::errors::New("access unixfs callback is unset")};
  return cb_(ctx, std::move(released));
}

std::shared_ptr<Controller> NewController(bus::controller::Info info,
                                          std::vector<std::string> fs_ids, AccessUnixFSFunc cb) {
  return std::make_shared<Controller>(std::move(info), std::move(fs_ids), std::move(cb));
}

RotatingAccess::RotatingAccess() : current_(Blocked) {}

std::shared_ptr<RotatingAccess> NewRotatingAccess() { return std::make_shared<RotatingAccess>(); }

std::tuple<FSHandlePtr, ReleaseFn, Error> RotatingAccess::Access(const Context& ctx,
                                                                 ReleaseFn released) {
  AccessUnixFSFunc fn;
  {
    std::lock_guard l(mu_);
    waiters_.push_back(released);
    fn = current_;
  }
  return fn(ctx, std::move(released));
}

AccessUnixFSFunc RotatingAccess::Func() {
  return [this](const Context& ctx, ReleaseFn released) { return Access(ctx, std::move(released)); };
}

void RotatingAccess::SetCurrent(AccessUnixFSFunc fn) {
  std::vector<ReleaseFn> taken;
  {
    std::lock_guard l(mu_);
    current_ = std::move(fn);
    taken.swap(waiters_);
  }
  for (const ReleaseFn& cb : taken) {
    if (cb) cb();
  }
}

void RotatingAccess::SetBlocked() { SetCurrent(Blocked); }

AccessUnixFSFunc NewAccessUnixFSFunc(FSHandlePtr handle) {
  return [handle](const Context& ctx,
                  ReleaseFn released) -> std::tuple<FSHandlePtr, ReleaseFn, Error> {
    auto clone = handle->Clone(ctx);
    if (!clone) return {nullptr, nullptr, clone.error()};
    if (released) (*clone)->AddReleaseCallback(std::move(released));
    FSHandlePtr h = *clone;
    return {h, [h] { h->Release(); }, nullptr};
  };
}

AccessUnixFSFunc NewAccessUnixFSViaBusFunc(std::shared_ptr<bd::DirectiveController> b,
                                           std::string id, bool return_if_idle) {
  return [b, id, return_if_idle](const Context& ctx,
                                 ReleaseFn released) -> std::tuple<FSHandlePtr, ReleaseFn, Error> {
    auto [fn, ref, err] = ExAccessUnixFS(ctx, *b, id, return_if_idle, released);
    if (err || !fn) {
      if (ref) ref->Release();
      return {nullptr, nullptr, err ? err : ue::ErrFSNotFound()};
    }
    auto [h, rel, herr] = fn(ctx, std::move(released));
    ReleaseFn release = [ref = ref, rel = rel] {
      if (rel) rel();
      if (ref) ref->Release();
    };
    if (herr) {
      release();
      return {nullptr, nullptr, herr};
    }
    return {h, release, nullptr};
  };
}

FSCursorGetter::Getter NewAccessUnixFSFuncFSCursorGetter(AccessUnixFSFunc access) {
  return [access](const Context& ctx) -> Result<FSCursorPtr> {
    if (!access) return base::errors::Fail(base::errors::New("unixfs access func is nil"));
    for (;;) {
      auto [actx, cancel] = base::context::WithCancel(ctx);
      using Slot = std::atomic<std::shared_ptr<FSHandleCursor>>;
      auto slot = std::make_shared<Slot>();
      ReleaseFn released = [cancel = cancel, slot] {
        cancel();
        if (auto c = slot->exchange(nullptr)) c->Release();
      };
      auto [h, rel, err] = access(actx, released);
      if (err) {
        bool ended = actx.IsDone();
        cancel();
        if (ended && !ctx.IsDone()) continue;
        return base::errors::Fail(err);
      }
      auto cursor = NewFSHandleCursor(h, true, rel);
      slot->store(cursor);
      if (!actx.IsDone()) return FSCursorPtr(cursor);
      if (auto c = slot->exchange(nullptr)) c->Release();
      cursor->Release();
      if (!ctx.IsDone()) continue;
      return base::errors::Fail(base::context::Canceled());
    }
  };
}

FSCursorPtr NewFSCursor(AccessUnixFSFunc access) {
  return NewFSCursorGetter(NewAccessUnixFSFuncFSCursorGetter(std::move(access)));
}

}  // namespace db::unixfs::access
