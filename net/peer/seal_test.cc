#include "net/peer/seal.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "net/testing/hex.h"
#include "net/testing/keys.h"
#include "net/util/extra25519/extra25519.h"
#include "util/blake3/blake3.h"
#include "util/s2/s2.h"

namespace net::peer {
namespace {

using net::testing::Hex;
using net::testing::Unhex;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The ephemeral public key that sealing derives, computed here from the documented inputs.
std::array<uint8_t, 32> EphemeralPub(std::string_view context, std::string_view plaintext,
                                     const crypto::PubKey& recipient) {
  std::string ctx = std::string(kSealEphemeralPrefix) + std::string(context);
  std::array<uint8_t, 32> seed;
  auto h = ::util::blake3::Hasher::DeriveKey(ctx);
  h.Update(plaintext).Update(*recipient.Raw());
  h.Finalize(seed);
  std::array<uint8_t, 32> pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

TEST(Seal, PinnedPrefixesAndMessage) {
  EXPECT_EQ(kSealEphemeralPrefix, "skyrail peer seal 2026 eph seed ");
  EXPECT_EQ(kSealNoncePrefix, "skyrail peer seal 2026 nonce material ");
  EXPECT_EQ(kSealMaskPrefix, "skyrail peer seal 2026 header mask key ");
  crypto::KeyPair key = net::testing::Rfc8032Key();
  auto sealed = EncryptToPubKey(key.pub.get(), "test/pinned", "a high-entropy key");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Hex(*sealed),
            "74659f713152286bec7f90d4b23880bcf710bff1a3e1d30a9399e6ef44bccfc24f9cb77c085aed749c1b07"
            "662237d7727d31fd7d17cf33bb86e62abbb43cf68a9ac7728d83d8cde5");
}

TEST(Seal, RoundTripsAndIsDeterministic) {
  crypto::KeyPair key = net::testing::Rfc8032Key();
  for (std::string plain :
       {std::string(), std::string("k"), std::string(1000, 'r'), std::string(70000, '\x01')}) {
    auto sealed = EncryptToPubKey(key.pub.get(), "ctx", plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*EncryptToPubKey(key.pub.get(), "ctx", plain), *sealed);
    auto opened = DecryptWithPrivKey(key.priv.get(), "ctx", *sealed);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
    // Bytes 20-35 are the clear half of the ephemeral key.
    auto eph = EphemeralPub("ctx", plain, *key.pub);
    EXPECT_EQ(Hex(sealed->substr(20, 16)),
              Hex(std::string_view(reinterpret_cast<const char*>(eph.data()) + 16, 16)));
    EXPECT_FALSE(DecryptWithPrivKey(key.priv.get(), "ctx2", *sealed));
  }
  // The message is 52 bytes more than the compressed plaintext.
  std::string repetitive(100000, 'z');
  std::string block(*::util::s2::MaxEncodedLen(repetitive.size()), '\0');
  size_t c = ::util::s2::EncodeInto(
      Bytes(repetitive), std::span<uint8_t>(reinterpret_cast<uint8_t*>(block.data()), block.size()),
      ::util::s2::Mode::kBetter);
  EXPECT_LT(c, 1000u);
  EXPECT_EQ(EncryptToPubKey(key.pub.get(), "ctx", repetitive)->size(), kSealOverhead + c);
  // An empty plaintext compresses to one byte.
  EXPECT_EQ(EncryptToPubKey(key.pub.get(), "ctx", "")->size(), 53u);
}

TEST(Seal, EveryInputChangesTheWholeMessage) {
  crypto::KeyPair key = net::testing::Rfc8032Key();
  crypto::KeyPair other = net::testing::KeyFromSeedHex(
      "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  std::string base = *EncryptToPubKey(key.pub.get(), "ctx", "plain");
  for (const std::string& changed : {*EncryptToPubKey(key.pub.get(), "ctx", "plaim"),
                                     *EncryptToPubKey(other.pub.get(), "ctx", "plain"),
                                     *EncryptToPubKey(key.pub.get(), "ctx!", "plain")}) {
    EXPECT_NE(changed.substr(0, 4), base.substr(0, 4));
    EXPECT_NE(changed.substr(4, 32), base.substr(4, 32));
    EXPECT_NE(changed.substr(36), base.substr(36));
  }
}

TEST(Seal, TamperedMessagesNeverOpen) {
  crypto::KeyPair key = net::testing::Rfc8032Key();
  std::string sealed = *EncryptToPubKey(key.pub.get(), "ctx", "secret grant bytes");
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string t = sealed;
    t[i] ^= 0x01;
    EXPECT_FALSE(DecryptWithPrivKey(key.priv.get(), "ctx", t)) << "byte " << i;
  }
  EXPECT_FALSE(DecryptWithPrivKey(key.priv.get(), "ctx", sealed.substr(0, sealed.size() - 1)));
  crypto::KeyPair other = net::testing::KeyFromSeedHex(
      "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7");
  EXPECT_FALSE(DecryptWithPrivKey(other.priv.get(), "ctx", sealed));
}

TEST(Seal, Errors) {
  crypto::KeyPair key = net::testing::Rfc8032Key();
  std::string priv64 = *key.priv->Raw();
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  std::string zero(32, '\0');
  const Case cases[] = {
      {"31-byte key", EncryptToEd25519(Bytes(std::string(31, 'k')), "c", "p").error(),
       "unexpected ed25519 public key len: 31"},
      {"33-byte key", EncryptToEd25519(Bytes(std::string(33, 'k')), "c", "p").error(),
       "unexpected ed25519 public key len: 33"},
      {"bare seed",
       DecryptWithEd25519(Bytes(priv64.substr(0, 32)), "c", std::string(60, 'm')).error(),
       "unexpected ed25519 private key len: 32"},
      {"51 bytes", DecryptWithEd25519(Bytes(priv64), "c", std::string(51, 'm')).error(),
       "message too short"},
      {"low-order key", EncryptToEd25519(Bytes(zero), "c", "p").error(),
       "invalid ed25519 public key for curve25519"},
      {"no public key", EncryptToPubKey(nullptr, "c", "p").error(), "public key is nil"},
      {"no private key", DecryptWithPrivKey(nullptr, "c", "m").error(), "private key is nil"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.want) << c.name;
  // Exactly 52 bytes gets past the length check but never opens.
  auto at52 = DecryptWithEd25519(Bytes(priv64), "c", std::string(52, 'm'));
  ASSERT_FALSE(at52);
  EXPECT_NE(at52.error(), ErrMessageTooShort);
}

// A message whose AEAD part is sound for the ephemeral key and nonce, but over a plaintext the
// ephemeral key does not follow from.
TEST(Seal, EphemeralKeyMustFollowFromThePlaintext) {
  crypto::KeyPair key = net::testing::Rfc8032Key();
  std::string sealed = *EncryptToPubKey(key.pub.get(), "ctx", "first");
  // Recover the pieces the recipient recovers, then seal another plaintext with them.
  auto eph = EphemeralPub("ctx", "first", *key.pub);
  auto recipient_curve_priv =
      util::extra25519::PrivateKeyToCurve25519(*crypto::PrivKeyToStdKey(key.priv.get()));
  auto eph_curve = util::extra25519::PublicKeyToCurve25519(eph);
  std::array<uint8_t, 32> shared;
  ASSERT_TRUE(util::extra25519::X25519(
      shared, std::span<const uint8_t, 32>(recipient_curve_priv.data(), 32), *eph_curve));
  std::array<uint8_t, 32> d;
  auto h = ::util::blake3::Hasher::DeriveKey(std::string(kSealNoncePrefix) + "ctx");
  h.Update(std::span<const uint8_t>(eph));
  h.Finalize(d);
  uint8_t nonce[24];
  for (int i = 0; i < 24; ++i) nonce[i] = d[i] ^ d[24 + ((i + 2) % 8)];
  std::string other = "second";
  std::string comp(*::util::s2::MaxEncodedLen(other.size()), '\0');
  comp.resize(::util::s2::EncodeInto(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other.data()), other.size()),
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(comp.data()), comp.size())));
  std::string body(comp.size() + 16, '\0');
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(body.data()), nullptr,
                                             reinterpret_cast<const uint8_t*>(comp.data()),
                                             comp.size(), eph.data(), 32, nullptr, nonce,
                                             shared.data());
  std::string forged = sealed.substr(0, 36) + body;
  auto opened = DecryptWithPrivKey(key.priv.get(), "ctx", forged);
  ASSERT_FALSE(opened);
  const std::string msg = opened.error().Message();
  EXPECT_EQ(msg.rfind("message pubkey ", 0), 0u) << msg;
  EXPECT_NE(msg.find(" does not match expected pubkey "), std::string::npos);
}

}  // namespace
}  // namespace net::peer
