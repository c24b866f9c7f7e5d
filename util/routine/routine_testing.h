// A scripted routine for the tests of the routine containers.
#pragma once

#include <atomic>
#include <utility>

#include "util/ccontainer/ccontainer.h"
#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "util/routine/routine.h"

namespace util::routine::testing_probe {

// Each run reports its start, then returns the outcome given by Finish, or the context's error
// once its context ends. A stubborn probe ignores its context and waits for Finish alone.
class Probe {
 public:
  struct Start {
    base::context::Context ctx;
    int state = 0;
  };

  explicit Probe(bool stubborn = false) : stubborn_(stubborn) {}

  Error Run(const base::context::Context& ctx, int state) {
    if (active.SwapValue([](const int& n) { return n + 1; }) > 1) overlapped = true;
    ++calls;
    starts_.TrySend(Start{ctx, state});
    auto r = results_.Recv(stubborn_ ? base::context::Background() : ctx);
    Error out = r ? **r : r.error();
    active.SwapValue([](const int& n) { return n - 1; });
    return out;
  }
  Routine Fn() {
    return [this](const base::context::Context& ctx) { return Run(ctx, 0); };
  }

  // The next run's start.
  Start NextStart() { return **starts_.Recv(base::context::Background()); }
  // The outcome of the run under way (or of the next one).
  void Finish(Error err) { results_.TrySend(std::move(err)); }
  // Waits until no run is inside the routine.
  void WaitIdle() { (void)active.WaitValueEmpty(base::context::Background()); }

  std::atomic<int> calls{0};
  std::atomic<bool> overlapped{false};
  ccontainer::CContainer<int> active;

 private:
  const bool stubborn_;
  base::chan::Chan<Start> starts_ = base::chan::Chan<Start>::Make();
  base::chan::Chan<Error> results_ = base::chan::Chan<Error>::Make();
};

}  // namespace util::routine::testing_probe
