// Block stores: the key-value block store over the in-memory transactional store against the
// plain memory store, and the block-store service over an in-process pipe and over the multiplexer
// on a Unix-domain socket pair against direct calls on the same store.
#include <benchmark/benchmark.h>

#include "base/task/task.h"
#include "db/block/memstore.h"
#include "db/block/rpc/client/client.h"
#include "db/block/rpc/server/server.h"
#include "db/block/store/kvtx/kvtx.h"
#include "db/kvtx/inmem/inmem.h"
#include "platform/sock/sock.h"
#include "rpc/vrpc/server.h"

namespace {

using base::context::Background;
using db::block::BlockRef;
using db::block::StorePtr;

std::string BlockData(int i) { return "block-" + std::to_string(i) + std::string(200, 'x'); }

StorePtr NewKVTxStore() {
  auto kv = std::make_shared<db::kvtx::inmem::Store>();
  auto layout = std::make_shared<db::store::kvkey::KVKey>(
      std::make_shared<db::store::kvkey::Config>(db::store::kvkey::DefaultConfig()));
  return std::make_shared<db::block::store::kvtx::KVTxBlock>(layout, kv, net::hash::HashType_SHA256,
                                                             true);
}

// A client store over the service on an in-process pipe, serving target.
StorePtr NewPipeClient(StorePtr target) {
  auto mux = rpc::vrpc::NewMux();
  (void)mux->Register(
      block::rpc::NewVRPCBlockStoreHandler(db::block::rpc::server::NewBlockStore(target), ""));
  auto cc = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux)));
  return std::make_shared<db::block::rpc::client::BlockStore>(
      block::rpc::NewVRPCBlockStoreClient(cc), net::hash::HashType_SHA256, false);
}

// A client store over the service on a multiplexed Unix-domain socket pair, serving target. The
// connections live as long as the process.
StorePtr NewSocketClient(StorePtr target) {
  auto mux = rpc::vrpc::NewMux();
  (void)mux->Register(
      block::rpc::NewVRPCBlockStoreHandler(db::block::rpc::server::NewBlockStore(target), ""));
  auto server = rpc::vrpc::NewServer(mux);
  auto pair = platform::sock::Pair().value();
  auto a = rpc::vrpc::NewMuxedConn(std::move(pair.first), true).value();
  auto b = rpc::vrpc::NewMuxedConn(std::move(pair.second), false).value();
  base::task::Start([server, b] { server->AcceptMuxedConn(Background(), b); });
  return std::make_shared<db::block::rpc::client::BlockStore>(
      block::rpc::NewVRPCBlockStoreClient(rpc::vrpc::NewClientWithMuxedConn(a)),
      net::hash::HashType_SHA256, false);
}

enum Kind { kMem, kKVTx, kPipe, kPipeKVTx, kSocket };

StorePtr Make(Kind k) {
  switch (k) {
    case kMem:
      return std::make_shared<db::block::MemStore>();
    case kKVTx:
      return NewKVTxStore();
    case kPipe:
      return NewPipeClient(std::make_shared<db::block::MemStore>());
    case kPipeKVTx:
      return NewPipeClient(NewKVTxStore());
    case kSocket:
      return NewSocketClient(std::make_shared<db::block::MemStore>());
  }
  return nullptr;
}

void BM_Put(benchmark::State& state) {
  StorePtr st = Make(static_cast<Kind>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    auto put = st->PutBlock(Background(), BlockData(i++), nullptr);
    benchmark::DoNotOptimize(put);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  StorePtr st = Make(static_cast<Kind>(state.range(0)));
  std::vector<BlockRef> refs;
  for (int i = 0; i < 1024; ++i)
    refs.push_back(st->PutBlock(Background(), BlockData(i), nullptr)->ref);
  size_t i = 0;
  for (auto _ : state) {
    auto got = st->GetBlock(Background(), refs[i++ & 1023]);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Exists(benchmark::State& state) {
  StorePtr st = Make(static_cast<Kind>(state.range(0)));
  std::vector<BlockRef> refs;
  for (int i = 0; i < 1024; ++i)
    refs.push_back(st->PutBlock(Background(), BlockData(i), nullptr)->ref);
  size_t i = 0;
  for (auto _ : state) {
    auto got = st->GetBlockExists(Background(), refs[i++ & 1023]);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

// Batches of 128 new blocks.
void BM_PutBatch(benchmark::State& state) {
  StorePtr st = Make(static_cast<Kind>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    std::vector<db::block::PutBatchEntry> batch(128);
    for (auto& e : batch) e.Data = BlockData(n++);
    auto put = st->PutBlockBatch(Background(), batch);
    benchmark::DoNotOptimize(put);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}

#define STORES ->ArgName("store")->Arg(kMem)->Arg(kKVTx)->Arg(kPipe)->Arg(kPipeKVTx)->Arg(kSocket)
BENCHMARK(BM_Put) STORES;
BENCHMARK(BM_Get) STORES;
BENCHMARK(BM_Exists) STORES;
BENCHMARK(BM_PutBatch) STORES;

}  // namespace
