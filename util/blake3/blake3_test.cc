#include "util/blake3/blake3.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/testing/tempdir.h"

namespace util::blake3 {
namespace {

struct Vector {
  size_t len;
  const char* hash;
  const char* keyed;
  const char* derived;
};

const Vector kVectors[] = {
#include "util/blake3/blake3_vectors.inc"
};

constexpr std::string_view kVectorKey = "whats the Elvish word for friend";
constexpr std::string_view kVectorContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

Key VectorKey() {
  Key k;
  std::copy(kVectorKey.begin(), kVectorKey.end(), k.begin());
  return k;
}

// The supported back ends, each made current in turn; the best is restored afterwards.
template <class F>
void ForEachBackend(F&& f) {
  using internal::Backend;
  for (Backend b : {Backend::kPortable, Backend::kSse41, Backend::kAvx2, Backend::kAvx512}) {
    if (!internal::Use(b)) continue;
    SCOPED_TRACE(testing::Message() << "backend " << static_cast<int>(b));
    f();
  }
  internal::Use(internal::Best());
}

// Feeds data in pieces of growing, uneven sizes.
void FeedInPieces(Hasher& h, std::span<const uint8_t> data) {
  size_t pos = 0;
  for (size_t step = 1; pos < data.size(); step = step * 2 + 3) {
    size_t n = std::min(step, data.size() - pos);
    h.Update(data.subspan(pos, n));
    pos += n;
  }
}

TEST(Blake3, OfficialVectors) {
  ForEachBackend([] {
    for (const Vector& v : kVectors) {
      SCOPED_TRACE(v.len);
      std::vector<uint8_t> in = Pattern(v.len);
      std::vector<uint8_t> out(131);
      for (bool pieces : {false, true}) {
        Hasher plain, keyed = Hasher::Keyed(VectorKey()),
                      derive = Hasher::DeriveKey(kVectorContext);
        for (Hasher* h : {&plain, &keyed, &derive}) {
          if (pieces) {
            FeedInPieces(*h, in);
          } else {
            h->Update(in);
          }
        }
        plain.Finalize(out);
        EXPECT_EQ(Hex(out), v.hash);
        keyed.Finalize(out);
        EXPECT_EQ(Hex(out), v.keyed);
        derive.Finalize(out);
        EXPECT_EQ(Hex(out), v.derived);
      }
      EXPECT_EQ(Hex(Hash(in)), std::string_view(v.hash).substr(0, 64));
      EXPECT_EQ(Hex(KeyedHash(VectorKey(), in)), std::string_view(v.keyed).substr(0, 64));
      DeriveKey(kVectorContext, in, out);
      EXPECT_EQ(Hex(out), v.derived);
    }
  });
}

TEST(Blake3, Abc) {
  EXPECT_EQ(Hex(Hash("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// Runs b3sum over files and gives one hex output per file, in order.
std::vector<std::string> B3sum(const std::string& args, const std::vector<std::string>& files,
                               const std::string& stdin_file = "") {
  std::string cmd = "b3sum --no-names " + args;
  for (const auto& f : files) cmd += " '" + f + "'";
  if (!stdin_file.empty()) cmd += " < '" + stdin_file + "'";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    out.push_back(s);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

using base::testing::TempDir;

std::string_view AsText(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

TEST(Blake3, MatchesB3sumAroundBlockAndChunkEdges) {
  std::vector<size_t> lengths;
  for (size_t base : {0, 64, 128, 1024, 2048, 3072, 4096, 16 * 1024, 17 * 1024, 64 * 1024,
                      1024 * 1024 + 3 * 1024}) {
    for (size_t d : {0, 1, 2}) {
      if (base + d >= 1) lengths.push_back(base + d - 1);
    }
    lengths.push_back(base + 1);
  }
  lengths.push_back(1000);
  lengths.push_back(5 * 1024 + 37);
  TempDir dir;
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<std::string> files;
  for (size_t i = 0; i < lengths.size(); i++) {
    inputs.push_back(Random(lengths[i], static_cast<uint32_t>(i)));
    files.push_back(dir.Write("in" + std::to_string(i), AsText(inputs.back())));
  }
  Key key;
  std::vector<uint8_t> kb = Random(kKeyLen, 99);
  std::copy(kb.begin(), kb.end(), key.begin());
  std::string key_file = dir.Write("key", AsText(kb));
  const std::string context = "ostravine 2026 oracle test";

  auto plain = B3sum("--length 200", files);
  auto keyed = B3sum("--keyed", files, key_file);
  auto derived = B3sum("--length 40 --derive-key '" + context + "'", files);
  ASSERT_EQ(plain.size(), files.size());
  ASSERT_EQ(keyed.size(), files.size());
  ASSERT_EQ(derived.size(), files.size());
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE(lengths[i]);
    std::vector<uint8_t> out(200);
    Hasher h;
    FeedInPieces(h, inputs[i]);
    h.Finalize(out);
    EXPECT_EQ(Hex(out), plain[i]);
    EXPECT_EQ(Hex(KeyedHash(key, inputs[i])), keyed[i]);
    out.resize(40);
    DeriveKey(context, inputs[i], out);
    EXPECT_EQ(Hex(out), derived[i]);
  }
}

TEST(Blake3, OutputReaderSeeksAnywhere) {
  Hasher h;
  h.Update("extendable output");
  std::vector<uint8_t> whole(300);
  h.Finalize(whole);
  for (size_t at : {0, 1, 63, 64, 65, 200}) {
    OutputReader r = h.Output();
    r.Seek(at);
    std::vector<uint8_t> part(300 - at);
    r.Read(std::span(part).first(part.size() / 2));
    r.Read(std::span(part).subspan(part.size() / 2));
    EXPECT_EQ(r.Position(), 300u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + at)) << at;
  }
  // Sum leaves the hasher usable; Reset starts over in the same mode.
  Hasher k = Hasher::Keyed(VectorKey());
  Digest first = k.Update("x").Sum();
  EXPECT_EQ(k.Sum(), first);
  k.Update("y");
  EXPECT_NE(k.Sum(), first);
  k.Reset();
  EXPECT_EQ(k.Update("x").Sum(), first);
}

TEST(Blake3, ParallelGivesTheSerialResult) {
  std::vector<uint8_t> in = Random((4u << 20) + 5000, 3);
  Digest want = Hash(in);
  for (int threads : {1, 2, 3, 8, 0}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(Hasher().UpdateParallel(in, threads).Sum(), want);
    // After an unaligned start the parallel part begins mid-tree.
    Hasher h;
    h.Update(std::span(in).first(777));
    h.UpdateParallel(std::span(in).subspan(777), threads);
    EXPECT_EQ(h.Sum(), want);
    Hasher k = Hasher::Keyed(VectorKey());
    k.UpdateParallel(in, threads);
    EXPECT_EQ(k.Sum(), KeyedHash(VectorKey(), in));
  }
}

}  // namespace
}  // namespace util::blake3
