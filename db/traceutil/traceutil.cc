#include "db/traceutil/traceutil.h"

#include <atomic>
#include <mutex>

namespace db::traceutil {

namespace {

std::atomic<bool> enabled{false};
std::mutex mu;
std::shared_ptr<Tracer>* current = new std::shared_ptr<Tracer>();

std::shared_ptr<Tracer> Current() {
  if (!enabled.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mu);
  return *current;
}

}  // namespace

void SetTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard lock(mu);
  enabled.store(tracer != nullptr, std::memory_order_release);
  *current = std::move(tracer);
}

bool IsEnabled() { return enabled.load(std::memory_order_acquire); }

void Task::End() {
  if (!tracer_) return;
  auto t = std::move(tracer_);
  t->EndTask(token_);
}

std::pair<Context, Task> NewTask(const Context& ctx, std::string_view name) {
  Task task;
  if (auto t = Current()) {
    task.token_ = t->BeginTask(ctx, name);
    task.tracer_ = std::move(t);
  }
  return {ctx, std::move(task)};
}

void Log(const Context& ctx, std::string_view category, std::string_view message) {
  if (auto t = Current()) t->Log(ctx, category, message);
}

}  // namespace db::traceutil
