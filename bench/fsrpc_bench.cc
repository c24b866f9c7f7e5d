// Reading one 4 MiB file of a block file system in 64 KiB reads: on its handle directly, and
// through the remote cursor client over an in-process pipe and over a Unix socket pair.
#include <benchmark/benchmark.h>

#include "base/task/task.h"
#include "db/block/memstore.h"
#include "db/unixfs/block/fs/fs.h"
#include "db/unixfs/rpc/client/client.h"
#include "db/unixfs/rpc/server/server.h"
#include "platform/sock/sock.h"
#include "rpc/vrpc/server.h"

namespace {

namespace uf = db::unixfs;
namespace vrpc = ::rpc::vrpc;
using base::context::Context;

constexpr size_t kFileSize = 4 << 20;
constexpr size_t kReadSize = 64 << 10;

struct BenchTree {
  Context ctx;
  std::shared_ptr<db::block::MemStore> store = std::make_shared<db::block::MemStore>();
  std::shared_ptr<uf::block::fs::Writer> writer = std::make_shared<uf::block::fs::Writer>();
  uf::block::fs::FSPtr fs;
  uf::FSHandlePtr root;

  BenchTree() {
    auto [tx, at] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    uf::block::TimestampPtr ts;
    ts.emplace().seconds = 1;
    at.SetBlock(uf::block::NewFSNode(uf::block::NodeType_DIRECTORY, 0755, ts), true);
    auto written = tx->Write(ctx, false);
    db::bucket::lookup::Cursor bls;
    bls.SetTransactionStore(store);
    bls.SetRootRef(written.ref.get());
    fs = uf::block::fs::NewFS(ctx, uf::block::NodeType_DIRECTORY, std::move(bls), writer);
    writer->SetFS(fs);
    root = uf::NewFSHandle(fs);
    const uf::NodeTypeFlags file(false, true, false);
    (void)root->Mknod(ctx, false, {"f"}, file, 0644, std::nullopt);
    auto f = root->Lookup(ctx, "f");
    std::vector<uint8_t> data(kFileSize);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131);
    (void)(*f)->WriteAt(ctx, 0, data, std::nullopt);
    (void)(*f)->Sync(ctx);
    (*f)->Release();
  }
  ~BenchTree() { root->Release(); }
};

void ReadFile(benchmark::State& state, const uf::FSHandlePtr& f) {
  Context ctx;
  std::vector<uint8_t> buf(kReadSize);
  for (auto _ : state) {
    for (int64_t off = 0; off < static_cast<int64_t>(kFileSize);) {
      auto [n, err] = f->ReadAt(ctx, off, buf);
      if (n <= 0) {
        state.SkipWithError(err ? err.Message().c_str() : "short read");
        return;
      }
      off += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_FileReadDirect(benchmark::State& state) {
  BenchTree t;
  auto f = t.root->Lookup(t.ctx, "f");
  ReadFile(state, *f);
  (*f)->Release();
}
BENCHMARK(BM_FileReadDirect)->UseRealTime();

void BM_FileReadRemote(benchmark::State& state) {
  BenchTree t;
  auto served = uf::NewFSHandle(t.fs);
  auto svc = uf::rpc::server::NewFSCursorServiceWithHandle(served);
  auto mux = vrpc::NewMux();
  (void)mux->Register(::unixfs::rpc::NewVRPCFSCursorServiceHandler(svc));
  auto server = vrpc::NewServer(mux);
  auto [life, stop] = base::context::WithCancel(Context());
  std::shared_ptr<vrpc::Client> cc;
  std::vector<std::shared_ptr<vrpc::MuxedConn>> conns;
  if (state.range(0) == 0) {
    cc = vrpc::NewClient(vrpc::NewServerPipe(server));
  } else {
    auto pair = platform::sock::Pair();
    auto sc = *vrpc::NewMuxedConn(std::move(pair->second), false);
    base::task::Start([server, sc, life = life] { server->AcceptMuxedConn(life, sc); });
    auto clc = *vrpc::NewMuxedConn(std::move(pair->first), true);
    conns = {sc, clc};
    cc = vrpc::NewClientWithMuxedConn(clc);
  }
  auto root = uf::rpc::client::BuildFSHandle(t.ctx, ::unixfs::rpc::NewVRPCFSCursorServiceClient(cc));
  auto f = (*root)->Lookup(t.ctx, "f");
  ReadFile(state, *f);
  (*f)->Release();
  (*root)->Release();
  stop();
  for (auto& c : conns) c->Close();
  svc->Release(true);
  served->Release();
}
BENCHMARK(BM_FileReadRemote)->Arg(0)->Arg(1)->ArgName("socket")->UseRealTime();

}  // namespace
