// Helpers for the tests of keyed sets and shared values.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/backoff/backoff.h"
#include "util/broadcast/broadcast.h"
#include "base/chan/chan.h"
#include "base/context/context.h"

namespace util::keyed::testutil {

// A queue of event texts that routines and callbacks report to and a test reads in order. A cheap
// handle: copies share one queue, so a task may hold it longer than the test's frame.
class Events {
 public:
  Events() : ch_(base::chan::Chan<std::string>::Make()) {}

  void Add(std::string event) const { ch_.TrySend(std::move(event)); }

  // The next event, or "<timeout>" when none comes within ten seconds.
  std::string Next() const {
    auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), std::chrono::seconds(10));
    auto got = ch_.Recv(ctx);
    cancel();
    if (!got || !*got) return "<timeout>";
    return **got;
  }

  // The next n events, sorted: for events of tasks that run beside each other.
  std::vector<std::string> NextSorted(size_t n) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Next());
    std::sort(out.begin(), out.end());
    return out;
  }

  bool Empty() const { return ch_.Len() == 0; }

 private:
  base::chan::Chan<std::string> ch_;
};

// A retry backoff that answers a fixed list of delays (then the stop value), starts the list
// again on Reset and counts its calls. Its state is shared so that a test can watch it.
class FakeBackoff : public backoff::BackOff {
 public:
  struct State {
    explicit State(std::vector<std::chrono::nanoseconds> d) : delays(std::move(d)) {}

    int Calls() {
      int n = 0;
      bcast.HoldLock([&](auto, auto) { n = calls; });
      return n;
    }
    int Resets() {
      int n = 0;
      bcast.HoldLock([&](auto, auto) { n = resets; });
      return n;
    }
    // Waits until NextBackOff has been called n times.
    void WaitCalls(int n) {
      bcast.Wait(base::context::Background(),
                 [&](auto, auto) { return std::pair<bool, base::errors::Error>(calls >= n, nullptr); });
    }

    broadcast::Broadcast bcast;
    std::vector<std::chrono::nanoseconds> delays;
    size_t next = 0;
    int calls = 0;
    int resets = 0;
  };

  explicit FakeBackoff(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::chrono::nanoseconds NextBackOff() override {
    std::chrono::nanoseconds d = backoff::kStop;
    state_->bcast.HoldLock([&](broadcast::BroadcastFn broadcast, auto) {
      ++state_->calls;
      if (state_->next < state_->delays.size()) d = state_->delays[state_->next++];
      broadcast();
    });
    return d;
  }

  void Reset() override {
    state_->bcast.HoldLock([&](auto, auto) {
      ++state_->resets;
      state_->next = 0;
    });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace util::keyed::testutil
