// CRC-32C beside zlib's CRC-32 on the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include "bench/bench_data.h"
#include "util/crc32c/crc32c.h"

namespace {

const std::string& Input(int64_t n) { return bench_data::Data(bench_data::kRandom, n); }

void Crc32c(benchmark::State& state) {
  const std::string& in = Input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(util::crc32c::Value(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Crc32cTable(benchmark::State& state) {
  const std::string& in = Input(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(util::crc32c::internal::ExtendTable(0, in.data(), in.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void ZlibCrc32(benchmark::State& state) {
  const std::string& in = Input(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crc32_z(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<z_size_t>(in.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : bench_data::kSizes) b->Arg(n);
}

BENCHMARK(Crc32c)->Apply(Sizes);
BENCHMARK(ZlibCrc32)->Apply(Sizes);
BENCHMARK(Crc32cTable)->Apply(Sizes);

}  // namespace
