#include "net/util/confparse/confparse.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "net/keypem/keypem.h"
#include "net/testing/keys.h"

namespace net::util::confparse {
namespace {

using std::chrono::nanoseconds;

crypto::KeyPair Key(uint8_t n) { return net::testing::NumberedKey(n); }

std::string IDText(uint8_t n) { return peer::IDFromPublicKey(*Key(n).pub)->String(); }

std::string ErrText(const auto& r) { return r ? std::string() : r.error().Message(); }

TEST(ConfParse, PublicKeys) {
  crypto::KeyPair k = Key(1);
  auto b58 = MarshalPublicKey(k.pub.get());
  ASSERT_TRUE(b58);
  auto back = ParsePublicKey("  " + *b58 + "\n");
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Equals(*k.pub));
  EXPECT_EQ(*MarshalPublicKey(nullptr), "");

  auto from_priv_pem = ParsePublicKey(*keypem::MarshalPrivKeyPem(*k.priv));
  ASSERT_TRUE(from_priv_pem);
  EXPECT_TRUE((*from_priv_pem)->Equals(*k.pub));

  EXPECT_EQ(*ParsePublicKey("   "), nullptr);
  EXPECT_EQ(ParsePublicKey("xyz0").error(), ErrPublicKeyB58);
  EXPECT_EQ(ErrText(ParsePublicKey("-----BEGIN nothing")), "no pem data found");
  EXPECT_EQ(*ParsePublicKeyPEM(""), nullptr);
  EXPECT_EQ(ParsePublicKeyPEM("no block").error(), ErrNoPemData);
}

TEST(ConfParse, PrivateKeys) {
  crypto::KeyPair k = Key(2);
  auto b58 = MarshalPrivateKey(k.priv.get());
  ASSERT_TRUE(b58);
  auto back = ParsePrivateKey(*b58);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->Equals(*k.priv));
  auto pem = ParsePrivateKey(*keypem::MarshalPrivKeyPem(*k.priv));
  ASSERT_TRUE(pem);
  EXPECT_TRUE((*pem)->Equals(*k.priv));
  EXPECT_EQ(ParsePrivateKey("0").error(), ErrPrivateKeyB58);
  EXPECT_EQ(ErrText(ParsePrivateKey(*keypem::MarshalPubKeyPem(*k.pub))),
            "LIBP2P PUBLIC KEY: keypem: unexpected pem type");
  EXPECT_EQ(ParsePrivateKeyPEM("x").error(), ErrNoPemData);
  EXPECT_EQ(*ParsePrivateKeyPEM(""), nullptr);
}

TEST(ConfParse, Peers) {
  crypto::KeyPair a = Key(3), b = Key(4);
  EXPECT_EQ(ParsePeer("", "", "").error(), ErrNoPeer);
  auto local = ParsePeer(*MarshalPrivateKey(a.priv.get()), *MarshalPublicKey(b.pub.get()), "");
  ASSERT_TRUE(local);
  EXPECT_TRUE((*local)->GetPubKey()->Equals(*a.pub));
  EXPECT_TRUE((*local)->GetPrivKey(base::context::Background()));
  auto remote = ParsePeer("", *MarshalPublicKey(b.pub.get()), "garbage that is not looked at");
  ASSERT_TRUE(remote);
  EXPECT_TRUE((*remote)->GetPubKey()->Equals(*b.pub));
  auto by_id = ParsePeer("", "", IDText(3));
  ASSERT_TRUE(by_id);
  EXPECT_TRUE((*by_id)->GetPubKey()->Equals(*a.pub));
  auto sha_id = peer::IDFromBytes(peer::EncodeMultihash(0x12, "x"))->String();
  EXPECT_EQ(ParsePeer("", "", sha_id).error(), peer::ErrNoPublicKeyEmbedded);
  EXPECT_EQ(ParsePeer("0", "", "").error(), ErrPrivateKeyB58);

  EXPECT_TRUE(ParsePeerID("")->empty());
  EXPECT_EQ(ParsePeerID(IDText(3))->String(), IDText(3));
  EXPECT_FALSE(ParsePeerID(" " + IDText(3)));  // not trimmed
}

TEST(ConfParse, PeerIDLists) {
  std::string a = IDText(5), b = IDText(6);
  struct Case {
    std::vector<std::string> in;
    bool allow_empty;
    bool unique;
    std::vector<std::string> want;
    std::string err;  // a prefix of the error text
  };
  const Case cases[] = {
      {{"", a}, false, false, {}, "peer_ids[0]: peer id cannot be empty"},
      {{"", a}, true, false, {a}, ""},
      {{" " + a}, false, false, {}, "peer_ids[0]: failed to parse peer ID: "},
      {{a, a, b}, false, false, {a, a, b}, ""},
      {{a, " " + a + " ", b}, false, true, {a, b}, ""},
      {{a, " "}, false, true, {}, "peer_ids[1]: peer id cannot be empty"},
      {{a, " "}, true, true, {a}, ""},
      {{a, "0"}, false, true, {}, "failed to parse peer ID: "},
  };
  for (const Case& c : cases) {
    auto r = c.unique ? ParsePeerIDsUnique(c.in, c.allow_empty) : ParsePeerIDs(c.in, c.allow_empty);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().substr(0, c.err.size()), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(peer::IDsToString(*r), c.want);
  }
  EXPECT_TRUE(base::errors::Is(ParsePeerIDs({""}, false).error(), peer::ErrEmptyPeerID));
}

TEST(ConfParse, ProtocolIDs) {
  auto with = ParseProtocolIDs({"x", ""}, true);
  ASSERT_TRUE(with);
  ASSERT_EQ(with->size(), 2u);
  EXPECT_EQ((*with)[0].String(), "x");
  EXPECT_TRUE((*with)[1].empty());
  EXPECT_EQ(ErrText(ParseProtocolIDs({"x", ""}, false)),
            "protocol_ids[1]: protocol id cannot be empty");
  EXPECT_EQ(ErrText(ParseProtocolID("\xff", true)), "protocol id was invalid");
  EXPECT_EQ(ParseProtocolID("quorl/so-sync/2", false)->String(), "quorl/so-sync/2");
}

TEST(ConfParse, RegexpAndURLs) {
  EXPECT_EQ(*ParseRegexp(""), nullptr);
  auto re = ParseRegexp("^plugin/(a|ab)");
  ASSERT_TRUE(re);
  std::string m;
  EXPECT_TRUE(re2::RE2::PartialMatch("plugin/abc", **re, &m));
  EXPECT_EQ(m, "a");  // leftmost-first
  auto bad = ParseRegexp("(");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("missing )"), std::string::npos) << bad.error().Message();

  EXPECT_FALSE(ParseURL("")->has_value());
  EXPECT_EQ((*ParseURL("https://example.com/a?b"))->host, "example.com");
  EXPECT_EQ(ErrText(ParseURLs({"", "https://a.b/"}, false)), "urls[0]: empty url");
  auto urls = ParseURLs({"", "https://a.b/", "/relative"}, true);
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->size(), 2u);
  auto broken = ParseURLs({"https://a.b/", "http://x:port/"}, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().substr(0, 9), "urls[1]: ");
}

TEST(ConfParse, Durations) {
  using namespace std::chrono_literals;
  struct Case {
    std::string in;
    nanoseconds want;
    std::string err;
  };
  const Case cases[] = {
      {"", 0ns, ""},
      {"0", 0ns, ""},
      {"1.5s", 1500ms, ""},
      {"1h30m", 90min, ""},
      {"-2ms", -2ms, ""},
      {"+3us", 3us, ""},
      {"4\xc2\xb5s", 4us, ""},
      {".5m", 30s, ""},
      {"1m0.25s", 60250ms, ""},
      {"300ns", 300ns, ""},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX), ""},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN), ""},
      {"2562047h47m16.854775808s", 0ns, "time: invalid duration \"2562047h47m16.854775808s\""},
      {"1", 0ns, "time: missing unit in duration \"1\""},
      {"1d", 0ns, "time: unknown unit \"d\" in duration \"1d\""},
      {"s", 0ns, "time: invalid duration \"s\""},
      {"-", 0ns, "time: invalid duration \"-\""},
      {".s", 0ns, "time: invalid duration \".s\""},
      {"1.5 s", 0ns, "time: unknown unit \" s\" in duration \"1.5 s\""},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    EXPECT_EQ(ErrText(d), c.err) << c.in;
    if (d) {
      EXPECT_EQ(d->count(), c.want.count()) << c.in;
    }
  }
}

}  // namespace
}  // namespace net::util::confparse
