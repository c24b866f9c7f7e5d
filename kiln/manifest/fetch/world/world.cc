#include "kiln/manifest/fetch/world/world.h"

#include <re2/re2.h>

#include "db/world/types/types.h"
#include "kiln/manifest/release.h"
#include "kiln/manifest/world/store.h"
#include "net/util/confparse/confparse.h"

namespace kiln::manifest::fetch::world {

namespace errors = base::errors;
namespace mw = kiln::manifest::world;

Error WorldFetchConfig::Validate() const {
  if (rec.engine_id.empty()) return errors::New("engine id cannot be empty");
  if (auto re = net::util::confparse::ParseRegexp(rec.fetch_manifest_id_re); !re) {
    return re.error();
  }
  if (auto pins = net::util::confparse::ParsePeerIDs(rec.release_peer_ids, false); !pins) {
    return errors::Wrap(pins.error(), "release_peer_ids");
  }
  return nullptr;
}

bool NeedsReleaseAuthorization(const Config& c) {
  return !c.release_authority_plugin_id.empty() || !c.local_world;
}

Result<std::vector<net::peer::ID>> ConfiguredReleasePins(const Config& c) {
  auto pins = net::util::confparse::ParsePeerIDs(c.release_peer_ids, false);
  if (!pins) return errors::Fail(errors::Wrap(pins.error(), "release authorization: launcher pins"));
  if (pins->empty() && !c.local_world && c.release_authority_plugin_id.empty()) {
    return errors::Fail(errors::New("release authorization: missing release peer pins"));
  }
  return pins;
}

bool AcceptsManifestID(const re2::RE2* re, std::string_view manifest_id) {
  if (!re || manifest_id.empty()) return true;
  return re2::RE2::PartialMatch(manifest_id, *re);
}

mw::CollectedList NarrowCollectedForDirective(mw::CollectedList list, const FetchManifest& dir) {
  auto platforms = dir.GetPlatformIds();
  if (!platforms.empty()) mw::FilterCollectedManifestsByPlatformID(list, platforms);
  mw::FilterCollectedManifestsByBuildTypes(list, dir.GetBuildTypes());
  mw::FilterCollectedManifestsByMinRev(list, dir.GetRev());
  return mw::FilterCollectedManifestsByLatestRev(list);
}

std::vector<ManifestRef> NarrowForDirective(const mw::CollectedList& collected,
                                            const FetchManifest& dir) {
  std::vector<ManifestRef> out;
  for (const auto& c : NarrowCollectedForDirective(collected, dir)) {
    ManifestRef r;
    r.meta = c.manifest.GetMeta();
    r.manifest_ref = c.manifest_ref;
    out.push_back(std::move(r));
  }
  return out;
}

Result<ManifestRef> AuthorizedRef(const Context& ctx, db::world::WorldState& ws,
                                  std::string_view key, const ManifestRef& ref,
                                  const std::vector<net::peer::ID>& pins) {
  auto typ = db::world::types::GetObjectType(ctx, ws, key);
  if (!typ) {
    return errors::Fail(errors::Wrap(typ.error(), "release authorization: read manifest type"));
  }
  if (*typ == kManifestTypeID) {
    return errors::Fail(
        errors::Errorf("manifest {}: release authorization: missing authorization", key));
  }
  auto stored = mw::LookupManifestRef(ctx, ws, key);
  if (!stored) {
    return errors::Fail(
        errors::Wrap(stored.error(), "release authorization: read manifest reference"));
  }
  ManifestRef out = ref.CloneVT();
  out.release_authorization = stored->rec.release_authorization;
  if (Error err = VerifyReleaseAuthorization(&out, pins)) {
    return errors::Fail(errors::Wrapf(err, "manifest {}", key));
  }
  return out;
}

}  // namespace kiln::manifest::fetch::world
