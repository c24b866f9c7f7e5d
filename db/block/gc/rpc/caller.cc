#include "db/block/gc/rpc/caller.h"

namespace db::block::gc::rpc {

namespace {
const base::context::Key<bool> kInProcess("block-gc-in-process-caller");
}  // namespace

base::context::Context WithInProcessCaller(const base::context::Context& ctx) {
  return base::context::WithValue(ctx, kInProcess, true);
}

bool IsInProcessCaller(const base::context::Context& ctx) {
  const bool* v = ctx.Value(kInProcess);
  return v && *v;
}

const base::errors::Error& ErrCallerNotAllowed() {
  static const base::errors::Error e =
      base::errors::New("reference graph serves callers in this process only");
  return e;
}

base::errors::Error InProcessOnly(const base::context::Context& ctx, std::string_view) {
  return IsInProcessCaller(ctx) ? base::errors::Error() : ErrCallerNotAllowed();
}

}  // namespace db::block::gc::rpc
