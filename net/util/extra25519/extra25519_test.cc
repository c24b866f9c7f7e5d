#include "net/util/extra25519/extra25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "net/crypto/crypto.h"
#include "net/testing/hex.h"

namespace net::util::extra25519 {
namespace {

using net::testing::Hex;
using net::testing::Unhex;

std::array<uint8_t, 32> Arr32(std::string_view hex) {
  std::string b = Unhex(hex);
  std::array<uint8_t, 32> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

std::string HexOf(std::span<const uint8_t> a) {
  return Hex(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
}

const char* const kLowOrderRows[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

constexpr const char* kRfc8032Pub =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(Extra25519, LowOrderPointsAreRefused) {
  for (const char* row : kLowOrderRows) {
    auto p = Arr32(row);
    EXPECT_TRUE(IsEdLowOrder(p)) << row;
    EXPECT_FALSE(PublicKeyToCurve25519(p)) << row;
    p[31] ^= 0x80;  // the sign bit of x is not compared
    EXPECT_TRUE(IsEdLowOrder(p)) << row;
    EXPECT_FALSE(PublicKeyToCurve25519(p)) << row;
  }
  EXPECT_FALSE(IsEdLowOrder(Arr32(kRfc8032Pub)));
}

TEST(Extra25519, PublicConversionMatchesTheBirationalMap) {
  struct Case {
    std::string point;
    std::string u;  // empty: refused
  };
  const Case cases[] = {
      // y = 4, canonical and as 4 + p.
      {"0400000000000000000000000000000000000000000000000000000000000000",
       "4755555555555555555555555555555555555555555555555555555555555555"},
      {"f1ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "4755555555555555555555555555555555555555555555555555555555555555"},
      // y = 2 is on no point of the curve.
      {"0200000000000000000000000000000000000000000000000000000000000000", ""},
  };
  for (const Case& c : cases) {
    auto u = PublicKeyToCurve25519(Arr32(c.point));
    EXPECT_EQ(u ? HexOf(*u) : "", c.u) << c.point;
  }
  // Agrees with libsodium on real keys.
  for (int i = 0; i < 32; ++i) {
    uint8_t pk[32], sk[64], want[32];
    crypto_sign_keypair(pk, sk);
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(want, pk), 0);
    auto u = PublicKeyToCurve25519(std::span<const uint8_t, 32>(pk, 32));
    ASSERT_TRUE(u);
    EXPECT_EQ(HexOf(*u), HexOf(want));
  }
}

TEST(Extra25519, PrivateConversionIsTheClampedSecretScalar) {
  uint8_t pk[32], sk[64], want[32];
  crypto_sign_keypair(pk, sk);
  crypto_sign_ed25519_sk_to_curve25519(want, sk);
  auto got = PrivateKeyToCurve25519(std::span<const uint8_t, 64>(sk, 64));
  EXPECT_EQ(HexOf(std::span<const uint8_t>(got.data(), 32)), HexOf(want));
}

TEST(Extra25519, KeyAgreementOfConvertedKeysIsSymmetric) {
  auto a = crypto::GenerateEd25519Key(crypto::SystemRandom());
  auto b = crypto::GenerateEd25519Key(crypto::SystemRandom());
  auto shared = [](const crypto::KeyPair& mine, const crypto::KeyPair& theirs) {
    auto x_priv = PrivateKeyToCurve25519(*crypto::PrivKeyToStdKey(mine.priv.get()));
    auto x_pub = PublicKeyToCurve25519(*crypto::PubKeyToStdKey(theirs.pub.get()));
    std::array<uint8_t, 32> out;
    EXPECT_TRUE(X25519(out, std::span<const uint8_t, 32>(x_priv.data(), 32), *x_pub));
    return HexOf(out);
  };
  EXPECT_EQ(shared(*a, *b), shared(*b, *a));
}

TEST(Extra25519, Rfc7748Vectors) {
  struct Case {
    std::string scalar, u, out;
  };
  const Case cases[] = {
      // Section 5.2, first vector.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // Section 6.1: each side's public key, then the shared secret from both sides.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 32> out;
    ASSERT_TRUE(X25519(out, Arr32(c.scalar), Arr32(c.u)));
    EXPECT_EQ(HexOf(out), c.out);
  }
  std::array<uint8_t, 32> out;
  EXPECT_FALSE(X25519(out, Arr32(cases[0].scalar), Arr32(kLowOrderRows[0])));
}

}  // namespace
}  // namespace net::util::extra25519
