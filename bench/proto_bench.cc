// Binary marshal and unmarshal of one record (nested messages, strings, bytes, repeated fields):
// the project's generated records against libprotobuf's generated code for the same schema.
#include <benchmark/benchmark.h>

#include "bench/records_bench.pb.h"
#include "bench/records_bench_stock.pb.h"

namespace {

constexpr int kEntries = 20;

std::string Filler(size_t n, char c) { return std::string(n, c); }

ost::bench::Batch MakeOst() {
  ost::bench::Batch b;
  auto& meta = b.meta.emplace();
  meta.name = "shared-object/batch-0001";
  meta.created_unix_ms = 1714521600250;
  auto& sig = meta.signature.emplace();
  sig.pub_key = Filler(32, 'k');
  sig.sig_data = Filler(64, 's');
  sig.hash_type = 1;
  meta.labels = {"alpha", "beta", "gamma"};
  for (int i = 0; i < kEntries; i++) {
    ost::bench::Entry e;
    e.key = "key/" + std::to_string(i) + "/abcdefgh";
    e.value = Filler(100, static_cast<char>('a' + i % 26));
    e.version = 1000000 + i;
    e.tags = {1, 20, 300, 4000, 50000};
    e.deleted = i % 7 == 0;
    b.entries.emplace_back(std::move(e));
  }
  b.payload = Filler(1024, 'p');
  for (uint64_t i = 0; i < 50; i++) b.ids.push_back(i * 1234567);
  b.count = kEntries;
  return b;
}

ost::benchstock::Batch MakeStock() {
  ost::benchstock::Batch b;
  auto* meta = b.mutable_meta();
  meta->set_name("shared-object/batch-0001");
  meta->set_created_unix_ms(1714521600250);
  auto* sig = meta->mutable_signature();
  sig->set_pub_key(Filler(32, 'k'));
  sig->set_sig_data(Filler(64, 's'));
  sig->set_hash_type(1);
  for (const char* l : {"alpha", "beta", "gamma"}) meta->add_labels(l);
  for (int i = 0; i < kEntries; i++) {
    auto* e = b.add_entries();
    e->set_key("key/" + std::to_string(i) + "/abcdefgh");
    e->set_value(Filler(100, static_cast<char>('a' + i % 26)));
    e->set_version(1000000 + i);
    for (uint32_t t : {1u, 20u, 300u, 4000u, 50000u}) e->add_tags(t);
    e->set_deleted(i % 7 == 0);
  }
  b.set_payload(Filler(1024, 'p'));
  for (uint64_t i = 0; i < 50; i++) b.add_ids(i * 1234567);
  b.set_count(kEntries);
  return b;
}

void BM_Marshal_Ost(benchmark::State& state) {
  ost::bench::Batch b = MakeOst();
  for (auto _ : state) {
    std::string out = b.MarshalVT();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.SizeVT()));
}
BENCHMARK(BM_Marshal_Ost);

void BM_Marshal_Stock(benchmark::State& state) {
  ost::benchstock::Batch b = MakeStock();
  for (auto _ : state) {
    std::string out = b.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.ByteSizeLong()));
}
BENCHMARK(BM_Marshal_Stock);

void BM_Unmarshal_Ost(benchmark::State& state) {
  const std::string in = MakeOst().MarshalVT();
  for (auto _ : state) {
    ost::bench::Batch b;
    if (b.UnmarshalVT(in)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Unmarshal_Ost);

void BM_Unmarshal_Stock(benchmark::State& state) {
  const std::string in = MakeStock().SerializeAsString();
  for (auto _ : state) {
    ost::benchstock::Batch b;
    if (!b.ParseFromString(in)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Unmarshal_Stock);

// Both produce the same bytes: the comparison is like for like.
[[maybe_unused]] const bool kSameBytes = [] {
  if (MakeOst().MarshalVT() != MakeStock().SerializeAsString()) std::abort();
  return true;
}();

}  // namespace
