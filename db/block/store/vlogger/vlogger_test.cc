#include "db/block/store/vlogger/vlogger.h"

#include <gtest/gtest.h>

#include "db/block/memstore.h"

namespace db::block::store::vlogger {
namespace {

using base::context::Background;

struct Logged {
  std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<VLoggerStore> st;
  explicit Logged(StorePtr inner)
      : st(NewVLoggerStore(base::log::Logger(sink), NewStore("s", std::move(inner)))) {}
  // The last line with the duration taken out.
  std::string Last() const {
    auto entries = sink->Entries();
    if (entries.empty()) return "";
    std::string m = entries.back().message;
    auto at = m.find("dur(");
    if (at != std::string::npos) m.erase(at + 4, m.find(')', at) - at - 4);
    return m;
  }
};

TEST(VLoggerStore, LinesOfEachOperation) {
  Logged l(std::make_shared<MemStore>());
  auto ref = l.st->PutBlock(Background(), "hello", nullptr)->ref;
  const std::string r = MarshalString(&ref);
  EXPECT_EQ(l.Last(), "PutBlock(len(5)) => dur() ref(" + r + ") existed(false) err(<nil>)");
  (void)l.st->GetBlock(Background(), ref);
  EXPECT_EQ(l.Last(), "GetBlock(" + r + ") => dur() data(5) found(true) err(<nil>)");
  BlockRef missing = *BuildBlockRef("none", nullptr);
  const std::string m = MarshalString(&missing);
  (void)l.st->GetBlock(Background(), missing);
  EXPECT_EQ(l.Last(), "GetBlock(" + m + ") => dur() data(0) found(false) err(<nil>)");
  (void)l.st->GetStoredBlock(Background(), missing);
  EXPECT_EQ(l.Last(), "GetStoredBlock(" + m +
                          ") => dur() data(0) refs(0) refs-known(false) found(false) err(<nil>)");
  (void)l.st->StatBlock(Background(), missing);
  EXPECT_EQ(l.Last(), "StatBlock(" + m + ") => dur() size(0) found(false) err(<nil>)");
  (void)l.st->GetBlockExists(Background(), ref);
  EXPECT_EQ(l.Last(), "GetBlockExists(" + r + ") => dur() found(true) err(<nil>)");
  std::vector<BlockRef> refs{ref, missing};
  (void)l.st->GetBlockExistsBatch(Background(), refs);
  EXPECT_EQ(l.Last(), "GetBlockExistsBatch(len(2)) => dur() err(<nil>)");
  (void)l.st->RmBlock(Background(), ref);
  EXPECT_EQ(l.Last(), "RmBlock(" + r + ") => dur() err(<nil>)");

  const size_t lines = l.sink->Entries().size();
  (void)l.st->Sync(Background());
  EXPECT_EQ(l.st->GetID(), "s");
  EXPECT_EQ(l.sink->Entries().size(), lines);

  auto op = l.st->BeginReadOperation(Background());
  ASSERT_TRUE(op);
  (void)op->store->GetBlockExists(Background(), missing);
  EXPECT_EQ(l.sink->Entries().size(), lines + 1);
  EXPECT_EQ(dynamic_cast<Store*>(op->store.get())->GetID(), "s");

  EXPECT_FALSE(l.st->SupportsRootRetention());
  auto stage = l.st->OpenStage(Background());
  ASSERT_TRUE(stage);
  ASSERT_NE(dynamic_cast<VLoggerStore*>(stage->view.get()), nullptr);
  (void)stage->view->GetBlockExists(Background(), missing);
  EXPECT_EQ(l.sink->Entries().size(), lines + 2);
}

TEST(VLoggerStore, RefusedPutLogsAnEmptyRef) {
  auto ro = std::make_shared<StoreReadThrough>(nullptr, nullptr, nullptr);
  Logged l(ro);
  EXPECT_FALSE(l.st->PutBlock(Background(), "x", nullptr));
  EXPECT_EQ(l.Last(),
            "PutBlock(len(1)) => dur() ref() existed(false) err(block store is read-only)");
}

}  // namespace
}  // namespace db::block::store::vlogger
