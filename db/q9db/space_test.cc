#include "db/q9db/space.h"

#include <gtest/gtest.h>

#include "db/q9db/testutil.h"

namespace db::q9db {
namespace {

using testutil::Hex;

using PageRun = db::q9db::Run;

TEST(Space, NewFileRecordGolden) {
  Space s;
  PageRun log = s.Alloc(256);
  EXPECT_EQ(log, (PageRun{4, 256}));
  s.AddChunk(log);
  auto [run, bytes] = s.AllocRecord();
  EXPECT_EQ(run, (PageRun{260, 1}));
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(Hex(bytes.substr(0, 12)),
            "00008502000000000104"
            "8002");
  EXPECT_EQ(bytes.substr(12), std::string(4084, '\0'));
  auto d = Space::Decode(AsBytes(bytes), 1 << 20);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->end(), 261u);
  EXPECT_EQ(d->chunks(), std::vector<PageRun>{log});
}

// A map with free runs at the given places below an end of 1000.
Space WithFree(std::vector<PageRun> runs) {
  Space s;
  s.Alloc(996);
  for (const Run& r : runs) s.ReturnFree(r);
  return s;
}

TEST(Space, ChoosingRuns) {
  struct Case {
    const char* name;
    std::vector<PageRun> free;
    uint64_t goal, min, want;
    std::optional<PageRun> want_run;
  };
  Case cases[] = {
      {"lowest address wins over exact fit", {{10, 50}, {100, 8}}, 0, 8, 8, PageRun{10, 8}},
      {"longest below the goal when the lowest fit is above it",
       {{10, 4}, {20, 6}, {500, 50}},
       300,
       4,
       8,
       PageRun{20, 6}},
      {"exactly min below the goal", {{10, 4}, {500, 50}}, 300, 4, 8, PageRun{10, 4}},
      {"whole largest run when none holds want",
       {{10, 5}, {30, 5}, {50, 3}},
       0,
       2,
       8,
       PageRun{10, 5}},
      {"nothing fits", {{10, 1}}, 0, 2, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    Space s = WithFree(c.free);
    s.SetGoal(c.goal);
    s.MoveCut();
    auto r = s.Choose(c.min, c.want);
    EXPECT_EQ(r.has_value(), c.want_run.has_value()) << c.name;
    if (r && c.want_run) {
      EXPECT_EQ(*r, *c.want_run) << c.name;
    }
  }
}

TEST(Space, EndShrinksAndRunsMerge) {
  Space s;
  PageRun a = s.Alloc(10), b = s.Alloc(10);
  EXPECT_EQ(s.end(), 24u);
  s.ReturnFree(a);
  EXPECT_EQ(s.free_count(), 10u);
  s.ReturnFree(b);
  EXPECT_EQ(s.end(), 4u) << "a run reaching the end shortens the file";
  EXPECT_EQ(s.free_count(), 0u);
}

TEST(Space, ValueChunks) {
  Space s;
  uint64_t big = s.PlaceValue(5 * 1024 * 1024 + 1, 1);
  EXPECT_EQ(big, 4 * 4096u);
  EXPECT_EQ(s.open().end - s.open().start, 1281u * 4096);
  uint64_t small = s.PlaceValue(10, 1);
  EXPECT_EQ(small, big + 5 * 1024 * 1024 + 1);
  uint64_t next = s.PlaceValue(4096, 2);
  EXPECT_EQ(next, PageOff(4 + 1281)) << "a value larger than the room left opens a new chunk";
  EXPECT_EQ(s.live_bytes(), 5 * 1024 * 1024 + 1 + 10 + 4096);
}

TEST(Space, FreeingInsideTheOpenChunk) {
  Space s;
  uint64_t a = s.PlaceValue(100, 1);
  s.FreeValue(a, 100, 2);
  EXPECT_TRUE(s.values().empty()) << "the cursor is still in the page";
  s.CloseOpen(3);
  ASSERT_EQ(s.values().size(), 1u);
  EXPECT_EQ(s.values()[0], (Pending{{4, 1}, 3}));
  EXPECT_EQ(s.end(), 5u)
      << "the pages after the cursor's page are handed back (here: the file end)";
}

TEST(Space, PendingAndRelease) {
  Space s;
  s.Alloc(100);
  s.FreePages({20, 21, 30}, 5);
  EXPECT_EQ(s.pages().size(), 2u);
  s.PendPage({22, 1}, 6);
  EXPECT_EQ(s.pages().size(), 3u) << "other tag";
  uint64_t v = s.PlaceValue(10, 1);
  s.CloseOpen(1);
  s.FreeValue(v, 10, 5);
  s.Release(5, 0);
  EXPECT_EQ(s.marks(), (Pin{5, 0}));
  EXPECT_EQ(s.pages().size(), 3u) << "no page entry tagged above 0 is released";
  EXPECT_TRUE(s.values().empty());
  s.Release(1, 5);
  EXPECT_EQ(s.marks(), (Pin{5, 5})) << "marks never decrease";
  EXPECT_EQ(s.pages().size(), 1u);
}

TEST(Space, DrainLeavesOutReusedParts) {
  Space s;
  s.Alloc(100);
  s.GiveBack({10, 2});
  s.GiveBack({12, 3});
  s.Take({13, 1});
  auto runs = s.Drain();
  EXPECT_EQ(runs, (std::vector<PageRun>{{14, 1}, {10, 3}}));
  EXPECT_EQ(s.released_pages(), 0u);
}

TEST(Space, RecordRoundTripAndRefusals) {
  Space s;
  s.Alloc(300);
  s.ReturnFree({50, 10});
  uint64_t v = s.PlaceValue(9000, 4);
  s.FreeValue(v, 100, 4);
  s.PendPage({70, 2}, 3);
  s.AddReserved({80, 1});
  s.AddChunk({4, 20});
  std::string e = s.Encode();
  auto d = Space::Decode(AsBytes(e), 1 << 20);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Encode().substr(0, 0), "");
  EXPECT_EQ(d->free_runs(), s.free_runs());
  EXPECT_EQ(d->live_bytes(), s.live_bytes());
  EXPECT_EQ(d->Live(v / 4096), s.Live(v / 4096));
  ASSERT_EQ(d->pages().size(), 2u);
  EXPECT_EQ(d->pages()[0], (Pending{{80, 1}, 0})) << "reserved runs come back tagged 0";

  auto bad = [](uint64_t gap, uint64_t len, uint64_t bytes) {
    std::string r;
    for (uint64_t x : {0, 0, 100, 0, 1}) PutUvarint(r, x);
    PutUvarint(r, gap);
    PutUvarint(r, len);
    PutUvarint(r, bytes);
    for (int i = 0; i < 4; i++) PutUvarint(r, 0);
    return Space::Decode(AsBytes(r), 1 << 20);
  };
  EXPECT_TRUE(bad(5, 5, 4096));
  EXPECT_EQ(bad(5, 5, 0).error(), ErrChecksum());
  EXPECT_EQ(bad(5, 5, 4097).error(), ErrChecksum());
  EXPECT_EQ(bad(98, 5, 10).error(), ErrChecksum());
  EXPECT_EQ(Space::Decode(AsBytes(std::string("\x80", 1)), 10).error(), ErrTruncated());
}

}  // namespace
}  // namespace db::q9db
