// The block volume over the database engine beside the same block store over LMDB and RocksDB:
// owned block puts and block reads per second. The key-value adaptors of LMDB and RocksDB are
// written for this benchmark only: a transaction buffers its writes and commits them in one
// durable engine write. The block store directly over the database engine is the floor (what the
// volume adds: the reference graph's edges in the same commit).
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/testing/tempdir.h"
#include "db/block/store/kvtx/kvtx.h"
#include "db/kvtx/kvtx.h"
#include "db/q9db/db.h"
#include "db/volume/common/kvtx/volume.h"

namespace {

namespace fs = std::filesystem;
using base::context::Background;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;

std::string Dir(const std::string& name) {
  auto d = fs::path(base::testing::ProcessDir("ost-volume-bench")) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

// A transaction that reads through to the engine and applies its writes at commit.
class BufferedTx : public db::kvtx::Tx {
 public:
  using ReadFn = std::function<std::optional<std::string>(std::string_view)>;
  using CommitFn = std::function<Error(const std::map<std::string, std::optional<std::string>>&)>;
  BufferedTx(ReadFn read, CommitFn commit) : read_(std::move(read)), commit_(std::move(commit)) {}

  Error Commit(const Context&) override { return writes_.empty() ? Error() : commit_(writes_); }
  void Discard() override { writes_.clear(); }
  Error Delete(const Context&, std::string_view key) override {
    writes_[std::string(key)] = std::nullopt;
    return nullptr;
  }
  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    auto v = Get(ctx, key);
    return v->has_value();
  }
  Result<std::optional<std::string>> Get(const Context&, std::string_view key) override {
    if (auto it = writes_.find(std::string(key)); it != writes_.end()) return it->second;
    return read_(key);
  }
  db::kvtx::IteratorPtr Iterate(const Context&, std::string_view, bool, bool) override {
    return db::kvtx::NewErrIterator(base::errors::New("not in this benchmark"));
  }
  Error ScanPrefix(const Context&, std::string_view, const db::kvtx::ScanFn&) override {
    return base::errors::New("not in this benchmark");
  }
  Error ScanPrefixKeys(const Context&, std::string_view, const db::kvtx::ScanKeysFn&) override {
    return base::errors::New("not in this benchmark");
  }
  Error Set(const Context&, std::string_view key, std::string_view value) override {
    writes_[std::string(key)] = std::string(value);
    return nullptr;
  }
  Result<uint64_t> Size(const Context&) override { return 0; }

 private:
  ReadFn read_;
  CommitFn commit_;
  std::map<std::string, std::optional<std::string>> writes_;
};

class LmdbStore final : public db::kvtx::Store {
 public:
  explicit LmdbStore(const std::string& dir) {
    mdb_env_create(&env_);
    mdb_env_set_mapsize(env_, size_t(8) << 30);
    if (mdb_env_open(env_, dir.c_str(), 0, 0600)) std::abort();
    MDB_txn* t;
    mdb_txn_begin(env_, nullptr, 0, &t);
    mdb_dbi_open(t, nullptr, 0, &dbi_);
    mdb_txn_commit(t);
  }
  ~LmdbStore() override { mdb_env_close(env_); }
  Result<db::kvtx::TxPtr> NewTransaction(const Context&, bool) override {
    auto read = [this](std::string_view k) -> std::optional<std::string> {
      MDB_txn* t;
      mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t);
      MDB_val kk{k.size(), const_cast<char*>(k.data())}, vv;
      std::optional<std::string> out;
      if (mdb_get(t, dbi_, &kk, &vv) == 0) out.emplace(static_cast<char*>(vv.mv_data), vv.mv_size);
      mdb_txn_abort(t);
      return out;
    };
    auto commit = [this](const auto& writes) -> Error {
      MDB_txn* t;
      mdb_txn_begin(env_, nullptr, 0, &t);
      for (const auto& [k, v] : writes) {
        MDB_val kk{k.size(), const_cast<char*>(k.data())};
        if (v) {
          MDB_val vv{v->size(), const_cast<char*>(v->data())};
          mdb_put(t, dbi_, &kk, &vv, 0);
        } else {
          mdb_del(t, dbi_, &kk, nullptr);
        }
      }
      return mdb_txn_commit(t) ? base::errors::New("lmdb commit failed") : Error();
    };
    return db::kvtx::TxPtr(new BufferedTx(read, commit));
  }

 private:
  MDB_env* env_;
  MDB_dbi dbi_;
};

class RocksStore final : public db::kvtx::Store {
 public:
  explicit RocksStore(const std::string& dir) {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* d;
    if (!rocksdb::DB::Open(o, dir, &d).ok()) std::abort();
    db_.reset(d);
    wo_.sync = true;
  }
  Result<db::kvtx::TxPtr> NewTransaction(const Context&, bool) override {
    auto read = [this](std::string_view k) -> std::optional<std::string> {
      std::string v;
      if (!db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(k.data(), k.size()), &v).ok()) {
        return std::nullopt;
      }
      return v;
    };
    auto commit = [this](const auto& writes) -> Error {
      rocksdb::WriteBatch b;
      for (const auto& [k, v] : writes) {
        if (v) {
          b.Put(k, *v);
        } else {
          b.Delete(k);
        }
      }
      return db_->Write(wo_, &b).ok() ? Error() : base::errors::New("rocksdb write failed");
    };
    return db::kvtx::TxPtr(new BufferedTx(read, commit));
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions wo_;
};

struct Subject {
  std::shared_ptr<db::kvtx::Store> kv;
  std::shared_ptr<db::block::StoreOps> blocks;
  db::volume::common::kvtx::VolumePtr volume;  // the disk volume case only
};

std::shared_ptr<const db::store::kvkey::Config> Layout() {
  return std::make_shared<const db::store::kvkey::Config>(db::store::kvkey::DefaultConfig());
}

Subject Make(int which) {
  Subject s;
  std::string dir = Dir("case" + std::to_string(which));
  if (which == 0 || which == 3) {
    auto d = db::q9db::DB::Open(dir + "/volume.q9db", {});
    if (!d) std::abort();
    s.kv = std::shared_ptr<db::q9db::DB>(std::move(*d));
  } else if (which == 1) {
    s.kv = std::make_shared<LmdbStore>(dir);
  } else {
    s.kv = std::make_shared<RocksStore>(dir);
  }
  if (which == 0) {
    auto v = db::volume::common::kvtx::NewVolume(Background(), "bench", Layout(), s.kv, nullptr,
                                                 false, false, nullptr, nullptr);
    if (!v) std::abort();
    s.volume = *v;
    s.blocks = *v;
  } else {
    s.blocks = std::make_shared<db::block::store::kvtx::KVTxBlock>(
        std::make_shared<const db::store::kvkey::KVKey>(Layout()), s.kv,
        net::hash::HashType_SHA256, true);
  }
  return s;
}

const char* kNames[] = {"disk_volume", "lmdb", "rocksdb", "raw_engine"};

// Durable puts of new 1 KiB blocks: owned puts through the volume (one commit with their edges,
// then a sync), plain puts through the other block stores (one durable commit each).
void BM_PutBlock(benchmark::State& state) {
  Subject s = Make(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  db::block::PutOpts opts;
  opts.refs_known = true;
  uint64_t n = 0;
  const Context ctx = Background();
  for (auto _ : state) {
    std::string data = std::to_string(n++) + std::string(1024, 'b');
    if (s.volume) {
      if (!s.volume->PrepareOwnedBlock(ctx, "bench", data, &opts)) std::abort();
      if (!s.volume->Sync(ctx)) std::abort();
    } else {
      if (!s.blocks->PutBlock(ctx, data, &opts)) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (s.volume) (void)s.volume->Close();
}

void BM_GetBlock(benchmark::State& state) {
  Subject s = Make(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  db::block::PutOpts opts;
  opts.refs_known = true;
  const Context ctx = Background();
  std::vector<db::block::BlockRef> refs;
  for (int i = 0; i < 2000; ++i) {
    auto put = s.blocks->PutBlock(ctx, std::to_string(i) + std::string(1024, 'g'), &opts);
    if (!put) std::abort();
    refs.push_back(put->ref);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto got = s.blocks->GetBlock(ctx, refs[i++ % refs.size()]);
    if (!got || !*got) std::abort();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  if (s.volume) (void)s.volume->Close();
}

BENCHMARK(BM_PutBlock)->DenseRange(0, 3)->UseRealTime();
BENCHMARK(BM_GetBlock)->DenseRange(0, 3)->UseRealTime();

}  // namespace
