#include "util/conc/conc.h"

#include <optional>

#include "util/broadcast/broadcast.h"
#include "util/linkedlist/linkedlist.h"
#include "base/task/task.h"

namespace util::conc {

using broadcast::BroadcastFn;
using broadcast::WaitChFn;

struct ConcurrentQueue::State : std::enable_shared_from_this<State> {
  explicit State(int max) : max_concurrency(max) {}

  bool LimitReached() const { return max_concurrency > 0 && running >= max_concurrency; }

  // Starts queued jobs while the limit allows.
  void UpdateLocked(const BroadcastFn& broadcast) {
    bool started = false;
    while (!LimitReached()) {
      std::optional<Job> job = job_queue.Pop();
      if (!job) break;
      --job_queue_size;
      StartWorkerLocked(std::move(*job));
      started = true;
    }
    if (started) broadcast();
  }

  void StartWorkerLocked(Job job) {
    ++running;
    base::task::Start([self = shared_from_this(), job = std::move(job)]() mutable {
      self->ExecuteJob(std::move(job));
    });
  }

  // The body of a worker task: runs its job, then the queued ones, one after another.
  void ExecuteJob(Job job) {
    for (;;) {
      if (job) job();
      std::optional<Job> next;
      bcast.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
        next = job_queue.Pop();
        if (next) {
          --job_queue_size;  // taken over without a broadcast
          return;
        }
        --running;
        broadcast();
      });
      if (!next) return;
      job = std::move(*next);
    }
  }

  broadcast::Broadcast bcast;
  // Guarded by bcast's lock. A job is queued only while the limit is reached.
  const int max_concurrency;
  int running = 0;  // worker tasks alive
  linkedlist::LinkedList<Job> job_queue;
  int job_queue_size = 0;
};

namespace {

// Waits for a change (ch), an error on err_ch or the end of ctx. Returns nullopt when the caller
// should look again, else what it should return.
std::optional<Error> AwaitChange(const base::context::Context& ctx, const base::chan::Chan<Error>& err_ch,
                                 const base::wait::WaitCh& ch) {
  std::optional<Error> received;
  switch (base::wait::Select({err_ch.OnRecv(received), ch.OnClosed(), ctx.OnDone()})) {
    case 0:
      if (!received) return base::context::Canceled();  // closed
      if (*received) return *received;
      return std::nullopt;
    case 1:
      return std::nullopt;
    default:
      return base::context::Canceled();
  }
}

}  // namespace

ConcurrentQueue::ConcurrentQueue(int max_concurrency, std::span<Job> jobs)
    : s_(std::make_shared<State>(max_concurrency)) {
  StartInitial(jobs);
}

void ConcurrentQueue::StartInitial(std::span<Job> jobs) {
  if (jobs.empty()) return;
  for (Job& job : jobs) s_->job_queue.Push(std::move(job));
  s_->job_queue_size = static_cast<int>(jobs.size());
  s_->bcast.HoldLock([&](BroadcastFn broadcast, WaitChFn) { s_->UpdateLocked(broadcast); });
}

std::pair<int, int> ConcurrentQueue::EnqueueJobs(std::span<Job> jobs) {
  std::pair<int, int> counts;
  State& s = *s_;
  s.bcast.HoldLock([&](BroadcastFn broadcast, WaitChFn) {
    for (Job& job : jobs) {
      if (!s.LimitReached()) {
        s.StartWorkerLocked(std::move(job));
      } else {
        ++s.job_queue_size;
        s.job_queue.Push(std::move(job));
      }
    }
    if (!jobs.empty()) broadcast();
    counts = {s.job_queue_size, s.running};
  });
  return counts;
}

Error ConcurrentQueue::WaitIdle(const base::context::Context& ctx,
                                const base::chan::Chan<Error>& err_ch) const {
  for (;;) {
    bool idle = false;
    base::wait::WaitCh ch;
    s_->bcast.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
      idle = s_->running == 0 && s_->job_queue_size == 0;
      if (!idle) ch = get_wait_ch();
    });
    if (idle) return nullptr;
    if (std::optional<Error> end = AwaitChange(ctx, err_ch, ch)) return *end;
  }
}

Error ConcurrentQueue::WatchState(const base::context::Context& ctx, const base::chan::Chan<Error>& err_ch,
                                  const StateCallback& cb) const {
  if (!cb) return nullptr;
  for (;;) {
    int queued = 0;
    int running = 0;
    base::wait::WaitCh ch;
    s_->bcast.HoldLock([&](BroadcastFn, WaitChFn get_wait_ch) {
      queued = s_->job_queue_size;
      running = s_->running;
      ch = get_wait_ch();
    });
    auto [go_on, err] = cb(queued, running);
    if (err) return err;
    if (!go_on) return nullptr;
    if (std::optional<Error> end = AwaitChange(ctx, err_ch, ch)) return *end;
  }
}

}  // namespace util::conc
