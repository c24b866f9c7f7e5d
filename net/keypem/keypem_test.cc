#include "net/keypem/keypem.h"

#include <gtest/gtest.h>

#include "net/testing/keys.h"

namespace net::keypem {
namespace {

TEST(KeyPem, PrivateKeyRoundTripAndText) {
  crypto::KeyPair pair = net::testing::Rfc8032Key();
  auto pem = MarshalPrivKeyPem(*pair.priv);
  ASSERT_TRUE(pem);
  // 68 record bytes: 92 base64 characters, in a line of 64 and one of 28.
  EXPECT_EQ(*pem,
            "-----BEGIN LIBP2P PRIVATE KEY-----\n"
            "CAESQJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g11qYAYKxCrfVS/7T\n"
            "yWQHOg7hcvPapiMlrwIaaPcHURo=\n"
            "-----END LIBP2P PRIVATE KEY-----\n");
  auto back = ParsePrivKeyPem(*pem);
  ASSERT_TRUE(back);
  ASSERT_NE(*back, nullptr);
  EXPECT_TRUE((*back)->Equals(*pair.priv));

  auto both = ParseKeyPem("leading text\n" + *pem + "trailing");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->priv->Equals(*pair.priv));
  EXPECT_TRUE(both->pub->Equals(*pair.pub));
  auto pub = ParsePubKeyPem(*pem);
  EXPECT_TRUE((*pub)->Equals(*pair.pub));
}

TEST(KeyPem, PublicKeyBlock) {
  crypto::KeyPair pair = net::testing::Rfc8032Key();
  auto pem = MarshalPubKeyPem(*pair.pub);
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->substr(0, 34), "-----BEGIN LIBP2P PUBLIC KEY-----\n");
  auto keys = ParseKeyPem(*pem);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->priv, nullptr);
  EXPECT_TRUE(keys->pub->Equals(*pair.pub));
  // Only a private key block is a private key.
  auto priv = ParsePrivKeyPem(*pem);
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().Message(), "LIBP2P PUBLIC KEY: keypem: unexpected pem type");
}

TEST(KeyPem, OtherBlocksAndNoBlock) {
  const std::string ec = "-----BEGIN EC PRIVATE KEY-----\nAAEC\n-----END EC PRIVATE KEY-----\n";
  auto keys = ParseKeyPem(ec);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().Message(), "EC PRIVATE KEY: keypem: unexpected pem type");
  EXPECT_TRUE(base::errors::Is(keys.error(), ErrUnexpectedPemType));

  for (std::string_view none : {"", "no pem here", "-----BEGIN LIBP2P PUBLIC KEY-----\nAAEC\n"}) {
    auto k = ParseKeyPem(none);
    ASSERT_TRUE(k) << none;
    EXPECT_EQ(k->priv, nullptr);
    EXPECT_EQ(k->pub, nullptr);
    auto p = ParsePrivKeyPem(none);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, nullptr);
  }

  // A block of the right type whose record is not a key: the decoder's error.
  auto bad =
      ParseKeyPem("-----BEGIN LIBP2P PUBLIC KEY-----\nCAESAQA=\n-----END LIBP2P PUBLIC KEY-----\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "expect ed25519 public key data size to be 32");
}

}  // namespace
}  // namespace net::keypem
