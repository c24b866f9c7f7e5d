#include <gtest/gtest.h>

#include "db/volume/rpc/records.h"
#include "net/peer/peer.h"
#include "net/util/confparse/confparse.h"
#include "proto/testing/forms.h"

namespace volume::rpc {
namespace {

using proto::testing::Bytes;
using proto::testing::ExpectForms;
using proto::testing::Hex;

TEST(VolumeRpcRecords, FormsAndPresence) {
  ExpectForms(CoordinatorScope(), {.hex = "", .json = "{}", .text = "CoordinatorScope {}"});
  GetCoordinatorCapabilityRequest with_scope;
  with_scope.scope.emplace();
  ExpectForms(with_scope, {.hex = "0A 00"});
  EXPECT_FALSE(with_scope.EqualVT(GetCoordinatorCapabilityRequest()));
  CoordinatorEvent want;
  want.want_lock = true;
  ExpectForms(want, {.hex = "28 01"});
  CoordinatorSnapshot big;
  big.generation = 18446744073709551615ull;
  ExpectForms(big, {.hex = "18 FF FF FF FF FF FF FF FF FF 01",
                    .json = R"({"generation":"18446744073709551615"})",
                    .text = "CoordinatorSnapshot {generation: 18446744073709551615}"});
  CoordinatorCapability cap;
  cap.supported = true;
  cap.generation = 3;
  EXPECT_EQ(cap.String(), "CoordinatorCapability {supported: true generation: 3}");

  WatchVolumeInfoResponse gone;
  gone.not_found = true;
  ExpectForms(gone, {.hex = "08 01"});
  GetStorageStatsResponse zero;
  zero.storage_stats.emplace();
  ExpectForms(zero, {.hex = "0A 00"});
  EXPECT_FALSE(zero.EqualVT(GetStorageStatsResponse()));
  PublishCoordinatorWriteLeaseRequest pub;
  pub.lease_id = "l";
  pub.event.emplace().want_lock = true;
  ExpectForms(pub, {.hex = "0A 01 6C 12 02 28 01"});
  ExpectForms(AcquireCoordinatorWriteLeaseResponse(), {.hex = ""});
  for (const char* json : {R"({"a":1,"b":[true]})", "null"}) {
    GetPeerPrivRequest r;
    EXPECT_FALSE(r.UnmarshalJSON(json)) << json;
    EXPECT_TRUE(r.EqualVT(GetPeerPrivRequest()));
  }
  // The key never shows in the text form.
  GetPeerPrivResponse key;
  key.priv_key = "secret";
  EXPECT_EQ(key.String(), "GetPeerPrivResponse {}");
}

TEST(VolumeRpcRecords, DecodingRules) {
  CoordinatorScope scope;
  ASSERT_FALSE(scope.UnmarshalVT(Bytes("78 05 0A 01 76")));
  EXPECT_EQ(Hex(scope.MarshalVT()), "0A 01 76 78 05");
  CoordinatorScope plain;
  plain.volume_id = "v";
  EXPECT_FALSE(scope.EqualVT(plain));

  struct Case {
    const char* hex;
    const char* want;
  };
  const Case cases[] = {
      {"08 01", "proto: wrong wireType = 0 for field VolumeId"},
      {"0C", "proto: CoordinatorScope: wiretype end group for non-group"},
      {"00", "proto: CoordinatorScope: illegal tag 0 (wire type 0)"},
      {"80 80 80 80 40", "proto: CoordinatorScope: illegal tag -2147483648 (wire type 17179869184)"},
      {"0A 05 61 62 63", "unexpected EOF"},
      {"FF FF FF FF FF FF FF FF FF FF FF", "proto: integer overflow"},
      {"0A 80 80 80 80 80 80 80 80 80 01", "proto: negative length found during unmarshaling"},
  };
  for (const Case& c : cases) {
    CoordinatorScope s;
    base::errors::Error err = s.UnmarshalVT(Bytes(c.hex));
    ASSERT_TRUE(err) << c.hex;
    EXPECT_EQ(err.Message(), c.want) << c.hex;
  }
  CoordinatorSnapshot snap;
  for (const char* json : {R"({"generation":7})", R"({"generation":"7"})", R"({"generation":7.0})",
                           R"({"generation":"7e0"})", R"({"generation":70e-1})"}) {
    ASSERT_FALSE(snap.UnmarshalJSON(json)) << json;
    EXPECT_EQ(snap.generation, 7u) << json;
  }
  EXPECT_EQ(snap.UnmarshalJSON(R"({"generation":true})").Message(),
            "unmarshal error: invalid value type for uint64: Bool");
}

TEST(VolumeRpcRecords, CoordinatorConversions) {
  EXPECT_EQ(ToCoordScope(nullptr).volume_id, "");
  EXPECT_FALSE(ToCoordCapability(nullptr));
  EXPECT_FALSE(ToCoordSnapshot(nullptr));
  EXPECT_FALSE(NewCoordinatorSnapshot(nullptr));
  EXPECT_EQ(ToCoordEvent(nullptr).generation, 0u);

  db::coord::Event e;
  e.process_id = "p";
  e.generation = 4;
  e.unlocked = true;
  auto root = std::make_shared<db::bucket::ObjectRef>();
  root->bucket_id = "b";
  e.root_changed = root;
  e.key_prefix_changed = "pre";
  CoordinatorEvent rec = NewCoordinatorEvent(e);
  CoordinatorEvent back_rec;
  ASSERT_FALSE(back_rec.UnmarshalVT(rec.MarshalVT()));
  db::coord::Event back = ToCoordEvent(&back_rec);
  EXPECT_EQ(back.process_id, "p");
  EXPECT_EQ(back.generation, 4u);
  EXPECT_TRUE(back.unlocked);
  ASSERT_TRUE(back.root_changed);
  EXPECT_NE(back.root_changed.get(), root.get());
  EXPECT_EQ(back.root_changed->bucket_id, "b");
  EXPECT_EQ(back.key_prefix_changed, std::optional<std::string>("pre"));
  e.key_prefix_changed = "";
  CoordinatorEvent empty_prefix;
  ASSERT_FALSE(empty_prefix.UnmarshalVT(NewCoordinatorEvent(e).MarshalVT()));
  EXPECT_EQ(ToCoordEvent(&empty_prefix).key_prefix_changed, std::nullopt);

  db::coord::Capability cap{true, "q9db", "v", "o", 3, true, true, "r"};
  CoordinatorCapability cap_rec = NewCoordinatorCapability(cap);
  auto cap_back = ToCoordCapability(&cap_rec).value();
  EXPECT_EQ(cap_back.backend, "q9db");
  EXPECT_EQ(cap_back.generation, 3u);
  EXPECT_TRUE(cap_back.generations && cap_back.detects_loss);
  EXPECT_EQ(cap_back.fallback_reason, "r");
}

TEST(VolumeRpcRecords, PeerKeyValidation) {
  for (const char* text : {"", " \n "}) {
    GetPeerPrivResponse r;
    r.priv_key = text;
    EXPECT_EQ(Validate(&r), net::peer::ErrNoPrivKey);
    auto k = ParsePrivKey(&r);
    ASSERT_TRUE(k);
    EXPECT_FALSE(*k);
  }
  EXPECT_EQ(Validate(nullptr), net::peer::ErrNoPrivKey);
  GetPeerPrivResponse pem;
  pem.priv_key = "-----BEGIN nothing";
  EXPECT_EQ(Validate(&pem).Message(), "no pem data found");
  GetPeerPrivResponse junk;
  junk.priv_key = "0OIl";
  EXPECT_EQ(Validate(&junk).Message(), "private key must be valid b58");
  auto peer = net::peer::NewPeer(nullptr).value();
  auto priv = peer->GetPrivKey(base::context::Background()).value();
  GetPeerPrivResponse good;
  good.priv_key = net::util::confparse::MarshalPrivateKey(priv.get()).value();
  EXPECT_FALSE(Validate(&good));
}

}  // namespace
}  // namespace volume::rpc
