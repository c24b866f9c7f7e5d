#include "net/crypto/crypto.h"

#include <gtest/gtest.h>

#include "net/testing/hex.h"
#include "net/testing/keys.h"

namespace net::crypto {
namespace {

using net::testing::Hex;
using net::testing::Unhex;

struct Rfc8032 {
  std::string seed, pub, msg, sig;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Rfc8032 kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsThroughTheKeys) {
  for (const Rfc8032& v : kRfc8032) {
    KeyPair pair = net::testing::KeyFromSeedHex(v.seed);
    EXPECT_EQ(Hex(*pair.pub->Raw()), v.pub);
    auto sig = pair.priv->Sign(Unhex(v.msg));
    ASSERT_TRUE(sig);
    EXPECT_EQ(Hex(*sig), v.sig);
    EXPECT_EQ(pair.pub->Verify(Unhex(v.msg), *sig), true);
    EXPECT_EQ(pair.pub->Verify(Unhex(v.msg) + "x", *sig), false);
    // A signature of the wrong length is a false verdict, not an error.
    auto short_sig = pair.pub->Verify(Unhex(v.msg), sig->substr(0, 63));
    ASSERT_TRUE(short_sig);
    EXPECT_FALSE(*short_sig);
  }
}

TEST(Ed25519, RecordEncodings) {
  KeyPair pair = net::testing::KeyFromSeedHex(kRfc8032[0].seed);
  auto pub = MarshalPublicKey(*pair.pub);
  ASSERT_TRUE(pub);
  EXPECT_EQ(Hex(*pub), "08011220" + kRfc8032[0].pub);
  auto back = UnmarshalPublicKey(*pub);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Equals(*pair.pub));

  auto priv = MarshalPrivateKey(*pair.priv);
  ASSERT_TRUE(priv);
  EXPECT_EQ(Hex(*priv), "08011240" + kRfc8032[0].seed + kRfc8032[0].pub);
  auto priv_back = UnmarshalPrivateKey(*priv);
  ASSERT_TRUE(priv_back);
  EXPECT_TRUE((*priv_back)->Equals(*pair.priv));
  EXPECT_TRUE((*priv_back)->GetPublic()->Equals(*pair.pub));

  auto rec = PublicKeyToProto(*pair.pub);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->key_type, Ed25519);
  EXPECT_EQ(String(Ed25519), "Ed25519");
  EXPECT_EQ(String(RSA), "RSA");
  EXPECT_EQ(String(KeyType(5)), "5");
}

TEST(Ed25519, DecodeErrors) {
  std::string k64 = Unhex(kRfc8032[1].seed + kRfc8032[1].pub);
  struct Case {
    std::string name;
    Result<PubKeyPtr> pub;
    Result<PrivKeyPtr> priv;
    std::string want;
  };
  PublicKey rsa;
  rsa.key_type = RSA;
  rsa.data = Unhex(kRfc8032[1].pub);
  PrivateKey rsa_priv;
  rsa_priv.data = k64;
  std::string k96_bad = k64 + k64.substr(32);
  k96_bad[95] ^= 1;
  const Case cases[] = {
      {"pub 31", UnmarshalEd25519PublicKey(std::string(31, 'a')), nullptr,
       "expect ed25519 public key data size to be 32"},
      {"pub 33", UnmarshalEd25519PublicKey(std::string(33, 'a')), nullptr,
       "expect ed25519 public key data size to be 32"},
      {"pub rsa", UnmarshalPublicKey(rsa.MarshalVT()), nullptr, "invalid or unsupported key type"},
      {"pub null record", PublicKeyFromProto(nullptr), nullptr, "invalid or unsupported key type"},
      {"pub bad wire", UnmarshalPublicKey(std::string("\x08", 1)), nullptr, "unexpected EOF"},
      {"priv 65", nullptr, UnmarshalEd25519PrivateKey(std::string(65, 'a')),
       "expected ed25519 data size to be 64 or 96, got 65"},
      {"priv 96 differing", nullptr, UnmarshalEd25519PrivateKey(k96_bad),
       "expected redundant ed25519 public key to be redundant"},
      {"priv rsa", nullptr, UnmarshalPrivateKey(rsa_priv.MarshalVT()),
       "invalid or unsupported key type"},
  };
  for (const Case& c : cases) {
    Error err = c.pub ? (c.priv ? Error() : c.priv.error()) : c.pub.error();
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

TEST(Ed25519, NinetySixByteFormAndCopies) {
  std::string k64 = Unhex(kRfc8032[2].seed + kRfc8032[2].pub);
  auto from64 = UnmarshalEd25519PrivateKey(k64);
  auto from96 = UnmarshalEd25519PrivateKey(k64 + k64.substr(32));
  ASSERT_TRUE(from64 && from96);
  EXPECT_TRUE((*from64)->Equals(**from96));
  auto raw96 = (*from96)->Raw();
  EXPECT_EQ(raw96->size(), 64u);

  // Raw is a copy: changing it leaves the key as it was.
  auto raw = (*from64)->Raw();
  (*raw)[0] ^= 1;
  EXPECT_EQ(*(*from64)->Raw(), k64);

  // A public key never equals a private key, not even its own.
  EXPECT_FALSE((*from64)->Equals(*(*from64)->GetPublic()));
  EXPECT_FALSE((*from64)->GetPublic()->Equals(**from64));
}

TEST(Ed25519, StdKeyForms) {
  KeyPair pair = net::testing::KeyFromSeedHex(kRfc8032[0].seed);
  auto pub = PubKeyToStdKey(pair.pub.get());
  ASSERT_TRUE(pub);
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(pub->data()), 32)), kRfc8032[0].pub);
  auto priv = PrivKeyToStdKey(pair.priv.get());
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->size(), 64u);
  EXPECT_EQ(PubKeyToStdKey(nullptr).error(), ErrNilPublicKey);
  EXPECT_EQ(PrivKeyToStdKey(nullptr).error(), ErrNilPrivateKey);
}

TEST(Ed25519, GeneratedKeysDifferAndSign) {
  auto a = GenerateEd25519Key(SystemRandom());
  auto b = GenerateEd25519Key(SystemRandom());
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->pub->Equals(*b->pub));
  auto sig = a->priv->Sign("m");
  EXPECT_EQ(a->pub->Verify("m", *sig), true);
  EXPECT_EQ(b->pub->Verify("m", *sig), false);
}

}  // namespace
}  // namespace net::crypto
