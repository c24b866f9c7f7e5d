#include "kiln/manifest/release.h"

#include <gtest/gtest.h>

#include "net/hash/hash.h"
#include "net/peer/signature.h"
#include "net/testing/keys.h"
#include "rpc/vrpc/invoker.h"

namespace kiln::manifest {
namespace {

using db::block::BlockRef;
using net::peer::ID;

BlockRef Root(char fill, size_t len = 32) {
  BlockRef ref;
  ref.hash = net::hash::NewHash(net::hash::HashType_SHA256, std::string(len, fill));
  return ref;
}

ManifestRef RefAt(const BlockRef& root) {
  ManifestRef r;
  r.meta.emplace().manifest_id = "core";
  r.manifest_ref.emplace().root_ref = root;
  return r;
}

ID PeerOf(const net::crypto::KeyPair& k) { return *net::peer::IDFromPrivateKey(*k.priv); }

// A message signed under the release context by k over arbitrary data.
net::peer::SignedMsg SignRaw(const net::crypto::KeyPair& k, std::string data,
                             net::hash::HashType ht = net::hash::HashType_SHA256) {
  return *net::peer::NewSignedMsg(kReleaseAuthorizationContext, *k.priv, ht, data);
}

struct Keys {
  net::crypto::KeyPair release = net::testing::NumberedKey(1);
  net::crypto::KeyPair other = net::testing::NumberedKey(2);
  std::vector<ID> pinned{PeerOf(net::testing::NumberedKey(3)), PeerOf(release)};
};

TEST(ReleaseAuthorization, SignAndVerify) {
  Keys k;
  ManifestRef ref = RefAt(Root('a'));
  ASSERT_FALSE(SignReleaseAuthorization(&ref, *k.release.priv));
  ASSERT_TRUE(ref.release_authorization);
  const auto& msg = *ref.release_authorization;
  EXPECT_EQ(msg.from_peer_id, PeerOf(k.release).String());
  EXPECT_EQ(msg.GetSignature().hash_type, net::hash::HashType_SHA256);
  EXPECT_TRUE(msg.GetSignature().pub_key.empty());
  ReleaseAuthorization payload;
  ASSERT_FALSE(payload.UnmarshalVT(msg.data));
  EXPECT_EQ(*GetManifestRoot(&payload), Root('a'));
  EXPECT_FALSE(VerifyReleaseAuthorization(&ref, k.pinned));

  // The meta is not signed: changing it leaves the authorization valid.
  ref.meta->rev = 99;
  ref.meta->platform_id = "js";
  EXPECT_FALSE(VerifyReleaseAuthorization(&ref, k.pinned));

  // Signing again replaces the authorization.
  ASSERT_FALSE(SignReleaseAuthorization(&ref, *k.other.priv));
  EXPECT_EQ(ref.release_authorization->from_peer_id, PeerOf(k.other).String());
}

TEST(ReleaseAuthorization, SigningNeedsARoot) {
  Keys k;
  ManifestRef ref = RefAt(Root('a'));
  ASSERT_FALSE(SignReleaseAuthorization(&ref, *k.release.priv));
  auto before = *ref.release_authorization;
  ManifestRef no_root = ref;
  no_root.manifest_ref->root_ref = nullptr;
  EXPECT_EQ(SignReleaseAuthorization(&no_root, *k.release.priv).Message(),
            "release authorization: missing manifest root");
  EXPECT_EQ(*no_root.release_authorization, before);
  ManifestRef short_root = RefAt(Root('a', 20));
  EXPECT_EQ(SignReleaseAuthorization(&short_root, *k.release.priv).Message(),
            "release authorization: manifest root: expected hash length 32 != 20");
  EXPECT_FALSE(short_root.release_authorization);
  EXPECT_EQ(SignReleaseAuthorization(nullptr, *k.release.priv).Message(),
            "release authorization: missing manifest root");
}

TEST(ReleaseAuthorization, EachVerificationFailure) {
  Keys k;
  ManifestRef good = RefAt(Root('a'));
  ASSERT_FALSE(SignReleaseAuthorization(&good, *k.release.priv));
  auto payload_of = [](const BlockRef* root) {
    ReleaseAuthorization p;
    if (root) p.manifest_root = *root;
    return p.MarshalVT();
  };
  BlockRef short_root = Root('a', 20);
  BlockRef root_a = Root('a');

  struct Case {
    const char* name;
    std::function<void(ManifestRef&, std::vector<ID>&)> edit;
    std::string want;  // a trailing ": " compares the prefix
  } cases[] = {
      {"no authorization",
       [](ManifestRef& r, std::vector<ID>& p) {
         r.release_authorization = nullptr;
         p.clear();
       },
       "release authorization: missing authorization"},
      {"no pins", [](ManifestRef&, std::vector<ID>& p) { p.clear(); },
       "release authorization: missing release peer pins"},
      {"changed data",
       [](ManifestRef& r, std::vector<ID>&) { r.release_authorization->data.back() ^= 1; },
       "release authorization: invalid signature: message signature invalid"},
      {"weaker digest",
       [&](ManifestRef& r, std::vector<ID>&) {
         r.release_authorization =
             SignRaw(k.release, payload_of(&root_a), net::hash::HashType_SHA1);
       },
       "release authorization: invalid signature: hash type must be SHA256"},
      {"not pinned",
       [&](ManifestRef& r, std::vector<ID>&) {
         ASSERT_FALSE(SignReleaseAuthorization(&r, *k.other.priv));
       },
       "release authorization: signer " + PeerOf(k.other).String() +
           " is not a pinned release peer"},
      {"undecodable payload",
       [&](ManifestRef& r, std::vector<ID>&) {
         r.release_authorization = SignRaw(k.release, std::string("\x08\x01", 2));
       },
       "release authorization: invalid payload: "},
      {"payload without root",
       [&](ManifestRef& r, std::vector<ID>&) {
         r.release_authorization = SignRaw(k.release, std::string("\x10\x01", 2));
       },
       "release authorization: missing authorized manifest root"},
      {"short payload root",
       [&](ManifestRef& r, std::vector<ID>&) {
         r.release_authorization = SignRaw(k.release, payload_of(&short_root));
       },
       "release authorization: authorized manifest root: expected hash length 32 != 20"},
      {"moved to another root",
       [](ManifestRef& r, std::vector<ID>&) { r.manifest_ref->root_ref = Root('b'); },
       "release authorization: manifest root does not match authorized root"},
      {"moved to a reference without object",
       [](ManifestRef& r, std::vector<ID>&) { r.manifest_ref = nullptr; },
       "release authorization: manifest root does not match authorized root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestRef ref = good;
    std::vector<ID> pinned = k.pinned;
    c.edit(ref, pinned);
    std::string got = VerifyReleaseAuthorization(&ref, pinned).Message();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(VerifyReleaseAuthorization(nullptr, k.pinned).Message(),
            "release authorization: missing authorization");
}

class FakeStream final : public rpc::vrpc::Stream {
 public:
  Error Close() override { return nullptr; }
  Error CloseSend() override { return nullptr; }
  const base::context::Context& Context() const override { return ctx_; }
  Error MsgRecv(rpc::vrpc::Message& m) override {
    if (requests_ == 0) return base::conn::Eof();
    --requests_;
    return m.UnmarshalVT("");
  }
  Error MsgSend(const rpc::vrpc::Message& m) override {
    sent.push_back(m.MarshalVT());
    return nullptr;
  }
  int requests_ = 1;
  std::vector<std::string> sent;

 private:
  base::context::Context ctx_ = base::context::Background();
};

TEST(ReleaseAuthority, HandlerServesThePinnedPeers) {
  Keys k;
  auto handler = NewVRPCReleaseAuthorityHandler(std::make_shared<StaticReleaseAuthority>(k.pinned));
  EXPECT_EQ(handler->GetServiceID(), "kiln.manifest.ReleaseAuthority");
  EXPECT_EQ(handler->GetMethodIDs(), std::vector<std::string>{"GetReleasePeerIds"});

  auto strm = std::make_shared<FakeStream>();
  auto [handled, err] = handler->InvokeMethod("", "GetReleasePeerIds", strm);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(err);
  ASSERT_EQ(strm->sent.size(), 1u);
  GetReleasePeerIdsResponse resp;
  ASSERT_FALSE(resp.UnmarshalVT(strm->sent[0]));
  EXPECT_EQ(resp.peer_ids, net::peer::IDsToString(k.pinned));

  EXPECT_FALSE(handler->InvokeMethod("other.Service", "GetReleasePeerIds", strm).first);
  EXPECT_FALSE(handler->InvokeMethod("kiln.manifest.ReleaseAuthority", "Other", strm).first);
  auto empty = std::make_shared<FakeStream>();
  empty->requests_ = 0;
  auto [handled2, err2] =
      handler->InvokeMethod("kiln.manifest.ReleaseAuthority", "GetReleasePeerIds", empty);
  EXPECT_TRUE(handled2);
  EXPECT_TRUE(err2);
  EXPECT_TRUE(empty->sent.empty());
}

}  // namespace
}  // namespace kiln::manifest
