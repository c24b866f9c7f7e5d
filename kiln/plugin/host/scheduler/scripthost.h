// A scripted plugin host for the scheduler's tests: each run reports a client, completes its
// registration unless told otherwise, and runs until the test ends it or its context ends.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "kiln/plugin/host/scheduler/host.h"
#include "util/backoff/backoff.pb.h"
#include "util/ccontainer/ccontainer.h"

namespace kiln::plugin::host::scheduler::schedtest {

using base::context::Background;
using ::util::ccontainer::CContainer;

// A plugin's RPC client that either serves the activation service (hand-over) or nothing.
class ActivationClient final : public rpc::vrpc::Client {
 public:
  explicit ActivationClient(bool serves, Error activate_err = nullptr)
      : serves_(serves), activate_err_(std::move(activate_err)) {}
  Error ExecCall(const Context&, std::string_view, std::string_view method, const rpc::vrpc::Message&,
                 rpc::vrpc::Message&) override {
    std::lock_guard l(mu_);
    calls_.emplace_back(method);
    if (!serves_) return base::errors::New("unimplemented");
    return method == "Activate" ? activate_err_ : Error();
  }
  Result<std::shared_ptr<rpc::vrpc::Stream>> NewStream(const Context&, std::string_view,
                                                       std::string_view,
                                                       const rpc::vrpc::Message*) override {
    return base::errors::Fail(base::errors::New("unimplemented"));
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  const bool serves_;
  const Error activate_err_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// One run on the scripted host: its request, its context, and how the test ends it.
struct HostRun {
  ExecuteRequest req;
  Context ctx;
  CContainer<int> exit;   // 1: exit cleanly, 2: exit with an error
  CContainer<bool> ended;
};
using HostRunPtr = std::shared_ptr<HostRun>;

// A plugin host of the tests: each run reports a client, completes its registration unless told
// otherwise, and runs until the test ends it or its context ends.
class ScriptHost final : public SchedulerPluginHost {
 public:
  ScriptHost(std::string platform, std::shared_ptr<rpc::vrpc::Client> client)
      : platform_(std::move(platform)), client_(std::move(client)) {}
  std::string GetPlatformId() const override { return platform_; }
  Error Execute(const Context&) override { return nullptr; }
  base::errors::Result<std::vector<std::string>> ListPlugins(const Context&) override {
    return std::vector<std::string>{};
  }
  Error DeletePlugin(const Context&, const std::string&) override { return nullptr; }

  Error ExecutePlugin(const Context& ctx, const ExecuteRequest& req) override {
    auto run = std::make_shared<HostRun>();
    run->req = req;
    run->ctx = ctx;
    Error fail;
    bool complete = true;
    {
      std::lock_guard l(mu_);
      runs_.push_back(run);
      if (!fails_.empty()) {
        fail = fails_.front();
        fails_.pop_front();
      }
      complete = complete_;
    }
    count.SwapValue([](int n) { return n + 1; });
    struct Ended {
      HostRun& r;
      ~Ended() { r.ended.SetValue(true); }
    } ended{*run};
    if (fail) return fail;
    if (Error err = req.rpc_init(client_)) return err;
    if (complete) req.finish_registration(true);
    auto how = run->exit.WaitValue(ctx);
    if (!how) return how.error();
    return *how == 2 ? base::errors::New("plugin crashed") : Error();
  }

  void FailNext(Error err) {
    std::lock_guard l(mu_);
    fails_.push_back(std::move(err));
  }
  void SetComplete(bool c) {
    std::lock_guard l(mu_);
    complete_ = c;
  }
  // The n-th run (0-based), once it has started.
  HostRunPtr Run(int n) {
    EXPECT_TRUE(count.WaitValueWithValidator(Background(), [n](const int& c) {
      return std::pair<bool, Error>(c > n, nullptr);
    }));
    std::lock_guard l(mu_);
    return runs_[static_cast<size_t>(n)];
  }

  CContainer<int> count{0};

 private:
  std::string platform_;
  std::shared_ptr<rpc::vrpc::Client> client_;
  std::mutex mu_;
  std::vector<HostRunPtr> runs_;
  std::deque<Error> fails_;
  bool complete_ = true;
};

inline ::util::backoff::Backoff QuickRestart() {
  ::util::backoff::Backoff b;
  b.backoff_kind = ::util::backoff::BackoffKind_CONSTANT;
  b.constant.emplace().interval = 1;
  return b;
}

}  // namespace kiln::plugin::host::scheduler::schedtest
