// BLAKE3 single-threaded and over tasks, beside b3sum on the same bytes in the page cache and
// OpenSSL's SHA-256.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/bench_data.h"
#include "util/blake3/blake3.h"

namespace {

std::span<const uint8_t> Input(int64_t n) {
  const std::string& s = bench_data::Data(bench_data::kRandom, static_cast<size_t>(n));
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void Blake3(benchmark::State& state) {
  auto in = Input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(util::blake3::Hash(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Blake3Parallel(benchmark::State& state) {
  auto in = Input(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(util::blake3::Hasher().UpdateParallel(in).Sum());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Blake3Portable(benchmark::State& state) {
  auto in = Input(state.range(0));
  util::blake3::internal::Use(util::blake3::internal::Backend::kPortable);
  for (auto _ : state) benchmark::DoNotOptimize(util::blake3::Hash(in));
  util::blake3::internal::Use(util::blake3::internal::Best());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The input as a file, read once so that it sits in the page cache.
std::string InputFile(int64_t n) {
  std::string path = "/tmp/ost_bench_blake3_" + std::to_string(getpid()) + "_" + std::to_string(n);
  auto in = Input(n);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  return path;
}

void B3sum(benchmark::State& state, const char* args) {
  std::string path = InputFile(state.range(0));
  std::string cmd = std::string("b3sum ") + args + " '" + path + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) state.SkipWithError("b3sum failed");
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("b3sum failed");
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void B3sumOneThread(benchmark::State& state) { B3sum(state, "--num-threads 1"); }
void B3sumThreads(benchmark::State& state) { B3sum(state, ""); }

void Sha256(benchmark::State& state) {
  auto in = Input(state.range(0));
  unsigned char md[32];
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), md, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : bench_data::kSizes) b->Arg(n);
}

BENCHMARK(Blake3)->Apply(Sizes);
BENCHMARK(B3sumOneThread)->Apply(Sizes)->UseRealTime();
BENCHMARK(Blake3Parallel)->Apply(Sizes)->UseRealTime();
BENCHMARK(B3sumThreads)->Apply(Sizes)->UseRealTime();
BENCHMARK(Blake3Portable)->Apply(Sizes);
BENCHMARK(Sha256)->Apply(Sizes);

}  // namespace
