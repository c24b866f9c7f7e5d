// Key-value transactions and block reads of a volume served over RPC, against the same calls
// made directly: kv get and put through the key-value RPC client (in-process pipe and Unix
// socket) and block reads through the client-side proxy volume.
#include <benchmark/benchmark.h>

#include <string>

#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/rpc/client/client.h"
#include "db/kvtx/rpc/rpctest/link.h"
#include "db/kvtx/rpc/server/server.h"
#include "db/volume/rpc/client/proxy.h"
#include "db/volume/rpc/server/proxy.h"
#include "db/volume/testing/testing.h"

namespace {

using base::context::Background;
using db::kvtx::rpc::rpctest::Transport;

// 0: direct, 1: in-process pipe, 2: Unix socket.
struct KvSetup {
  std::shared_ptr<db::kvtx::inmem::Store> local = std::make_shared<db::kvtx::inmem::Store>();
  std::shared_ptr<::rpc::vrpc::Mux> mux = ::rpc::vrpc::NewMux();
  std::unique_ptr<db::kvtx::rpc::rpctest::Link> link;
  std::shared_ptr<db::kvtx::Store> store;
  explicit KvSetup(int mode) {
    if (mode == 0) {
      store = local;
      return;
    }
    (void)::kvtx::rpc::VRPCRegisterKvtx(*mux, db::kvtx::rpc::server::NewStore(local));
    link = db::kvtx::rpc::rpctest::Connect(mode == 1 ? Transport::kPipe : Transport::kUnix, mux);
    store = db::kvtx::rpc::client::NewStore(::kvtx::rpc::NewVRPCKvtxClient(link->client));
  }
};

void BM_KvGet(benchmark::State& state) {
  KvSetup s(static_cast<int>(state.range(0)));
  const auto ctx = Background();
  {
    auto tx = s.local->NewTransaction(ctx, true).value();
    for (int i = 0; i < 256; ++i) (void)tx->Set(ctx, "key/" + std::to_string(i), std::string(100, 'v'));
    (void)tx->Commit(ctx);
  }
  auto tx = s.store->NewTransaction(ctx, false).value();
  int i = 0;
  for (auto _ : state) {
    auto v = tx->Get(ctx, "key/" + std::to_string(i++ % 256));
    benchmark::DoNotOptimize(v);
  }
  tx->Discard();
}
BENCHMARK(BM_KvGet)->Arg(0)->Arg(1)->Arg(2)->ArgName("direct0_pipe1_unix2");

void BM_KvPut(benchmark::State& state) {
  KvSetup s(static_cast<int>(state.range(0)));
  const auto ctx = Background();
  auto tx = s.store->NewTransaction(ctx, true).value();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tx->Set(ctx, "key/" + std::to_string(i++ % 256), "value"));
  }
  tx->Discard();
}
BENCHMARK(BM_KvPut)->Arg(0)->Arg(1)->Arg(2)->ArgName("direct0_pipe1_unix2");

void BM_BlockRead(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const size_t size = 64 << 10;
  auto local = db::volume::testing::NewMemVolume();
  const auto ctx = Background();
  auto put = local->PutBlock(ctx, std::string(size, 'b'), nullptr).value();
  std::shared_ptr<db::volume::Volume> vol = local;
  std::shared_ptr<::rpc::vrpc::Mux> mux = ::rpc::vrpc::NewMux();
  std::unique_ptr<db::kvtx::rpc::rpctest::Link> link;
  if (mode != 0) {
    auto served = db::volume::rpc::server::NewProxyVolume(ctx, local);
    (void)db::volume::rpc::server::RegisterProxyVolumeWithPrefix(*mux, served, "");
    link = db::kvtx::rpc::rpctest::Connect(mode == 1 ? Transport::kPipe : Transport::kUnix, mux);
    auto info = db::volume::NewVolumeInfo(ctx, nullptr, *local).value();
    vol = db::volume::rpc::client::NewProxyVolume(
              &info, db::volume::rpc::client::NewServiceClients(link->client))
              .value();
  }
  for (auto _ : state) {
    auto data = vol->GetBlock(ctx, put.ref);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BlockRead)->Arg(0)->Arg(1)->Arg(2)->ArgName("direct0_pipe1_unix2");

}  // namespace
