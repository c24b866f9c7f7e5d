#include "db/cdc/jc/jc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace db::cdc::jc {
namespace {

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A reader over bytes that hands out at most `piece` bytes per read.
ReadFn Over(const std::vector<uint8_t>& data, size_t piece = SIZE_MAX) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos, piece](std::span<uint8_t> buf) -> std::pair<size_t, Error> {
    size_t n = std::min({buf.size(), data.size() - *pos, piece});
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(*pos), n, buf.begin());
    *pos += n;
    return {n, *pos == data.size() ? ErrEOF : nullptr};
  };
}

std::vector<std::pair<uint64_t, size_t>> Cut(const std::vector<uint8_t>& data, int64_t min,
                                             int64_t max, int64_t target, std::string_view key,
                                             size_t piece = SIZE_MAX) {
  auto c = NewChunkerWithOptions(Over(data, piece), min, max, target, key);
  EXPECT_TRUE(c) << c.error().Message();
  std::vector<std::pair<uint64_t, size_t>> out;
  uint64_t next = 0;
  for (;;) {
    auto ch = (*c)->Next();
    if (!ch) {
      EXPECT_EQ(ch.error(), ErrEOF);
      EXPECT_EQ((*c)->Next().error(), ErrEOF);
      break;
    }
    EXPECT_EQ(ch->offset, next);
    EXPECT_TRUE(std::equal(ch->data.begin(), ch->data.end(), data.begin() + ch->offset));
    next += ch->data.size();
    out.emplace_back(ch->offset, ch->data.size());
  }
  EXPECT_EQ(next, data.size());
  return out;
}

TEST(JC, SizeChecks) {
  EXPECT_TRUE(NewWithOptions(64, 66, 65, ""));
  EXPECT_EQ(NewWithOptions(64, 2000000000, 1073741825, "").error().Message(),
            "TargetSize is required and must be 64B <= TargetSize <= 1GB");
  EXPECT_EQ(NewWithOptions(100, 200, 100, "").error().Message(),
            "MinSize is required and must be 64B <= MinSize <= 1GB && MinSize < TargetSize");
  EXPECT_EQ(NewWithOptions(64, 100, 100, "").error().Message(),
            "MaxSize is required and must be 64B <= MaxSize <= 1GB && MaxSize > TargetSize");
}

TEST(JC, MasksFromTarget) {
  auto jc = *NewWithOptions(256000, 786432, 512000, "");
  EXPECT_EQ(jc.JumpLength(), 131072);
  uint64_t want = 0;
  for (int bit = 63; bit >= 15; bit -= 3) want |= uint64_t{1} << bit;
  EXPECT_EQ(jc.MaskC(), want);
  EXPECT_EQ(jc.MaskJ(), want & ~(uint64_t{1} << 15));
  auto small = *NewWithOptions(2048, 16384, 8192, "");
  EXPECT_EQ(small.JumpLength(), 4096);
  EXPECT_EQ(small.MaskC() & -small.MaskC(), uint64_t{1} << 8);
  EXPECT_EQ(__builtin_popcountll(small.MaskC()), 12);
}

TEST(JC, GearTablesAndPinnedContext) {
  EXPECT_EQ(kGearContext, "ostravine content chunker: gear table, 2026 v1");
  EXPECT_EQ(NewWithOptions(64, 66, 65, "")->G(), GearTable("stock gear seeds of chunks"));
  EXPECT_NE(GearTable("a"), GearTable("b"));
  // b3sum --derive-key <context> --length 2048 of "stock gear seeds of chunks": first entry.
  EXPECT_EQ(GearTable(kDefaultKey)[0], 0x67f607dbca0b424aULL);
}

TEST(JC, ChunkBounds) {
  auto data = Random(3000000, 1);
  auto chunks = Cut(data, 8192, 65536, 16384, "");
  ASSERT_GT(chunks.size(), 20u);
  for (size_t i = 0; i < chunks.size(); i++) {
    EXPECT_LE(chunks[i].second, 65536u);
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].second, 8192u);
    }
  }
  // The same bytes read in other pieces cut alike (also where a chunk starts early in a full
  // buffer); another key cuts elsewhere.
  EXPECT_EQ(Cut(data, 8192, 65536, 16384, "", 1000), chunks);
  EXPECT_EQ(Cut(data, 8192, 65536, 16384, "", 777), chunks);
  EXPECT_NE(Cut(data, 8192, 65536, 16384, "other key"), chunks);
}

TEST(JC, ShortAndBoundarylessInputs) {
  auto small = Random(500, 2);
  auto one = Cut(small, 64, 1024, 512, "");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].second, 500u);
  // All-zero input never meets the cut condition: chunks of exactly maxSize and a last one.
  std::vector<uint8_t> zeros(10000, 0);
  auto z = Cut(zeros, 64, 1024, 512, "");
  for (size_t i = 0; i + 1 < z.size(); i++) EXPECT_EQ(z[i].second, 1024u);
  EXPECT_EQ(z.back().second, 10000u % 1024);
}

TEST(JC, ViewOrCopy) {
  auto data = Random(5000, 3);
  auto c = *NewChunkerWithOptions(Over(data), 64, 1024, 512, "");
  std::vector<uint8_t> tiny(8);
  auto first = c->Next(tiny);
  ASSERT_TRUE(first);
  EXPECT_NE(first->data.data(), tiny.data());  // too small: a view into the chunker
  std::vector<uint8_t> big(2048);
  auto second = c->Next(big);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data.data(), big.data());
}

TEST(JC, ReaderErrorComesBack) {
  Error boom = base::errors::New("boom");
  auto c = *NewChunkerWithOptions(
      [&](std::span<uint8_t>) -> std::pair<size_t, Error> {
        return {0, boom};
      },
      64, 1024, 512, "");
  EXPECT_EQ(c->Next().error(), boom);
}

}  // namespace
}  // namespace db::cdc::jc
