// The database engine in steady state beside RocksDB (sync writes) and SQLite (WAL,
// synchronous=FULL): a fixed set of live keys with 4 KiB values rewritten and deleted in durable
// batches until far more than 64 MiB has been written, so that several checkpoints run. Reports
// write amplification (bytes passed to write calls per byte of user data), space amplification
// (disk bytes of the engine's files per live byte at the end) and the 99th percentile commit
// latency; and the engine's recovery time against the length of its log.
//
//   build/bench/bench/bench_q9db_ckpt
// Q9DB_BENCH_DIR picks the folder of the files (default: the temporary folder);
// Q9DB_BENCH_MIB the user bytes written by the steady-state run (default 256).
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/tempdir.h"
#include "db/q9db/db.h"

namespace {

namespace fs = std::filesystem;
using base::context::Background;

std::string Dir(const std::string& name) {
  const char* env = std::getenv("Q9DB_BENCH_DIR");
  fs::path d = fs::path(base::testing::ProcessDir("ost-q9db-ckpt-bench", env ? fs::path(env) : fs::path())) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

// Bytes this process has passed to write calls so far.
int64_t WrittenBytes() {
  std::ifstream f("/proc/self/io");
  std::string k;
  int64_t v;
  while (f >> k >> v) {
    if (k == "wchar:") return v;
  }
  return 0;
}

int64_t DiskBytes(const std::string& dir) {
  int64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += int64_t(st.st_blocks) * 512;
  }
  return n;
}

std::string Key(int i) { return "h/b/" + std::to_string(100000000 + i) + std::string(29, 'k'); }

struct Op {
  std::string key;
  bool del;
};

struct Engine {
  virtual ~Engine() = default;
  // One durable commit.
  virtual void Commit(const std::vector<Op>& ops, const std::string& val) = 0;
};

struct Q9 : Engine {
  explicit Q9(const std::string& dir) {
    db::q9db::Options o;
    o.single_process = true;
    db = std::move(*db::q9db::DB::Open(dir + "/db", o));
  }
  ~Q9() override { db->Close(); }
  void Commit(const std::vector<Op>& ops, const std::string& val) override {
    auto tx = db->NewTransaction(Background(), true);
    for (const Op& op : ops) {
      if (op.del) {
        (*tx)->Delete(Background(), op.key);
      } else {
        (*tx)->Set(Background(), op.key, val);
      }
    }
    if ((*tx)->Commit(Background())) std::abort();
  }
  std::unique_ptr<db::q9db::DB> db;
};

struct Rocks : Engine {
  explicit Rocks(const std::string& dir) {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* d;
    if (!rocksdb::DB::Open(o, dir, &d).ok()) std::abort();
    db.reset(d);
    wo.sync = true;
  }
  void Commit(const std::vector<Op>& ops, const std::string& val) override {
    rocksdb::WriteBatch b;
    for (const Op& op : ops) {
      if (op.del) {
        b.Delete(op.key);
      } else {
        b.Put(op.key, val);
      }
    }
    if (!db->Write(wo, &b).ok()) std::abort();
  }
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::WriteOptions wo;
};

struct Sqlite : Engine {
  explicit Sqlite(const std::string& dir) {
    sqlite3_open((dir + "/db").c_str(), &c);
    sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    sqlite3_exec(c, "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr,
                 nullptr);
    sqlite3_prepare_v2(c, "INSERT OR REPLACE INTO kv VALUES(?, ?)", -1, &put, nullptr);
    sqlite3_prepare_v2(c, "DELETE FROM kv WHERE k = ?", -1, &del, nullptr);
  }
  ~Sqlite() override {
    sqlite3_finalize(put);
    sqlite3_finalize(del);
    sqlite3_close(c);
  }
  void Commit(const std::vector<Op>& ops, const std::string& val) override {
    sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
    for (const Op& op : ops) {
      sqlite3_stmt* s = op.del ? del : put;
      sqlite3_bind_blob(s, 1, op.key.data(), int(op.key.size()), SQLITE_STATIC);
      if (!op.del) sqlite3_bind_blob(s, 2, val.data(), int(val.size()), SQLITE_STATIC);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    if (sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3* c;
  sqlite3_stmt* put;
  sqlite3_stmt* del;
};

// 16,384 live keys of 4 KiB (64 MiB live); each durable commit rewrites 16 keys, and every
// fourth commit also deletes 16 keys that a later commit writes again.
template <class E>
void BM_SteadyState(benchmark::State& state) {
  const char* env = std::getenv("Q9DB_BENCH_MIB");
  int64_t total = int64_t(env ? std::atoi(env) : 256) << 20;
  const int live = 16384, batch = 16;
  const std::string val(4096, 'v');
  for (auto _ : state) {
    std::string dir = Dir("steady");
    auto e = std::make_unique<E>(dir);
    std::vector<Op> ops;
    for (int i = 0; i < live; i += 256) {
      ops.clear();
      for (int j = i; j < i + 256; j++) ops.push_back({Key(j), false});
      e->Commit(ops, val);
    }
    int64_t w0 = WrittenBytes(), user = 0;
    std::vector<double> lat;
    uint64_t x = 1;
    for (int n = 0; user < total; n++) {
      ops.clear();
      for (int j = 0; j < batch; j++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        ops.push_back({Key(int((x >> 33) % live)), n % 4 == 3 && j % 2 == 0});
        if (!ops.back().del) user += 4096 + int64_t(ops.back().key.size());
      }
      auto t0 = std::chrono::steady_clock::now();
      e->Commit(ops, val);
      lat.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    int64_t written = WrittenBytes() - w0;
    std::sort(lat.begin(), lat.end());
    state.counters["write_amp"] = double(written) / double(user);
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
    state.counters["commits"] = double(lat.size());
    e.reset();
    state.counters["space_amp"] = double(DiskBytes(dir)) / (double(live) * 4096);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_SteadyState<Q9>)->Name("SteadyState/q9db")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SteadyState<Rocks>)
    ->Name("SteadyState/rocksdb")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SteadyState<Sqlite>)
    ->Name("SteadyState/sqlite")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Opening a file whose log holds `records` commits since the last checkpoint.
void BM_Recovery(benchmark::State& state) {
  std::string dir = Dir("recovery");
  db::q9db::Options o;
  o.checkpoint_min = o.checkpoint_max = int64_t(256) << 20;  // no checkpoint: all in the log
  o.relocate_budget = -1;
  {
    auto db = std::move(*db::q9db::DB::Open(dir + "/db", o));
    for (int64_t i = 0; i < state.range(0); i++) {
      auto tx = db->NewTransaction(Background(), true);
      (*tx)->Set(Background(), Key(int(i)), std::string(100, 'v'));
      if (db::kvtx::CommitOrdered(Background(), **tx)) std::abort();
    }
    db->Close();
  }
  for (auto _ : state) {
    auto db = std::move(*db::q9db::DB::Open(dir + "/db", o));
    benchmark::DoNotOptimize(db->Seq());
    state.PauseTiming();
    db->Close();
    state.ResumeTiming();
  }
  state.counters["records"] = double(state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_Recovery)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
