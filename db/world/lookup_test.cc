#include "db/world/lookup.h"

#include <gtest/gtest.h>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/world/mock/mock.h"

namespace db::world {
namespace {

using base::context::Background;

struct TestBus {
  TestBus()
      : bus(bus::bus::inmem::NewBusWithLogger(
            bus::directive::controller::NewController(Background()))) {}
  ~TestBus() { (void)bus->Close(); }
  void Add(bus::controller::ControllerPtr c) {
    auto rel = bus->AddController(Background(), std::move(c), nullptr);
    ASSERT_TRUE(rel);
  }
  bus::bus::BusPtr bus;
};

TEST(WorldLookup, Directives) {
  auto e = NewLookupWorldEngine("");
  EXPECT_EQ(e->GetName(), "LookupWorldEngine");
  EXPECT_FALSE(e->Validate());
  EXPECT_TRUE(e->GetDebugVals().empty());
  EXPECT_EQ(NewLookupWorldEngine("w")->GetDebugVals(),
            (bus::directive::DebugValues{{"engine-id", {"w"}}}));
  EXPECT_EQ(e->GetValueOptions().UnrefDisposeDur, std::chrono::milliseconds(250));
  EXPECT_TRUE(e->GetValueOptions().UnrefDisposeEmptyImmediate);
  EXPECT_TRUE(NewLookupWorldEngine("w")->IsEquivalent(*NewLookupWorldEngine("w")));
  EXPECT_FALSE(NewLookupWorldEngine("w")->IsEquivalent(*NewLookupWorldEngine("v")));

  auto op = NewLookupWorldOp("t", "");
  EXPECT_EQ(op->GetName(), "LookupWorldOp");
  EXPECT_EQ(NewLookupWorldOp("", "e")->Validate(), ErrEmptyOp());
  EXPECT_FALSE(op->Validate());
  EXPECT_EQ(op->GetDebugVals(), (bus::directive::DebugValues{{"operation-type-id", {"t"}}}));
  EXPECT_EQ(op->GetValueOptions().UnrefDisposeDur, std::chrono::seconds(1));
  EXPECT_TRUE(op->IsEquivalent(*NewLookupWorldOp("t", "")));
  EXPECT_FALSE(op->IsEquivalent(*NewLookupWorldOp("t", "e")));
  EXPECT_FALSE(op->IsEquivalent(*NewLookupWorldOp("u", "")));
  EXPECT_FALSE(op->Superceeds(*NewLookupWorldOp("t", "")));
}

TEST(WorldLookup, OpControllerAnswersItsEngineOnly) {
  TestBus b;
  b.Add(NewLookupOpController("ops-e1", "e1", mock::LookupMockOp));
  auto info = NewLookupOpController("ops-e1", "e1", mock::LookupMockOp)->GetControllerInfo();
  EXPECT_EQ(info.id, "ops-e1");
  EXPECT_EQ(info.description, "world op lookup");

  auto lookup = BuildLookupWorldOpFunc(b.bus, "e1");
  auto op = lookup(Background(), mock::kMockObjectOpID);
  ASSERT_TRUE(op) << op.error().Message();
  ASSERT_NE(*op, nullptr);
  EXPECT_EQ((*op)->TypeID(), mock::kMockObjectOpID);

  for (const char* other : {"e2", ""}) {
    auto found = ExLookupWorldOp(Background(), *b.bus, std::string(mock::kMockObjectOpID), other);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->lookups.empty()) << other;
    found->reference->Release();
  }

  // A controller with an empty engine id serves every engine id.
  b.Add(NewLookupOpController("ops-any", "", mock::LookupMockOp));
  auto any = BuildLookupWorldOpFunc(b.bus, "e2")(Background(), mock::kMockWorldOpID);
  ASSERT_TRUE(any && *any);

  auto refused = ExLookupWorldOp(Background(), *b.bus, "", "e1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrEmptyOp());
}

TEST(WorldLookup, EngineLookupOnAnIdleBus) {
  TestBus b;
  auto got = ExLookupWorldEngine(Background(), *b.bus, true, "w", nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->engine, nullptr);

  auto [ctx, cancel] = base::context::WithTimeout(Background(), std::chrono::milliseconds(1));
  auto waited = ExLookupWorldEngine(ctx, *b.bus, false, "w", nullptr);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), base::context::Canceled());
  cancel();
}

}  // namespace
}  // namespace db::world
