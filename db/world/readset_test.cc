#include "db/world/readset.h"

#include <gtest/gtest.h>

#include "base/task/task.h"
#include "db/bucket/objectref.pb.h"
#include "db/world/batch.h"
#include "db/world/testing/memworld.h"
#include "db/world/testing/quads.h"

namespace db::world {
namespace {

using testing::KnownChange;
using testing::Q;

using base::context::Background;

TEST(ReadSet, WhatTouchesWhat) {
  auto w = testing::MemWorld::New();
  const auto ctx = Background();
  struct Case {
    const char* name;
    std::function<void(WorldState&)> read;
    ChangeSetPtr change;
    bool touched;
  } cases[] = {
      {"key", [&](WorldState& t) { (void)t.GetObject(ctx, "a/b"); }, KnownChange({"a/b"}), true},
      {"other key", [&](WorldState& t) { (void)t.GetObject(ctx, "a/b"); }, KnownChange({"a/bc"}),
       false},
      {"prefix", [&](WorldState& t) { t.IterateObjects(ctx, "a/", false); }, KnownChange({"a/bc"}),
       true},
      {"empty prefix", [&](WorldState& t) { t.IterateObjects(ctx, "", false); },
       KnownChange({"zz"}), true},
      {"quad endpoint as key",
       [&](WorldState& t) { (void)t.LookupGraphQuads(ctx, Q("<x>", "", ""), 0); },
       KnownChange({"x"}), true},
      {"quad pattern", [&](WorldState& t) { (void)t.LookupGraphQuads(ctx, Q("", "<p>", ""), 0); },
       KnownChange({}, {Q("<s>", "<p>", "<o>")}), true},
      {"quad pattern misses",
       [&](WorldState& t) { (void)t.LookupGraphQuads(ctx, Q("", "<p>", ""), 0); },
       KnownChange({}, {Q("<s>", "<q>", "<o>")}), false},
      {"whole graph", [&](WorldState& t) { (void)t.AccessCayleyGraph(ctx, false, nullptr); },
       KnownChange({"anything"}), true},
      {"whole graph, empty change",
       [&](WorldState& t) { (void)t.AccessCayleyGraph(ctx, false, nullptr); }, KnownChange({}),
       false},
      {"unknown touches an empty set", [](WorldState&) {}, NewUnknownChangeSet(), true},
      {"everything, empty change",
       [&](WorldState& t) {
         (void)t.AccessWorldState(ctx, nullptr, [](StorageCursor&) { return Error(); });
       },
       KnownChange({}), false},
      {"everything",
       [&](WorldState& t) {
         (void)t.AccessWorldState(ctx, nullptr, [](StorageCursor&) { return Error(); });
       },
       KnownChange({"q"}), true},
      {"typed listing", [&](WorldState& t) { (void)t.ListObjectsWithType(ctx, "area/t", "", 0); },
       KnownChange({}, {Q("<k>", "<type>", "<types/area/t>")}), true},
      {"rename with descendants", [&](WorldState& t) { (void)t.RenameObject(ctx, "a", "b", true); },
       KnownChange({"b/c"}), true},
  };
  for (const auto& c : cases) {
    auto rs = NewReadSet();
    auto t = rs->Track(*w);
    c.read(*t);
    EXPECT_EQ(rs->Touched(c.change), c.touched) << c.name;
  }

  // A non-empty object reference records nothing.
  auto rs = NewReadSet();
  bucket::ObjectRef ref;
  ref.bucket_id = "b";
  ref.transform_conf_ref = {};
  ref.root_ref = proto::runtime::Owned<block::BlockRef>(block::BlockRef());
  ref.root_ref->hash = proto::runtime::Owned<net::hash::Hash>(net::hash::Hash());
  ref.root_ref->hash->hash_type = net::hash::HashType(1);
  ref.root_ref->hash->hash = std::string(32, 'x');
  (void)rs->Track(*w)->AccessWorldState(ctx, &ref, [](StorageCursor&) { return Error(); });
  EXPECT_FALSE(rs->Touched(KnownChange({"q"})));
}

TEST(ReadSet, BatchReadsThroughTheTrackingStateRecordTheirKeys) {
  auto w = testing::MemWorld::New();
  auto rs = NewReadSet();
  auto t = rs->Track(*w);
  ASSERT_TRUE(GetObjectRootRefsBatch(Background(), *t, {"r1"}));
  ASSERT_TRUE(GetObjectBodiesBatchPageWithSeqno(Background(), *t, {"p1"}, 100));
  EXPECT_TRUE(rs->Touched(KnownChange({"r1"})));
  EXPECT_TRUE(rs->Touched(KnownChange({"p1"})));
  EXPECT_FALSE(rs->Touched(KnownChange({"other"})));
}

TEST(ReadSet, MemoAnswersOnlyWithoutRecordingsBetween) {
  auto rs = NewReadSet();
  auto cs = KnownChange({"k"});
  EXPECT_FALSE(rs->Touched(cs));
  EXPECT_FALSE(rs->Touched(cs));
  rs->AddKey("k");
  EXPECT_TRUE(rs->Touched(cs));
}

TEST(ReadSet, NamesReadsForTheIndex) {
  auto rs = NewReadSet();
  rs->AddKeys({"b", "a"});
  rs->AddPatterns({Q("", "<p>", "<o>"), Q("", "<p>", "")});
  ChangeInterest in;
  rs->NameReads(in);
  EXPECT_FALSE(in.all);
  EXPECT_EQ(in.keys, (std::vector<std::string>{"a", "b", "o"}));
  ASSERT_EQ(in.terms.size(), 2u);
  EXPECT_EQ(in.terms[0], (QuadTerm{QuadField::kObject, "<o>"}));
  EXPECT_EQ(in.terms[1], (QuadTerm{QuadField::kPredicate, "<p>"}));

  rs->AddPatterns({Q("", "", "")});
  ChangeInterest all;
  rs->NameReads(all);
  EXPECT_TRUE(all.all);
  auto pre = NewReadSet();
  pre->AddPrefix("x");
  ChangeInterest p;
  pre->NameReads(p);
  EXPECT_TRUE(p.all);
}

TEST(ReadSet, WaitReturnsForATouchingChangeOnly) {
  auto w = testing::MemHistoryWorld::New();
  const auto ctx = Background();
  auto rs = NewReadSet();
  (void)rs->Track(*w)->GetObject(ctx, "watched");
  auto n = *w->GetSeqno(ctx);
  ASSERT_TRUE(w->CreateObject(ctx, "elsewhere", nullptr));
  ASSERT_TRUE(w->CreateObject(ctx, "watched", nullptr));
  auto got = rs->WaitChange(ctx, *w, n);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, n + 2);

  // The wait ends with its context.
  auto [cctx, cancel] = base::context::WithCancel(ctx);
  cancel();
  auto done = rs->WaitChange(cctx, *w, *got);
  ASSERT_FALSE(done);
  EXPECT_TRUE(base::errors::Is(done.error(), base::context::Canceled()));
}

TEST(ReadSet, RecordingDuringAWaitRestartsIt) {
  auto w = testing::MemHistoryWorld::New();
  const auto ctx = Background();
  auto rs = NewReadSet();
  (void)rs->Track(*w)->GetObject(ctx, "first");
  const uint64_t n = *w->GetSeqno(ctx);
  // The change below touches only a key recorded after the wait has started.
  auto result = std::make_shared<Result<uint64_t>>(0u);
  base::wait::WaitCh finished = base::wait::WaitCh::Make();
  base::wait::WaitCh started = base::wait::WaitCh::Make();
  w->SetWatchStarted(started);
  base::task::Start([&] {
    *result = rs->WaitChange(ctx, *w, n);
    finished.Close();
  });
  started.Wait();
  base::wait::WaitCh restarted = base::wait::WaitCh::Make();
  w->SetWatchStarted(restarted);
  rs->AddKey("second");
  restarted.Wait();
  ASSERT_TRUE(w->CreateObject(ctx, "second", nullptr));
  finished.Wait();
  ASSERT_TRUE(*result) << result->error().Message();
  EXPECT_EQ(**result, n + 1);
}

TEST(ReadSet, RerunContextEndsTheWait) {
  auto w = testing::MemHistoryWorld::New();
  auto rs = NewReadSet();
  auto [rctx, rcancel] = base::context::WithCancel(Background());
  rs->AddRerun(rctx);
  rcancel();
  auto got = rs->WaitChange(Background(), *w, 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7u);
}

}  // namespace
}  // namespace db::world
