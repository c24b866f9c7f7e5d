// Locally kept game servers: the job that ends every process assigned to it once it is closed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/errors/errors.h"
#include "platform/proc/proc.h"

namespace core::localhost {

// "no kept server runs on this machine".
const base::errors::Error& ErrNoKeptServer();

// Processes assigned to a job are killed when the job is destroyed (through their pidfds, so a
// reused id is never hit).
class Job {
 public:
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();
  base::errors::Error Assign(uint32_t pid);

 private:
  std::mutex mu_;
  std::vector<platform::proc::Process> members_;
};

// The process's job, made on first use.
base::errors::Result<std::shared_ptr<Job>> TheJob();

}  // namespace core::localhost
