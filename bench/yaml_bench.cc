// YAML to JSON at its bounds: a list refused at the node bound, aliases of escaped text written up
// to the byte bound, and a configuration set of the size written by hand.
#include <benchmark/benchmark.h>

#include <string>

#include "bus/yaml/yaml.h"

namespace {

void BM_ListRefusedAtNodeBound(benchmark::State& state) {
  std::string list = "[a";
  for (size_t i = 1; i <= bus::yaml::kMaxNodes; ++i) list += ",a";
  list += "]";
  for (auto _ : state) {
    auto got = bus::yaml::YAMLToJSON(list);
    if (got) state.SkipWithError("not refused");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_ListRefusedAtNodeBound)->Unit(benchmark::kMillisecond);

void BM_EscapedAliasesToByteBound(benchmark::State& state) {
  // 2731 strings of 4095 "<" make exactly the byte bound of JSON.
  const std::string s(4095, '<');
  std::string doc = "[&s \"" + s + "\"";
  for (int i = 0; i < 2730; ++i) doc += ", *s";
  doc += "]";
  for (auto _ : state) {
    auto got = bus::yaml::YAMLToJSON(doc);
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bus::yaml::kMaxBytes));
}
BENCHMARK(BM_EscapedAliasesToByteBound)->Unit(benchmark::kMillisecond);

void BM_ConfigSet(benchmark::State& state) {
  std::string doc;
  for (int i = 0; i < 20; ++i) {
    doc += "ctrl" + std::to_string(i) +
           ":\n  id: example/controller\n  rev: " + std::to_string(i + 1) +
           "\n  config:\n    name: \"controller <" + std::to_string(i) +
           ">\"\n    peers: [a, b, c]\n    enabled: yes\n";
  }
  for (auto _ : state) {
    auto got = bus::yaml::YAMLToJSON(doc);
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ConfigSet);

}  // namespace
