// Bucket lookup: a block read through the concurrent lookup over 1, 3 and 8 volumes (each a
// memory bucket, the block in the last one), beside a direct read of one memory store. The
// difference is the lookup's own cost: one task per volume and the first-answer hand-off.
#include <benchmark/benchmark.h>

#include "db/block/memstore.h"
#include "db/bucket/lookup/concurrent/concurrent.h"
#include "db/bucket/testing/testing.h"

namespace {

using base::context::Background;
namespace bucket = db::bucket;

void BM_DirectMemStoreRead(benchmark::State& state) {
  db::block::MemStore mem;
  auto ref = mem.PutBlock(Background(), std::string(256, 'x'), nullptr)->ref;
  for (auto _ : state) {
    auto got = mem.GetBlock(Background(), ref);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_DirectMemStoreRead);

void BM_LookupRead(benchmark::State& state) {
  const int volumes = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<bucket::testing::MemBucket>> buckets;
  std::vector<bucket::BucketHandlePtr> handles;
  for (int i = 0; i < volumes; ++i) {
    buckets.push_back(
        std::make_shared<bucket::testing::MemBucket>(bucket::testing::TestConfig("b")));
    handles.push_back(bucket::NewBucketHandle("b", buckets.back()));
  }
  auto ref = buckets.back()->mem.PutBlock(Background(), std::string(256, 'x'), nullptr)->ref;
  bucket::lookup::concurrent::Config conf;
  conf.bucket_conf = *bucket::testing::TestConfig("b");
  auto ctrl = bucket::lookup::concurrent::NewLookupController(base::log::Logger(), nullptr, conf);
  ctrl->PushBucketHandles(Background(), handles);
  for (auto _ : state) {
    auto got = ctrl->LookupBlock(Background(), ref, {});
    if (!got || !*got) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_LookupRead)->Arg(1)->Arg(3)->Arg(8);

}  // namespace
