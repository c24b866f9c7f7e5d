// ConcurrentQueue: runs jobs in tasks of their own, at most a given number at once; jobs beyond
// that limit wait in first-in, first-out order.
//
// A worker task that finishes a job takes the next queued one itself, so with a limit no more
// than that many tasks exist. Callers can wait until the queue is idle (nothing queued, nothing
// running), optionally ending the wait on an error that the jobs send, and can watch the counts.
// Jobs get no context from the queue and are never cancelled by it.
//
// A ConcurrentQueue is a handle: copies share one queue, and running jobs keep the queue alive,
// so dropping the last handle lets queued and running jobs finish on their own.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/errors/errors.h"

namespace util::conc {

using base::errors::Error;

// A job. A null job is accepted and counted like any other; when its turn comes nothing is called.
using Job = std::move_only_function<void()>;

// Told the queued and the running count; returns whether to go on watching, and an error that
// ends the watch.
using StateCallback = std::function<std::pair<bool, Error>(int queued, int running)>;

class ConcurrentQueue {
 public:
  // A queue that runs at most max_concurrency jobs at once (no limit when 0 or below). The
  // initial jobs start at once up to the limit; the rest queue in the given order.
  explicit ConcurrentQueue(int max_concurrency, std::span<Job> jobs = {});
  template <class... Fs>
  requires(sizeof...(Fs) > 0 && (std::is_constructible_v<Job, Fs&&> && ...))
      ConcurrentQueue(int max_concurrency, Fs&&... jobs)
      : ConcurrentQueue(max_concurrency) {
    auto list = MakeJobs(std::forward<Fs>(jobs)...);
    StartInitial(list);
  }

  // Starts the jobs while the limit allows and queues the rest, in the given order. Returns the
  // queued and the running count as they stand afterwards. An empty call changes nothing and
  // wakes nobody.
  std::pair<int, int> EnqueueJobs(std::span<Job> jobs);
  template <class... Fs>
  std::pair<int, int> Enqueue(Fs&&... jobs) {
    if constexpr (sizeof...(Fs) == 0) {
      return EnqueueJobs({});
    } else {
      auto list = MakeJobs(std::forward<Fs>(jobs)...);
      return EnqueueJobs(list);
    }
  }

  // Waits until nothing is queued or running: no error then (at once when already idle, even
  // with an ended context). A non-null error received on err_ch ends the wait with that error; a
  // null one is ignored; a closed err_ch ends it with base::context::Canceled(). So does the end of ctx
  // (also by a deadline). A null err_ch is never ready.
  Error WaitIdle(const base::context::Context& ctx, const base::chan::Chan<Error>& err_ch = {}) const;

  // Calls cb with the current counts and again after every change that is broadcast, until cb
  // fails (its error) or returns false (no error). err_ch and ctx end the watch as in WaitIdle. A
  // null cb returns no error at once.
  Error WatchState(const base::context::Context& ctx, const base::chan::Chan<Error>& err_ch,
                   const StateCallback& cb) const;

 private:
  struct State;

  void StartInitial(std::span<Job> jobs);

  template <class... Fs>
  static std::vector<Job> MakeJobs(Fs&&... jobs) {
    std::vector<Job> list;
    list.reserve(sizeof...(Fs));
    (list.emplace_back(std::forward<Fs>(jobs)), ...);
    return list;
  }

  std::shared_ptr<State> s_;
};

// A queue that runs at most max_concurrency jobs at once (no limit when 0 or below), started with
// the given jobs.
template <class... Fs>
ConcurrentQueue NewConcurrentQueue(int max_concurrency, Fs&&... jobs) {
  return ConcurrentQueue(max_concurrency, std::forward<Fs>(jobs)...);
}

}  // namespace util::conc
