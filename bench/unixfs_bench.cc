// The file system over blocks: buffered small writes through a handle, and a host-folder sync of
// a tree that has not changed since the last one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "db/block/memstore.h"
#include "db/bucket/lookup/lookup.h"
#include "db/unixfs/block/fs/fs.h"
#include "db/unixfs/handle.h"
#include "db/unixfs/sync/sync.h"

namespace {

using namespace db::unixfs;

const NodeTypeFlags kFile(false, true, false);

Time At(int64_t s) { return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(s)); }

// A block file system over a memory store behind a handle tree.
struct Tree {
  Context ctx;
  std::shared_ptr<db::block::MemStore> store = std::make_shared<db::block::MemStore>();
  std::shared_ptr<block::fs::Writer> writer = std::make_shared<block::fs::Writer>();
  FSHandlePtr root;
  Tree() {
    auto [tx, at] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    auto node = block::NewFSNode(block::NodeType_DIRECTORY, 0755, block::ToTimestamp(At(1), false));
    at.SetBlock(node, true);
    auto w = tx->Write(ctx, false);
    db::bucket::lookup::Cursor bls;
    bls.SetTransactionStore(store);
    bls.SetRootRef(w.ref.get());
    auto fs = block::fs::NewFS(ctx, block::NodeType_DIRECTORY, std::move(bls), writer);
    writer->SetFS(fs);
    root = NewFSHandle(fs);
  }
  ~Tree() { root->Release(); }
};

// 250 writes of 4 KiB into one file, then the flush: one backing write of 1,024,000 bytes.
void BM_BufferedSmallWrites(benchmark::State& state) {
  std::vector<uint8_t> chunk(4096, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    Tree t;
    t.root->Mknod(t.ctx, false, {"f"}, kFile, 0644, At(2));
    auto f = t.root->Lookup(t.ctx, "f").value();
    state.ResumeTiming();
    for (int i = 0; i < 250; ++i) f->WriteAt(t.ctx, int64_t{i} * 4096, chunk, At(3));
    if (Error err = f->Sync(t.ctx)) state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    f->Release();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 250 * 4096);
}
BENCHMARK(BM_BufferedSmallWrites)->Unit(benchmark::kMillisecond);

// A tree of 100 files of 16 KiB in 10 folders synced again onto an up-to-date host folder.
void BM_SyncUnchanged(benchmark::State& state) {
  Tree t;
  std::vector<uint8_t> content(16384, 'y');
  for (int d = 0; d < 10; ++d) {
    std::string dir = "d" + std::to_string(d);
    t.root->MkdirAll(t.ctx, {dir}, 0755, At(2));
    auto dh = t.root->Lookup(t.ctx, dir).value();
    for (int i = 0; i < 10; ++i) {
      std::string name = "f" + std::to_string(i);
      dh->Mknod(t.ctx, false, {name}, kFile, 0644, At(2));
      auto fh = dh->Lookup(t.ctx, name).value();
      fh->WriteAt(t.ctx, 0, content, At(3));
      fh->Sync(t.ctx);
      fh->Release();
    }
    dh->Release();
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "ost-unixfs-bench-XXXXXX").string();
  std::string out = ::mkdtemp(tmpl.data());
  if (Error err = sync::Sync(t.ctx, out, t.root, sync::DeleteMode::kDuring, nullptr)) {
    state.SkipWithError(err.Message().c_str());
  }
  for (auto _ : state) {
    if (Error err = sync::Sync(t.ctx, out, t.root, sync::DeleteMode::kDuring, nullptr)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  std::filesystem::remove_all(out);
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SyncUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
