#include "kiln/manifest/release.h"

#include "net/hash/hash.h"
#include "net/peer/signature.h"

namespace kiln::manifest {

namespace errors = base::errors;
using db::block::BlockRef;

namespace {

const BlockRef* RefRoot(const ManifestRef* ref) {
  if (!ref || !ref->manifest_ref) return nullptr;
  return ref->manifest_ref->root_ref.get();
}

// A root with a hash record, digest bytes and a hash type.
bool HasRoot(const BlockRef* root) {
  return root && root->hash && !root->hash->hash.empty() &&
         root->hash->hash_type != net::hash::HashType_UNKNOWN;
}

}  // namespace

Error SignReleaseAuthorization(ManifestRef* ref, const net::crypto::PrivKey& priv) {
  const BlockRef* root = RefRoot(ref);
  if (!HasRoot(root)) return errors::New("release authorization: missing manifest root");
  if (Error err = db::block::Validate(root, false)) {
    return errors::Wrap(err, "release authorization: manifest root");
  }
  ReleaseAuthorization payload;
  payload.manifest_root = *root;
  auto msg = net::peer::NewSignedMsg(kReleaseAuthorizationContext, priv,
                                     net::hash::HashType_SHA256, payload.MarshalVT());
  if (!msg) return msg.error();
  ref->release_authorization = std::move(*msg);
  return nullptr;
}

Error VerifyReleaseAuthorization(const ManifestRef* ref,
                                 const std::vector<net::peer::ID>& pinned) {
  if (!ref || !ref->release_authorization) {
    return errors::New("release authorization: missing authorization");
  }
  if (pinned.empty()) return errors::New("release authorization: missing release peer pins");
  const net::peer::SignedMsg& msg = *ref->release_authorization;
  // Releases are signed over SHA-256 digests only; a weaker digest named by the message is
  // not accepted even when the signature over it holds.
  if (msg.signature && msg.GetSignature().hash_type != net::hash::HashType_SHA256 &&
      net::hash::Validate(msg.GetSignature().hash_type).ok() &&
      msg.GetSignature().hash_type != net::hash::HashType_UNKNOWN) {
    return errors::New("release authorization: invalid signature: hash type must be SHA256");
  }
  auto [pub, signer, err] = net::peer::ExtractAndVerify(&msg, kReleaseAuthorizationContext);
  if (err) return errors::Wrap(err, "release authorization: invalid signature");
  bool is_pinned = false;
  for (const auto& p : pinned) is_pinned = is_pinned || p.bytes() == signer.bytes();
  if (!is_pinned) {
    return errors::Errorf("release authorization: signer {} is not a pinned release peer",
                          signer.String());
  }
  ReleaseAuthorization payload;
  if (Error derr = payload.UnmarshalVT(msg.data)) {
    return errors::Wrap(derr, "release authorization: invalid payload");
  }
  const BlockRef* authorized = payload.manifest_root.get();
  if (!HasRoot(authorized)) {
    return errors::New("release authorization: missing authorized manifest root");
  }
  if (Error verr = db::block::Validate(authorized, false)) {
    return errors::Wrap(verr, "release authorization: authorized manifest root");
  }
  const BlockRef* own = RefRoot(ref);
  if (own && *own == *authorized) return nullptr;
  return errors::New("release authorization: manifest root does not match authorized root");
}

const BlockRef* GetManifestRoot(const ReleaseAuthorization* ra) {
  return ra ? ra->manifest_root.get() : nullptr;
}

Result<GetReleasePeerIdsResponse> StaticReleaseAuthority::GetReleasePeerIds(
    const base::context::Context&, const GetReleasePeerIdsRequest&) {
  GetReleasePeerIdsResponse resp;
  for (const auto& p : peers_) resp.peer_ids.push_back(p.String());
  return resp;
}

}  // namespace kiln::manifest
