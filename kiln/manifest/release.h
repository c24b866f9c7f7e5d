// Release authorizations: a pinned release peer's signature over the root block of a manifest.
//
//   if (Error err = SignReleaseAuthorization(&ref, release_key)) ...   // when publishing
//   if (Error err = VerifyReleaseAuthorization(&ref, pinned)) ...      // before trusting ref
//
// The authorization binds the manifest root alone: not the reference's meta (id, build type,
// platform, revision), not the bucket or the transform configuration, and no revision. A signed
// old release therefore stays valid: whoever selects releases keeps revisions from going back
// (compare the meta with the manifest block's own, CheckRefMeta in manifest.h, and refuse a
// revision lower than the one already taken). Signatures are always SHA-256 based, and a
// signature that names any other hash type is refused.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "kiln/manifest/manifest.h"
#include "net/crypto/crypto.h"
#include "net/peer/id.h"

namespace kiln::manifest {

// The signing context of release authorizations; signers and verifiers share it. Fixed for
// good: changing it invalidates every published authorization.
inline constexpr std::string_view kReleaseAuthorizationContext =
    "kiln/manifest: release authorization of a manifest root\n";
static_assert(kReleaseAuthorizationContext.size() == 56);

// The service id of the ReleaseAuthority service.
inline constexpr std::string_view kReleaseAuthorityServiceID = VRPCReleaseAuthorityServiceID;

// Signs the reference's manifest root with priv and stores the authorization; the reference is
// changed only on success.
Error SignReleaseAuthorization(ManifestRef* ref, const net::crypto::PrivKey& priv);
// None when the reference's manifest root is authorized by one of the pinned peers.
Error VerifyReleaseAuthorization(const ManifestRef* ref, const std::vector<net::peer::ID>& pinned);

const db::block::BlockRef* GetManifestRoot(const ReleaseAuthorization* ra);

// A ReleaseAuthority server answering with a fixed list of peers.
class StaticReleaseAuthority final : public VRPCReleaseAuthorityServer {
 public:
  explicit StaticReleaseAuthority(std::vector<net::peer::ID> peers) : peers_(std::move(peers)) {}
  Result<GetReleasePeerIdsResponse> GetReleasePeerIds(
      const base::context::Context& ctx, const GetReleasePeerIdsRequest& in) override;

 private:
  const std::vector<net::peer::ID> peers_;
};

}  // namespace kiln::manifest
