// The world stored in blocks over a memory block store: object creates with their commit, quad
// inserts and lookups in the key-value quad store, a three-step path query over 100,000 quads in
// a committed world, and the wake of a change watcher after a commit. Each has a SQLite peer
// (BM_Sqlite*) with the same schema: an objects table and a quads table with the quad store's two
// indexes (subject, predicate) and (object, predicate, subject), in WAL mode with synchronous off
// over a file in a temporary folder, as neither side syncs to the disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "db/block/memstore.h"
#include "db/block/transform/all/all.h"
#include "db/bucket/lookup/lookup_test_util.h"
#include "db/world/block/engine.h"
#include "db/world/mock/mock.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/world/block/worldstate.h"
#include "db/world/path.h"
#include "db/world/quadstore/quadstore.h"

namespace {

using base::context::Background;
namespace bk = db::block;
namespace wb = db::world::block;
using db::world::GraphQuad;

GraphQuad WQ(std::string s, std::string p, std::string o) {
  GraphQuad q;
  q.subject = std::move(s);
  q.predicate = std::move(p);
  q.obj = std::move(o);
  return q;
}

struct Stored {
  std::shared_ptr<bk::MemStore> store = std::make_shared<bk::MemStore>();
  bk::RefPtr root;
  wb::WorldStatePtr Open(bool write) {
    auto [tx, cur] = bk::NewTransaction(store, nullptr, root, nullptr);
    wb::WorldStateOptions o;
    o.write = write;
    o.btx = tx;
    o.root = cur;
    o.store = store;
    return *wb::WorldState::New(Background(), std::move(o));
  }
};

// One commit of range(0) new objects per iteration; items are objects.
void BM_WorldCreateAndCommit(benchmark::State& state) {
  Stored s;
  int64_t n = 0;
  for (auto _ : state) {
    auto ws = s.Open(true);
    for (int i = 0; i < state.range(0); ++i) {
      (void)ws->CreateObject(Background(), "o/" + std::to_string(n++), nullptr);
    }
    (void)ws->Commit(Background());
    s.root = ws->GetRootRef();
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_WorldCreateAndCommit)->Arg(1)->Arg(100);

db::world::CayleyQuad CQ(int s, int o) {
  return {{db::world::GraphValue::IRI("s" + std::to_string(s)), db::world::GraphValue::IRI("p"),
           db::world::GraphValue::IRI("o" + std::to_string(o)), std::nullopt}};
}

// Batches of 1000 new quads; items are quads.
void BM_QuadStoreInsert(benchmark::State& state) {
  auto g = db::world::quadstore::NewGraph(Background(), std::make_shared<db::kvtx::inmem::Store>(),
                                          {});
  int n = 0;
  for (auto _ : state) {
    std::vector<db::world::QuadDelta> batch;
    for (int i = 0; i < 1000; ++i, ++n) batch.push_back({CQ(n / 10, n), false});
    (void)g->store->ApplyDeltas(Background(), batch, false, false);
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_QuadStoreInsert);

// Subject lookups (10 quads each) over 100,000 quads.
void BM_QuadStoreLookup(benchmark::State& state) {
  static auto g = [] {
    auto g = db::world::quadstore::NewGraph(Background(),
                                            std::make_shared<db::kvtx::inmem::Store>(), {});
    std::vector<db::world::QuadDelta> batch;
    for (int i = 0; i < 100000; ++i) batch.push_back({CQ(i / 10, i), false});
    (void)g->store->ApplyDeltas(Background(), batch, false, false);
    return *g;
  }();
  int i = 0;
  size_t found = 0;
  for (auto _ : state) {
    db::world::CayleyQuad f;
    f.v[0] = db::world::GraphValue::IRI("s" + std::to_string((i++ * 7919) % 10000));
    auto got = g.store->CollectFilteredQuadsBatch(Background(), {f}, 0);
    found += (*got)[0].size();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuadStoreLookup);

// 10,000 parents with 10 children each; from 10 start keys: out to the children, in back to the
// parents, out again.
void BM_WorldPathQuery100kQuads(benchmark::State& state) {
  static Stored* s = [] {
    auto* st = new Stored();
    auto ws = st->Open(true);
    std::vector<GraphQuad> quads;
    for (int p = 0; p < 10000; ++p) {
      (void)ws->CreateObject(Background(), "p/" + std::to_string(p), nullptr);
      for (int c = 0; c < 10; ++c) {
        std::string child = "c/" + std::to_string(p) + "/" + std::to_string(c);
        (void)ws->CreateObject(Background(), child, nullptr);
        quads.push_back(WQ("<p/" + std::to_string(p) + ">", "<child>", "<" + child + ">"));
      }
    }
    (void)ws->InsertGraphQuads(Background(), quads);
    (void)ws->Commit(Background());
    st->root = ws->GetRootRef();
    return st;
  }();
  auto ws = s->Open(false);
  db::world::GraphPathQuery q;
  for (int i = 0; i < 10; ++i) q.start_keys.push_back("p/" + std::to_string(i * 997));
  q.steps = {{db::world::GraphPathDirection::kOut, "<child>", 100},
             {db::world::GraphPathDirection::kIn, "<child>", 100},
             {db::world::GraphPathDirection::kOut, "<child>", 100}};
  q.result_limit = 1000;
  size_t keys = 0;
  for (auto _ : state) {
    auto got = ws->QueryGraphPath(Background(), q);
    keys += got->object_keys.size();
  }
  benchmark::DoNotOptimize(keys);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorldPathQuery100kQuads);


// ---- the SQLite peers ----

// A database in a folder of its own, removed with it.
struct SqliteDB {
  std::string dir;
  sqlite3* db = nullptr;
  SqliteDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "worldblock-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data()) ? tmpl : std::string();
    sqlite3_open((dir + "/world.db").c_str(), &db);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");
    Exec("CREATE TABLE objects (key TEXT PRIMARY KEY, root BLOB, rev INTEGER NOT NULL)");
    Exec("CREATE TABLE quads (id INTEGER PRIMARY KEY, s TEXT NOT NULL, p TEXT NOT NULL, "
         "o TEXT NOT NULL, l TEXT NOT NULL DEFAULT '')");
    Exec("CREATE INDEX quads_sp ON quads (s, p)");
    Exec("CREATE INDEX quads_ops ON quads (o, p, s)");
    Exec("CREATE UNIQUE INDEX quads_spol ON quads (s, p, o, l)");
  }
  ~SqliteDB() {
    sqlite3_close(db);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void Exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    return st;
  }
  void Text(sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void InsertQuads(int from, int to, const std::function<std::array<std::string, 3>(int)>& q) {
    sqlite3_stmt* ins = Prepare("INSERT INTO quads (s, p, o) VALUES (?, ?, ?)");
    Exec("BEGIN");
    for (int i = from; i < to; ++i) {
      auto t = q(i);
      for (int j = 0; j < 3; ++j) Text(ins, j + 1, t[j]);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    Exec("COMMIT");
    sqlite3_finalize(ins);
  }
};

void BM_SqliteCreateAndCommit(benchmark::State& state) {
  SqliteDB d;
  sqlite3_stmt* ins = d.Prepare("INSERT INTO objects (key, root, rev) VALUES (?, NULL, 1)");
  int64_t n = 0;
  for (auto _ : state) {
    d.Exec("BEGIN");
    for (int i = 0; i < state.range(0); ++i) {
      d.Text(ins, 1, "o/" + std::to_string(n++));
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    d.Exec("COMMIT");
  }
  sqlite3_finalize(ins);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_SqliteCreateAndCommit)->Arg(1)->Arg(100);

std::array<std::string, 3> SqliteQuad(int n) {
  return {"s" + std::to_string(n / 10), "p", "o" + std::to_string(n)};
}

void BM_SqliteQuadInsert(benchmark::State& state) {
  SqliteDB d;
  int n = 0;
  for (auto _ : state) {
    d.InsertQuads(n, n + 1000, SqliteQuad);
    n += 1000;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_SqliteQuadInsert);

// Runs the query once per iteration (bind sets its parameters) and reads every row.
void SqliteQueryLoop(benchmark::State& state, SqliteDB& d, const char* sql,
                     const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3_stmt* q = d.Prepare(sql);
  size_t rows = 0;
  for (auto _ : state) {
    bind(q);
    while (sqlite3_step(q) == SQLITE_ROW) ++rows;
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  benchmark::DoNotOptimize(rows);
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteQuadLookup(benchmark::State& state) {
  // Kept for the process; its folder goes at exit.
  static std::unique_ptr<SqliteDB> d = [] {
    auto db = std::make_unique<SqliteDB>();
    db->InsertQuads(0, 100000, SqliteQuad);
    return db;
  }();
  int i = 0;
  SqliteQueryLoop(state, *d, "SELECT s, p, o, l FROM quads WHERE s = ?", [&](sqlite3_stmt* q) {
    d->Text(q, 1, "s" + std::to_string((i++ * 7919) % 10000));
  });
}
BENCHMARK(BM_SqliteQuadLookup);

// The same three steps as BM_WorldPathQuery100kQuads, each step at most 100 per key, at most
// 1000 results.
void BM_SqlitePathQuery100kQuads(benchmark::State& state) {
  static std::unique_ptr<SqliteDB> d = [] {
    auto db = std::make_unique<SqliteDB>();
    sqlite3_stmt* obj = db->Prepare("INSERT INTO objects (key, root, rev) VALUES (?, NULL, 1)");
    db->Exec("BEGIN");
    for (int p = 0; p < 10000; ++p) {
      for (int c = -1; c < 10; ++c) {
        db->Text(obj, 1, c < 0 ? "p/" + std::to_string(p)
                               : "c/" + std::to_string(p) + "/" + std::to_string(c));
        sqlite3_step(obj);
        sqlite3_reset(obj);
      }
    }
    db->Exec("COMMIT");
    sqlite3_finalize(obj);
    db->InsertQuads(0, 100000, [](int i) -> std::array<std::string, 3> {
      const int p = i / 10, c = i % 10;
      return {"<p/" + std::to_string(p) + ">", "<child>",
              "<c/" + std::to_string(p) + "/" + std::to_string(c) + ">"};
    });
    return db;
  }();
  std::string in;
  for (int i = 0; i < 10; ++i) in += std::string(i ? "," : "") + "'<p/" + std::to_string(i * 997) + ">'";
  const std::string sql =
      "SELECT DISTINCT q3.o FROM quads q1 "
      "JOIN quads q2 ON q2.o = q1.o AND q2.p = '<child>' "
      "JOIN quads q3 ON q3.s = q2.s AND q3.p = '<child>' "
      "WHERE q1.s IN (" + in + ") AND q1.p = '<child>' LIMIT 1000";
  SqliteQueryLoop(state, *d, sql.c_str(), [](sqlite3_stmt*) {});
}
BENCHMARK(BM_SqlitePathQuery100kQuads);

// ---- watcher wake latency ----

// The time from the start of a one-object commit to the watcher's delivery of its change.
void BM_WorldWatcherWake(benchmark::State& state) {
  db::bucket::lookup::testing::TestBus tb;
  tb.Add("w");
  auto cursor_at = [&](const db::bucket::ObjectRef* at) {
    db::bucket::ObjectRef r;
    if (at) r = *at;
    r.bucket_id = "w";
    return std::move(*db::bucket::lookup::BuildCursor(Background(), tb.Bus(), std::nullopt,
                                                       bk::transform::all::BuildFactorySet(), "",
                                                       &r, nullptr));
  };
  auto c = cursor_at(nullptr);
  auto start = *wb::BuildNewWorld(Background(), c, false, nullptr);
  auto e = *wb::Engine::New(Background(),
                            base::log::Logger(std::make_shared<base::log::MemorySink>()),
                            cursor_at(&start), db::world::mock::LookupMockOp, nullptr, false);
  std::mutex mu;
  std::condition_variable cv;
  uint64_t seen = 0;
  auto [wctx, cancel] = base::context::WithCancel(Background());
  std::thread watcher([&, wctx = wctx] {
    (void)e->WatchChanges(wctx, 0, nullptr, [&](uint64_t s, const db::world::ChangeSetPtr&) {
      std::lock_guard lk(mu);
      seen = s;
      cv.notify_all();
      return base::errors::Error();
    });
  });
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto tx = *e->NewBlockEngineTransaction(Background(), true);
    (void)tx->CreateObject(Background(), "o/" + std::to_string(n++), nullptr);
    auto ref = tx->CommitBlockTransaction(Background());
    const uint64_t want = *e->GetSeqno(Background());
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return seen >= want; });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(ref);
  }
  cancel();
  e->Close();
  watcher.join();
}
BENCHMARK(BM_WorldWatcherWake)->UseManualTime();

// The SQLite peer: a second connection polls the database's data version until it sees the
// commit of the first.
void BM_SqliteWatcherWake(benchmark::State& state) {
  SqliteDB d;
  sqlite3* reader = nullptr;
  sqlite3_open((d.dir + "/world.db").c_str(), &reader);
  sqlite3_stmt* ver = nullptr;
  sqlite3_prepare_v2(reader, "PRAGMA data_version", -1, &ver, nullptr);
  auto version = [&] {
    sqlite3_step(ver);
    int64_t v = sqlite3_column_int64(ver, 0);
    sqlite3_reset(ver);
    return v;
  };
  std::atomic<int64_t> seen{version()};
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop.load()) seen.store(version());
  });
  sqlite3_stmt* ins = d.Prepare("INSERT INTO objects (key, root, rev) VALUES (?, NULL, 1)");
  int n = 0;
  for (auto _ : state) {
    const int64_t before = seen.load();
    const auto t0 = std::chrono::steady_clock::now();
    d.Text(ins, 1, "o/" + std::to_string(n++));
    sqlite3_step(ins);
    sqlite3_reset(ins);
    while (seen.load() == before) {
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  stop.store(true);
  poller.join();
  sqlite3_finalize(ins);
  sqlite3_finalize(ver);
  sqlite3_close(reader);
}
BENCHMARK(BM_SqliteWatcherWake)->UseManualTime();

}  // namespace
