// The background job controller: runs keyed job functions a bounded number at a time, retries
// each failed attempt after a backoff delay until it succeeds, and publishes each job's progress
// as a JobState.
#pragma once

#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "db/background/background.pb.h"
#include "util/semaphore/semaphore.h"

namespace db::background {

using base::context::Context;
using base::errors::Error;

inline constexpr std::string_view kConfigID = "cindermoor/background";
inline constexpr std::string_view kControllerID = "cindermoor/background";
inline constexpr std::string_view kVersion = "0.0.1";
inline constexpr std::string_view kDescription = "background job controller";
inline constexpr std::string_view kDirectiveName = "RunBackgroundJob";

// A job function: an empty error means success.
using JobFunc = std::function<Error(const Context&)>;
// Where a job's states go, latest last (the job directive's value).
using PublishFn = std::function<void(const JobState&)>;

// An absent retry_backoff passes; an unknown backoff kind fails.
Error Validate(const Config* conf);
// run_slots, or 1 when it is 0 or the configuration is absent.
uint32_t GetRunSlotsOrDefault(const Config* conf);
// "background job key cannot be empty", then "background job function cannot be nil".
Error ValidateJob(std::string_view key, const JobFunc& fn);

// Runs job functions under the controller's run slots.
class JobRunner {
 public:
  JobRunner(base::log::Logger le, Config conf);

  // Runs one job until its function succeeds (then publishes done and returns null) or ctx ends
  // (then returns ctx's error): waiting for a run slot, running the function, and after each
  // failure logging a warning, publishing retrying and waiting out the next delay. The function
  // runs with ctx marked as background work (the background read class).
  Error RunJob(const Context& ctx, std::string_view key, const JobFunc& fn,
               const PublishFn& publish);

 private:
  base::log::Logger le_;
  Config conf_;
  util::semaphore::Semaphore slots_;
};

}  // namespace db::background
