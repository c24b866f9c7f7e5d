// Execution-trace tasks and log events of the storage stack.
//
// Nothing is recorded until a tracer is installed; until then IsEnabled is one atomic load and
// NewTask and Log do nothing else.
//
//   auto [ctx2, task] = db::traceutil::NewTask(ctx, "db/block/cursor/fetch/decode");
//   ...
//   task.End();
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"

namespace db::traceutil {

using base::context::Context;

// What an installed tracer receives. Calls may come from any task.
class Tracer {
 public:
  virtual ~Tracer() = default;
  // Returns a token that EndTask gets back.
  virtual uint64_t BeginTask(const Context& ctx, std::string_view name) = 0;
  virtual void EndTask(uint64_t token) = 0;
  virtual void Log(const Context& ctx, std::string_view category, std::string_view message) = 0;
};

// Installs (or, with null, removes) the process's tracer.
void SetTracer(std::shared_ptr<Tracer> tracer);
bool IsEnabled();

// A running task; End (or destruction) ends it once.
class Task {
 public:
  Task() = default;
  Task(Task&& o) noexcept : tracer_(std::move(o.tracer_)), token_(o.token_) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      End();
      tracer_ = std::move(o.tracer_);
      token_ = o.token_;
    }
    return *this;
  }
  ~Task() { End(); }
  void End();

 private:
  friend std::pair<Context, Task> NewTask(const Context&, std::string_view);
  std::shared_ptr<Tracer> tracer_;
  uint64_t token_ = 0;
};

std::pair<Context, Task> NewTask(const Context& ctx, std::string_view name);
void Log(const Context& ctx, std::string_view category, std::string_view message);

template <class... Args>
void Logf(const Context& ctx, std::string_view category, const char* format, Args... args) {
  if (!IsEnabled()) return;
  int n = std::snprintf(nullptr, 0, format, args...);
  if (n < 0) return;
  std::string msg(static_cast<size_t>(n), '\0');
  std::snprintf(msg.data(), msg.size() + 1, format, args...);
  Log(ctx, category, msg);
}

}  // namespace db::traceutil
