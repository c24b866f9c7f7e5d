// The process-wide fatal-error slot: a signal that closes once and the error stored with it.
#pragma once

#include <mutex>

#include "base/errors/errors.h"
#include "base/wait/wait.h"

namespace kiln::entrypoint {

class FatalSlot {
 public:
  FatalSlot() : ch_(base::wait::WaitCh::Make()) {}
  const base::wait::WaitCh& Done() const { return ch_; }
  base::errors::Error Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  base::wait::WaitCh ch_;
  mutable std::mutex mu_;
  base::errors::Error err_;
};

FatalSlot& ProcessFatalSlot();

}  // namespace kiln::entrypoint
