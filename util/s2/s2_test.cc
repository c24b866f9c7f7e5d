#include "util/s2/s2.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace util::s2 {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Words drawn from a small vocabulary with a skewed choice: compresses like prose.
std::string Text(size_t n, uint32_t seed) {
  static const char* words[] = {"the",    "of",     "and",      "to",    "in",    "a",
                                "player", "match",  "hero",     "lane",  "souls", "item",
                                "is",     "that",   "for",      "with",  "build", "ability",
                                "wins",   "losses", "deadlock", "patch", "notes", "cooldown"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    size_t i = std::min<size_t>(rng() % 24, rng() % 24);
    s += words[i];
    s += (rng() % 11 == 0) ? ".\n" : " ";
  }
  s.resize(n);
  return s;
}

// Fixed-layout records with counters and a few varying fields, like a page of table rows.
std::string Records(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (uint32_t i = 0; s.size() < n; i++) {
    s += "{\"id\":" + std::to_string(100000 + i) + ",\"hero\":" + std::to_string(rng() % 30) +
         ",\"kills\":" + std::to_string(rng() % 20) + ",\"name\":\"player" +
         std::to_string(rng() % 500) + "\"}";
    s.push_back(static_cast<char>(rng() % 4));
  }
  s.resize(n);
  return s;
}

std::string Periodic(size_t n, size_t period) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>('a' + (i % period) * 7 % 26));
  return s;
}

// Copies at the edges of the element kinds: offsets of 2047 and 2048 (one- or two-byte offset
// field) and 65535 and 65536 (two- or four-byte), lengths of 11 and 12 (short copy or not), 64 and
// 65 (one element or one followed by a repeat). Each case is random bytes whose first len bytes
// come again off bytes later.
std::string CopyEdges() {
  std::string s;
  uint32_t seed = 20;
  for (size_t off : {2047, 2048, 65535, 65536}) {
    for (size_t len : {11, 12, 64, 65}) {
      std::string part = RandomBytes(off, seed++);
      s += part + part.substr(0, len) + RandomBytes(16, seed++);
    }
  }
  return s;
}

struct Input {
  std::string name;
  std::string data;
};

std::vector<Input> Inputs() {
  std::vector<Input> v = {
      {"empty", ""},
      {"one", "x"},
      {"fifteen", "abcabcabcabcabc"},
      {"sixteen", "abcdabcdabcdabcd"},
      {"seventeen", "abcdabcdabcdabcdx"},
      {"zeros", std::string(100000, '\0')},
      {"random", RandomBytes(70000, 1)},
      {"text", Text(200000, 2)},
      {"records", Records(150000, 3)},
      {"text_64k", Text(65536, 6)},
      {"records_40k", Records(40000, 7)},
      {"text_then_copy", Text(5000, 4) + RandomBytes(70000, 5) + Text(5000, 4)},
      {"copy_edges", CopyEdges()},
  };
  for (size_t period : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31}) {
    v.push_back({"period" + std::to_string(period), Periodic(3000, period)});
  }
  return v;
}

constexpr Mode kModes[] = {Mode::kDefault, Mode::kBetter, Mode::kBest};

TEST(S2, RoundTripsInEveryModeDeterministicallyAndWithinTheBound) {
  for (const Input& in : Inputs()) {
    for (Mode mode : kModes) {
      SCOPED_TRACE(testing::Message() << in.name << " mode " << static_cast<int>(mode));
      auto block = Encode(in.data, mode);
      ASSERT_TRUE(block.has_value());
      EXPECT_LE(block->size(), *MaxEncodedLen(in.data.size()));
      EXPECT_EQ(*Encode(in.data, mode), *block);
      auto len = DecodedLen(Bytes(*block));
      ASSERT_TRUE(len.has_value());
      EXPECT_EQ(*len, in.data.size());
      auto back = Decode(*block, in.data.size());
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      ASSERT_EQ(*back, in.data);
    }
  }
}

// The blocks each mode makes are pinned: a faster encoder must keep writing exactly these bytes,
// since stored blocks are addressed by their hashes.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

TEST(S2, EveryModeKeepsWritingTheSameBlocks) {
  struct Pin {
    const char* input;
    uint64_t digest[3];  // of the block in each mode
  };
  static const Pin kPins[] = {
      {"seventeen", {0x6adf1e4f5272d05aull, 0x6adf1e4f5272d05aull, 0x6adf1e4f5272d05aull}},
      {"zeros", {0x060f101980e21d86ull, 0x060f101980e21d86ull, 0x060f101980e21d86ull}},
      {"random", {0x00c2c9126def92cfull, 0x00c2c9126def92cfull, 0x00c2c9126def92cfull}},
      {"text", {0x447b9b286a24edfdull, 0x90abd7bd5fc9804eull, 0x11a59cbbe1790c37ull}},
      {"records", {0x5d5c05bb163fd233ull, 0x218bc75a26c77f7bull, 0xf3742eb2c94132edull}},
      {"text_64k", {0x5b0b67225b4d5fb2ull, 0x5a2f32cc0221ce8bull, 0x878f8ec5385c21d6ull}},
      {"records_40k", {0x6bb7e7e4938c07c5ull, 0x71c9d3acaca44d89ull, 0xfb100af6b07b6b15ull}},
      {"text_then_copy", {0xfba380b75dcf1cafull, 0xe23deb12fae055f7ull, 0x5be896a4b050876eull}},
      {"period1", {0x98788dd7640d2e1dull, 0x98788dd7640d2e1dull, 0x98788dd7640d2e1dull}},
      {"period7", {0xf9aceb2e992919b2ull, 0xf9aceb2e992919b2ull, 0xf9aceb2e992919b2ull}},
      {"period16", {0x933f06d31985e96cull, 0x933f06d31985e96cull, 0x933f06d31985e96cull}},
      {"period31", {0x860b379b8331f771ull, 0x839c1294b064f15aull, 0x839c1294b064f15aull}},
      {"copy_edges", {0x1d89886134a60241ull, 0x1d89886134a60241ull, 0x336401d89aadbe89ull}},
  };
  std::vector<Input> inputs = Inputs();
  for (const Pin& pin : kPins) {
    auto in = std::find_if(inputs.begin(), inputs.end(),
                           [&](const Input& i) { return i.name == pin.input; });
    ASSERT_NE(in, inputs.end()) << pin.input;
    for (int m = 0; m < 3; m++) {
      EXPECT_EQ(Fnv1a(*Encode(in->data, kModes[m])), pin.digest[m]) << pin.input << " mode " << m;
    }
  }
  if (std::getenv("S2_PRINT_PINS")) {
    for (const Input& in : inputs) {
      std::printf("      {\"%s\", {", in.name.c_str());
      for (Mode mode : kModes)
        std::printf("0x%016llxull, ",
                    static_cast<unsigned long long>(Fnv1a(*Encode(in.data, mode))));
      std::printf("}},\n");
    }
  }
}

TEST(S2, CompressesAtLeastAsWellAsSnappyAndStoresIncompressibleInputAsOneLiteral) {
  for (const Input& in : Inputs()) {
    std::string snappy_block;
    snappy::Compress(in.data.data(), in.data.size(), &snappy_block);
    size_t prev = SIZE_MAX;
    for (Mode mode : kModes) {
      SCOPED_TRACE(testing::Message() << in.name << " mode " << static_cast<int>(mode));
      size_t size = Encode(in.data, mode)->size();
      EXPECT_LE(size, snappy_block.size());
      EXPECT_LE(size, prev);
      prev = size;
    }
  }
  std::string random = RandomBytes(70000, 9);
  for (Mode mode : kModes) EXPECT_EQ(Encode(random, mode)->size(), *MaxEncodedLen(70000));
}

TEST(S2, LongRunsSplitIntoRepeats) {
  // Longer than one repeat element holds.
  std::string zeros(17u << 20, '\0');
  for (Mode mode : {Mode::kDefault, Mode::kBetter}) {
    auto block = Encode(zeros, mode);
    EXPECT_LT(block->size(), 32u);
    EXPECT_EQ(*Decode(*block, zeros.size()), zeros);
  }
}

TEST(S2, DecodesEverySnappyBlock) {
  std::vector<std::string> inputs;
  for (const Input& in : Inputs()) inputs.push_back(in.data);
  // Past Snappy's 64 KiB fragments, with matches that cross them.
  inputs.push_back(Text(300000, 7) + Text(300000, 7));
  for (const std::string& data : inputs) {
    std::string block;
    snappy::Compress(data.data(), data.size(), &block);
    auto back = Decode(block, data.size());
    ASSERT_TRUE(back.has_value()) << data.size();
    EXPECT_EQ(*back, data);
  }
}

TEST(S2, LiteralRunsAroundTheCopyPieceSizeDecodeWhole) {
  // Incompressible input is one literal run; long runs are copied in pieces of 64 KiB.
  for (size_t n : {65535, 65536, 65537, 131072, 200003}) {
    SCOPED_TRACE(n);
    std::string data = RandomBytes(n, static_cast<uint32_t>(n));
    std::string block = *Encode(data);
    ASSERT_EQ(block.size(), *MaxEncodedLen(n));
    std::vector<uint8_t> out(n + 1, 0xAA);
    ASSERT_EQ(DecodeInto(Bytes(block), out).value(), n);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(out.data()), n), data);
    EXPECT_EQ(out[n], 0xAA);  // nothing written past the decoded length
  }
}

std::string Block(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(S2, DecodesHandWrittenElements) {
  struct Case {
    std::string name;
    std::string block;
    std::string want;
  };
  const Case cases[] = {
      {"empty", Block({0}), ""},
      {"literal", Block({3, 2 << 2, 'a', 'b', 'c'}), "abc"},
      {"literal with one length byte", Block({61, 60 << 2, 60}) + std::string(61, 'q'),
       std::string(61, 'q')},
      {"copy1", Block({9, 2 << 2, 'a', 'b', 'c', (2 << 2) | 1, 3}), "abcabcabc"},
      {"copy2 overlapping", Block({10, 0, 'z', (8 << 2) | 2, 1, 0}), std::string(10, 'z')},
      {"copy4", Block({6, 1 << 2, 'x', 'y', (3 << 2) | 3, 2, 0, 0, 0}), "xyxyxy"},
      // A repeat reuses the previous copy's offset: 4 to 8 bytes from the length bits.
      {"repeat", Block({13, 2 << 2, 'a', 'b', 'c', (0 << 2) | 1, 3, 0, 'x', (1 << 2) | 1, 0}),
       "abcabcaxcaxca"},
      // Length code 5: the next byte plus 8.
      {"repeat with one length byte",
       Block({21, 1 << 2, 'a', 'b', (1 << 2) | 2, 2, 0, (5 << 2) | 1, 0, 9}),
       "ababababababababababa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.block, 1000);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(S2, MalformedBlocksFailCleanly) {
  struct Case {
    std::string name;
    std::string block;
  };
  const Case cases[] = {
      {"no header", ""},
      {"unfinished header", Block({0x80})},
      {"header over ten bytes",
       Block({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1})},
      {"declared 4 GiB", Block({0x80, 0x80, 0x80, 0x80, 0x10})},
      {"fewer bytes than declared", Block({4, 2 << 2, 'a', 'b', 'c'})},
      {"more bytes than declared", Block({2, 2 << 2, 'a', 'b', 'c'})},
      {"literal past the input", Block({5, 4 << 2, 'a', 'b'})},
      {"literal length bytes missing", Block({70, 61 << 2, 1})},
      {"copy before any output", Block({4, (0 << 2) | 2, 1, 0})},
      {"copy from before the start", Block({6, 1 << 2, 'a', 'b', (3 << 2) | 2, 3, 0})},
      {"copy with offset zero", Block({6, 1 << 2, 'a', 'b', (3 << 2) | 2, 0, 0})},
      {"copy past the declared end", Block({4, 1 << 2, 'a', 'b', (3 << 2) | 2, 2, 0})},
      {"copy offset bytes missing", Block({6, 1 << 2, 'a', 'b', (3 << 2) | 3, 2, 0})},
      {"repeat before any copy", Block({6, 1 << 2, 'a', 'b', (0 << 2) | 1, 0})},
      {"repeat length bytes missing",
       Block({40, 1 << 2, 'a', 'b', (1 << 2) | 2, 2, 0, (6 << 2) | 1, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.block, 1u << 20);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ErrCorrupt());
  }
}

TEST(S2, RefusesADeclaredLengthAboveTheLimitBeforeDecoding) {
  // Six bytes that declare 4 GiB - 1: refused at once, nothing allocated.
  std::string huge = Block({0xff, 0xff, 0xff, 0xff, 0x0f, 0});
  EXPECT_EQ(Decode(huge, 1u << 20).error(), ErrTooLarge());
  EXPECT_EQ(ErrTooLarge().Message(), "s2: decoded block is too large");
  EXPECT_EQ(ErrCorrupt().Message(), "s2: corrupt input");
  std::string block = *Encode(Text(1000, 1));
  EXPECT_TRUE(Decode(block, 1000).has_value());
  EXPECT_EQ(Decode(block, 999).error(), ErrTooLarge());
  std::vector<uint8_t> small(999), exact(1000);
  EXPECT_EQ(DecodeInto(Bytes(block), small).error(), ErrTooLarge());
  EXPECT_EQ(DecodeInto(Bytes(block), exact).value(), 1000u);
  EXPECT_FALSE(MaxEncodedLen(kMaxBlockLen).has_value());
}

TEST(S2, TruncatedAndDamagedBlocksNeverDecodeWrongly) {
  std::string data = Records(20000, 11) + Periodic(3000, 3);
  for (Mode mode : kModes) {
    std::string block = *Encode(data, mode);
    // Every element yields at least one byte, so every proper prefix is short of its length.
    for (size_t cut = 0; cut < block.size(); cut++) {
      auto got = Decode(std::string_view(block).substr(0, cut), data.size());
      ASSERT_FALSE(got.has_value()) << cut;
      ASSERT_EQ(got.error(), ErrCorrupt());
    }
    // Flipped bits either fail or decode to something of the declared length (checked by the
    // sanitizers for memory safety).
    std::mt19937 rng(static_cast<uint32_t>(mode));
    for (int i = 0; i < 2000; i++) {
      std::string bad = block;
      bad[rng() % bad.size()] ^= static_cast<char>(1 << (rng() % 8));
      auto got = Decode(bad, data.size() * 2);
      if (got.has_value()) {
        EXPECT_EQ(got->size(), *DecodedLen(Bytes(bad)));
      } else {
        EXPECT_TRUE(got.error() == ErrCorrupt() || got.error() == ErrTooLarge());
      }
    }
  }
}

}  // namespace
}  // namespace util::s2
