#include "db/background/background.h"

#include <chrono>

#include "base/log/duration.h"
#include "db/block/readclass/readclass.h"
#include "util/backoff/backoff.h"

namespace db::background {

namespace errors = base::errors;

Error Validate(const Config* conf) {
  if (!conf) return nullptr;
  return util::backoff::Validate(conf->retry_backoff.get(), true);
}

uint32_t GetRunSlotsOrDefault(const Config* conf) {
  return conf && conf->run_slots ? conf->run_slots : 1;
}

Error ValidateJob(std::string_view key, const JobFunc& fn) {
  if (key.empty()) return errors::New("background job key cannot be empty");
  if (!fn) return errors::New("background job function cannot be nil");
  return nullptr;
}

JobRunner::JobRunner(base::log::Logger le, Config conf)
    : le_(std::move(le)), conf_(std::move(conf)), slots_(GetRunSlotsOrDefault(&conf_)) {}

namespace {

JobState Waiting() {
  JobState s;
  s.state = JobState_Waiting{JobWaiting()};
  return s;
}

JobState Running(uint32_t attempt) {
  JobRunning r;
  r.attempt = attempt;
  JobState s;
  s.state = JobState_Running{std::move(r)};
  return s;
}

JobState Retrying(const Error& err, std::chrono::system_clock::time_point at) {
  JobRetrying r;
  r.error = err.Message();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  auto& ts = r.retry_at.emplace();
  ts.seconds = ns / 1'000'000'000;
  ts.nanos = static_cast<int32_t>(ns % 1'000'000'000);
  JobState s;
  s.state = JobState_Retrying{std::move(r)};
  return s;
}

JobState Done() {
  JobState s;
  s.state = JobState_Done{JobDone()};
  return s;
}

}  // namespace

Error JobRunner::RunJob(const Context& ctx, std::string_view key, const JobFunc& fn,
                        const PublishFn& publish) {
  auto schedule = util::backoff::Construct(conf_.retry_backoff.get());
  for (uint32_t attempt = 1;; ++attempt) {
    publish(Waiting());
    if (Error e = slots_.Acquire(ctx)) return e;
    publish(Running(attempt));
    Error err = fn(db::block::readclass::WithBackground(ctx));
    slots_.Release();
    if (Error e = ctx.Err()) return e;
    if (!err) {
      publish(Done());
      return nullptr;
    }
    auto delay = schedule->NextBackOff();
    if (delay == util::backoff::kStop) {
      schedule->Reset();
      delay = schedule->NextBackOff();
    }
    le_.WithError(err)
        .WithField("job", key)
        .Warnf("background job failed: retrying in {}", base::log::FormatDuration(delay));
    publish(
        Retrying(err, std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(delay)));
    auto [wait_ctx, cancel] = base::context::WithTimeout(ctx, delay);
    wait_ctx.Done().Wait();
    cancel();
    if (Error e = ctx.Err()) return e;
  }
}

}  // namespace db::background
