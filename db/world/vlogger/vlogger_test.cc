#include "db/world/vlogger/vlogger.h"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "db/world/forward.h"
#include "db/world/mock/mock.h"
#include "db/world/testing/memworld.h"
#include "db/world/testing/quads.h"
#include "net/peer/id.h"

namespace db::world::vlogger {
namespace {

using base::context::Background;
using testing::MemWorld;
using testing::Q;

class CountingTx final : public ForwardingTx {
 public:
  CountingTx(std::shared_ptr<MemWorld> w, int* commits)
      : ForwardingTx(*w), w_(std::move(w)), commits_(commits) {}
  Error Commit(const Context&) override {
    ++*commits_;
    return nullptr;
  }
  void Discard() override {}

 private:
  std::shared_ptr<MemWorld> w_;
  int* commits_;
};

class MemEngine final : public world::Engine {
 public:
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return w->AccessWorldState(ctx, ref, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return w->BuildStorageCursor(ctx);
  }
  Result<uint64_t> GetSeqno(const Context& ctx) override { return w->GetSeqno(ctx); }
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t n) override {
    return w->WaitSeqno(ctx, n);
  }
  Result<OperationAuthorInfo> OperationAuthor(const Context&) override { return {}; }
  Result<TxPtr> NewTransaction(const Context&, bool) override {
    if (fail_next) {
      fail_next = false;
      return base::errors::Fail(base::errors::New("no transaction"));
    }
    return TxPtr(std::make_shared<CountingTx>(w, &commits));
  }
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override {
    return w->StageWorldState(ctx);
  }
  Result<bool> Sync(const Context&) override { return true; }
  Result<uint64_t> SyncThrough(const Context& ctx, uint64_t n) override {
    return w->WaitSeqno(ctx, n);
  }
  Result<uint64_t> WaitObjectRev(const Context&, std::string_view, uint64_t, bool) override {
    return 0;
  }

  std::shared_ptr<MemWorld> w = MemWorld::New();
  bool fail_next = false;
  int commits = 0;
};

struct Logged {
  std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<MemEngine> inner = std::make_shared<MemEngine>();
  Engine engine{base::log::Logger(sink), inner};

  TxPtr Open() {
    auto tx = engine.NewTransaction(Background(), true);
    EXPECT_TRUE(tx);
    return tx ? *tx : nullptr;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : sink->Entries()) out.push_back(e.message);
    return out;
  }
  std::string Field(size_t line, std::string_view key) const {
    auto entries = sink->Entries();
    const std::string* v = entries.at(line).Get(key);
    return v ? *v : "";
  }
};

TEST(WorldVLogger, TransactionsAreNumbered) {
  Logged l;
  auto a = l.Open();
  a->Discard();
  l.inner->fail_next = true;
  EXPECT_FALSE(l.engine.NewTransaction(Background(), false));
  auto c = l.Open();
  c->Discard();
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"Discard()", "NewTransaction(false) errored",
                                                 "Discard()"}));
  EXPECT_EQ(l.Field(0, "world-vlogger-txid"), "1");
  EXPECT_EQ(l.Field(1, "world-vlogger-txid"), "2");
  EXPECT_EQ(l.Field(1, "error"), "no transaction");
  EXPECT_EQ(l.Field(2, "world-vlogger-txid"), "3");
}

TEST(WorldVLogger, OnlyTheFirstEndingIsLogged) {
  Logged l;
  auto tx = l.Open();
  EXPECT_FALSE(tx->Commit(Background()));
  EXPECT_FALSE(tx->Commit(Background()));
  tx->Discard();
  EXPECT_EQ(l.inner->commits, 2);
  auto lines = l.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Commit() => err(<nil>) dur(")) << lines[0];
}

TEST(WorldVLogger, LinesShowLengthsNotContents) {
  Logged l;
  const auto ctx = Background();
  auto tx = l.Open();
  ASSERT_TRUE(tx->CreateObject(ctx, "a", nullptr));
  ASSERT_TRUE(tx->CreateObject(ctx, "bb", nullptr));
  for (auto q : {Q("<a>", "<p>", "<bb>"), Q("<a>", "<q>", "<bb>")}) {
    ASSERT_FALSE(tx->SetGraphQuad(ctx, q));
  }
  auto missing = tx->GetObject(ctx, "twelve-bytes");
  ASSERT_TRUE(missing);
  EXPECT_EQ(tx->ApplyWorldOp(ctx, nullptr, PeerID()).err, ErrEmptyOp());
  auto batch = tx->LookupGraphQuadsBatch(
      ctx, {Q("<a>", "", ""), Q("<zz>", "", ""), Q("", "", "<bb>")}, 0);
  ASSERT_TRUE(batch);
  // A state's lines carry its key's length; a wait ended by cancelling writes nothing.
  auto os = tx->GetObject(ctx, "a");
  ASSERT_TRUE(os && *os);
  auto [cctx, cancel] = base::context::WithCancel(ctx);
  cancel(nullptr);
  EXPECT_FALSE((*os)->WaitRev(cctx, 99, false));
  ASSERT_TRUE((*os)->GetRootRef(ctx));
  auto lines = l.Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "CreateObject(len=1, <nil>) => err(<nil>)",
                       "CreateObject(len=2, <nil>) => err(<nil>)",
                       "SetGraphQuad(subject(len=3) predicate(len=3) object(len=4) label(len=0)) "
                       "=> err(<nil>)",
                       "SetGraphQuad(subject(len=3) predicate(len=3) object(len=4) label(len=0)) "
                       "=> err(<nil>)",
                       "GetObject(len=12) => found(false) err(<nil>)",
                       "LookupGraphQuadsBatch(filters=3, limit=0) => found(4) err(<nil>)",
                       "GetObject(len=1) => found(true) err(<nil>)",
                       "GetRootRef() => ref() rev(1) err(<nil>)",
                   }));
  EXPECT_EQ(l.Field(lines.size() - 1, "object-key"), "len=1");
}

TEST(WorldVLogger, OperationsLogTheirOwnCalls) {
  Logged l;
  const auto ctx = Background();
  auto tx = l.Open();
  ASSERT_TRUE(tx->CreateObject(ctx, "obj", nullptr));
  auto os = tx->GetObject(ctx, "obj");
  ASSERT_TRUE(os && *os);
  mock::MockObjectOp rec;
  rec.next_msg = "hi";
  mock::ObjectOp op(rec);
  auto out = (*os)->ApplyObjectOp(ctx, op, PeerID());
  EXPECT_FALSE(out.err) << out.err.Message();
  bool tagged = false;
  for (const auto& e : l.sink->Entries()) {
    const std::string* type = e.Get("op-type");
    if (type && *type == mock::kMockObjectOpID && e.Get("world-vlogger-txid")) tagged = true;
  }
  EXPECT_TRUE(tagged);
  EXPECT_TRUE(l.Lines().back().starts_with("ApplyObjectOp(mirel/world/mock/mock-object-op, ) => "))
      << l.Lines().back();
}

}  // namespace
}  // namespace db::world::vlogger
