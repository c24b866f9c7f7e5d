#include "kiln/manifest/world/collect.h"

#include <algorithm>
#include <set>

#include "db/block/blockref.h"
#include "db/bucket/bucket.pb.h"
#include "db/bucket/objectref.h"
#include "db/world/graph.h"
#include "db/world/types/types.h"
#include "fmt/format.h"

namespace kiln::manifest::world {

namespace errors = base::errors;
namespace types = db::world::types;
using db::block::quad::Quad;
using db::bucket::lookup::Cursor;

namespace {

struct CollectStateHold {
  db::world::ObjectStatePtr os;
  ~CollectStateHold() { db::world::ReleaseObjectState(os.get()); }
};

bool CollectContains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Quad CollectSubjectFilter(std::string_view key) {
  Quad q;
  q.subject = ManifestIRI(key);
  q.predicate = ManifestIRI(kManifestPredicate);
  return q;
}

// The manifest links of every frontier key, one list per key in frontier order.
Result<std::vector<std::vector<Quad>>> LookupFrontierLinks(const Context& ctx, WorldState& ws,
                                                           const std::vector<std::string>& keys) {
  std::vector<Quad> filters;
  filters.reserve(keys.size());
  for (const auto& k : keys) filters.push_back(CollectSubjectFilter(k));
  return LookupManifestGraphQuadsBatch(ctx, ws, filters);
}

// The non-empty keys, each once, in the given order; all of them are marked visited.
std::vector<std::string> FirstFrontier(const std::vector<std::string>& stores,
                                       std::set<std::string>& visited) {
  std::vector<std::string> frontier;
  for (const auto& s : stores) {
    if (!s.empty() && visited.insert(s).second) frontier.push_back(s);
  }
  return frontier;
}

struct SelectionCandidate {
  std::string key;
  std::vector<std::string> exact_ids;
  bool legacy = false;
};

using MatchFn = std::function<bool(const SelectionCandidate& c, std::string_view manifest_id)>;

// The links below the stores labelled with one of labels (IRI form); no labels accepts all.
Result<std::vector<std::string>> ListCandidatesByLabels(const Context& ctx, WorldState& ws,
                                                        const std::vector<std::string>* labels,
                                                        const std::vector<std::string>& stores) {
  std::vector<std::string> out;
  std::set<std::string> in_out, visited;
  std::vector<std::string> frontier = FirstFrontier(stores, visited);
  for (int level = 0; level < kManifestGraphMaxLevels && !frontier.empty(); ++level) {
    auto got = LookupFrontierLinks(ctx, ws, frontier);
    if (!got) return errors::Fail(got.error());
    std::vector<std::string> next;
    const size_t passes = labels ? labels->size() : 1;
    for (size_t i = 0; i < frontier.size(); ++i) {
      for (size_t li = 0; li < passes; ++li) {
        std::vector<std::string> keys;
        for (const Quad& q : (*got)[i]) {
          if (labels && q.label != (*labels)[li]) continue;
          auto key = db::world::GraphValueToKey(q.obj);
          if (!key) return errors::Fail(key.error());
          keys.push_back(*key);
        }
        std::sort(keys.begin(), keys.end());
        for (auto& k : keys) {
          if (in_out.insert(k).second) out.push_back(k);
          if (visited.insert(k).second) next.push_back(k);
        }
      }
    }
    frontier = std::move(next);
  }
  return out;
}

Result<std::vector<SelectionCandidate>> ListCandidatesForIDs(
    const Context& ctx, WorldState& ws, const std::vector<std::string>& ids,
    const std::vector<std::string>& stores) {
  std::map<std::string, std::string> by_iri;
  for (const auto& id : ids) by_iri[ManifestIRI(id)] = id;
  std::map<std::string, SelectionCandidate> cands;
  std::set<std::string> visited;
  std::vector<std::string> frontier = FirstFrontier(stores, visited);
  std::sort(frontier.begin(), frontier.end());
  for (int level = 0; level < kManifestGraphMaxLevels && !frontier.empty(); ++level) {
    auto got = LookupFrontierLinks(ctx, ws, frontier);
    if (!got) return errors::Fail(got.error());
    std::vector<std::string> next;
    for (size_t i = 0; i < frontier.size(); ++i) {
      for (const Quad& q : (*got)[i]) {
        auto id = by_iri.find(q.label);
        if (!q.label.empty() && id == by_iri.end()) continue;
        auto key = db::world::GraphValueToKey(q.obj);
        if (!key) return errors::Fail(key.error());
        auto& c = cands[*key];
        c.key = *key;
        if (q.label.empty()) {
          c.legacy = true;
        } else if (!CollectContains(c.exact_ids, id->second)) {
          c.exact_ids.push_back(id->second);
        }
        if (visited.insert(*key).second) next.push_back(*key);
      }
    }
    std::sort(next.begin(), next.end());
    frontier = std::move(next);
  }
  std::vector<SelectionCandidate> out;
  for (auto& [k, c] : cands) {
    std::sort(c.exact_ids.begin(), c.exact_ids.end());
    out.push_back(std::move(c));
  }
  return out;
}

struct CandidateRead {
  std::optional<Manifest> manifest;
  ObjectRef ref;
  bool skipped = false;
  Error err;
};

CandidateRead ReadCollectCandidate(const Context& ctx, WorldState& ws, std::string_view type,
                                   const MatchFn& match, const SelectionCandidate& cand,
                                   const std::vector<std::string>& platforms) {
  CandidateRead out;
  if (type == kManifestTypeID) {
    auto m = LookupManifest(ctx, ws, cand.key);
    if (!m) {
      out.err = m.error();
      return out;
    }
    out.manifest = std::move(m->rec);
    out.ref = std::move(m->ref);
    return out;
  }
  auto r = LookupManifestRef(ctx, ws, cand.key);
  if (!r) {
    if (type.empty()) {
      auto m = LookupManifest(ctx, ws, cand.key);
      if (m && !kiln::manifest::Validate(&m->rec)) {
        out.manifest = std::move(m->rec);
        out.ref = std::move(m->ref);
        return out;
      }
      if (LookupManifestBundle(ctx, ws, cand.key)) {
        out.skipped = true;
        return out;
      }
    }
    out.err = r.error();
    return out;
  }
  const ManifestRef& ref = r->rec;
  out.ref = proto::runtime::OrDefault(ref.manifest_ref.get());
  if (Error err = kiln::manifest::Validate(&ref)) {
    out.err = err;
    return out;
  }
  if (!match(cand, ref.GetMeta().manifest_id)) {
    out.skipped = true;
    return out;
  }
  if (!platforms.empty() && !CollectContains(platforms, ref.GetMeta().platform_id)) {
    out.skipped = true;
    return out;
  }
  auto m = LookupStartupManifestObjectRef(ctx, ws, ref.manifest_ref.get(), true);
  if (!m) {
    out.err = m.error();
    return out;
  }
  if (!(m->GetMeta() == ref.GetMeta())) {
    out.err = errors::New("manifest ref meta does not match manifest meta");
    return out;
  }
  out.manifest = std::move(*m);
  return out;
}

CollectResult CollectCandidates(const Context& ctx, WorldState& ws,
                                const std::vector<SelectionCandidate>& cands, const MatchFn& match,
                                const std::vector<std::string>& platforms) {
  CollectResult res;
  for (const auto& c : cands) {
    auto typ = types::GetObjectType(ctx, ws, c.key);
    if (!typ) {
      if (Error cerr = StartupContextError(typ.error())) {
        return {{}, std::move(res.skipped), cerr};
      }
      res.skipped.push_back(NewStartupManifestSkipError(c.key, nullptr, typ.error()));
      continue;
    }
    if (*typ == kManifestStoreTypeID || *typ == kManifestBundleTypeID) continue;
    auto read = ReadCollectCandidate(ctx, ws, *typ, match, c, platforms);
    if (read.skipped) continue;
    if (read.err) {
      if (Error cerr = StartupContextError(read.err)) return {{}, std::move(res.skipped), cerr};
      res.skipped.push_back(NewStartupManifestSkipError(c.key, &read.ref, read.err));
      continue;
    }
    if (Error err = kiln::manifest::Validate(&*read.manifest)) {
      res.skipped.push_back(NewStartupManifestSkipError(c.key, &read.ref, err));
      continue;
    }
    const ManifestMeta& meta = read.manifest->GetMeta();
    if (!match(c, meta.manifest_id)) continue;
    if (!platforms.empty() && !CollectContains(platforms, meta.platform_id)) continue;
    auto& list = res.manifests[meta.manifest_id];
    list.push_back({std::move(*read.manifest), std::move(read.ref), c.key, std::nullopt});
    std::stable_sort(list.begin(), list.end(),
                     [](const CollectedManifest& a, const CollectedManifest& b) {
                       return a.GetRev() > b.GetRev();
                     });
  }
  return res;
}

}  // namespace

StartupManifestSkipError::StartupManifestSkipError(std::string key, std::optional<ObjectRef> ref,
                                                   Error e)
    : object_key(std::move(key)), object_ref(std::move(ref)), err(std::move(e)) {}

std::string StartupManifestSkipError::Message() const {
  if (!err) return "startup manifest candidate[" + object_key + "] unavailable";
  std::string s = "startup manifest candidate[" + object_key + "]";
  if (object_ref) {
    if (!db::bucket::GetEmpty(&*object_ref)) s += " ref=" + db::bucket::MarshalB58(&*object_ref);
    if (!object_ref->bucket_id.empty()) s += " bucket=" + object_ref->bucket_id;
    if (BlockRefHashed(object_ref->root_ref.get())) {
      s += " root=" + db::block::MarshalString(object_ref->root_ref.get());
    }
  }
  return s + ": " + err.Message();
}

std::span<const Error> StartupManifestSkipError::Unwrap() const {
  if (!err) return {};
  return std::span<const Error>(&err, 1);
}

Error NewStartupManifestSkipError(std::string key, const ObjectRef* ref, Error err) {
  std::optional<ObjectRef> copy;
  if (ref) copy = ref->CloneVT();
  return errors::Make<StartupManifestSkipError>(std::move(key), std::move(copy), std::move(err));
}

Error StartupContextError(const Error& err) {
  if (!err) return nullptr;
  if (errors::Is(err, base::context::Canceled())) return base::context::Canceled();
  if (errors::Is(err, base::context::DeadlineExceeded())) return base::context::DeadlineExceeded();
  return nullptr;
}

Result<std::vector<std::vector<Quad>>> LookupManifestGraphQuadsBatch(
    const Context& ctx, WorldState& ws, const std::vector<Quad>& filters) {
  std::vector<std::vector<Quad>> results(filters.size());
  std::vector<size_t> pending(filters.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  uint64_t limit = 64;
  while (!pending.empty()) {
    std::vector<Quad> batch;
    for (size_t i : pending) batch.push_back(filters[i]);
    auto got = ws.LookupGraphQuadsBatch(ctx, batch, static_cast<uint32_t>(limit));
    if (!got) return errors::Fail(got.error());
    if (got->size() != batch.size()) {
      return errors::Fail(errors::Errorf("manifest graph lookup returned {} results for {} filters",
                                         got->size(), batch.size()));
    }
    std::vector<size_t> still;
    for (size_t j = 0; j < pending.size(); ++j) {
      const size_t n = (*got)[j].size();
      results[pending[j]] = std::move((*got)[j]);
      if (n >= limit) still.push_back(pending[j]);
    }
    pending = std::move(still);
    if (!pending.empty()) {
      if (limit > 2147483647u) {
        return errors::Fail(
            errors::Errorf("manifest graph lookup exceeded {} edges for one object", limit));
      }
      limit *= 2;
    }
  }
  return results;
}

Result<std::vector<std::string>> ListManifestCandidates(const Context& ctx, WorldState& ws,
                                                        const std::vector<std::string>& stores) {
  auto got = ListCandidatesByLabels(ctx, ws, nullptr, stores);
  if (got) std::sort(got->begin(), got->end());
  return got;
}

CollectResult CollectStartupManifests(const Context& ctx, WorldState& ws,
                                      const std::vector<std::string>& platform_ids,
                                      const std::vector<std::string>& stores) {
  auto keys = ListManifestCandidates(ctx, ws, stores);
  if (!keys) return {{}, {}, keys.error()};
  std::vector<SelectionCandidate> cands;
  for (auto& k : *keys) cands.push_back({std::move(k), {}, true});
  return CollectCandidates(
      ctx, ws, cands, [](const SelectionCandidate&, std::string_view) { return true; },
      platform_ids);
}

CollectResult CollectStartupManifestsForManifestIDs(const Context& ctx, WorldState& ws,
                                                    std::vector<std::string> ids,
                                                    const std::vector<std::string>& platform_ids,
                                                    const std::vector<std::string>& stores) {
  std::erase(ids, std::string());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return CollectStartupManifests(ctx, ws, platform_ids, stores);
  auto cands = ListCandidatesForIDs(ctx, ws, ids, stores);
  if (!cands) return {{}, {}, cands.error()};
  MatchFn match = [&ids](const SelectionCandidate& c, std::string_view id) {
    if (CollectContains(c.exact_ids, id)) return true;
    return c.legacy && CollectContains(ids, id);
  };
  return CollectCandidates(ctx, ws, *cands, match, platform_ids);
}

db::bucket::BucketOpArgs OpArgsForRef(const Cursor& c, const ObjectRef* ref) {
  db::bucket::BucketOpArgs own = c.GetOpArgs();
  db::bucket::BucketOpArgs out = own;
  if (ref && !ref->bucket_id.empty()) out.bucket_id = ref->bucket_id;
  if (out.bucket_id != own.bucket_id) out.volume_id.clear();
  return out;
}

Result<Cursor> FollowObjectRefReadOnly(const Context& ctx, const Cursor* c, const ObjectRef* ref) {
  if (!c) return errors::Fail(errors::New("root cursor is nil"));
  if (db::bucket::GetEmpty(ref)) return errors::Fail(errors::New("object ref is empty"));
  auto args = OpArgsForRef(*c, ref);
  return c->FollowRefWithOpArgsReadOnly(ctx, ref, &args, false);
}

Result<Manifest> LookupStartupManifestObjectRef(const Context& ctx, WorldState& ws,
                                                const ObjectRef* ref, bool local_only,
                                                Manifest* decoded) {
  if (db::bucket::GetEmpty(ref)) return errors::Fail(errors::New("manifest object ref is empty"));
  auto root = ws.BuildStorageCursor(ctx);
  if (!root) return errors::Fail(root.error());
  auto args = OpArgsForRef(**root, ref);
  auto followed = local_only ? (*root)->FollowRefWithOpArgsReadOnly(ctx, ref, &args, true)
                             : (*root)->FollowRefWithOpArgs(ctx, ref, &args);
  if (!followed) {
    (*root)->Release();
    return errors::Fail(followed.error());
  }
  Cursor at = local_only ? followed->CloneWithLocalOnlyReads() : std::move(*followed);
  auto blk = at.Unmarshal(ctx, NewManifestBlock);
  at.Release();
  if (local_only) followed->Release();
  (*root)->Release();
  if (!blk) return errors::Fail(blk.error());
  Manifest m;
  if (auto* mb = dynamic_cast<ManifestBlock*>(blk->get())) m = mb->rec;
  if (decoded) *decoded = m;
  if (Error err = kiln::manifest::Validate(&m)) return errors::Fail(err);
  return m;
}

LookedManifest LookupStartupManifestObject(const Context& ctx, WorldState& ws,
                                           std::string_view key, bool local_only) {
  LookedManifest out;
  auto os = db::world::MustGetObject(ctx, ws, key);
  if (!os) {
    out.err = os.error();
    return out;
  }
  CollectStateHold hold{*os};
  auto rr = (*os)->GetRootRef(ctx);
  if (!rr) {
    out.err = rr.error();
    return out;
  }
  if (rr->ref) out.ref = *rr->ref;
  auto m = LookupStartupManifestObjectRef(ctx, ws, &out.ref, local_only);
  if (!m) {
    out.err = m.error();
    return out;
  }
  out.manifest = std::move(*m);
  return out;
}

CollectedList& FilterCollectedManifestsByPlatformID(CollectedList& list,
                                                    const std::vector<std::string>& ids) {
  std::erase_if(list, [&](const CollectedManifest& c) {
    return !CollectContains(ids, c.manifest.GetMeta().platform_id);
  });
  return list;
}

CollectedList& FilterCollectedManifestsByBuildTypes(CollectedList& list,
                                                    const std::vector<std::string>& build_types) {
  if (build_types.empty()) return list;
  std::erase_if(list, [&](const CollectedManifest& c) {
    return !CollectContains(build_types, c.manifest.GetMeta().build_type);
  });
  return list;
}

CollectedList& FilterCollectedManifestsByMinRev(CollectedList& list, uint64_t min_rev) {
  if (min_rev == 0) return list;
  std::erase_if(list, [&](const CollectedManifest& c) { return c.GetRev() < min_rev; });
  return list;
}

CollectedList FilterCollectedManifestsByLatestRev(const CollectedList& list) {
  std::map<std::pair<std::string, std::string>, size_t> best;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& m = list[i].manifest.GetMeta();
    auto [it, fresh] = best.try_emplace({m.manifest_id, m.platform_id}, i);
    if (!fresh && list[i].GetRev() > list[it->second].GetRev()) it->second = i;
  }
  CollectedList out;
  for (const auto& [k, i] : best) out.push_back(list[i]);
  std::stable_sort(out.begin(), out.end(), [](const CollectedManifest& a, const CollectedManifest& b) {
    const auto& ma = a.manifest.GetMeta();
    const auto& mb = b.manifest.GetMeta();
    if (ma.manifest_id != mb.manifest_id) return ma.manifest_id < mb.manifest_id;
    if (ma.rev != mb.rev) return ma.rev > mb.rev;
    return ma.platform_id < mb.platform_id;
  });
  return out;
}

}  // namespace kiln::manifest::world
