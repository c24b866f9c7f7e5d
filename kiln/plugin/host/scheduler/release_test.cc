#include "kiln/plugin/host/scheduler/release.h"

#include <gtest/gtest.h>

#include "db/block/blockref.h"
#include "kiln/manifest/release.h"
#include "net/testing/keys.h"

namespace kiln::plugin::host::scheduler {
namespace {

net::peer::ID PeerOfKey(const net::crypto::KeyPair& k) { return *net::peer::IDFromPublicKey(*k.pub); }

TEST(ManifestRunnable, ReleaseWorldNeedsAPinnedAuthorization) {
  auto release = net::testing::NumberedKey(1), stranger = net::testing::NumberedKey(2);
  std::vector<net::peer::ID> pins{PeerOfKey(release)};
  kiln::manifest::ManifestRef ref;
  ref.meta = kiln::manifest::ManifestMeta();
  ref.meta->manifest_id = "core";
  ref.manifest_ref = db::bucket::ObjectRef();
  ref.manifest_ref->root_ref = *db::block::BuildBlockRef("manifest", nullptr);

  Config remote, local;
  local.local_manifest_world = true;
  struct Case {
    const char* what;
    const Config* conf;
    const net::crypto::KeyPair* signer;
    bool ok;
  };
  const Case cases[] = {
      {"unsigned from a remote world", &remote, nullptr, false},
      {"signed by a stranger", &remote, &stranger, false},
      {"signed by a pinned peer", &remote, &release, true},
      {"unsigned from the local world", &local, nullptr, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = ref.CloneVT();
    if (tc.signer) {
      ASSERT_FALSE(kiln::manifest::SignReleaseAuthorization(&r, *tc.signer->priv));
    }
    Error err = CheckManifestRunnable(*tc.conf, pins, r);
    EXPECT_EQ(!err, tc.ok) << err.Message();
  }
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
