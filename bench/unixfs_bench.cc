// The file system over blocks: buffered small writes through a handle, a host-folder sync of a
// tree that has not changed since the last one, and, on a memory store and on a disk volume beside
// the host file system (the floor), a 256 MiB file written and read in order, 10,000 small files
// created, and a 10,000-file tree synced to a host folder cold and again unchanged.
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
#include "db/volume/q9db/q9db.h"

namespace {

using namespace db::unixfs;

const NodeTypeFlags kFile(false, true, false);

Time At(int64_t s) { return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(s)); }

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ost-unixfs-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// A disk volume in a folder of its own, removed with it.
struct DiskStore {
  std::string dir = TempDir();
  db::volume::common::kvtx::VolumePtr vol;
  DiskStore() {
    db::volume::q9db::Config c;
    c.path = dir + "/volume.q9db";
    c.reserve_bytes = 1;
    c.volume_config.emplace().gc_interval_dur = "1h";
    auto v = db::volume::q9db::NewVolume(Context(), base::log::Logger(), c);
    if (!v) std::abort();
    vol = *v;
  }
  ~DiskStore() {
    (void)vol->Close();
    std::filesystem::remove_all(dir);
  }
};

// A block file system over a memory store, or a disk volume, behind a handle tree.
struct Tree {
  Context ctx;
  std::unique_ptr<DiskStore> disk;
  db::block::StorePtr store;
  std::shared_ptr<block::fs::Writer> writer = std::make_shared<block::fs::Writer>();
  FSHandlePtr root;
  explicit Tree(bool on_disk = false) {
    if (on_disk) {
      disk = std::make_unique<DiskStore>();
      store = disk->vol;
    } else {
      store = std::make_shared<db::block::MemStore>();
    }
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

// Fills t with folders "d<n>" of files "f<n>" holding content, each file written and synced.
void FillTree(Tree& t, int folders, int files, const std::vector<uint8_t>& content) {
  for (int d = 0; d < folders; ++d) {
    std::string dir = "d" + std::to_string(d);
    t.root->MkdirAll(t.ctx, {dir}, 0755, At(2));
    auto dh = t.root->Lookup(t.ctx, dir).value();
    for (int i = 0; i < files; ++i) {
      std::string name = "f" + std::to_string(i);
      dh->Mknod(t.ctx, false, {name}, kFile, 0644, At(2));
      auto fh = dh->Lookup(t.ctx, name).value();
      fh->WriteAt(t.ctx, 0, content, At(3));
      fh->Sync(t.ctx);
      fh->Release();
    }
    dh->Release();
  }
}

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
  FillTree(t, 10, 10, std::vector<uint8_t>(16384, 'y'));
  std::string out = TempDir();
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

// Backends of the side-by-side runs: the block file system on a memory store (0) and on a disk
// volume (1), and the host file system (2).
constexpr int kHost = 2;
const char* BackendName(int64_t b) { return b == 0 ? "memory" : b == 1 ? "disk volume" : "host"; }

constexpr int64_t kBigFile = int64_t{256} << 20;
constexpr size_t kChunk = size_t{1} << 20;

void BM_Write256MiB(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  state.SetLabel(BackendName(backend));
  std::vector<uint8_t> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  for (auto _ : state) {
    if (backend == kHost) {
      state.PauseTiming();
      std::string dir = TempDir();
      state.ResumeTiming();
      int fd = ::open((dir + "/f").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      for (int64_t off = 0; off < kBigFile; off += kChunk) {
        chunk[0] = static_cast<uint8_t>(off >> 20);
        if (::pwrite(fd, chunk.data(), chunk.size(), off) != static_cast<ssize_t>(chunk.size())) {
          std::abort();
        }
      }
      ::fsync(fd);
      ::close(fd);
      state.PauseTiming();
      std::filesystem::remove_all(dir);
      state.ResumeTiming();
      continue;
    }
    state.PauseTiming();
    Tree t(backend == 1);
    t.root->Mknod(t.ctx, false, {"f"}, kFile, 0644, At(2));
    auto f = t.root->Lookup(t.ctx, "f").value();
    state.ResumeTiming();
    for (int64_t off = 0; off < kBigFile; off += kChunk) {
      chunk[0] = static_cast<uint8_t>(off >> 20);  // no two chunks alike
      if (Error err = f->WriteAt(t.ctx, off, chunk, At(3))) state.SkipWithError(err.Message().c_str());
    }
    if (Error err = f->Sync(t.ctx)) state.SkipWithError(err.Message().c_str());
    if (t.disk) (void)t.disk->vol->Sync(t.ctx);
    state.PauseTiming();
    f->Release();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBigFile);
}
BENCHMARK(BM_Write256MiB)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Read256MiB(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  state.SetLabel(BackendName(backend));
  std::vector<uint8_t> chunk(kChunk, 'r');
  std::vector<uint8_t> buf(kChunk);
  if (backend == kHost) {
    std::string dir = TempDir();
    int fd = ::open((dir + "/f").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    for (int64_t off = 0; off < kBigFile; off += kChunk) {
      chunk[0] = static_cast<uint8_t>(off >> 20);
      if (::pwrite(fd, chunk.data(), chunk.size(), off) != static_cast<ssize_t>(chunk.size())) {
        std::abort();
      }
    }
    for (auto _ : state) {
      for (int64_t off = 0; off < kBigFile; off += kChunk) {
        if (::pread(fd, buf.data(), buf.size(), off) != static_cast<ssize_t>(buf.size())) std::abort();
      }
    }
    ::close(fd);
    std::filesystem::remove_all(dir);
    state.SetBytesProcessed(state.iterations() * kBigFile);
    return;
  }
  Tree t(backend == 1);
  t.root->Mknod(t.ctx, false, {"f"}, kFile, 0644, At(2));
  auto f = t.root->Lookup(t.ctx, "f").value();
  for (int64_t off = 0; off < kBigFile; off += kChunk) {
    chunk[0] = static_cast<uint8_t>(off >> 20);
    f->WriteAt(t.ctx, off, chunk, At(3));
  }
  if (Error err = f->Sync(t.ctx)) state.SkipWithError(err.Message().c_str());
  for (auto _ : state) {
    for (int64_t off = 0; off < kBigFile; off += kChunk) {
      auto [n, err] = f->ReadAt(t.ctx, off, buf);
      if (err || n != static_cast<int64_t>(buf.size())) {
        state.SkipWithError("short read");
        break;
      }
    }
  }
  f->Release();
  state.SetBytesProcessed(state.iterations() * kBigFile);
}
BENCHMARK(BM_Read256MiB)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kSmallFiles = 10000;

// 10,000 files of 512 bytes in 100 folders, made durable at the end.
void BM_Create10kFiles(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  state.SetLabel(BackendName(backend));
  std::vector<uint8_t> content(512, 's');
  for (auto _ : state) {
    if (backend == kHost) {
      state.PauseTiming();
      std::string dir = TempDir();
      state.ResumeTiming();
      for (int d = 0; d < 100; ++d) {
        std::string sub = dir + "/d" + std::to_string(d);
        std::filesystem::create_directory(sub);
        for (int i = 0; i < 100; ++i) {
          int fd = ::open((sub + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC,
                          0644);
          if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            std::abort();
          }
          ::close(fd);
        }
      }
      ::sync();
      state.PauseTiming();
      std::filesystem::remove_all(dir);
      state.ResumeTiming();
      continue;
    }
    state.PauseTiming();
    Tree t(backend == 1);
    state.ResumeTiming();
    FillTree(t, 100, 100, content);
    if (t.disk) (void)t.disk->vol->Sync(t.ctx);
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}
BENCHMARK(BM_Create10kFiles)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A tree of 10,000 files of 512 bytes in 100 folders, on a memory store, synced to a fresh host
// folder (cold, arg 0) or again onto an up-to-date one (unchanged, arg 1).
void BM_Sync10kFiles(benchmark::State& state) {
  const bool unchanged = state.range(0) == 1;
  state.SetLabel(unchanged ? "unchanged" : "cold");
  Tree t;
  FillTree(t, 100, 100, std::vector<uint8_t>(512, 'y'));
  std::string out = TempDir();
  if (unchanged) (void)sync::Sync(t.ctx, out, t.root, sync::DeleteMode::kDuring, nullptr);
  for (auto _ : state) {
    if (!unchanged) {
      state.PauseTiming();
      std::filesystem::remove_all(out);
      std::filesystem::create_directory(out);
      state.ResumeTiming();
    }
    if (Error err = sync::Sync(t.ctx, out, t.root, sync::DeleteMode::kDuring, nullptr)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  std::filesystem::remove_all(out);
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}
BENCHMARK(BM_Sync10kFiles)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
