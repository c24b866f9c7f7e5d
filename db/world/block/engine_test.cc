#include "db/world/block/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "db/block/transform/all/all.h"
#include "db/bucket/lookup/lookup_test_util.h"
#include "db/bucket/objectref.h"
#include "db/world/access.h"
#include "db/world/mock/mock.h"

namespace db::world::block {
namespace {

using base::context::Background;
using bucket::lookup::testing::TestBus;

struct CommitCall {
  std::optional<ObjectRef> prev;
  ObjectRef next;
};

// A world in a memory bucket with an engine over it; commit callbacks are recorded.
struct EngineFixture {
  TestBus tb;
  TestBus::Buckets& bkt = tb.Add("w");
  std::mutex mu;
  std::vector<CommitCall> calls;
  Error commit_err;
  ObjectRef start;

  EngineFixture() {
    auto c = Cursor(nullptr);
    auto made = BuildNewWorld(Background(), c, false, nullptr);
    EXPECT_TRUE(made) << made.error().Message();
    start = *made;
  }

  bucket::lookup::Cursor Cursor(const ObjectRef* at) {
    ObjectRef r;
    if (at) r = *at;
    r.bucket_id = "w";
    auto c = bucket::lookup::BuildCursor(Background(), tb.Bus(), std::nullopt,
                                         bk::transform::all::BuildFactorySet(), "", &r, nullptr);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  EnginePtr Open(const ObjectRef& at, bool deferred, std::vector<EngineOption> opts = {}) {
    if (deferred) opts.push_back(WithDeferredDurability());
    auto e = Engine::New(
        Background(), base::log::Logger(std::make_shared<base::log::MemorySink>()), Cursor(&at),
        mock::LookupMockOp,
        [this](const Context&, const ObjectRef* prev, const ObjectRef& next) -> Error {
          std::lock_guard lk(mu);
          if (commit_err) return commit_err;
          calls.push_back({prev ? std::optional(*prev) : std::nullopt, next});
          return nullptr;
        },
        false, std::move(opts));
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : nullptr;
  }

  size_t Calls() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

// Creates key in one write transaction and gives the new head.
ObjectRef EngineCreate(Engine& e, std::string_view key) {
  auto tx = e.NewBlockEngineTransaction(Background(), true);
  EXPECT_TRUE(tx) << tx.error().Message();
  auto os = (*tx)->CreateObject(Background(), key, nullptr);
  EXPECT_TRUE(os) << os.error().Message();
  auto ref = (*tx)->CommitBlockTransaction(Background());
  EXPECT_TRUE(ref) << ref.error().Message();
  return ref ? *ref : ObjectRef();
}

std::vector<std::string> EngineKeys(world::WorldState& ws) {
  std::vector<std::string> out;
  auto it = ws.IterateObjects(Background(), "", false);
  while (it->Next()) out.push_back(it->Key());
  EXPECT_FALSE(it->Err());
  it->Close();
  return out;
}

bool EngineSame(const ObjectRef& a, const ObjectRef& b) { return bucket::EqualsRef(&a, &b); }

TEST(BlockEngine, DirectCommitsAreDurableBeforeTheyInstall) {
  EngineFixture f;
  auto e = f.Open(f.start, false);
  const auto ctx = Background();
  EXPECT_EQ(*e->GetSeqno(ctx), 0u);

  auto before = e->NewBlockEngineTransaction(ctx, false);
  ASSERT_TRUE(before);
  const ObjectRef r1 = EngineCreate(*e, "a");
  EXPECT_TRUE(EngineSame(*e->GetRootRef(), r1));
  EXPECT_EQ(*e->GetSeqno(ctx), 1u);
  ASSERT_EQ(f.Calls(), 1u);
  EXPECT_TRUE(EngineSame(*f.calls[0].prev, f.start));
  EXPECT_TRUE(EngineSame(f.calls[0].next, r1));

  // The snapshot opened before the commit keeps the old root; a new one sees the new root.
  EXPECT_EQ(EngineKeys(**before), std::vector<std::string>{});
  auto after = e->NewBlockEngineTransaction(ctx, false);
  ASSERT_TRUE(after);
  EXPECT_EQ(EngineKeys(**after), std::vector<std::string>{"a"});
  EXPECT_TRUE((*after)->GetReadOnly());
  EXPECT_EQ((*after)->CreateObject(ctx, "x", nullptr).error(), ErrReadOnly());
  EXPECT_EQ((*before)->Commit(ctx), ErrReadOnly());
  EXPECT_EQ((*before)->GetSeqno(ctx).error(), ErrDiscarded());

  // A commit that changed nothing gives the head and calls nothing.
  auto idle = e->NewBlockEngineTransaction(ctx, true);
  ASSERT_TRUE(idle);
  auto same = (*idle)->CommitBlockTransaction(ctx);
  ASSERT_TRUE(same);
  EXPECT_TRUE(EngineSame(*same, r1));
  EXPECT_EQ(f.Calls(), 1u);
  EXPECT_EQ((*idle)->Commit(ctx), ErrDiscarded());
  (*idle)->Discard();

  // A failing callback fails the commit and installs nothing.
  f.commit_err = base::errors::New("head store down");
  auto tx = e->NewBlockEngineTransaction(ctx, true);
  ASSERT_TRUE((*tx)->CreateObject(ctx, "b", nullptr));
  EXPECT_EQ((*tx)->Commit(ctx), f.commit_err);
  EXPECT_TRUE(EngineSame(*e->GetRootRef(), r1));
  f.commit_err = nullptr;
  // The writer mutex came back with the failed commit.
  const ObjectRef r2 = EngineCreate(*e, "b");
  EXPECT_EQ(*e->GetSeqno(ctx), 2u);
  (*after)->Discard();
  e->Close();

  // A new engine at the last head finds both objects.
  auto again = f.Open(r2, false);
  auto rtx = again->NewBlockEngineTransaction(ctx, false);
  EXPECT_EQ(EngineKeys(**rtx), (std::vector<std::string>{"a", "b"}));
}

TEST(BlockEngine, DeferredHeadsBecomeDurableAtSync) {
  EngineFixture f;
  auto e = f.Open(f.start, true);
  const auto ctx = Background();
  EngineCreate(*e, "a");
  const ObjectRef r2 = EngineCreate(*e, "b");
  EXPECT_EQ(*e->GetSeqno(ctx), 2u);
  EXPECT_EQ(f.Calls(), 0u);
  // The blocks are still in the engine's buffer, not in the bucket.
  EXPECT_FALSE(*f.bkt.all->GetBlockExists(ctx, *r2.root_ref));

  EXPECT_EQ(*e->SyncThrough(ctx, 0), 0u);  // at or below the durable number: nothing synced
  EXPECT_EQ(f.Calls(), 0u);
  ASSERT_TRUE(e->Sync(ctx));
  ASSERT_EQ(f.Calls(), 1u);
  EXPECT_TRUE(EngineSame(*f.calls[0].prev, f.start));
  EXPECT_TRUE(EngineSame(f.calls[0].next, r2));
  EXPECT_TRUE(*f.bkt.all->GetBlockExists(ctx, *r2.root_ref));
  ASSERT_TRUE(e->Sync(ctx));
  EXPECT_EQ(f.Calls(), 1u);

  // SyncThrough above the head waits for a commit that reaches it.
  Result<uint64_t> through = 0;
  std::thread waiter([&] { through = e->SyncThrough(ctx, 3); });
  const ObjectRef r3 = EngineCreate(*e, "c");
  waiter.join();
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_EQ(*through, 3u);
  ASSERT_EQ(f.Calls(), 2u);
  EXPECT_TRUE(EngineSame(*f.calls[1].prev, r2));
  EXPECT_TRUE(EngineSame(f.calls[1].next, r3));

  // A failed callback leaves the head not durable; the next Sync tries again.
  EngineCreate(*e, "d");
  f.commit_err = base::errors::New("no");
  EXPECT_FALSE(e->Sync(ctx));
  f.commit_err = nullptr;
  EXPECT_TRUE(e->Sync(ctx));
  EXPECT_EQ(f.Calls(), 3u);
  EXPECT_TRUE(EngineSame(*f.calls[2].prev, r3));
}

// A transition sink hears of every commit of a write transaction: the roots on both sides, and
// what the commit replaced unless the commit wrote to the change log or switched it.
TEST(BlockEngine, TransitionsReportWhatCommitsReplaced) {
  EngineFixture f;
  struct Transition {
    bk::RefPtr from, to;
    std::optional<bk::ReplacementStep> step;
  };
  std::mutex mu;
  std::vector<Transition> seen;
  auto e = f.Open(f.start, false,
                  {WithTransitions([&](const bk::RefPtr& from, const bk::RefPtr& to,
                                       std::optional<bk::ReplacementStep> step) {
                    std::lock_guard lk(mu);
                    seen.push_back({from, to, std::move(step)});
                  })});
  const auto ctx = Background();
  const ObjectRef r1 = EngineCreate(*e, "a");
  ASSERT_FALSE(e->SetChangelogDisabled(ctx, true));
  const ObjectRef r2 = *e->GetRootRef();
  const ObjectRef r3 = EngineCreate(*e, "b");
  // A read snapshot and an idle writer report nothing.
  auto rtx = e->NewBlockEngineTransaction(ctx, false);
  ASSERT_TRUE(rtx);
  (*rtx)->Discard();
  e->Close();

  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 3u);
  const ObjectRef* roots[] = {&f.start, &r1, &r2, &r3};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(seen[i].from && seen[i].to);
    EXPECT_TRUE(seen[i].from->EqualVT(*roots[i]->root_ref));
    EXPECT_TRUE(seen[i].to->EqualVT(*roots[i + 1]->root_ref));
  }
  EXPECT_FALSE(seen[0].step) << "a change-log entry forfeits the step";
  EXPECT_FALSE(seen[1].step) << "switching the change log forfeits the step";
  ASSERT_TRUE(seen[2].step);
  // The old root block left the graph and the new one came in.
  EXPECT_TRUE(seen[2].step->replaced.count(bk::MarshalString(r2.root_ref.get())));
  EXPECT_TRUE(seen[2].step->created.count(bk::MarshalString(r3.root_ref.get())));
}

TEST(BlockEngine, SetRootRefMovesTheHeadAndDetachesTheWriter) {
  EngineFixture f;
  auto e = f.Open(f.start, false);
  const auto ctx = Background();
  const ObjectRef r1 = EngineCreate(*e, "a");

  // The head's own reference changes nothing and wakes nobody.
  EXPECT_FALSE(e->SetRootRef(ctx, r1));
  ObjectRef bad = r1;
  bad.root_ref->hash->hash = "short";
  EXPECT_TRUE(e->SetRootRef(ctx, bad));
  EXPECT_TRUE(EngineSame(*e->GetRootRef(), r1));

  auto tx = e->NewBlockEngineTransaction(ctx, true);
  ASSERT_TRUE((*tx)->CreateObject(ctx, "b", nullptr));
  ASSERT_FALSE(e->SetRootRef(ctx, f.start));
  EXPECT_EQ((*tx)->Commit(ctx), ErrDiscarded());
  EXPECT_TRUE(EngineSame(*e->GetRootRef(), f.start));
  EXPECT_EQ(*e->GetSeqno(ctx), 0u);
  auto rtx = e->NewBlockEngineTransaction(ctx, false);
  EXPECT_EQ(EngineKeys(**rtx), std::vector<std::string>{});
}

TEST(BlockEngine, StorageCursorsAndStages) {
  EngineFixture f;
  auto e = f.Open(f.start, true);
  const auto ctx = Background();
  auto c = e->BuildStorageCursor(ctx);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->GetRef().root_ref);
  EXPECT_FALSE((*c)->PutBlock(ctx, "x", nullptr));
  EXPECT_FALSE(e->AccessWorldState(ctx, nullptr, [&](StorageCursor& sc) {
    EXPECT_FALSE(sc.PutBlock(ctx, "y", nullptr));
    return Error();
  }));
  auto st = e->StageWorldState(ctx);
  ASSERT_TRUE(st);
  auto sc = (*st)->BuildStorageCursor(ctx);
  ASSERT_TRUE(sc);
  auto put = (*sc)->PutBlock(ctx, "z", nullptr);
  EXPECT_TRUE(put) << put.error().Message();
  (*st)->Release();
}

TEST(BlockEngine, CloseEndsTransactionsAndCalls) {
  EngineFixture f;
  auto e = f.Open(f.start, false);
  const auto ctx = Background();
  auto rtx = e->NewBlockEngineTransaction(ctx, false);
  auto wtx = e->NewBlockEngineTransaction(ctx, true);
  ASSERT_TRUE(rtx && wtx);
  std::thread second([&] { e->Close(); });
  e->Close();
  second.join();
  EXPECT_EQ((*wtx)->Commit(ctx), ErrDiscarded());
  EXPECT_EQ((*rtx)->HasObject(ctx, "a").error(), ErrDiscarded());
  (*rtx)->Discard();
  EXPECT_FALSE(e->GetRootRef());
  for (auto err : {e->GetSeqno(ctx).error(), e->WaitSeqno(ctx, 1).error(), e->Sync(ctx).error(),
                   e->SyncThrough(ctx, 1).error(), e->NewTransaction(ctx, false).error(),
                   e->NewTransaction(ctx, true).error(), e->StageWorldState(ctx).error(),
                   e->BuildStorageCursor(ctx).error(), e->SetRootRef(ctx, f.start)}) {
    EXPECT_EQ(err, ErrEngineClosed());
  }
  EXPECT_TRUE(e->OperationAuthor(ctx));
}

TEST(BlockEngine, RetainedRootNames) {
  const struct {
    std::string_view store, key, want;
  } cases[] = {
      {"objects", "world-head", "world/b2JqZWN0cw/d29ybGQtaGVhZA"},
      {"", "", "world//"},
      {"a", "ab", "world/YQ/YWI"},
      {"\xfb\xff", "abc", "world/-_8/YWJj"},
  };
  for (const auto& c : cases) EXPECT_EQ(RetainedRootName(c.store, c.key), c.want) << c.key;
}

// Random writes committed or discarded, snapshots opened along the way and reopenings of the
// engine at its durable head, checked against a map of what each head holds.
TEST(BlockEngine, RandomTransactionsMatchAModel) {
  EngineFixture f;
  const auto ctx = Background();
  std::mt19937 rng(41);
  for (bool deferred : {false, true}) {
    {
      std::lock_guard lk(f.mu);
      f.calls.clear();
    }
    auto e = f.Open(f.start, deferred);
    std::set<std::string> model;
    std::optional<ObjectRef> durable = f.start;
    std::set<std::string> durable_model;
    struct Snap {
      EngineTxPtr tx;
      std::set<std::string> want;
    };
    std::vector<Snap> snaps;
    for (int step = 0; step < 120; ++step) {
      const int op = rng() % 10;
      if (op < 5) {
        auto tx = e->NewBlockEngineTransaction(ctx, true);
        ASSERT_TRUE(tx);
        std::set<std::string> next = model;
        for (int i = 0, n = 1 + rng() % 3; i < n; ++i) {
          std::string k(1, char('a' + rng() % 8));
          if (next.count(k)) {
            ASSERT_TRUE(*(*tx)->DeleteObject(ctx, k));
            next.erase(k);
          } else {
            ASSERT_TRUE((*tx)->CreateObject(ctx, k, nullptr));
            next.insert(k);
          }
        }
        if (rng() % 4 == 0) {
          (*tx)->Discard();
        } else {
          ASSERT_FALSE((*tx)->Commit(ctx));
          model = next;
        }
      } else if (op < 7) {
        auto tx = e->NewBlockEngineTransaction(ctx, false);
        ASSERT_TRUE(tx);
        snaps.push_back({*tx, model});
      } else if (op < 8 && !snaps.empty()) {
        const size_t i = rng() % snaps.size();
        auto keys = EngineKeys(*snaps[i].tx);
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), snaps[i].want);
        snaps[i].tx->Discard();
        snaps.erase(snaps.begin() + i);
      } else if (op < 9) {
        ASSERT_TRUE(e->Sync(ctx));
        durable_model = model;
      } else {
        // Reopen at the last head the callback recorded: it holds what was durable.
        {
          std::lock_guard lk(f.mu);
          if (!f.calls.empty()) durable = f.calls.back().next;
        }
        for (auto& s : snaps) s.tx->Discard();
        snaps.clear();
        e->Close();
        e = f.Open(*durable, deferred);
        model = durable_model;
        auto tx = e->NewBlockEngineTransaction(ctx, false);
        auto keys = EngineKeys(**tx);
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), model) << step;
      }
      if (!deferred) durable_model = model;
    }
    for (auto& s : snaps) {
      auto keys = EngineKeys(*s.tx);
      EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), s.want);
    }
    e->Close();
  }
}

// Readers open snapshots and read while a writer commits; each snapshot reads one head whole.
TEST(BlockEngine, ReadersBesideTheWriter) {
  EngineFixture f;
  auto e = f.Open(f.start, true);
  const auto ctx = Background();
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto tx = e->NewBlockEngineTransaction(ctx, false);
        ASSERT_TRUE(tx);
        const uint64_t seqno = *(*tx)->GetSeqno(ctx);
        // Commit n creates key n, so a snapshot at seqno holds exactly seqno objects.
        EXPECT_EQ(EngineKeys(**tx).size(), seqno);
        (*tx)->Discard();
      }
    });
  }
  for (int i = 0; i < 30; ++i) EngineCreate(*e, "k" + std::to_string(100 + i));
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(*e->WaitSeqno(ctx, 30), 30u);
  e->Close();
}

}  // namespace
}  // namespace db::world::block
