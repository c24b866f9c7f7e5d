#include "db/util/blockenc/blockenc.h"

#include <gtest/gtest.h>

#include "proto/testing/forms.h"
#include "util/blake3/blake3.h"

namespace db::util::blockenc {
namespace {

const std::string kKey(32, 'k');
const std::string kOtherKey(32, 'o');

struct Cipher {
  BlockEnc kind;
  size_t nonce;
  size_t empty_sealed;
  const Error* auth_error;  // errors of another file: not read during static start-up
};

const Cipher kCiphers[] = {
    {BlockEnc_XCHACHA20_POLY1305, 24, 40, &ErrAuthFailedXChaCha},
    {BlockEnc_SECRET_BOX, 24, 40, &ErrDecryptFailed},
    {BlockEnc_AES_256_GCM, 12, 28, &ErrAuthFailedGCM},
};

MethodPtr Build(BlockEnc kind, const std::string& key = kKey) {
  auto m = BuildBlockEnc(kind, key);
  EXPECT_TRUE(m) << m.error().Message();
  return m ? std::move(*m) : nullptr;
}

TEST(Ciphers, SealOpenSizesAndShortInput) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(String(c.kind));
    auto m = Build(c.kind);
    auto empty = m->Encrypt(DefaultAllocFn, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), c.empty_sealed);
    EXPECT_EQ(*m->Decrypt(DefaultAllocFn, *empty), "");

    auto sealed = m->Encrypt(DefaultAllocFn, "some block bytes");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 16 + c.empty_sealed);
    EXPECT_EQ(*m->Decrypt(DefaultAllocFn, *sealed), "some block bytes");
    EXPECT_EQ(*m->Encrypt(DefaultAllocFn, "some block bytes"), *sealed);  // deterministic

    EXPECT_EQ(m->Decrypt(DefaultAllocFn, sealed->substr(0, c.nonce)).error(), ErrMessageTooShort);
    EXPECT_EQ(m->Decrypt(DefaultAllocFn, sealed->substr(0, c.nonce + 1)).error(), *c.auth_error);
    std::string flipped = *sealed;
    flipped.back() ^= 1;
    EXPECT_EQ(m->Decrypt(DefaultAllocFn, flipped).error(), *c.auth_error);
    // Another key cannot open it.
    EXPECT_EQ(Build(c.kind, kOtherKey)->Decrypt(DefaultAllocFn, *sealed).error(), *c.auth_error);
  }
}

TEST(Ciphers, NonceIsKeyed) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(String(c.kind));
    auto a = *Build(c.kind)->Encrypt(DefaultAllocFn, "plaintext");
    auto b = *Build(c.kind, kOtherKey)->Encrypt(DefaultAllocFn, "plaintext");
    // Without the key, a sealed block does not confirm a guessed plaintext: the nonce is no
    // hash of the plaintext alone.
    EXPECT_NE(a.substr(0, c.nonce), b.substr(0, c.nonce));
    std::array<uint8_t, 24> unkeyed;
    auto h = ::util::blake3::Hasher::DeriveKey(kNonceContextBlake3);
    h.Update(std::string_view("plaintext"));
    h.Finalize(unkeyed);
    EXPECT_NE(a.substr(0, c.nonce), std::string(reinterpret_cast<char*>(unkeyed.data()), c.nonce));
  }
  // XChaCha20-Poly1305 and the secret box share their nonce for one key and plaintext.
  auto x = *Build(BlockEnc_XCHACHA20_POLY1305)->Encrypt(DefaultAllocFn, "p");
  auto s = *Build(BlockEnc_SECRET_BOX)->Encrypt(DefaultAllocFn, "p");
  EXPECT_EQ(x.substr(0, 24), s.substr(0, 24));
}

// Stored blocks deduplicate only while the contexts stay: these pin their values.
TEST(Ciphers, PinnedNonces) {
  std::span<const uint8_t, 32> key(reinterpret_cast<const uint8_t*>(kKey.data()), 32);
  std::array<uint8_t, 24> n24;
  DeriveNonceBlake3(key, "pinned", n24);
  std::array<uint8_t, 12> n12;
  DeriveNonceSHA256(key, "pinned", n12);
  EXPECT_EQ(kNonceContextBlake3, "ostravine block encryption: xchacha20 nonce, 2026 v1");
  EXPECT_EQ(kNonceContextSHA256, "ostravine block encryption: aes-256-gcm nonce 2026-12-17 v1");
  auto hex = [](auto& a) {
    return proto::testing::Hex(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
  };
  auto sealed = *Build(BlockEnc_AES_256_GCM)->Encrypt(DefaultAllocFn, "pinned");
  EXPECT_EQ(proto::testing::Hex(sealed.substr(0, 12)), hex(n12));
  auto xs = *Build(BlockEnc_XCHACHA20_POLY1305)->Encrypt(DefaultAllocFn, "pinned");
  EXPECT_EQ(proto::testing::Hex(xs.substr(0, 24)), hex(n24));
  // b3sum --derive-key <context> of the key, then b3sum --keyed --length 24 of "pinned".
  EXPECT_EQ(hex(n24), "84 D9 C3 43 CD AF 01 58 63 CE 3D 9F 43 3F F2 F5 60 5A 51 56 7E 0C A5 A0");
  // HMAC-SHA-256 under the key of the context, 0x00, "pinned" and eight zero bytes.
  EXPECT_EQ(hex(n12), "F2 33 6B EA 2F 6F 20 0F 57 8B BA 77");
}

TEST(Ciphers, KeysAndKinds) {
  std::string short_key(31, 'k');
  EXPECT_EQ(NewXChaCha20Poly1305(short_key).error(), ErrKeyTooShort);
  EXPECT_EQ(NewAES256GCM(short_key).error(), ErrKeyTooShort);
  EXPECT_EQ(NewSecretBox(short_key).error(), ErrKeyTooShort);
  // A longer key builds from its first 32 bytes, but is not a valid configuration.
  std::string long_key = kKey + std::string(8, 'z');
  EXPECT_EQ(*Build(BlockEnc_AES_256_GCM, long_key)->Encrypt(DefaultAllocFn, "x"),
            *Build(BlockEnc_AES_256_GCM)->Encrypt(DefaultAllocFn, "x"));
  EXPECT_EQ(ValidateKeySize(BlockEnc_AES_256_GCM, 40).Message(),
            "unexpected key size: BlockEnc_AES_256_GCM requires 32 but got 40");
  EXPECT_FALSE(ValidateKeySize(BlockEnc_SECRET_BOX, 32));
  EXPECT_EQ(ValidateKeySize(BlockEnc_NONE, 32).Message(),
            "unknown blockenc key size: BlockEnc_NONE");

  auto copy = Build(BlockEnc_NONE, "");
  EXPECT_EQ(*copy->Encrypt(DefaultAllocFn, "plain"), "plain");
  EXPECT_EQ(*copy->Decrypt(DefaultAllocFn, "plain"), "plain");
  EXPECT_EQ(BuildBlockEnc(static_cast<BlockEnc>(7), kKey).error().Message(),
            "unknown blockenc type: 7");
  EXPECT_EQ(Validate(static_cast<BlockEnc>(5)).Message(), "unknown blockenc type: 5");
  EXPECT_FALSE(Validate(BlockEnc_AES_256_GCM));

  BlockEnc v = BlockEnc_UNKNOWN;
  EXPECT_FALSE(UnmarshalJSON(R"("BlockEnc_SECRET_BOX")", &v));
  EXPECT_EQ(v, BlockEnc_SECRET_BOX);
  EXPECT_FALSE(UnmarshalJSON("4", &v));
  EXPECT_EQ(v, BlockEnc_AES_256_GCM);
  EXPECT_EQ(MarshalJSON(BlockEnc_NONE), R"("BlockEnc_NONE")");
}

TEST(DeriveKeySHA256, FillsBlockByBlock) {
  std::array<uint8_t, 40> out{};
  DeriveKeySHA256("ctx", "material", out);
  std::array<uint8_t, 32> first{};
  DeriveKeySHA256("ctx", "material", first);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
  // The counter-1 digest supplies the last 8 bytes.
  std::array<uint8_t, 64> two{};
  DeriveKeySHA256("ctx", "material", two);
  EXPECT_TRUE(std::equal(out.begin() + 32, out.end(), two.begin() + 32));
  EXPECT_FALSE(std::equal(two.begin(), two.begin() + 32, two.begin() + 32));
  // SHA-256 over "ctx", 0x00, "material" and eight zero bytes.
  EXPECT_EQ(proto::testing::Hex(std::string_view(reinterpret_cast<char*>(first.data()), 12)),
            "F7 3D 94 74 DE 1A B6 46 94 82 6B 48");
  std::span<uint8_t> none;
  DeriveKeySHA256("ctx", "material", none);
}

}  // namespace
}  // namespace db::util::blockenc
