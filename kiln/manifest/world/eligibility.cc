#include "kiln/manifest/world/eligibility.h"

#include <algorithm>
#include <set>

#include "db/block/block.h"
#include "db/block/blockref.h"
#include "db/bucket/bucket.h"
#include "db/bucket/objectref.h"
#include "db/world/graph.h"
#include "db/world/types/types.h"
#include "net/hash/hash.h"

namespace kiln::manifest::world {

namespace errors = base::errors;
namespace types = db::world::types;
using db::block::quad::Quad;
using Cand = StartupManifestCandidateEligibility;

namespace {

bool EligContains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Error EligRootCause(Error err) {
  while (err && !err.Unwrap().empty()) err = err.Unwrap()[0];
  return err;
}

void EligSet(Cand& c, std::string_view state, std::string reason) {
  c.eligibility = std::string(state);
  c.reason = std::move(reason);
}

void ClassifyReadable(Cand& c, const ManifestMeta& meta, std::string_view manifest_id,
                      const std::vector<std::string>& platforms) {
  c.manifest_id = meta.manifest_id;
  c.platform_id = meta.platform_id;
  c.rev = meta.rev;
  if (!manifest_id.empty() && c.manifest_id != manifest_id) {
    return EligSet(c, kQuarantined, "manifest-id-mismatch:" + c.manifest_id);
  }
  if (!platforms.empty() && !EligContains(platforms, c.platform_id)) {
    return EligSet(c, kIgnored, "platform-filtered:" + c.platform_id);
  }
  if (!c.edge_label.empty() || manifest_id.empty()) return EligSet(c, kEligible, "exact-label");
  EligSet(c, kCompatibleLegacy, "legacy-empty-label");
}

// A context error ends the classification; every other outcome is in c.
Error ClassifyDirect(const Context& ctx, WorldState& ws, Cand& c, std::string_view manifest_id,
                     const std::vector<std::string>& platforms) {
  auto m = LookupStartupManifestObject(ctx, ws, c.object_key, false);
  if (m.err) {
    if (Error cerr = StartupContextError(m.err)) return cerr;
    EligSet(c, kUnsafe, "manifest-read:" + m.err.Message());
    c.missing = errors::Is(m.err, db::block::ErrNotFound);
    return nullptr;
  }
  c.manifest = std::move(m.manifest);
  c.manifest_ref = m.ref;
  ClassifyReadable(c, c.manifest->GetMeta(), manifest_id, platforms);
  return nullptr;
}

void ClassifyUntyped(const Context& ctx, WorldState& ws, Cand& c, std::string_view manifest_id,
                     const Error& ref_err, const std::vector<std::string>& platforms) {
  auto m = LookupStartupManifestObject(ctx, ws, c.object_key, false);
  if (m.err || !m.manifest) {
    if (LookupManifestBundle(ctx, ws, c.object_key)) {
      return EligSet(c, kIgnored, std::string("intermediate:") + std::string(kManifestBundleTypeID));
    }
    return EligSet(c, kUnsafe, "manifest-ref-read:" + EligRootCause(ref_err).Message());
  }
  c.manifest = std::move(m.manifest);
  c.manifest_ref = m.ref;
  ClassifyReadable(c, c.manifest->GetMeta(), manifest_id, platforms);
}

Error ClassifyRef(const Context& ctx, WorldState& ws, Cand& c, std::string_view type,
                  std::string_view manifest_id, const std::vector<std::string>& platforms) {
  auto r = LookupManifestRef(ctx, ws, c.object_key);
  if (!r) {
    if (Error cerr = StartupContextError(r.error())) return cerr;
    if (type.empty()) {
      ClassifyUntyped(ctx, ws, c, manifest_id, r.error(), platforms);
      return nullptr;
    }
    EligSet(c, kUnsafe, "manifest-ref-read:" + r.error().Message());
    return nullptr;
  }
  const ManifestRef& ref = r->rec;
  c.object_ref = r->ref;
  c.manifest_ref = proto::runtime::OrDefault(ref.manifest_ref.get());
  if (Error err = kiln::manifest::Validate(&ref)) {
    EligSet(c, kUnsafe, "manifest-ref-validate:" + err.Message());
    return nullptr;
  }
  const ManifestMeta& meta = ref.GetMeta();
  c.manifest_id = meta.manifest_id;
  c.platform_id = meta.platform_id;
  c.rev = meta.rev;
  if (!manifest_id.empty() && meta.manifest_id != manifest_id) {
    EligSet(c, kQuarantined, "manifest-id-mismatch:" + meta.manifest_id);
    return nullptr;
  }
  if (!platforms.empty() && !EligContains(platforms, meta.platform_id)) {
    EligSet(c, kIgnored, "platform-filtered:" + meta.platform_id);
    return nullptr;
  }
  auto m = LookupStartupManifestObjectRef(ctx, ws, &*c.manifest_ref, true);
  if (!m) {
    if (Error cerr = StartupContextError(m.error())) return cerr;
    EligSet(c, kUnsafe, "manifest-ref-unreadable:" + m.error().Message());
    if (errors::Is(m.error(), db::bucket::ErrBucketNotFound)) {
      c.unmounted_bucket_id = c.manifest_ref->bucket_id;
    }
    return nullptr;
  }
  c.manifest = std::move(*m);
  if (!(c.manifest->GetMeta() == meta)) {
    EligSet(c, kUnsafe, "manifest-meta-mismatch");
    return nullptr;
  }
  ClassifyReadable(c, meta, manifest_id, platforms);
  return nullptr;
}

Error ClassifyCore(const Context& ctx, WorldState& ws, Cand& c, std::string_view manifest_id,
                   const std::vector<std::string>& platforms) {
  auto typ = types::GetObjectType(ctx, ws, c.object_key);
  if (!typ) {
    if (Error cerr = StartupContextError(typ.error())) return cerr;
    EligSet(c, kUnsafe, "object-type:" + typ.error().Message());
    return nullptr;
  }
  if (*typ == kManifestTypeID) return ClassifyDirect(ctx, ws, c, manifest_id, platforms);
  if (*typ == kManifestStoreTypeID || *typ == kManifestBundleTypeID) {
    EligSet(c, kIgnored, "intermediate:" + *typ);
    return nullptr;
  }
  return ClassifyRef(ctx, ws, c, *typ, manifest_id, platforms);
}

}  // namespace

std::string Cand::Summary() const {
  std::string s = object_key + " " + eligibility + " " + reason;
  if (!manifest_id.empty()) s += " manifest_id=" + manifest_id;
  if (!platform_id.empty()) s += " platform_id=" + platform_id;
  if (rev != 0) s += " rev=" + std::to_string(rev);
  if (manifest_ref && !db::bucket::GetEmpty(&*manifest_ref)) {
    if (!manifest_ref->bucket_id.empty()) s += " bucket=" + manifest_ref->bucket_id;
    if (BlockRefHashed(manifest_ref->root_ref.get())) {
      s += " root=" + db::block::MarshalString(manifest_ref->root_ref.get());
    }
  }
  return s;
}

Result<ManifestGraph> CollectStartupManifestGraph(const Context& ctx, WorldState& ws,
                                                  std::string_view manifest_id,
                                                  const std::vector<std::string>& roots) {
  ManifestGraph g;
  if (roots.empty()) return g;
  std::vector<std::string> labels;
  if (!manifest_id.empty()) labels.push_back(ManifestIRI(manifest_id));
  labels.push_back("");
  std::set<std::string> visited, reached;
  std::vector<std::string> frontier;
  for (const auto& r : roots) {
    if (!r.empty() && visited.insert(r).second) frontier.push_back(r);
  }
  for (int level = 0; level < kManifestGraphMaxLevels && !frontier.empty(); ++level) {
    std::vector<std::string> next;
    for (const auto& key : frontier) {
      Quad f;
      f.subject = ManifestIRI(key);
      f.predicate = ManifestIRI(kManifestPredicate);
      auto quads = ws.LookupGraphQuads(ctx, f, 0);
      if (!quads) return errors::Fail(quads.error());
      std::sort(quads->begin(), quads->end(), [](const Quad& a, const Quad& b) {
        if (a.label != b.label) return a.label < b.label;
        return a.obj < b.obj;
      });
      for (const auto& label : labels) {
        for (const Quad& q : *quads) {
          if (q.label != label) continue;
          auto target = db::world::GraphValueToKey(q.obj);
          if (!target) return errors::Fail(target.error());
          g.edges.push_back({key, *target, q.label});
          if (reached.insert(*target).second) g.reached.push_back(*target);
          if (visited.insert(*target).second) next.push_back(*target);
        }
      }
    }
    frontier = std::move(next);
  }
  return g;
}

EligibilityResult CollectStartupManifestEligibilityAtRoot(
    const Context& ctx, WorldState& ws, std::string_view manifest_id,
    std::string_view manifest_root, const std::vector<std::string>& platform_ids,
    const std::vector<std::string>& stores) {
  EligibilityResult res;
  auto g = CollectStartupManifestGraph(ctx, ws, manifest_id, stores);
  if (!g) {
    res.err = g.error();
    return res;
  }
  const std::string exact = ManifestIRI(manifest_id);
  std::map<std::string, std::string> label_of;
  for (const auto& e : g->edges) {
    auto [it, fresh] = label_of.try_emplace(e.to, e.label);
    if (!fresh && !manifest_id.empty() && it->second != exact && e.label == exact) {
      it->second = e.label;
    }
  }
  for (const auto& key : g->reached) {
    if (!manifest_root.empty()) {
      auto os = db::world::MustGetObject(ctx, ws, key);
      if (!os) {
        res.err = os.error();
        return res;
      }
      auto rr = (*os)->GetRootRef(ctx);
      db::world::ReleaseObjectState(os->get());
      if (!rr) {
        res.err = rr.error();
        return res;
      }
      const ObjectRef& ref = proto::runtime::OrDefault(rr->ref.get());
      if (!ref.root_ref || !ref.root_ref->hash ||
          net::hash::MarshalString(ref.root_ref->hash.get()) != manifest_root) {
        continue;
      }
    }
    Cand c;
    c.object_key = key;
    c.edge_label = label_of[key];
    Error err = ClassifyCore(ctx, ws, c, manifest_id, platform_ids);
    if (err) {
      res.err = err;
      return res;
    }
    res.candidates.push_back(std::move(c));
  }
  return res;
}

std::string SummarizeStartupManifestEligibility(const EligibilityList& cands, int64_t limit) {
  if (cands.empty() || limit == 0) return {};
  size_t n = cands.size();
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += "; ";
    s += cands[i].Summary();
  }
  if (n < cands.size()) s += "; +" + std::to_string(cands.size() - n) + " more";
  return s;
}

std::vector<CollectedManifest> SelectableStartupManifests(const EligibilityList& cands) {
  std::vector<CollectedManifest> out;
  for (const auto& c : cands) {
    if (!c.manifest || !c.manifest_ref || !c.Selectable()) continue;
    out.push_back({*c.manifest, *c.manifest_ref, c.object_key, std::nullopt});
  }
  std::vector<std::string> texts;
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    order[i] = i;
    texts.push_back(out[i].manifest_ref.MarshalProtoText());
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (out[a].GetRev() != out[b].GetRev()) return out[a].GetRev() > out[b].GetRev();
    return texts[a] < texts[b];
  });
  std::vector<CollectedManifest> sorted;
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

Result<std::vector<std::string>> UnlinkMissingStartupManifests(
    const Context& ctx, WorldState& ws, const EligibilityList& cands,
    const std::vector<std::string>& stores) {
  std::vector<std::string> unlinked;
  for (const auto& c : cands) {
    if (!c.missing) continue;
    for (const auto& store : stores) {
      Quad f;
      f.subject = ManifestIRI(store);
      f.predicate = ManifestIRI(kManifestPredicate);
      f.obj = ManifestIRI(c.object_key);
      auto quads = ws.LookupGraphQuads(ctx, f, 0);
      if (!quads) return errors::Fail(quads.error());
      for (const Quad& q : *quads) {
        if (Error err = ws.DeleteGraphQuad(ctx, q)) return errors::Fail(err);
      }
    }
    unlinked.push_back(c.object_key);
    Quad any;
    any.predicate = ManifestIRI(kManifestPredicate);
    any.obj = ManifestIRI(c.object_key);
    auto rest = ws.LookupGraphQuads(ctx, any, 1);
    if (!rest) return errors::Fail(rest.error());
    if (rest->empty()) {
      auto del = ws.DeleteObject(ctx, c.object_key);
      if (!del) return errors::Fail(del.error());
    }
  }
  return unlinked;
}

}  // namespace kiln::manifest::world
