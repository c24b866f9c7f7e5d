#include "util/conc/conc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace util::conc {
namespace {

using base::context::Background;
using Events = base::chan::Chan<std::string>;

// The next event; "timeout" when none comes within 10 seconds.
std::string Next(const Events& events) {
  auto [ctx, cancel] = base::context::WithTimeout(Background(), std::chrono::seconds(10));
  auto v = events.Recv(ctx);
  cancel();
  if (!v) return "timeout";
  return v->value_or("closed");
}

// A job that reports "<name>" when it starts and then waits until gate closes.
Job Gated(const Events& events, std::string name, base::wait::WaitCh gate) {
  return [events, name = std::move(name), gate] {
    events.TrySend(name);
    gate.Wait();
  };
}

// The counts as they stand now.
std::pair<int, int> Counts(const ConcurrentQueue& q) {
  std::pair<int, int> counts;
  EXPECT_FALSE(q.WatchState(Background(), {}, [&](int queued, int running) {
    counts = {queued, running};
    return std::pair<bool, Error>(false, nullptr);
  }));
  return counts;
}

TEST(ConcurrentQueue, WithoutALimitEveryJobStartsAtOnce) {
  for (int limit : {0, -1}) {
    Events events = Events::Make();
    base::wait::WaitCh gate = base::wait::WaitCh::Make();
    ConcurrentQueue q(limit);
    std::vector<Job> jobs;
    for (int i = 0; i < 5; ++i) jobs.push_back(Gated(events, "job", gate));
    EXPECT_EQ(q.EnqueueJobs(jobs), std::pair(0, 5));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Next(events), "job");
    gate.Close();
    EXPECT_FALSE(q.WaitIdle(Background()));
  }
}

TEST(ConcurrentQueue, InitialJobsBeyondTheLimitStartInOrder) {
  Events events = Events::Make();
  std::vector<base::wait::WaitCh> gates;
  std::vector<Job> jobs;
  for (int i = 0; i < 5; ++i) {
    gates.push_back(base::wait::WaitCh::Make());
    jobs.push_back(Gated(events, std::to_string(i), gates.back()));
  }
  ConcurrentQueue q =
      NewConcurrentQueue(2, std::move(jobs[0]), std::move(jobs[1]), std::move(jobs[2]),
                         std::move(jobs[3]), std::move(jobs[4]));
  EXPECT_EQ((std::set<std::string>{Next(events), Next(events)}), (std::set<std::string>{"0", "1"}));
  EXPECT_EQ(Counts(q), std::pair(3, 2));
  gates[1].Close();
  EXPECT_EQ(Next(events), "2");
  gates[0].Close();
  EXPECT_EQ(Next(events), "3");
  gates[3].Close();
  EXPECT_EQ(Next(events), "4");
  EXPECT_EQ(Counts(q), std::pair(0, 2));
  gates[2].Close();
  gates[4].Close();
  EXPECT_FALSE(q.WaitIdle(Background()));
  // An idle queue takes new jobs as before.
  EXPECT_EQ(q.Enqueue([events] { events.TrySend("again"); }).second, 1);
  EXPECT_EQ(Next(events), "again");
}

TEST(ConcurrentQueue, BusyWorkerRunsQueuedJobsItselfInOrder) {
  Events events = Events::Make();
  base::wait::WaitCh gate = base::wait::WaitCh::Make();
  std::atomic<std::thread::id> first_thread;
  std::vector<std::thread::id> threads;
  ConcurrentQueue q(1);
  q.Enqueue([&, job = Gated(events, "busy", gate)]() mutable {
    first_thread = std::this_thread::get_id();
    job();
  });
  EXPECT_EQ(Next(events), "busy");
  auto record = [&](std::string name) {
    return [&, name] {
      threads.push_back(std::this_thread::get_id());
      events.TrySend(name);
    };
  };
  EXPECT_EQ(q.Enqueue(record("a"), record("b"), record("c")), std::pair(3, 1));
  EXPECT_EQ(q.Enqueue(nullptr), std::pair(4, 1));  // a null job is counted too
  gate.Close();
  EXPECT_EQ(Next(events), "a");
  EXPECT_EQ(Next(events), "b");
  EXPECT_EQ(Next(events), "c");
  EXPECT_FALSE(q.WaitIdle(Background()));
  EXPECT_EQ(threads, std::vector<std::thread::id>(3, first_thread.load()));
}

TEST(ConcurrentQueue, WaitIdleEnds) {
  auto [ended, cancel] = base::context::WithCancel(Background());
  cancel();
  auto [expired, cancel2] = base::context::WithTimeout(Background(), std::chrono::seconds(-1));
  ConcurrentQueue q(2);
  EXPECT_FALSE(q.WaitIdle(ended));  // idle: answered without looking at the context

  Events events = Events::Make();
  base::wait::WaitCh gate = base::wait::WaitCh::Make();
  q.Enqueue(Gated(events, "busy", gate));
  EXPECT_EQ(q.WaitIdle(expired), base::context::Canceled());  // not the deadline error

  // Errors from the jobs: a null one does not end the wait, the next one does, while the job
  // still runs.
  auto errs = base::chan::Chan<Error>::Make();
  Error boom = base::errors::New("boom");
  q.Enqueue([&] {
    errs.TrySend(nullptr);
    errs.TrySend(boom);
    gate.Wait();
  });
  EXPECT_EQ(q.WaitIdle(Background(), errs), boom);
  EXPECT_EQ(Counts(q), std::pair(0, 2));
  errs.Close();
  EXPECT_EQ(q.WaitIdle(Background(), errs), base::context::Canceled());
  gate.Close();
  EXPECT_FALSE(q.WaitIdle(Background()));
}

TEST(ConcurrentQueue, WatchStateFollowsBroadcastChanges) {
  ConcurrentQueue q(1);
  int calls = 0;
  EXPECT_FALSE(q.WatchState(Background(), {}, nullptr));

  Events events = Events::Make();
  Events seen = Events::Make();
  base::wait::WaitCh gate = base::wait::WaitCh::Make();
  q.Enqueue(Gated(events, "busy", gate));
  EXPECT_EQ(Next(events), "busy");
  Error watch_err = base::errors::New("unset");
  std::thread watcher([&] {
    watch_err = q.WatchState(Background(), {}, [&](int queued, int running) {
      ++calls;
      seen.TrySend(std::to_string(queued) + "/" + std::to_string(running));
      return std::pair<bool, Error>(queued != 0 || running != 0, nullptr);
    });
  });
  EXPECT_EQ(Next(seen), "0/1");
  EXPECT_EQ(q.Enqueue(), std::pair(0, 1));  // changes nothing, wakes nobody
  q.Enqueue([] {});
  EXPECT_EQ(Next(seen), "1/1");
  gate.Close();
  EXPECT_EQ(Next(seen), "0/0");
  watcher.join();
  EXPECT_FALSE(watch_err);
  EXPECT_EQ(calls, 3);

  Error boom = base::errors::New("boom");
  EXPECT_EQ(
      q.WatchState(Background(), {}, [&](int, int) { return std::pair<bool, Error>(true, boom); }),
      boom);
}

TEST(ConcurrentQueue, JobsMayEnqueueAndOutliveTheHandle) {
  Events events = Events::Make();
  base::wait::WaitCh gate = base::wait::WaitCh::Make();
  {
    ConcurrentQueue q(2);
    q.Enqueue([q, events, gate]() mutable {
      gate.Wait();
      q.Enqueue([events] { events.TrySend("child"); });
    });
  }
  gate.Close();
  EXPECT_EQ(Next(events), "child");
}

TEST(ConcurrentQueue, ManyProducersAndWaiters) {
  ConcurrentQueue q(4);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) q.Enqueue([&] { done.fetch_add(1); });
      EXPECT_FALSE(q.WaitIdle(Background()));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(q.WaitIdle(Background()));
  EXPECT_EQ(done.load(), 800);
  EXPECT_EQ(Counts(q), std::pair(0, 0));
}

}  // namespace
}  // namespace util::conc
