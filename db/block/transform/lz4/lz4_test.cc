#include "db/block/transform/lz4/lz4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace db::block::transform::lz4 {
namespace {

std::string Text(size_t n) {
  std::string s;
  std::mt19937 rng(3);
  static const char* words[] = {"frame ", "block ", "magic ", "content ", "checksum "};
  while (s.size() < n) s += words[rng() % 5];
  s.resize(n);
  return s;
}

// The frame descriptor's flag byte, block byte and whether a content size follows.
struct Descriptor {
  uint8_t flg, bd;
  bool content_size;
};

Descriptor Describe(const std::string& frame) {
  EXPECT_GE(frame.size(), 7u);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x04\x22\x4D\x18", 4));
  uint8_t flg = static_cast<uint8_t>(frame[4]);
  return {flg, static_cast<uint8_t>(frame[5]), (flg & 0x08) != 0};
}

uint64_t ContentSize(const std::string& frame) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t{static_cast<uint8_t>(frame[6 + i])} << (8 * i);
  return v;
}

TEST(LZ4, Defaults) {
  auto step = NewLZ4(nullptr);
  ASSERT_TRUE(step);
  std::string in = Text(100000);
  auto enc = (*step)->EncodeBlock(in);
  ASSERT_TRUE(enc);
  Descriptor d = Describe(*enc);
  EXPECT_EQ(d.bd >> 4, 7);     // 4 MiB blocks
  EXPECT_TRUE(d.flg & 0x04);   // content checksum
  EXPECT_FALSE(d.flg & 0x10);  // no block checksums
  EXPECT_TRUE(d.content_size);
  EXPECT_EQ(ContentSize(*enc), in.size());
  EXPECT_EQ(*(*step)->DecodeBlock(*enc), in);

  auto empty = (*step)->EncodeBlock("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(Describe(*empty).content_size);
  EXPECT_EQ(*(*step)->DecodeBlock(*empty), "");
}

TEST(LZ4, ValidationAndEquality) {
  Config bs;
  bs.block_size = static_cast<BlockSize>(4);
  EXPECT_EQ(Validate(&bs).Message(), "lz4: invalid block size: 4");
  Config lv;
  lv.compression_level = 10;
  EXPECT_EQ(Validate(&lv).Message(), "lz4: invalid compression level: 10");
  EXPECT_EQ(NewLZ4(&lv).error().Message(), "lz4: invalid compression level: 10");
  lv.compression_level = 9;
  EXPECT_FALSE(Validate(&lv));

  Config a, b;
  b.block_size = BlockSize_64KB;
  EXPECT_TRUE(LZ4Config(a).EqualsConfig(std::make_shared<LZ4Config>(b).get()));
  EXPECT_FALSE(a.EqualVT(b));
}

TEST(LZ4, AnyFrameDecodesUnderAnyConfiguration) {
  Config odd;
  odd.disable_checksum = true;
  odd.block_checksum = true;
  odd.block_size = BlockSize_64KB;
  odd.compression_level = 5;
  std::string in = Text(300000);
  auto enc = (*NewLZ4(&odd))->EncodeBlock(in);
  ASSERT_TRUE(enc);
  Descriptor d = Describe(*enc);
  EXPECT_EQ(d.bd >> 4, 4);
  EXPECT_FALSE(d.flg & 0x04);
  EXPECT_TRUE(d.flg & 0x10);
  EXPECT_EQ(*(*NewLZ4(nullptr))->DecodeBlock(*enc), in);
  // Higher levels search harder.
  Config fast, hc;
  hc.compression_level = 9;
  EXPECT_LT((*NewLZ4(&hc))->EncodeBlock(in)->size(), (*NewLZ4(&fast))->EncodeBlock(in)->size());
}

TEST(LZ4, CorruptTruncatedAndOversized) {
  auto step = *NewLZ4(nullptr);
  std::string enc = *step->EncodeBlock(Text(5000));
  EXPECT_FALSE(step->DecodeBlock(enc.substr(0, enc.size() - 1)));
  EXPECT_FALSE(step->DecodeBlock(enc.substr(0, 10)));
  std::string flipped = enc;
  flipped[enc.size() / 2] ^= 0x55;
  EXPECT_FALSE(step->DecodeBlock(flipped));
  EXPECT_FALSE(step->DecodeBlock("garbage!"));
  EXPECT_FALSE(step->DecodeBlock(""));

  EXPECT_EQ(step->DecodeBlock(*step->EncodeBlock(std::string(kMaxDecodedBlockSize, 'q')))->size(),
            kMaxDecodedBlockSize);
  // A frame whose descriptor states more than the limit is refused before decoding.
  auto over = step->EncodeBlock(std::string(kMaxDecodedBlockSize + 1, 'q'));
  auto dec = step->DecodeBlock(*over);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error(), ErrDecodedTooLarge);
  // Frames that follow one another share the limit.
  auto two = step->DecodeBlock(*step->EncodeBlock(std::string(kMaxDecodedBlockSize / 2 + 8, 'r')) +
                               *step->EncodeBlock(std::string(kMaxDecodedBlockSize / 2 + 8, 'r')));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), ErrDecodedTooLarge);
  // A frame that states its size followed by one that does not decode as one stream.
  auto sized = *step->EncodeBlock("first ");
  std::string unsized_frame = *step->EncodeBlock("");  // the empty block states no size
  EXPECT_EQ(*step->DecodeBlock(sized + unsized_frame + sized), "first first ");
}

// The lz4 command of the system reads our frames, and we read its frames.
class LZ4Command : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("lz4 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no lz4 command";
    dir_ = ::testing::TempDir();
  }
  std::string Path(const char* name) const { return dir_ + "/ost_lz4_" + name; }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(LZ4Command, FramesCrossBothWays) {
  std::string in = Text(250000);
  Config c;
  c.block_checksum = true;
  c.block_size = BlockSize_256KB;
  auto ours = (*NewLZ4(&c))->EncodeBlock(in);
  ASSERT_TRUE(ours);
  Write(Path("ours.lz4"), *ours);
  ASSERT_EQ(std::system(("lz4 -d -q -f " + Path("ours.lz4") + " " + Path("ours.out")).c_str()), 0);
  EXPECT_EQ(Read(Path("ours.out")), in);

  Write(Path("theirs.txt"), in);
  for (const char* flags : {"-1", "-9 -BD --content-size", "-B4 -BX"}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(std::system((std::string("lz4 -q -f ") + flags + " " + Path("theirs.txt") + " " +
                           Path("theirs.lz4"))
                              .c_str()),
              0);
    auto dec = (*NewLZ4(nullptr))->DecodeBlock(Read(Path("theirs.lz4")));
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_EQ(*dec, in);
  }
}

}  // namespace
}  // namespace db::block::transform::lz4
