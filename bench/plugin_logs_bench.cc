// The plugin log hub: events emitted per second with no view, with a view open (the window is
// kept), with a following view (its state rebuilt from the window on every event), and through
// the host logger hook.
#include <benchmark/benchmark.h>

#include "kiln/plugin/host/logs/hook.h"
#include "kiln/plugin/host/logs/hub.h"

namespace {

namespace logs = kiln::plugin::host::logs;

logs::StructuredLogEvent BenchEvent() {
  logs::StructuredLogEvent e;
  e.plugin_id = "core";
  e.stream = logs::STRUCTURED_LOG_STREAM_LOGGER;
  e.level = logs::STRUCTURED_LOG_LEVEL_INFO;
  e.message = "resource client released its handles after the stream ended";
  e.fields["plugin-id"] = "core";
  e.fields["instance-id"] = "01J9Z3";
  return e;
}

// Views: 0 none, 1 one plain view, 2 one follower over the whole window, 3 a follower of the
// last 50 events.
void BM_HubEmit(benchmark::State& state) {
  auto hub = logs::NewHub();
  std::shared_ptr<logs::View> view;
  logs::StructuredLogRange range;
  range.follow = true;
  if (state.range(0) == 3) {
    range.tail = true;
    range.limit = 50;
  }
  if (state.range(0) == 1) view = hub->OpenView(nullptr, nullptr);
  if (state.range(0) >= 2) view = hub->OpenView(nullptr, &range);
  const logs::StructuredLogEvent e = BenchEvent();
  // Fill the window first so that every measured event also evicts one.
  for (int i = 0; i < 1000; ++i) (void)hub->Emit(&e);
  for (auto _ : state) {
    auto r = hub->Emit(&e);
    benchmark::DoNotOptimize(r);
    if (view) (void)view->Updates().TryRecv();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubEmit)->ArgName("views")->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_HookedLoggerEntry(benchmark::State& state) {
  auto logger = std::make_shared<kiln::util::logfile::HookLogger>(
      kiln::util::logfile::DiscardWriter(), std::make_unique<kiln::util::logfile::TextFormatter>(),
      kiln::util::logfile::LogLevel::kDebug);
  auto hub = logs::NewHub();
  auto view = hub->OpenView(nullptr, nullptr);
  int bus_tag = 0;
  auto release = logs::AttachHostLogrusHook(reinterpret_cast<const bus::bus::Bus*>(&bus_tag),
                                            logger, hub);
  base::log::Logger le = base::log::Logger(logger).WithField("plugin-id", "core");
  for (auto _ : state) le.Debug("a line of plugin output");
  release();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HookedLoggerEntry);

}  // namespace
