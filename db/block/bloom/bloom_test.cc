#include "db/block/bloom/bloom.h"

#include <gtest/gtest.h>

#include "db/block/bitset/bitset.h"
#include "proto/testing/forms.h"

namespace db::block::bloom {
namespace {

using proto::testing::Bytes;
using proto::testing::Hex;

TEST(Bloom, Sizing) {
  struct Case {
    uint64_t n;
    double p;
    uint64_t m, k;
    size_t words;
  } cases[] = {
      {4096, 0.008, 41163, 7, 644},
      {1, 0.008, 11, 8, 1},
      {0, 0.5, 2, 2, 1},  // n counts as 1
      {10, 0, 48, 4, 1},  // p outside (0, 1) becomes 0.1
      {10, 1.5, 48, 4, 1},
      {10, std::nan(""), 48, 4, 1},
  };
  for (const Case& c : cases) {
    auto f = NewFilter(c.n, c.p);
    ASSERT_TRUE(f.has_value()) << c.n;
    EXPECT_EQ(f->Cap(), c.m) << c.n << " " << c.p;
    EXPECT_EQ(f->K(), c.k) << c.n << " " << c.p;
    EXPECT_EQ(f->Words().size(), c.words) << c.n << " " << c.p;
  }
  EXPECT_NEAR(EstimateFalsePositiveRate(41163, 7, 4096), 0.0080001, 1e-7);
  EXPECT_EQ(EstimateFalsePositiveRate(0, 7, 4096), 1);
  EXPECT_EQ(EstimateFalsePositiveRate(41163, 0, 4096), 1);
}

// m and k are stored in 32 bits: a filter that needs more is refused, not wrapped.
TEST(Bloom, SizesPast32BitsFail) {
  EXPECT_EQ(NewFilter(uint64_t{1} << 32, 0.01).error(), ErrTooLarge);
  EXPECT_EQ(NewFilter(1, 1e-300)->K(), 997u);  // tiny rates stay in range
  std::vector<uint64_t> one{0};
  EXPECT_EQ(Filter::From(one, (uint64_t{1} << 32) + 1, 3).error(), ErrTooLarge);
  EXPECT_EQ(Filter::From(one, 64, uint64_t{1} << 32).error(), ErrTooLarge);
  EXPECT_EQ(Filter::From(one, (uint64_t{1} << 32) - 1, 3).error(), ErrTooFewWords);
}

TEST(Bloom, KeyAndProbes) {
  Key empty = NewKey("");
  EXPECT_EQ(empty.h1, 0x6C62272E07BB0142u);
  EXPECT_EQ(empty.h2, 0x62B821756295C58Du);

  auto f = Filter::From(std::vector<uint64_t>{0}, 64, 3);
  ASSERT_TRUE(f.has_value() && f->has_value());
  Filter& filter = **f;
  EXPECT_FALSE(filter.Test(""));
  filter.Add("");
  EXPECT_EQ(filter.Words()[0], (uint64_t{1} << 2) | (uint64_t{1} << 15) | (uint64_t{1} << 28));
  EXPECT_TRUE(filter.Test(""));
  EXPECT_TRUE(filter.KeyTester()(NewKey("")));
  auto rec = NewBloom(&filter);
  ASSERT_TRUE(rec);
  EXPECT_EQ(Hex(rec->MarshalVT()), "08 03 10 40 1A 09 0A 05 84 80 82 80 01 10 40");
}

TEST(Bloom, NoFalseNegatives) {
  auto f = NewFilter(4096, 0.008);
  ASSERT_TRUE(f.has_value());
  for (int i = 0; i < 4096; ++i) f->AddString("key " + std::to_string(i));
  int false_positives = 0;
  for (int i = 0; i < 4096; ++i) {
    EXPECT_TRUE(f->TestString("key " + std::to_string(i)));
    false_positives += f->TestString("other " + std::to_string(i));
  }
  EXPECT_LT(false_positives, 4096 * 3 / 100);
}

TEST(Bloom, From) {
  std::vector<uint64_t> one{0};
  EXPECT_EQ(Filter::From(one, 65, 3).error(), ErrTooFewWords);
  // A stored filter with more probes than bits is refused rather than tested 2^32 times a key.
  EXPECT_EQ(Filter::From(one, 64, 65).error(), ErrTooManyProbes);
  EXPECT_EQ(Filter::From(one, 64, (uint64_t{1} << 32) - 1).error(), ErrTooManyProbes);
  EXPECT_TRUE(Filter::From(one, 64, 64));
  EXPECT_TRUE(Filter::From(one, 64, 3)->has_value());
  EXPECT_FALSE(Filter::From({}, 64, 3)->has_value());
  EXPECT_FALSE(Filter::From(one, 0, 3)->has_value());
  EXPECT_FALSE(Filter::From(one, 64, 0)->has_value());
}

TEST(Bloom, CopyAndMerge) {
  auto a = *NewFilter(100, 0.01);
  auto b = *NewFilter(100, 0.01);
  a.AddString("a");
  b.AddString("b");
  auto copy = a.Copy();
  ASSERT_TRUE(copy);
  copy->AddString("only in the copy");
  EXPECT_FALSE(a.TestString("only in the copy"));

  std::vector<uint64_t> want = a.Words();
  for (size_t i = 0; i < want.size(); ++i) want[i] |= b.Words()[i];
  EXPECT_FALSE(a.Merge(&b));
  EXPECT_EQ(a.Words(), want);

  auto other = *NewFilter(200, 0.01);
  std::vector<uint64_t> before = a.Words();
  EXPECT_EQ(a.Merge(&other), ErrIncompatible);
  EXPECT_EQ(a.Merge(nullptr), ErrIncompatible);
  EXPECT_EQ(a.Words(), before);
}

TEST(Bloom, StoredForm) {
  auto f = *NewFilter(64, 0.01);
  f.AddString("x");
  auto rec = NewBloom(&f);
  ASSERT_TRUE(rec);
  BloomFilter back;
  ASSERT_FALSE(back.UnmarshalVT(rec->MarshalVT()));
  auto parsed = ParseFilter(&back);
  ASSERT_TRUE(parsed.has_value() && parsed->has_value());
  EXPECT_TRUE((*parsed)->TestString("x"));
  EXPECT_EQ((*parsed)->Words(), f.Words());

  // The bit set's length is not consulted.
  BloomFilter no_len;
  no_len.k = 3;
  no_len.m = 64;
  no_len.bit_set.emplace().set = {5};
  EXPECT_TRUE(ParseFilter(&no_len)->has_value());

  // Empty records parse to no filter and no error; a short one fails.
  EXPECT_TRUE(IsEmpty(nullptr));
  BloomFilter empty_set = no_len;
  empty_set.bit_set->set.clear();
  EXPECT_TRUE(IsEmpty(&empty_set));
  EXPECT_EQ(Hex(empty_set.MarshalVT()), "08 03 10 40 1A 00");
  EXPECT_FALSE(ParseFilter(&empty_set)->has_value());
  BloomFilter short_set = no_len;
  short_set.m = 65;
  EXPECT_EQ(ParseFilter(&short_set).error(), ErrTooFewWords);
  EXPECT_FALSE(ToBloomFilter(&short_set));
}

TEST(Bloom, Decoding) {
  // Unpacked words read like packed ones; a second bit set adds its words to the first.
  bitset::BitSet packed, unpacked;
  ASSERT_FALSE(packed.UnmarshalVT(Bytes("0A 03 01 96 01 10 40")));
  ASSERT_FALSE(unpacked.UnmarshalVT(Bytes("08 01 08 96 01 10 40")));
  EXPECT_EQ(packed.set, (std::vector<uint64_t>{1, 150}));
  EXPECT_EQ(unpacked.set, packed.set);
  BloomFilter twice;
  ASSERT_FALSE(twice.UnmarshalVT(Bytes("1A 03 0A 01 01 1A 03 0A 01 02")));
  EXPECT_EQ(twice.bit_set->set, (std::vector<uint64_t>{1, 2}));
  // Unknown fields are kept and written after the known ones.
  BloomFilter unknown;
  ASSERT_FALSE(unknown.UnmarshalVT(Bytes("48 05 08 03")));
  EXPECT_EQ(Hex(unknown.MarshalVT()), "08 03 48 05");

  struct Case {
    const char* hex;
    const char* err;
  } cases[] = {
      {"0C", "proto: BloomFilter: wiretype end group for non-group"},
      {"00", "proto: BloomFilter: illegal tag 0 (wire type 0)"},
      {"0A 00", "proto: wrong wireType = 2 for field K"},
      {"15 00 00 00 00", "proto: wrong wireType = 5 for field M"},
      {"18 01", "proto: wrong wireType = 0 for field BitSet"},
      {"1A 02 0A", "unexpected EOF"},
      {"1A 01 0C", "proto: BitSet: wiretype end group for non-group"},
      {"1A 02 0D 00", "proto: wrong wireType = 5 for field Set"},
      {"1A 02 12 00", "proto: wrong wireType = 2 for field Len"},
      {"1A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found"},
  };
  for (const Case& c : cases) {
    BloomFilter b;
    base::errors::Error err = b.UnmarshalVT(Bytes(c.hex));
    EXPECT_EQ(err.Message(), c.err) << c.hex;
  }
}

}  // namespace
}  // namespace db::block::bloom
