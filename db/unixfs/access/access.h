// File systems found by id through the bus: the AccessUnixFS directive, the controller that
// answers it with an access function, a rotating access that swaps the source behind one stable
// function, and access functions over a handle, over the bus and as a cursor.
//
//   auto ctrl = NewController(bus, info, {"plugin/dist"}, NewAccessUnixFSFunc(handle));
//   auto access = NewAccessUnixFSViaBusFunc(bus, "plugin/dist", false);
//   auto [h, release, err] = access(ctx, on_released);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "bus/controller/controller.h"
#include "bus/directive/directive.h"
#include "db/unixfs/handle.h"

namespace db::unixfs::access {

using ReleaseFn = std::function<void()>;
// (context, released) -> (handle, release function or empty, error). released may be called more
// than once, also after the caller released.
using AccessUnixFSFunc =
    std::function<std::tuple<FSHandlePtr, ReleaseFn, Error>(const Context& ctx, ReleaseFn released)>;

class AccessUnixFS : public bus::directive::DirectiveWithSuperceeds,
                     public bus::directive::Debuggable {
 public:
  virtual std::string AccessUnixFSID() const = 0;
};
std::shared_ptr<AccessUnixFS> NewAccessUnixFS(std::string id);

// Runs the directive once. With return_if_idle, no value gives no function and no error. The
// caller releases the reference when done with the function.
std::tuple<AccessUnixFSFunc, bus::directive::ReferencePtr, Error> ExAccessUnixFS(
    const Context& ctx, bus::directive::DirectiveController& b, const std::string& id,
    bool return_if_idle, std::function<void()> value_disposed);

class Controller final : public bus::controller::Controller {
 public:
  Controller(bus::controller::Info info, std::vector<std::string> fs_ids, AccessUnixFSFunc cb)
      : info_(std::move(info)), fs_ids_(std::move(fs_ids)), cb_(std::move(cb)) {}
  bus::controller::Info GetControllerInfo() const override { return info_; }
  Error Execute(const Context&) override { return nullptr; }
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;
  // A resolver for the directive when its id is one of this controller's; else none.
  bus::directive::ResolverPtr ResolveAccessUnixFS(const AccessUnixFS& dir);
  std::tuple<FSHandlePtr, ReleaseFn, Error> Access(const Context& ctx, ReleaseFn released);
  Error Close() override { return nullptr; }

 private:
  const bus::controller::Info info_;
  const std::vector<std::string> fs_ids_;
  const AccessUnixFSFunc cb_;
};

std::shared_ptr<Controller> NewController(bus::controller::Info info,
                                          std::vector<std::string> fs_ids, AccessUnixFSFunc cb);

// One stable access function in front of a source that can be swapped; each swap calls the
// released callbacks of the accesses made since the one before. Starts blocked: an access waits
// for its context.
class RotatingAccess final {
 public:
  RotatingAccess();
  std::tuple<FSHandlePtr, ReleaseFn, Error> Access(const Context& ctx, ReleaseFn released);
  AccessUnixFSFunc Func();  // Access of this object, which must outlive the function
  void SetCurrent(AccessUnixFSFunc fn);
  void SetBlocked();

 private:
  std::mutex mu_;
  AccessUnixFSFunc current_;
  std::vector<ReleaseFn> waiters_;
};
std::shared_ptr<RotatingAccess> NewRotatingAccess();

// Each call hands out a clone of handle; released is called when the clone or its node goes.
AccessUnixFSFunc NewAccessUnixFSFunc(FSHandlePtr handle);
// Each call asks the bus for id anew and holds the directive until the handle's release.
AccessUnixFSFunc NewAccessUnixFSViaBusFunc(std::shared_ptr<bus::directive::DirectiveController> b,
                                           std::string id, bool return_if_idle);
// Cursors opened through access, each released when the source says its handle is stale; an
// attempt ended that way is retried against the current source.
FSCursorGetter::Getter NewAccessUnixFSFuncFSCursorGetter(AccessUnixFSFunc access);
// A proxy cursor over that getter.
FSCursorPtr NewFSCursor(AccessUnixFSFunc access);

}  // namespace db::unixfs::access
