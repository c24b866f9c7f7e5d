// S2 encoding in its three modes and decoding, beside libsnappy on the same bytes. The counter
// "ratio" is input bytes over block bytes.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_data.h"
#include "util/s2/s2.h"

namespace {

using util::s2::Mode;

const std::string& Input(const benchmark::State& state) {
  return bench_data::Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copying speed depends on where the source and the destination lie against each other: when
// the destination is a little past the source modulo 4 KiB, loads wait on earlier stores to the
// same low address bits, which can cost a third of the speed. Every decode benchmark and the
// memcpy floor read from the start of a page and write from the middle of one, so that they are
// compared on the same footing rather than on where the allocator put their buffers.
class PlacedBuffer {
 public:
  PlacedBuffer(size_t n, size_t offset)
      : base_(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + offset + 4095) / 4096 * 4096))),
        data_(base_.get() + offset),
        size_(n) {}
  PlacedBuffer(std::string_view bytes, size_t offset) : PlacedBuffer(bytes.size(), offset) {
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  uint8_t* data() const { return data_; }
  std::span<uint8_t> span() const { return {data_, size_}; }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> base_;
  uint8_t* data_;
  size_t size_;
};
constexpr size_t kSourceOffset = 0;
constexpr size_t kDestOffset = 2048;

void Label(benchmark::State& state, size_t in, size_t out) {
  state.SetLabel(bench_data::KindName(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in));
  state.counters["ratio"] = static_cast<double>(in) / static_cast<double>(out);
}

void S2Encode(benchmark::State& state, Mode mode) {
  const std::string& in = Input(state);
  std::vector<uint8_t> out(*util::s2::MaxEncodedLen(in.size()));
  size_t n = 0;
  for (auto _ : state) {
    n = util::s2::EncodeInto(Bytes(in), out, mode);
    benchmark::DoNotOptimize(out.data());
  }
  Label(state, in.size(), n);
}
void S2EncodeDefault(benchmark::State& state) { S2Encode(state, Mode::kDefault); }
void S2EncodeBetter(benchmark::State& state) { S2Encode(state, Mode::kBetter); }
void S2EncodeBest(benchmark::State& state) { S2Encode(state, Mode::kBest); }

void SnappyEncode(benchmark::State& state) {
  const std::string& in = Input(state);
  std::vector<char> out(snappy::MaxCompressedLength(in.size()));
  size_t n = 0;
  for (auto _ : state) {
    snappy::RawCompress(in.data(), in.size(), out.data(), &n);
    benchmark::DoNotOptimize(out.data());
  }
  Label(state, in.size(), n);
}

// Decoding a block that the given encoder made of the input.
void S2DecodeBlock(benchmark::State& state, const std::string& in, const std::string& block) {
  PlacedBuffer src(block, kSourceOffset), out(in.size(), kDestOffset);
  std::memset(out.data(), 0, in.size());
  const std::span<const uint8_t> b(src.data(), block.size());
  for (auto _ : state) {
    if (!util::s2::DecodeInto(b, out.span())) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  Label(state, in.size(), block.size());
}

void S2Decode(benchmark::State& state) {
  const std::string& in = Input(state);
  S2DecodeBlock(state, in, *util::s2::Encode(in, Mode::kDefault));
}

void S2DecodeSnappyBlock(benchmark::State& state) {
  const std::string& in = Input(state);
  std::string block;
  snappy::Compress(in.data(), in.size(), &block);
  S2DecodeBlock(state, in, block);
}

void SnappyDecode(benchmark::State& state) {
  const std::string& in = Input(state);
  std::string block;
  snappy::Compress(in.data(), in.size(), &block);
  PlacedBuffer src(block, kSourceOffset), out(in.size(), kDestOffset);
  std::memset(out.data(), 0, in.size());
  for (auto _ : state) {
    if (!snappy::RawUncompress(reinterpret_cast<const char*>(src.data()), block.size(),
                               reinterpret_cast<char*>(out.data()))) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  Label(state, in.size(), block.size());
}

// The floor of decoding incompressible input: copying it.
void MemcpyFloor(benchmark::State& state) {
  const std::string& in = Input(state);
  PlacedBuffer src(in, kSourceOffset), out(in.size(), kDestOffset);
  std::memset(out.data(), 0, in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), src.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  Label(state, in.size(), in.size());
}

void Inputs(benchmark::internal::Benchmark* b) {
  for (int kind : {bench_data::kText, bench_data::kRandom, bench_data::kRecords}) {
    for (int64_t n : bench_data::kSizes) b->Args({kind, n});
  }
}

BENCHMARK(S2EncodeDefault)->Apply(Inputs);
BENCHMARK(S2EncodeBetter)->Apply(Inputs);
BENCHMARK(S2EncodeBest)->Apply(Inputs);
BENCHMARK(SnappyEncode)->Apply(Inputs);
BENCHMARK(S2Decode)->Apply(Inputs);
BENCHMARK(S2DecodeSnappyBlock)->Apply(Inputs);
BENCHMARK(SnappyDecode)->Apply(Inputs);
BENCHMARK(MemcpyFloor)->Apply([](benchmark::internal::Benchmark* b) {
  for (int64_t n : bench_data::kSizes) b->Args({bench_data::kRandom, n});
});

}  // namespace
