// The database engine beside LMDB, SQLite (WAL, synchronous=FULL) and RocksDB (sync writes) on
// the same data: keys "h/b/" followed by a 38-byte reference, values of 100 B and 4 KiB in
// random order, every commit durable.
//
//   build/bench/bench/bench_q9db --benchmark_filter=Commit
// The program is also the second process of the commit-to-visible benchmark.
// Q9DB_BENCH_DIR picks the folder of the files (default: the temporary folder); Q9DB_BENCH_KEYS
// the number of keys of the read benchmarks (default 200000); Q9DB_BENCH_VALUE_CACHE the bytes of
// verified value extents the engine keeps in memory (default: the engine's own default).
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <rocksdb/db.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/tempdir.h"
#include "db/q9db/db.h"

namespace {

namespace fs = std::filesystem;
using base::context::Background;

std::string Dir(const std::string& name) {
  const char* env = std::getenv("Q9DB_BENCH_DIR");
  fs::path d = fs::path(base::testing::ProcessDir("ost-q9db-bench", env ? fs::path(env) : fs::path())) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

size_t ReadKeys() {
  const char* env = std::getenv("Q9DB_BENCH_KEYS");
  return env ? std::strtoull(env, nullptr, 10) : 200000;
}

std::string Key(uint64_t i) {
  std::mt19937_64 r(i);
  std::string k = "h/b/";
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int j = 0; j < 38; j++) k.push_back(digits[r() % 62]);
  return k;
}

std::string Val(size_t n, uint64_t i) { return std::string(n, char('a' + i % 26)); }

// One engine behind a common face: Put commits one key durably; Get and Scan read.
struct Engine {
  virtual ~Engine() = default;
  virtual void Put(const std::string& k, const std::string& v) = 0;
  virtual bool Get(const std::string& k, std::string* v) = 0;
  virtual size_t Scan(const std::string& from, size_t n) = 0;
};

struct Q9 : Engine {
  explicit Q9(const std::string& dir) {
    db::q9db::Options o;
    if (const char* env = std::getenv("Q9DB_BENCH_VALUE_CACHE")) {
      o.value_cache_bytes = std::strtoll(env, nullptr, 10);
    }
    db = std::move(*db::q9db::DB::Open(dir + "/db", o));
  }
  ~Q9() override { db->Close(); }
  void Put(const std::string& k, const std::string& v) override {
    auto tx = db->NewTransaction(Background(), true);
    (*tx)->Set(Background(), k, v);
    if ((*tx)->Commit(Background())) std::abort();
  }
  bool Get(const std::string& k, std::string* v) override {
    auto tx = db->NewTransaction(Background(), false);
    auto r = (*tx)->Get(Background(), k);
    if (!r || !*r) return false;
    *v = std::move(**r);
    return true;
  }
  size_t Scan(const std::string& from, size_t n) override {
    auto tx = db->NewTransaction(Background(), false);
    auto it = (*tx)->Iterate(Background(), "h/b/", true, false);
    it->Seek(from);
    size_t got = 0;
    for (bool ok = it->Valid(); ok && got < n; ok = it->Next()) {
      benchmark::DoNotOptimize(it->Value());
      got++;
    }
    return got;
  }
  std::unique_ptr<db::q9db::DB> db;
};

struct Lmdb : Engine {
  explicit Lmdb(const std::string& dir) {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(8) << 30);
    mdb_env_set_maxreaders(env, 256);
    if (mdb_env_open(env, dir.c_str(), 0, 0644)) std::abort();
    MDB_txn* t;
    mdb_txn_begin(env, nullptr, 0, &t);
    mdb_dbi_open(t, nullptr, 0, &dbi);
    mdb_txn_commit(t);
  }
  ~Lmdb() override { mdb_env_close(env); }
  void Put(const std::string& k, const std::string& v) override {
    MDB_txn* t;
    mdb_txn_begin(env, nullptr, 0, &t);
    MDB_val kk{k.size(), const_cast<char*>(k.data())}, vv{v.size(), const_cast<char*>(v.data())};
    mdb_put(t, dbi, &kk, &vv, 0);
    if (mdb_txn_commit(t)) std::abort();
  }
  bool Get(const std::string& k, std::string* v) override {
    MDB_txn* t;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &t);
    MDB_val kk{k.size(), const_cast<char*>(k.data())}, vv;
    bool ok = mdb_get(t, dbi, &kk, &vv) == 0;
    if (ok) v->assign(static_cast<char*>(vv.mv_data), vv.mv_size);
    mdb_txn_abort(t);
    return ok;
  }
  size_t Scan(const std::string& from, size_t n) override {
    MDB_txn* t;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &t);
    MDB_cursor* c;
    mdb_cursor_open(t, dbi, &c);
    MDB_val kk{from.size(), const_cast<char*>(from.data())}, vv;
    size_t got = 0;
    for (int rc = mdb_cursor_get(c, &kk, &vv, MDB_SET_RANGE); rc == 0 && got < n;
         rc = mdb_cursor_get(c, &kk, &vv, MDB_NEXT)) {
      benchmark::DoNotOptimize(vv.mv_data);
      got++;
    }
    mdb_cursor_close(c);
    mdb_txn_abort(t);
    return got;
  }
  MDB_env* env;
  MDB_dbi dbi;
};

struct Sqlite : Engine {
  explicit Sqlite(const std::string& dir) : path(dir + "/db") {}
  // One connection per thread, as SQLite wants.
  sqlite3* Conn() {
    thread_local std::map<std::string, sqlite3*> conns;
    sqlite3*& c = conns[path];
    if (!c) {
      sqlite3_open(path.c_str(), &c);
      sqlite3_busy_timeout(c, 60000);
      sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                   nullptr);
      sqlite3_exec(c, "CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID",
                   nullptr, nullptr, nullptr);
    }
    return c;
  }
  void Put(const std::string& k, const std::string& v) override {
    sqlite3* c = Conn();
    sqlite3_stmt* s;
    sqlite3_prepare_v2(c, "INSERT OR REPLACE INTO kv VALUES(?,?)", -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, k.data(), int(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, v.data(), int(v.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_finalize(s);
  }
  bool Get(const std::string& k, std::string* v) override {
    sqlite3* c = Conn();
    sqlite3_stmt* s;
    sqlite3_prepare_v2(c, "SELECT v FROM kv WHERE k=?", -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, k.data(), int(k.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(s) == SQLITE_ROW;
    if (ok) {
      v->assign(static_cast<const char*>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
    }
    sqlite3_finalize(s);
    return ok;
  }
  size_t Scan(const std::string&, size_t) override { return 0; }
  std::string path;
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
  void Put(const std::string& k, const std::string& v) override {
    if (!db->Put(wo, k, v).ok()) std::abort();
  }
  bool Get(const std::string& k, std::string* v) override {
    return db->Get(rocksdb::ReadOptions(), k, v).ok();
  }
  size_t Scan(const std::string& from, size_t n) override {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    size_t got = 0;
    for (it->Seek(from); it->Valid() && got < n; it->Next()) {
      benchmark::DoNotOptimize(it->value().data());
      got++;
    }
    return got;
  }
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::WriteOptions wo;
};

template <class E>
std::shared_ptr<E> Make(const std::string& name) {
  return std::make_shared<E>(Dir(name));
}

// Durable commits of one key each, from `threads` committers at once.
template <class E>
void BM_Commit(benchmark::State& state) {
  static std::shared_ptr<E> e;
  static std::atomic<uint64_t> next{0};
  size_t vlen = size_t(state.range(0));
  static std::chrono::steady_clock::time_point t0;
  if (state.thread_index() == 0) {
    e = Make<E>("commit");
    t0 = std::chrono::steady_clock::now();
  }
  // Benchmark threads start their loops together after the setup of thread 0.
  for (auto _ : state) {
    uint64_t i = next.fetch_add(1);
    e->Put(Key(i), Val(vlen, i));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // How many commits shared each durable flush (group commit).
    if constexpr (std::is_same_v<E, Q9>) {
      double flushes = double(std::max<uint64_t>(1, e->db->Flushes()));
      state.counters["commits_per_flush"] =
          benchmark::Counter(double(state.iterations()) * state.threads() / flushes);
      // The mean durable flush, and the share of the run during which one was running: below 1,
      // the disk waited for the committers.
      double flush_ns = double(e->db->Stats().flush_time.count());
      double wall_ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count());
      state.counters["flush_us"] = benchmark::Counter(flush_ns / flushes / 1000);
      state.counters["flush_busy"] = benchmark::Counter(flush_ns / wall_ns);
    }
    e.reset();
  }
}

template <class E>
std::shared_ptr<E> Load(size_t vlen) {
  auto e = Make<E>("read" + std::to_string(vlen));
  size_t n = ReadKeys();
  if constexpr (std::is_same_v<E, Q9>) {
    // One commit per 1,000 keys, to load quickly.
    for (size_t i = 0; i < n; i += 1000) {
      auto tx = e->db->NewTransaction(Background(), true);
      for (size_t j = i; j < std::min(n, i + 1000); j++) {
        (*tx)->Set(Background(), Key(j), Val(vlen, j));
      }
      (*tx)->Commit(Background());
    }
    // Warm means checkpointed: the keys sit in the tree, as in a database of this size they
    // mostly would, and not in the overlay of commits since the last checkpoint.
    if (e->db->Checkpoint(Background())) std::abort();
  } else if constexpr (std::is_same_v<E, Lmdb>) {
    MDB_txn* t;
    mdb_txn_begin(e->env, nullptr, 0, &t);
    for (size_t j = 0; j < n; j++) {
      std::string k = Key(j), v = Val(vlen, j);
      MDB_val kk{k.size(), k.data()}, vv{v.size(), v.data()};
      mdb_put(t, e->dbi, &kk, &vv, 0);
    }
    mdb_txn_commit(t);
  } else {
    rocksdb::WriteOptions wo;
    for (size_t j = 0; j < n; j++) e->db->Put(wo, Key(j), Val(vlen, j));
  }
  std::string v;
  for (size_t j = 0; j < n; j++) e->Get(Key(j), &v);  // warm
  return e;
}

// The loaded databases of the read benchmarks, closed by main before the program's statics go.
std::mutex loaded_mu;
std::vector<std::shared_ptr<Engine>> loaded_all;

template <class E>
std::shared_ptr<E> Loaded(size_t vlen) {
  static std::map<size_t, std::weak_ptr<E>> loaded;
  std::lock_guard l(loaded_mu);
  if (auto e = loaded[vlen].lock()) return e;
  auto e = Load<E>(vlen);
  loaded[vlen] = e;
  loaded_all.push_back(e);
  return e;
}

// The keys the read benchmarks ask for, made before they run so that making a key (a few
// microseconds) is not timed with the read.
const std::vector<std::string>& ReadOrder() {
  static const std::vector<std::string> keys = [] {
    std::mt19937_64 r(1);
    size_t n = ReadKeys();
    std::vector<std::string> out(1 << 16);
    for (std::string& k : out) k = Key(r() % n);
    return out;
  }();
  return keys;
}

template <class E>
void BM_PointRead(benchmark::State& state) {
  auto e = Loaded<E>(size_t(state.range(0)));
  const auto& keys = ReadOrder();
  size_t i = 0;
  std::string v;
  for (auto _ : state) {
    if (!e->Get(keys[i++ % keys.size()], &v)) state.SkipWithError("missing key");
  }
  state.SetItemsProcessed(state.iterations());
}

template <class E>
void BM_Scan1000(benchmark::State& state) {
  auto e = Loaded<E>(size_t(state.range(0)));
  const auto& keys = ReadOrder();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(e->Scan(keys[i++ % keys.size()], 1000));
  state.SetItemsProcessed(state.iterations() * 1000);
}

#define COMMITS(E)                                                         \
  BENCHMARK(BM_Commit<E>)->Arg(100)->Arg(4096)->Threads(1)->UseRealTime(); \
  BENCHMARK(BM_Commit<E>)->Arg(100)->Arg(4096)->Threads(8)->UseRealTime();
COMMITS(Q9)
COMMITS(Lmdb)
COMMITS(Sqlite)
COMMITS(Rocks)

#define READS(E)                                                  \
  BENCHMARK(BM_PointRead<E>)->Arg(100)->Arg(4096)->UseRealTime(); \
  BENCHMARK(BM_Scan1000<E>)->Arg(100)->Arg(4096)->UseRealTime();
READS(Q9)
READS(Lmdb)
READS(Rocks)

// Commit-to-visible latency in a second process: this process commits one key (ordered, so that
// no flush is waited for) and the other process, started from this same program, reports as
// soon as its database has seen the commit through the change signal. The time is the whole
// round: the commit, the signal, the other process's refresh and its report back.
constexpr char kVisibleChild[] = "--q9db-visible-child";

int VisibleChild(const char* path) {
  auto db = db::q9db::DB::Open(path, {});
  if (!db) return 1;
  char one = 1;
  if (::write(1, &one, 1) != 1) return 1;
  for (uint64_t seen = (*db)->Seq();;) {
    if ((*db)->WaitSeq(Background(), seen + 1)) return 0;
    seen = (*db)->Seq();
    if (::write(1, &one, 1) != 1) return 0;
  }
}

void BM_CommitToVisibleInOtherProcess(benchmark::State& state) {
  std::string path = Dir("visible") + "/db";
  auto db = std::move(*db::q9db::DB::Open(path, {}));
  int p[2];
  if (::pipe(p) != 0) std::abort();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) std::abort();
  self[n] = 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::execl(self, self, kVisibleChild, path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(p[1]);
  char ack;
  if (::read(p[0], &ack, 1) != 1) std::abort();  // the other process has the file open
  uint64_t i = 0;
  for (auto _ : state) {
    auto tx = db->NewTransaction(Background(), true);
    (*tx)->Set(Background(), Key(i), Val(100, i));
    i++;
    if (db::kvtx::CommitOrdered(Background(), **tx)) std::abort();
    if (::read(p[0], &ack, 1) != 1) std::abort();
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(p[0]);
  db->Close();
}
BENCHMARK(BM_CommitToVisibleInOtherProcess)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kVisibleChild) return VisibleChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  loaded_all.clear();
  benchmark::Shutdown();
  return 0;
}
