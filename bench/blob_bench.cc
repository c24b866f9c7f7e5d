// The keyed chunker's throughput, the share of chunks that a file edited in the middle keeps
// (counter "dedup": chunks of the edited file already stored for the original), and reading a
// chunked blob from a memory store with and without the read-ahead.
#include <benchmark/benchmark.h>

#include <cstring>
#include <set>

#include "bench/bench_data.h"
#include "db/block/blob/blob.h"
#include "db/block/memstore.h"
#include "db/cdc/jc/jc.h"

namespace {

namespace blob = db::block::blob;
namespace jc = db::cdc::jc;

auto Bg() { return base::context::Background(); }

const std::string& Input(size_t n) { return bench_data::Data(bench_data::kRandom, n); }

void ChunkerThroughput(benchmark::State& state) {
  const std::string& in = Input(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(786432);
  size_t chunks = 0;
  for (auto _ : state) {
    auto r = blob::BytesReader(in);
    auto c = *jc::NewChunkerWithOptions(r, 256000, 786432, 512000, "");
    chunks = 0;
    while (c->Next(out)) chunks++;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}

std::set<std::string> ChunkRefs(const std::shared_ptr<db::block::MemStore>& store,
                                std::string_view data) {
  auto [tx, c] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
  auto b =
      blob::BuildBlob(Bg(), static_cast<int64_t>(data.size()), blob::BytesReader(data), c, nullptr);
  std::set<std::string> refs;
  for (const auto& ch : (*b)->index->chunks)
    refs.insert(db::block::MarshalString(ch->rec.data_ref.get()));
  return refs;
}

void DedupEditedInTheMiddle(benchmark::State& state) {
  std::string original = Input(static_cast<size_t>(state.range(0)));
  std::string edited = original;
  // 100 bytes inserted in the middle.
  edited.insert(edited.size() / 2, std::string(100, 'x'));
  double kept = 0;
  for (auto _ : state) {
    auto store = std::make_shared<db::block::MemStore>();
    auto a = ChunkRefs(store, original);
    auto b = ChunkRefs(store, edited);
    size_t shared = 0;
    for (const auto& r : b) shared += a.count(r);
    kept = static_cast<double>(shared) / static_cast<double>(b.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * original.size()));
  state.counters["dedup"] = kept;
}

void BlobRead(benchmark::State& state, size_t read_size) {
  const std::string& data = Input(static_cast<size_t>(state.range(0)));
  auto store = std::make_shared<db::block::MemStore>();
  db::block::RefPtr ref;
  {
    auto [tx, c] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    (void)blob::BuildBlob(Bg(), static_cast<int64_t>(data.size()), blob::BytesReader(data), c,
                          nullptr);
    ref = tx->Write(Bg(), false).ref;
  }
  std::vector<uint8_t> buf(read_size);
  for (auto _ : state) {
    auto [tx, c] = db::block::NewTransaction(store, nullptr, ref, nullptr);
    auto r = *blob::NewReader(Bg(), c);
    for (;;) {
      auto [n, err] = r->Read(buf);
      if (err) break;
      benchmark::DoNotOptimize(buf.data());
    }
    r->Close();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
// Reads of 32,767 bytes never start the read-ahead; reads of 1 MiB do.
void BlobReadNoReadAhead(benchmark::State& s) { BlobRead(s, 32767); }
void BlobReadWithReadAhead(benchmark::State& s) { BlobRead(s, 1 << 20); }

}  // namespace

BENCHMARK(ChunkerThroughput)->Arg(16 << 20);
BENCHMARK(DedupEditedInTheMiddle)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BlobReadNoReadAhead)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BlobReadWithReadAhead)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
