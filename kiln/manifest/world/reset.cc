#include "kiln/manifest/world/reset.h"

#include <unordered_set>

#include "net/hash/hash.h"

namespace kiln::manifest::world {

namespace errors = base::errors;

namespace {

bool IsUnsupportedHash(const Error& err) {
  return err && errors::Is(err, net::hash::ErrUnsupportedHashType);
}

// Deleting stored manifests is never silent: without a logger of the caller's the entry goes to
// the process log.
void LogUnsupportedHashReset(const base::log::Logger* le, const std::vector<std::string>& stores,
                             const Error& err, const std::vector<Error>& errs) {
  const base::log::Logger fallback;
  if (!le) le = &fallback;
  Error shown = err;
  if (!shown) {
    for (const auto& e : errs) {
      if (IsUnsupportedHash(e)) {
        shown = e;
        break;
      }
    }
  }
  std::string keys;
  for (size_t i = 0; i < stores.size(); ++i) {
    if (i) keys += ",";
    keys += stores[i];
  }
  le->WithField("error", shown.Message())
      .WithField("object-keys", keys)
      .Warn("unsupported hash in persisted manifest state; resetting");
}

}  // namespace

bool HasUnsupportedHashError(const Error& err, const std::vector<Error>& errs) {
  if (IsUnsupportedHash(err)) return true;
  for (const auto& e : errs) {
    if (IsUnsupportedHash(e)) return true;
  }
  return false;
}

CollectResult CollectStartupManifestsForManifestIDsResettingUnsupportedHash(
    const Context& ctx, const base::log::Logger* le, WorldState& ws,
    std::vector<std::string> manifest_ids, const std::vector<std::string>& platform_ids,
    const std::vector<std::string>& stores) {
  auto res =
      CollectStartupManifestsForManifestIDs(ctx, ws, std::move(manifest_ids), platform_ids, stores);
  if (!HasUnsupportedHashError(res.err, res.skipped)) return res;
  LogUnsupportedHashReset(le, stores, res.err, res.skipped);
  if (Error err = ResetManifestStores(ctx, ws, stores)) return {{}, std::move(res.skipped), err};
  return {};
}

Error ResetManifestStores(const Context& ctx, WorldState& ws,
                          const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (Error err = ResetManifestStore(ctx, ws, k)) return err;
  }
  return nullptr;
}

Error ResetManifestStore(const Context& ctx, WorldState& ws, std::string_view key) {
  if (key.empty()) return db::world::ErrEmptyObjectKey();
  const std::string store(key);
  auto listed = ListManifestCandidates(ctx, ws, {store});
  if (!listed) return errors::Wrap(listed.error(), "list manifest store candidates");
  std::unordered_set<std::string> deleted;
  deleted.reserve(listed->size() + 1);
  for (const auto& k : *listed) {
    if (k.empty() || k == store || deleted.contains(k)) continue;
    auto del = ws.DeleteObject(ctx, k);
    if (!del) return errors::Wrapf(del.error(), "delete manifest candidate {}", k);
    deleted.insert(k);
  }
  auto del = ws.DeleteObject(ctx, store);
  if (!del) return errors::Wrapf(del.error(), "delete manifest store {}", store);
  auto made = CreateManifestStore(ctx, ws, store);
  if (!made) return errors::Wrapf(made.error(), "recreate manifest store {}", store);
  return nullptr;
}

}  // namespace kiln::manifest::world
