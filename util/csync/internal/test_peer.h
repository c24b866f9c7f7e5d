// Test support for the locks of this package: a view of their private state and a way to learn,
// without sleeping, that a Lock call has joined the waiters.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "util/csync/csync.h"

namespace util::csync::internal {

// Where Contender tasks report.
using Got = base::chan::Chan<std::string>;

struct TestPeer {
  static size_t Count(const WaiterQueue& q) {
    size_t n = 0;
    for (LockWaiter* w = q.head_; w != nullptr; w = w->next) ++n;
    return n;
  }
  static size_t Queued(Mutex& m) {
    std::lock_guard lock(m.mtx_);
    return Count(m.waiters_);
  }
  static bool Locked(Mutex& m) {
    std::lock_guard lock(m.mtx_);
    return m.locked_;
  }
  static bool Locked(PrioMutex& m) {
    std::lock_guard lock(m.mtx_);
    return m.locked_;
  }
  // The priorities that have waiters, lowest first, and the class list's capacity.
  static std::pair<std::vector<int64_t>, size_t> Classes(PrioMutex& m) {
    std::lock_guard lock(m.mtx_);
    std::vector<int64_t> prios;
    for (const auto& c : m.classes_) prios.push_back(c.prio);
    return {prios, m.classes_.capacity()};
  }
  struct RWState {
    int64_t nreaders;
    bool writing;
    int64_t write_waiting;
  };
  static RWState State(RWMutex& m) {
    RWState st{};
    m.bcast_.HoldLock([&](auto, auto) { st = {m.nreaders_, m.writing_, m.write_waiting_}; });
    return st;
  }
  static void SetWriteWaiting(RWMutex& m, int64_t n) {
    m.bcast_.HoldLock([&](auto, auto) { m.write_waiting_ = n; });
  }
  static size_t Holds(RWMutexLocker& l) {
    std::lock_guard lock(l.mtx_);
    return l.rels_.size();
  }
};

// While alive, records every Lock call that joins the waiters of a lock; Wait(lock) blocks until
// the next such call for that lock.
class QueuedWatch {
 public:
  QueuedWatch() {
    while (Events().TryRecv()) {
    }
    queued_hook.store(&Hook);
  }
  ~QueuedWatch() { queued_hook.store(nullptr); }

  void Wait(const void* lock) {
    for (;;) {
      auto v = Events().Recv(base::context::Background());
      if (v && *v && **v == lock) return;
    }
  }

 private:
  static base::chan::Chan<const void*>& Events() {
    static base::chan::Chan<const void*> ch = base::chan::Chan<const void*>::Make();
    return ch;
  }
  static void Hook(const void* lock) { Events().TrySend(lock); }
};

// A task that takes a lock through lockFn, reports its name on `got` once it holds the lock (or
// "<name> failed" when lockFn fails) and gives the lock back when Let() is called.
class Contender {
 public:
  using LockFn = std::function<base::errors::Result<Release>()>;
  Contender(std::string name, base::chan::Chan<std::string> got, LockFn lock_fn)
      : let_(base::wait::WaitCh::Make()) {
    thread_ = std::thread([this, name, got, lock_fn = std::move(lock_fn)] {
      base::errors::Result<Release> rel = lock_fn();
      if (!rel) {
        err_ = rel.error();
        got.TrySend(name + " failed");
        return;
      }
      got.TrySend(name);
      let_.Wait();
      (*rel)();
    });
  }
  ~Contender() {
    Let();
    if (thread_.joinable()) thread_.join();
  }
  void Let() { let_.Close(); }
  // Waits for the task to end and returns the error of its Lock call.
  base::errors::Error Join() {
    thread_.join();
    return err_;
  }

 private:
  base::wait::WaitCh let_;
  base::errors::Error err_;
  std::thread thread_;
};

// The next name on got; "timeout" when none comes within 10 seconds.
inline std::string Next(const base::chan::Chan<std::string>& got) {
  auto [ctx, cancel] = base::context::WithTimeout(base::context::Background(), std::chrono::seconds(10));
  auto v = got.Recv(ctx);
  cancel();
  if (!v) return "timeout";
  return v->value_or("closed");
}

// Many rounds of: the lock is held, W (whose context is about to end) and then X queue, and the
// holder releases while W's context ends. W either gets the lock or passes it on; X always gets
// it after W, and the lock ends up free. lock_at(m, ctx, prio) locks m.
template <class M, class LockAt>
void ExpectHandOverNeverLost(LockAt lock_at) {
  QueuedWatch queued;
  for (int round = 0; round < 300 && !::testing::Test::HasFailure(); ++round) {
    M m;
    auto got = base::chan::Chan<std::string>::Make();
    auto first = lock_at(m, base::context::Background(), 0);
    ASSERT_TRUE(first);
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    Contender w("W", got, [&, ctx = ctx] { return lock_at(m, ctx, 2); });
    queued.Wait(&m);
    Contender x("X", got, [&] { return lock_at(m, base::context::Background(), 1); });
    queued.Wait(&m);
    std::thread canceler([cancel = cancel] { cancel(); });
    (*first)();
    const std::string w_result = Next(got);
    if (w_result == "W") {
      w.Let();
      EXPECT_EQ(Next(got), "X");
    } else {
      EXPECT_EQ((std::set<std::string>{w_result, Next(got)}),
                (std::set<std::string>{"W failed", "X"}));
    }
    x.Let();
    EXPECT_FALSE(x.Join());
    canceler.join();
    w.Join();
    EXPECT_FALSE(TestPeer::Locked(m));
  }
}

}  // namespace util::csync::internal
