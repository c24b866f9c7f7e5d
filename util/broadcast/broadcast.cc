#include "util/broadcast/broadcast.h"

#include <vector>

namespace util::broadcast {

void BroadcastFn::operator()() const {
  // Drop the channel before closing it: a closed channel is never reachable from the Broadcast.
  base::wait::WaitCh old = std::exchange(b_->ch_, base::wait::WaitCh());
  old.Close();
}

base::wait::WaitCh WaitChFn::operator()() const {
  if (b_->ch_.IsNull()) b_->ch_ = base::wait::WaitCh::Make();
  return b_->ch_;
}

void Locked::Unlock() {
  b_->mtx_.unlock();
  b_ = nullptr;
}

Error WaitAny(const base::context::Context& ctx, std::span<const base::wait::WaitCh> chs) {
  if (Error err = ctx.Err()) return err;
  std::vector<base::wait::Case> cases;
  cases.reserve(chs.size() + 1);
  cases.push_back(ctx.OnDone());
  for (const base::wait::WaitCh& ch : chs) {
    if (!ch.IsNull()) cases.push_back(ch.OnClosed());
  }
  if (base::wait::Select(cases) == 0) return ctx.Err();
  return nullptr;
}

}  // namespace util::broadcast
