// Commit of wide (one root, 100,000 children) and deep (a chain of 1,000) trees of small records
// into a memory store, beside the floor of hashing the same encodings and copying them into a
// hash map.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "bench/block_bench.pb.h"
#include "db/block/cursor.h"
#include "db/block/memstore.h"
#include "net/hash/hash.h"

namespace {

using db::block::BlockPtr;
using db::block::BlockRef;
using db::block::Cursor;
using db::block::Error;
using db::block::Result;

// Child i sits at field id i + 1.
class FanBlock final : public db::block::RecordBlock<bench::block::Fan>,
                       public db::block::BlockWithRefs {
 public:
  explicit FanBlock(std::string text) { rec.text = std::move(text); }
  Error ApplyBlockRef(uint32_t id, const BlockRef* ref) override {
    if (id == 0) return nullptr;
    if (rec.children.size() < id) rec.children.resize(id);
    rec.children[id - 1] =
        ref ? proto::runtime::Owned<BlockRef>(db::block::CloneRef(*ref)) : nullptr;
    return nullptr;
  }
  db::block::Ctor GetBlockRefCtor(uint32_t) override { return nullptr; }
  Result<std::map<uint32_t, const BlockRef*>> GetBlockRefs() const override {
    std::map<uint32_t, const BlockRef*> out;
    for (size_t i = 0; i < rec.children.size(); ++i) {
      out.emplace_hint(out.end(), i + 1, rec.children[i].get());
    }
    return out;
  }
};

std::string Text(int i) { return "record number " + std::to_string(i); }

// Times the commit of the graph that build makes below a fresh root; building is not timed.
template <class Build>
void TimeCommit(benchmark::State& state, int blocks, Build&& build) {
  auto ctx = base::context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_shared<db::block::MemStore>();
    auto [tx, root] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    build(root);
    state.ResumeTiming();
    auto res = tx->Write(ctx, true);
    if (res.err) state.SkipWithError(res.err.Message().c_str());
    benchmark::DoNotOptimize(res.ref);
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}

void CommitWide(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TimeCommit(state, n + 1, [n](const Cursor& root) {
    root.SetBlock(std::make_shared<FanBlock>("root"), true);
    for (int i = 0; i < n; ++i) {
      root.FollowRef(i + 1, nullptr).SetBlock(std::make_shared<FanBlock>(Text(i)), true);
    }
  });
}

void CommitDeep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  TimeCommit(state, n + 1, [n](Cursor c) {
    for (int i = 0; i < n; ++i) {
      c.SetBlock(std::make_shared<FanBlock>(Text(i)), true);
      c = c.FollowRef(1, nullptr);
    }
    c.SetBlock(std::make_shared<FanBlock>("leaf"), true);
  });
}

// The floor: the same encodings hashed and copied into a hash map under their keys.
void Floor(benchmark::State& state, bool wide) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> encodings;
  BlockRef ref;
  for (int i = 0; i < n; ++i) {
    bench::block::Fan f;
    f.text = Text(i);
    if (!wide && i > 0) f.children.push_back(ref);
    encodings.push_back(f.MarshalVT());
    ref.hash = *net::hash::Sum(net::hash::HashType_SHA256, encodings.back());
  }
  bench::block::Fan top;
  top.text = "root";
  if (wide) {
    for (int i = 0; i < n; ++i) {
      BlockRef r;
      r.hash = *net::hash::Sum(net::hash::HashType_SHA256, encodings[i]);
      top.children.push_back(r);
    }
  } else {
    top.children.push_back(ref);
  }
  encodings.push_back(top.MarshalVT());
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> m;
    for (const std::string& e : encodings) {
      BlockRef r;
      r.hash = *net::hash::Sum(net::hash::HashType_SHA256, e);
      m.emplace(r.MarshalVT(), e);
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * (n + 1));
}

void FloorWide(benchmark::State& state) { Floor(state, true); }
void FloorDeep(benchmark::State& state) { Floor(state, false); }

BENCHMARK(CommitWide)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(FloorWide)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(CommitDeep)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(FloorDeep)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
