#include "core/localhost/localhost.h"

#include <csignal>

#include "util/onceval/onceval.h"

namespace core::localhost {

using base::errors::Error;
using base::errors::Result;

const Error& ErrNoKeptServer() {
  static const Error e = base::errors::New("no kept server runs on this machine");
  return e;
}

Job::~Job() {
  for (auto& p : members_) (void)p.Signal(SIGKILL);
}

Error Job::Assign(uint32_t pid) {
  auto p = platform::proc::Process::Open(pid);
  if (!p) return p.error();
  std::lock_guard lock(mu_);
  members_.push_back(std::move(*p));
  return nullptr;
}

Result<std::shared_ptr<Job>> TheJob() {
  static util::onceval::OnceValue<std::shared_ptr<Job>> once([] { return std::make_shared<Job>(); });
  return once.Get();
}

}  // namespace core::localhost
