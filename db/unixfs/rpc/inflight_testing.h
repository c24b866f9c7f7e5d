// A served handler that counts the calls in flight, for tests: a test ends only after the
// serving tasks have returned, since they may answer with shared sentinel errors, which must not
// outlive the process's statics.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/wait/wait.h"
#include "rpc/vrpc/invoker.h"

namespace db::unixfs::rpc::rpctest {

class InFlight final : public ::rpc::vrpc::Handler {
 public:
  explicit InFlight(std::shared_ptr<::rpc::vrpc::Handler> inner) : inner_(std::move(inner)) {}
  std::string GetServiceID() const override { return inner_->GetServiceID(); }
  std::vector<std::string> GetMethodIDs() const override { return inner_->GetMethodIDs(); }
  ::rpc::vrpc::InvokeResult InvokeMethod(std::string_view service, std::string_view method,
                                  const std::shared_ptr<::rpc::vrpc::Stream>& strm) override {
    {
      std::lock_guard l(mu_);
      ++calls_;
    }
    ::rpc::vrpc::InvokeResult r = inner_->InvokeMethod(service, method, strm);
    std::lock_guard l(mu_);
    if (--calls_ == 0) {
      idle_.Close();
      idle_ = base::wait::WaitCh::Make();
    }
    return r;
  }
  void WaitIdle() {
    for (;;) {
      base::wait::WaitCh ch;
      {
        std::lock_guard l(mu_);
        if (calls_ == 0) return;
        ch = idle_;
      }
      ch.Wait();
    }
  }

 private:
  const std::shared_ptr<::rpc::vrpc::Handler> inner_;
  std::mutex mu_;
  int calls_ = 0;
  base::wait::WaitCh idle_ = base::wait::WaitCh::Make();
};

}  // namespace db::unixfs::rpc::rpctest
