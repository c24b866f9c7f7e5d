#include "net/hash/sha256/sha256.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace net::hash::sha256 {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string HexOf(const std::array<uint8_t, kSize>& a) {
  return Hex(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
}

struct Vector {
  std::string input;
  std::string digest;
};

// FIPS 180-4 examples, plus inputs whose padding needs one more block or ends exactly at one.
std::vector<Vector> Vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
}

// The hashers under test: whatever New gives, and the package's own where it can run.
std::vector<std::pair<std::string, std::function<std::unique_ptr<Hasher>()>>> Hashers() {
  std::vector<std::pair<std::string, std::function<std::unique_ptr<Hasher>()>>> out = {
      {"New", [] { return New(); }}};
  if (OwnBlockFunctionSupported()) out.push_back({"own", [] { return NewOwnDigest(); }});
  return out;
}

TEST(Sha256, KnownAnswersWhateverTheWriteSizes) {
  for (const auto& [name, make] : Hashers()) {
    for (const Vector& v : Vectors()) {
      for (size_t piece : {v.input.size() + 1, size_t{1}, size_t{63}, size_t{65}, size_t{200}}) {
        auto h = make();
        for (size_t i = 0; i < v.input.size(); i += piece) {
          h->Write(std::string_view(v.input).substr(i, piece));
        }
        std::string d;
        h->Sum(d);
        EXPECT_EQ(Hex(d), v.digest) << name << " piece " << piece << " len " << v.input.size();
      }
    }
  }
}

TEST(Sha256, SumAppendsAndLeavesTheHasherGoing) {
  for (const auto& [name, make] : Hashers()) {
    auto h = make();
    h->Write(std::string_view("ab"));
    std::string d = "prefix";
    h->Sum(d);
    h->Sum(d);
    EXPECT_EQ(d.substr(0, 6), "prefix") << name;
    EXPECT_EQ(d.substr(6, 32), d.substr(38, 32)) << name;
    h->Write(std::string_view("c"));
    std::string abc;
    h->Sum(abc);
    EXPECT_EQ(Hex(abc), Vectors()[1].digest) << name;
    h->Reset();
    std::string empty;
    h->Sum(empty);
    EXPECT_EQ(Hex(empty), Vectors()[0].digest) << name;
    EXPECT_EQ(h->Size(), 32u);
    EXPECT_EQ(h->BlockSize(), 64u);
  }
}

TEST(Sha256, Sum256MatchesTheStreamingHasher) {
  for (const Vector& v : Vectors()) EXPECT_EQ(HexOf(Sum256(v.input)), v.digest);
}

}  // namespace
}  // namespace net::hash::sha256
