#include "net/peer/peer.h"

#include <gtest/gtest.h>

#include "net/testing/hex.h"
#include "net/testing/keys.h"

namespace net::peer {
namespace {

using net::testing::Hex;
using net::testing::Unhex;

constexpr const char* kPubHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(PeerID, FromAFixedKey) {
  crypto::KeyPair pair = net::testing::Rfc8032Key();
  auto id = IDFromPublicKey(*pair.pub);
  ASSERT_TRUE(id);
  EXPECT_EQ(Hex(id->bytes()), std::string("002408011220") + kPubHex);
  std::string text = id->String();
  EXPECT_EQ(text, "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV");
  EXPECT_EQ(text.size(), 52u);
  EXPECT_EQ(id->ShortString(), text.substr(0, 2) + "*" + text.substr(46));
  EXPECT_EQ(IDB58Encode(*id), text);
  EXPECT_EQ(*IDFromPrivateKey(*pair.priv), *id);

  auto back = IDB58Decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *id);
  auto pub = back->ExtractPublicKey();
  ASSERT_TRUE(pub);
  EXPECT_TRUE((*pub)->Equals(*pair.pub));
  EXPECT_TRUE(back->MatchesPublicKey(*pair.pub));
  EXPECT_TRUE(back->MatchesPrivateKey(*pair.priv));
  auto other = crypto::GenerateEd25519Key(crypto::SystemRandom());
  EXPECT_FALSE(back->MatchesPublicKey(*other->pub));
  EXPECT_FALSE(back->Validate());
  EXPECT_EQ(IDsToString({*id, *id}), (std::vector<std::string>{text, text}));
}

TEST(PeerID, EveryKeyGivesTheSameShapeOfId) {
  for (int i = 0; i < 8; ++i) {
    auto pair = crypto::GenerateEd25519Key(crypto::SystemRandom());
    std::string text = IDFromPublicKey(*pair->pub)->String();
    EXPECT_EQ(text.size(), 52u);
    EXPECT_EQ(text.substr(0, 8), "12D3KooW");
  }
}

TEST(PeerID, MultihashErrors) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"", "multihash too short"},
      {Unhex("00"), "invalid multihash digest length varint"},
      {Unhex("0005aabbcc"), "multihash digest length mismatch: expected 5, got 3"},
      {Unhex("80"), "invalid multihash varint"},
      // Ten bytes whose last is above 1 overflow 64 bits.
      {Unhex("ffffffffffffffffff0200"), "invalid multihash varint"},
      {Unhex("00ffffffffffffffffff02"), "invalid multihash digest length varint"},
      {Unhex("0003aabbcc"), ""},
      // Non-minimal varints are accepted.
      {Unhex("80008300aabbcc"), ""},
  };
  for (const Case& c : cases) {
    auto mh = DecodeMultihash(c.bytes);
    EXPECT_EQ(mh ? "" : mh.error().Message(), c.want) << Hex(c.bytes);
    EXPECT_EQ(IDFromBytes(c.bytes) ? "" : IDFromBytes(c.bytes).error().Message(), c.want);
  }
  EXPECT_EQ(EncodeMultihash(0x12, "abc"), Unhex("1203") + "abc");
  EXPECT_EQ(EncodeMultihash(300, ""), Unhex("ac0200"));
}

TEST(PeerID, TextAndKeyErrors) {
  auto empty = IDB58Decode("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message().rfind("failed to parse peer ID: ", 0), 0u);
  EXPECT_FALSE(IDB58Decode("0OIl"));

  // A SHA-256 multihash decodes but embeds no key.
  ID sha = *IDFromBytes(EncodeMultihash(0x12, std::string(32, 'h')));
  EXPECT_EQ(sha.ExtractPublicKey().error(), ErrNoPublicKeyEmbedded);
  EXPECT_EQ(NewPeerWithID(sha).error(), ErrNoPublicKeyEmbedded);
  auto [id, pub, err] = ParsePeerIDWithPubKey(sha.String());
  EXPECT_EQ(id, sha);
  EXPECT_EQ(pub, nullptr);
  EXPECT_EQ(err, ErrNoPublicKeyEmbedded);
  auto [no_id, no_pub, bad] = ParsePeerIDWithPubKey("");
  EXPECT_TRUE(no_id.empty());
  EXPECT_TRUE(bad);

  EXPECT_EQ(ID().Validate(), ErrEmptyPeerID);
  EXPECT_EQ(ID().String(), "");
  // A short text is its own short form.
  ID tiny = *IDFromBytes(Unhex("0003aabbcc"));
  EXPECT_LE(tiny.String().size(), 10u);
  EXPECT_EQ(tiny.ShortString(), tiny.String());
}

TEST(Peer, LocalRemoteAndAddress) {
  crypto::KeyPair pair = net::testing::Rfc8032Key();
  auto local = NewPeer(pair.priv);
  ASSERT_TRUE(local);
  auto priv = (*local)->GetPrivKey(base::context::Background());
  ASSERT_TRUE(priv);
  EXPECT_TRUE((*priv)->Equals(*pair.priv));
  EXPECT_TRUE((*local)->GetPubKey()->Equals(*pair.pub));

  auto remote = NewPeerWithID((*local)->GetPeerID());
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)->GetPrivKey(base::context::Background()).error(), ErrNoPrivKey);
  EXPECT_TRUE((*remote)->GetPubKey()->Equals(*pair.pub));
  EXPECT_EQ((*remote)->GetPeerID(), (*local)->GetPeerID());

  auto fresh = NewPeer(nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->GetPrivKey(base::context::Background()));
  EXPECT_NE((*fresh)->GetPeerID(), (*local)->GetPeerID());

  NetAddr addr = NewNetAddr((*local)->GetPeerID());
  EXPECT_EQ(addr.Network(), "skyrail");
  EXPECT_EQ(addr.String(), (*local)->GetPeerID().String());
  EXPECT_EQ(addr.ToAddr().network, "skyrail");
}

}  // namespace
}  // namespace net::peer
