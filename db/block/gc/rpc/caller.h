// Callers of the reference-graph service. Adding and removing edges decides what the collector
// deletes, so a server answers only callers in this process unless its owner installs a check
// that admits more. A call from this process carries a context value that no transport carries
// across a process boundary.
#pragma once

#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace db::block::gc::rpc {

// The context of a call made from this process.
base::context::Context WithInProcessCaller(const base::context::Context& ctx);
bool IsInProcessCaller(const base::context::Context& ctx);

// Decides whether a call may be served; an error refuses it. method is the method id.
using CallerCheck =
    std::function<base::errors::Error(const base::context::Context& ctx, std::string_view method)>;

// The default check: callers in this process only.
base::errors::Error InProcessOnly(const base::context::Context& ctx, std::string_view method);

// "reference graph serves callers in this process only"
const base::errors::Error& ErrCallerNotAllowed();

}  // namespace db::block::gc::rpc
