// The standard step kinds, each on its own and together in pipelines.
#include "db/block/transform/all/all.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "db/block/transform/blockenc/blockenc.h"
#include "db/block/transform/chksum/chksum.h"
#include "db/block/transform/gzip/gzip.h"
#include "db/block/transform/lz4/lz4.h"
#include "db/block/transform/s2/s2.h"
#include "proto/testing/forms.h"

namespace db::block::transform {
namespace {

using proto::testing::Hex;
namespace be = db::util::blockenc;

std::string Text(size_t n) {
  std::string s;
  std::mt19937 rng(7);
  static const char* words[] = {"block ", "chunk ", "stream ", "peer ", "world ", "file "};
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

std::string Random(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TransformerPtr Build(std::vector<bus::config::ConfigPtr> steps) {
  auto conf = NewConfig(steps);
  EXPECT_TRUE(conf);
  auto set = all::BuildFactorySet();
  auto x = NewTransformer(std::nullopt, set.get(), &*conf);
  EXPECT_TRUE(x) << x.error().Message();
  return x ? *x : nullptr;
}

bus::config::ConfigPtr Aes(std::string key = std::string(32, 'k')) {
  blockenc::Config c;
  c.block_enc = be::BlockEnc_AES_256_GCM;
  c.key = std::move(key);
  return std::make_shared<blockenc::BlockEncConfig>(std::move(c));
}

TEST(FactorySet, ResolvesEveryKindAndIsFresh) {
  auto set = all::BuildFactorySet();
  for (const char* id : {"mirel/transform/gzip", "mirel/transform/lz4", "mirel/transform/s2",
                         "mirel/transform/chksum", "mirel/transform/blockenc"}) {
    auto f = set->GetStepFactoryByConfigID(id);
    ASSERT_NE(f, nullptr) << id;
    EXPECT_EQ(f->GetConfigID(), id);
    EXPECT_EQ(f->ConstructConfig()->GetConfigID(), id);
  }
  EXPECT_EQ(set->GetStepFactoryByConfigID("mirel/transform/none"), nullptr);
  auto other = all::BuildFactorySet();
  other->AddStepFactory(gzip::NewFactory());
  auto mine = set->GetStepFactoryByConfigID("mirel/transform/gzip");
  EXPECT_NE(other->GetStepFactoryByConfigID("mirel/transform/gzip"), mine);
  EXPECT_EQ(set->GetStepFactoryByConfigID("mirel/transform/gzip"), mine);
}

// Every sample configuration of every kind round-trips, deterministically, the empty block too.
TEST(Pipeline, EveryMockConfigRoundTrips) {
  const std::string inputs[] = {"", "x", Text(70000), Random(3000)};
  for (const auto& f : all::BuildStepFactories()) {
    for (const auto& c : f->ConstructMockConfig()) {
      SCOPED_TRACE(f->GetConfigID() + " " + c->Record().String());
      auto x = Build({c});
      ASSERT_NE(x, nullptr);
      for (const auto& in : inputs) {
        auto enc = x->Encode(in);
        ASSERT_TRUE(enc) << enc.error().Message();
        EXPECT_EQ(*x->Encode(in), *enc);
        auto dec = x->Decode(*enc);
        ASSERT_TRUE(dec) << dec.error().Message();
        EXPECT_EQ(*dec, in);
      }
    }
  }
}

TEST(Pipeline, WorldDefaultS2ThenAes) {
  auto x = Build({std::make_shared<s2::S2Config>(), Aes()});
  std::string in = Text(100000);
  auto enc = x->Encode(in);
  ASSERT_TRUE(enc);
  EXPECT_LT(enc->size(), in.size());
  EXPECT_EQ(*x->Decode(*enc), in);
  (*enc)[enc->size() / 2] ^= 1;
  auto bad = x->Decode(*enc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), be::ErrAuthFailedGCM);
}

TEST(Gzip, LevelsAndHeader) {
  gzip::Config c0, cm1;
  cm1.compression_level = -1;
  auto g0 = gzip::NewGzip(&c0);
  auto gm1 = gzip::NewGzip(&cm1);
  ASSERT_TRUE(g0 && gm1);
  std::string in = Text(5000);
  EXPECT_EQ(*(*g0)->EncodeBlock(in), *(*gm1)->EncodeBlock(in));
  for (int bad : {10, -3}) {
    gzip::Config c;
    c.compression_level = bad;
    auto g = gzip::NewGzip(&c);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), fmt::format("gzip: invalid compression level: {}", bad));
  }
  // Header: magic, deflate, no flags, time 0, the level's extra flags, OS unknown.
  for (auto [level, xfl] : {std::pair{9, "02"}, {1, "04"}, {0, "00"}, {-2, "00"}, {5, "00"}}) {
    gzip::Config c;
    c.compression_level = level;
    auto enc = (*gzip::NewGzip(&c))->EncodeBlock(in);
    ASSERT_TRUE(enc);
    EXPECT_EQ(Hex(enc->substr(0, 10)), std::string("1F 8B 08 00 00 00 00 00 ") + xfl + " FF");
    EXPECT_EQ(*gzip::DecodeGzip(*enc), in);
  }
  gzip::Config a, b;
  b.compression_level = 9;
  EXPECT_TRUE(gzip::GzipConfig(a).EqualsConfig(std::make_shared<gzip::GzipConfig>(b).get()));
  EXPECT_FALSE(a.EqualVT(b));
}

TEST(Gzip, DecodeLimit) {
  gzip::Config c;
  auto g = *gzip::NewGzip(&c);
  std::string at_limit(kMaxDecodedBlockSize, 'z');
  auto enc = g->EncodeBlock(at_limit);
  ASSERT_TRUE(enc);
  auto dec = g->DecodeBlock(*enc);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(dec->size(), kMaxDecodedBlockSize);
  auto over = g->EncodeBlock(at_limit + "z");
  auto big = g->DecodeBlock(*over);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "gzip decoded block exceeds max block size: 10485760");
  // Two members in a row decode as one stream; the limit covers both.
  auto half = g->EncodeBlock(std::string(kMaxDecodedBlockSize / 2 + 1, 'y'));
  EXPECT_EQ(g->DecodeBlock(*half + *half).error(), gzip::ErrDecodedTooLarge);
  EXPECT_EQ(g->DecodeBlock(*g->EncodeBlock("ab") + *g->EncodeBlock("cd")).value(), "abcd");
}

TEST(Gzip, SizeHintAndCorruption) {
  EXPECT_EQ(gzip::DecodedSizeHint("short"), 0u);
  std::string stated(18, '\0');
  stated.replace(14, 4, "\xFF\xFF\xFF\xFF");
  EXPECT_EQ(gzip::DecodedSizeHint(stated), 18u * 1032);
  std::string long_stated(20000, '\0');
  long_stated.replace(long_stated.size() - 4, 4, "\xFF\xFF\xFF\x7F");
  EXPECT_EQ(gzip::DecodedSizeHint(long_stated), kMaxDecodedBlockSize);

  gzip::Config c;
  auto g = *gzip::NewGzip(&c);
  auto enc = *g->EncodeBlock(Text(2000));
  EXPECT_FALSE(g->DecodeBlock(enc.substr(0, enc.size() - 3)));  // cut trailer
  std::string bad_crc = enc;
  bad_crc[bad_crc.size() - 6] ^= 1;
  EXPECT_FALSE(g->DecodeBlock(bad_crc));
  EXPECT_FALSE(g->DecodeBlock("not gzip at all"));
  EXPECT_FALSE(g->DecodeBlock(enc + "garbage"));
}

TEST(S2, ModesAndGzipReading) {
  std::string in = Text(200000);
  std::string modes[3];
  s2::Config def, better, best, both;
  better.better = true;
  best.best = true;
  both.better = both.best = true;
  int i = 0;
  for (const s2::Config* c : {&def, &better, &best}) {
    auto enc = (*s2::NewS2(c))->EncodeBlock(in);
    ASSERT_TRUE(enc);
    modes[i++] = *enc;
    EXPECT_EQ(*(*s2::NewS2(&def))->DecodeBlock(*enc), in);
  }
  EXPECT_LE(modes[2].size(), modes[1].size());
  EXPECT_LE(modes[1].size(), modes[0].size());
  EXPECT_EQ(*(*s2::NewS2(&both))->EncodeBlock(in), modes[2]);

  gzip::Config gc;
  auto member = *(*gzip::NewGzip(&gc))->EncodeBlock(in);
  s2::Config rg;
  rg.read_gzip = true;
  auto reader = *s2::NewS2(&rg);
  EXPECT_EQ(*reader->DecodeBlock(member), in);
  EXPECT_EQ(*reader->DecodeBlock(modes[0]), in);
  EXPECT_FALSE((*s2::NewS2(&def))->DecodeBlock(member));
  // Two bytes of gzip magic are not a gzip member: they go to the S2 decoder.
  auto two = reader->DecodeBlock("\x1F\x8B");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), ::util::s2::ErrCorrupt());
}

TEST(S2, DecodeLimitCheckedBeforeAllocating) {
  auto s = *s2::NewS2(nullptr);
  auto at = s->EncodeBlock(std::string(kMaxDecodedBlockSize, 'a'));
  EXPECT_EQ(s->DecodeBlock(*at)->size(), kMaxDecodedBlockSize);
  // A block that declares one byte more is refused from its header alone.
  std::string header = "\x81\x80\x80\x05";  // varint 10,485,761
  auto big = s->DecodeBlock(header + "\x00");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "s2 decoded block exceeds max block size: 10485760");
}

TEST(Chksum, TrailerAndErrors) {
  auto x = Build({std::make_shared<chksum::ChksumConfig>()});
  EXPECT_EQ(Hex(*x->Encode("abc")), "61 62 63 35 24 41 C2");
  EXPECT_EQ(*x->Decode(proto::testing::Bytes("61 62 63 35 24 41 C2")), "abc");
  EXPECT_EQ(*x->Encode(""), "");
  EXPECT_EQ(*x->Decode(""), "");
  // Four bytes are too short even when they are the checksum of nothing.
  EXPECT_EQ(x->Decode(std::string(4, '\0')).error(), chksum::ErrShortData);
  std::string enc = *x->Encode("abc");
  for (size_t bit = 0; bit < enc.size() * 8; bit++) {
    std::string flipped = enc;
    flipped[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    auto dec = x->Decode(flipped);
    ASSERT_FALSE(dec) << bit;
    EXPECT_EQ(dec.error().Message().rfind("checksum mismatch ", 0), 0u);
  }
  std::string body = enc;
  body[0] = 'x';
  EXPECT_EQ(x->Decode(body).error().Message(),
            fmt::format("checksum mismatch {} != {} (indicated)", chksum::CRC32("xbc"),
                        chksum::CRC32("abc")));

  chksum::Config crc;
  crc.chksum_type = chksum::ChksumType_CRC32;
  EXPECT_EQ(*Build({std::make_shared<chksum::ChksumConfig>(crc)})->Encode("abc"), enc);

  chksum::Config two;
  two.chksum_type = static_cast<chksum::ChksumType>(2);
  auto conf =
      NewConfig(std::vector<bus::config::ConfigPtr>{std::make_shared<chksum::ChksumConfig>(two)});
  auto bad = NewTransformer(std::nullopt, all::BuildFactorySet().get(), &*conf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "step[0]: construct: unknown checksum type: 2");
  chksum::ChksumConfig any;
  EXPECT_TRUE(any.EqualsConfig(std::make_shared<gzip::GzipConfig>().get()));
}

TEST(Chksum, AfterCompressionChecksStoredBytes) {
  auto x = Build({std::make_shared<gzip::GzipConfig>(), std::make_shared<chksum::ChksumConfig>()});
  auto enc = *x->Encode(Text(4000));
  enc[12] ^= 0x10;
  EXPECT_EQ(x->Decode(enc).error().Message().rfind("checksum mismatch", 0), 0u);
}

TEST(BlockEncStep, Configurations) {
  // NONE copies but does not validate; an absent configuration copies too.
  blockenc::Config none;
  none.block_enc = be::BlockEnc_NONE;
  none.key = "any";
  auto copy = blockenc::NewBlockEnc(&none);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*(*copy)->EncodeBlock("plain"), "plain");
  EXPECT_EQ(blockenc::Validate(&none).Message(), "unknown blockenc key size: BlockEnc_NONE");
  EXPECT_EQ(*(*blockenc::NewBlockEnc(nullptr))->DecodeBlock("plain"), "plain");

  blockenc::Config long_key;
  long_key.block_enc = be::BlockEnc_AES_256_GCM;
  long_key.key = std::string(32, 'k') + "X";
  auto lk = blockenc::NewBlockEnc(&long_key);
  ASSERT_TRUE(lk);
  EXPECT_TRUE(blockenc::Validate(&long_key));
  auto x32 = Build({Aes()});
  EXPECT_EQ(*(*lk)->EncodeBlock("same"), *x32->Encode("same"));
  EXPECT_EQ(x32->Encode("")->size(), 28u);

  blockenc::Config short_key;
  short_key.block_enc = be::BlockEnc_SECRET_BOX;
  short_key.key = std::string(16, 'k');
  EXPECT_EQ(blockenc::NewBlockEnc(&short_key).error(), be::ErrKeyTooShort);

  auto a = proto::testing::FromJson<blockenc::Config>(R"({"block_enc":"BlockEnc_SECRET_BOX"})");
  auto b = proto::testing::FromJson<blockenc::Config>(R"({"blockEnc":3})");
  EXPECT_EQ(a.block_enc, be::BlockEnc_SECRET_BOX);
  EXPECT_TRUE(a.EqualVT(b));
  // The key never shows in the text form that logs use.
  EXPECT_EQ(long_key.String().find("kkkk"), std::string::npos);
}

TEST(BlockEncStep, ConcurrentCallsShareOneStep) {
  auto x = Build({std::make_shared<s2::S2Config>(), Aes()});
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        std::string in = Random(1000 + i, t * 100 + i);
        auto enc = x->Encode(in);
        if (!enc || *x->Decode(*enc) != in) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace db::block::transform
