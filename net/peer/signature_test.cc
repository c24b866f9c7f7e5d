#include "net/peer/signature.h"

#include <gtest/gtest.h>

#include "net/testing/hex.h"
#include "net/testing/keys.h"

namespace net::peer {
namespace {

using hash::HashType_BLAKE3;
using hash::HashType_SHA1;
using hash::HashType_SHA256;
using hash::HashType_UNKNOWN;
using net::testing::Hex;
using net::testing::Unhex;

TEST(Signature, SigningInputIsPinned) {
  // Stored signatures depend on these bytes.
  EXPECT_EQ(Hex(kSignatureSeparator), "0a2f736b797369672f0a");
  EXPECT_EQ(BuildSigningInput("ctx", HashType_BLAKE3, "DG"), "ctx\n/skysig/\n3\n/skysig/\nDG");
  crypto::KeyPair key = net::testing::Rfc8032Key();
  auto sig = NewSignature("test/pinned", *key.priv, HashType_SHA256, "abc", false);
  ASSERT_TRUE(sig);
  EXPECT_EQ(Hex(sig->sig_data),
            "5a369f7afca7924e3a616018cc447522aa54a943ae2c182bcdf221083c65e2c0"
            "9693670d5c45cae9fcfb29fe497a65fb93505b27a01f6b72feaae0809725880c");
}

TEST(Signature, VerifiesOnlyUnderItsContextAndHashType) {
  crypto::KeyPair key = net::testing::Rfc8032Key();
  for (auto ht : {HashType_SHA256, HashType_SHA1, HashType_BLAKE3}) {
    auto sig = NewSignature("ctx/a", *key.priv, ht, "data", false);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->hash_type, ht);
    EXPECT_EQ(sig->sig_data.size(), 64u);
    EXPECT_EQ(VerifyWithPublic(&*sig, "ctx/a", *key.pub, "data"), true);
    EXPECT_EQ(VerifyWithPublic(&*sig, "ctx/b", *key.pub, "data"), false);
    EXPECT_EQ(VerifyWithPublic(&*sig, "ctx/a", *key.pub, "datb"), false);
    Signature other_type = *sig;
    other_type.hash_type = ht == HashType_SHA256 ? HashType_BLAKE3 : HashType_SHA256;
    EXPECT_EQ(VerifyWithPublic(&other_type, "ctx/a", *key.pub, "data"), false);
    // Ed25519 is deterministic.
    EXPECT_EQ(NewSignature("ctx/a", *key.priv, ht, "data", false)->sig_data, sig->sig_data);
  }
}

TEST(Signature, PublicKeyInsideAndStructuralChecks) {
  crypto::KeyPair key = net::testing::Rfc8032Key();
  auto with = NewSignature("c", *key.priv, HashType_SHA256, "d", true);
  auto pub = ParsePubKey(&*with);
  ASSERT_TRUE(pub);
  EXPECT_TRUE((*pub)->Equals(*key.pub));
  auto without = NewSignature("c", *key.priv, HashType_SHA256, "d", false);
  EXPECT_EQ(*ParsePubKey(&*without), nullptr);
  EXPECT_FALSE(Validate(&*with));

  Signature garbage = *with;
  garbage.pub_key = "garbage";
  EXPECT_EQ(Validate(&garbage).Message().rfind("pub_key: ", 0), 0u);

  Signature zero_type;
  zero_type.sig_data = std::string(64, 's');
  EXPECT_FALSE(Validate(&zero_type));
  EXPECT_EQ(VerifyWithPublic(&zero_type, "c", *key.pub, "d").error(), ErrHashTypeMissing);

  Signature no_sig;
  no_sig.hash_type = HashType_SHA256;
  EXPECT_EQ(Validate(&no_sig), ErrSignatureInvalid);
  EXPECT_EQ(VerifyWithPublic(&no_sig, "c", *key.pub, "d").error(), ErrSignatureEmpty);
  EXPECT_EQ(Validate(nullptr), ErrSignatureInvalid);

  Signature bad_type = *with;
  bad_type.hash_type = hash::HashType(9);
  EXPECT_EQ(Validate(&bad_type).Message(), "hash type unknown: 9");

  auto zero = NewSignature("c", *key.priv, HashType_UNKNOWN, "d", false);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(base::errors::Is(zero.error(), hash::ErrUnsupportedHashType));
}

TEST(SignedMsg, RoundTripsAndVerifies) {
  crypto::KeyPair key = net::testing::Rfc8032Key();
  auto msg = NewSignedMsg("app/msg", *key.priv, HashType_SHA256, "hello");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->from_peer_id, IDFromPublicKey(*key.pub)->String());
  EXPECT_TRUE(msg->GetSignature().pub_key.empty());

  SignedMsg binary;
  ASSERT_FALSE(binary.UnmarshalVT(msg->MarshalVT()));
  auto json = msg->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"fromPeerId\""), std::string::npos);
  SignedMsg from_json;
  ASSERT_FALSE(from_json.UnmarshalJSON(*json));
  for (const SignedMsg* m : {&*msg, &binary, &from_json}) {
    auto [pub, id, err] = ExtractAndVerify(m, "app/msg");
    EXPECT_FALSE(err) << err.Message();
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(pub->Equals(*key.pub));
    EXPECT_EQ(id.String(), msg->from_peer_id);
    EXPECT_EQ(std::get<2>(ExtractAndVerify(m, "app/other")), ErrSignatureInvalid);
  }
}

TEST(SignedMsg, ReceiverChecks) {
  crypto::KeyPair key = net::testing::Rfc8032Key();
  auto other = crypto::GenerateEd25519Key(crypto::SystemRandom());
  SignedMsg good = *NewSignedMsg("c", *key.priv, HashType_SHA256, "body");

  SignedMsg no_body = good;
  no_body.data.clear();
  SignedMsg no_sender = good;
  no_sender.from_peer_id.clear();
  SignedMsg no_sig = good;
  no_sig.signature = nullptr;
  SignedMsg other_sender = good;
  other_sender.from_peer_id = IDFromPublicKey(*other->pub)->String();
  SignedMsg bad_sender = good;
  bad_sender.from_peer_id = "0bad";
  SignedMsg no_key_sender = good;
  no_key_sender.from_peer_id = IDFromBytes(EncodeMultihash(0x12, "x"))->String();

  struct Case {
    std::string name;
    const SignedMsg* msg;
    std::string want;
  };
  const Case cases[] = {
      {"no body", &no_body, "message body cannot be empty"},
      {"no sender", &no_sender, "peer id cannot be empty"},
      {"no signature", &no_sig, "message signature: message signature invalid"},
      {"other sender", &other_sender, "message signature invalid"},
      {"bad sender", &bad_sender, "failed to parse peer ID: "},
      {"sender without key", &no_key_sender, "public key is not embedded in peer ID"},
  };
  for (const Case& c : cases) {
    auto [pub, id, err] = ExtractAndVerify(c.msg, "c");
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << c.name;
    EXPECT_TRUE(err) << c.name;
  }
  EXPECT_EQ(std::get<2>(ExtractAndVerify(&no_body, "c")), ErrBodyEmpty);

  // Signing an empty body is refused; Sign replaces an earlier signature.
  SignedMsg empty;
  EXPECT_EQ(Sign(&empty, "c", *key.priv, HashType_SHA256), ErrBodyEmpty);
  SignedMsg resigned = good;
  ASSERT_FALSE(Sign(&resigned, "d", *key.priv, HashType_BLAKE3));
  EXPECT_FALSE(Verify(&resigned, "d", *key.pub));
  EXPECT_EQ(Verify(&resigned, "c", *key.pub), ErrSignatureInvalid);
}

TEST(SignedMsg, MessageID) {
  crypto::KeyPair key = net::testing::Rfc8032Key();
  SignedMsg a = *NewSignedMsg("c", *key.priv, HashType_SHA256, "one");
  SignedMsg b = a;
  b.data = "two";  // same signature and sender: same id
  EXPECT_EQ(ComputeMessageID(&a), ComputeMessageID(&b));
  EXPECT_EQ(ComputeMessageID(&a).size(), 64u);
  std::string want = *hash::SumDigest(HashType_BLAKE3, a.signature->sig_data + a.from_peer_id);
  EXPECT_EQ(ComputeMessageID(&a), Hex(want));

  SignedMsg unsigned_msg;
  unsigned_msg.from_peer_id = a.from_peer_id;
  EXPECT_EQ(ComputeMessageID(&unsigned_msg),
            Hex(*hash::SumDigest(HashType_BLAKE3, a.from_peer_id)));
}

}  // namespace
}  // namespace net::peer
