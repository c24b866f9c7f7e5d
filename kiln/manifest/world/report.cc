#include "kiln/manifest/world/report.h"

#include "db/block/blockref.h"
#include "db/bucket/objectref.h"
#include "db/world/types/types.h"
#include "kiln/manifest/world/collect.h"
#include "kiln/manifest/world/eligibility.h"

namespace kiln::manifest::world {

namespace errors = base::errors;
namespace types = db::world::types;

namespace {

using ReportParts = std::vector<std::string>;

std::string ReportJoin(const ReportParts& parts, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += sep;
    s += parts[i];
  }
  return s;
}

std::string ReportErrText(const Error& err) {
  if (Error cerr = StartupContextError(err)) return cerr.Message();
  return err.Message();
}

void ReportRefParts(ReportParts& out, std::string_view prefix, const ObjectRef* ref,
                    std::string_view world_bucket) {
  const std::string p(prefix);
  if (!ref || db::bucket::GetEmpty(ref)) {
    out.push_back(p + "_ref=<empty>");
    return;
  }
  out.push_back(p + "_ref=" + db::bucket::MarshalB58(ref));
  if (!ref->bucket_id.empty()) {
    out.push_back(p + "_bucket=" + ref->bucket_id);
  } else if (!world_bucket.empty()) {
    out.push_back(p + "_bucket=" + std::string(world_bucket));
  }
  if (BlockRefHashed(ref->root_ref.get())) {
    out.push_back(p + "_root=" + db::block::MarshalString(ref->root_ref.get()));
  }
}

void ReportObjectParts(const Context& ctx, WorldState& ws, ReportParts& out, std::string_view word,
                       std::string_view key, std::string_view world_bucket) {
  out.push_back(std::string(word) + " " + std::string(key));
  auto typ = types::GetObjectType(ctx, ws, key);
  if (!typ) {
    out.push_back("skip=" + ReportErrText(typ.error()));
    return;
  }
  out.push_back("type=" + (typ->empty() ? std::string("<unknown>") : *typ));
  auto os = ws.GetObject(ctx, key);
  if (!os) {
    out.push_back("skip=" + os.error().Message());
    return;
  }
  if (!*os) {
    out.push_back("skip=object not found");
    return;
  }
  auto rr = (*os)->GetRootRef(ctx);
  db::world::ReleaseObjectState(os->get());
  if (!rr) {
    out.push_back("skip=" + rr.error().Message());
    return;
  }
  ReportRefParts(out, "object", rr->ref.get(), world_bucket);
}

std::string ReportMeta(const ManifestMeta& m) {
  return "manifest_id=" + m.manifest_id + ",build_type=" + m.build_type +
         ",platform_id=" + m.platform_id + ",rev=" + std::to_string(m.rev);
}

bool ReportStartsWithSkip(const ReportParts& parts) {
  for (const auto& p : parts) {
    if (p.starts_with("skip=")) return true;
  }
  return false;
}

std::string ReportCandidate(const Context& ctx, WorldState& ws, std::string_view key,
                            std::string_view manifest_id, const std::vector<std::string>& platforms,
                            std::string_view world_bucket) {
  ReportParts parts;
  ReportObjectParts(ctx, ws, parts, "candidate", key, world_bucket);
  auto prov = ClassifyStartupManifestGraphProvenance(ctx, ws, key);
  parts.push_back("provenance=" + std::string(prov.cls));
  parts.push_back(std::string("derived=") + (prov.derived ? "true" : "false"));
  parts.push_back(std::string("protected=") + (prov.protected_ ? "true" : "false"));
  auto done = [&] { return ReportJoin(parts, " "); };
  if (ReportStartsWithSkip(parts)) return done();
  std::string type = "<unknown>";
  for (const auto& p : parts) {
    if (p.starts_with("type=")) {
      type = p.substr(5);
      break;
    }
  }
  if (type == kManifestStoreTypeID || type == kManifestBundleTypeID) {
    parts.push_back("intermediate=true");
    return done();
  }
  if (type == kManifestTypeID) {
    auto m = LookupStartupManifestObject(ctx, ws, key, true);
    if (m.err) {
      parts.push_back("skip=" + m.err.Message());
    } else {
      parts.push_back("manifest_meta=" + ReportMeta(m.manifest->GetMeta()));
    }
    return done();
  }
  auto r = LookupManifestRef(ctx, ws, key);
  if (!r) {
    auto m = LookupStartupManifestObject(ctx, ws, key, true);
    if (!m.err && m.manifest) {
      parts.push_back("manifest_meta=" + ReportMeta(m.manifest->GetMeta()));
    } else if (LookupManifestBundle(ctx, ws, key)) {
      parts.push_back("intermediate=true");
    } else {
      parts.push_back("skip=" + r.error().Message());
    }
    return done();
  }
  const ManifestRef& ref = r->rec;
  parts.push_back("ref_meta=" + ReportMeta(ref.GetMeta()));
  ReportRefParts(parts, "manifest", ref.manifest_ref.get(), world_bucket);
  if (Error err = kiln::manifest::Validate(&ref)) {
    parts.push_back("skip=" + err.Message());
    return done();
  }
  if (!manifest_id.empty() && ref.GetMeta().manifest_id != manifest_id) {
    parts.push_back("filtered=manifest-id");
    return done();
  }
  if (!platforms.empty() && std::find(platforms.begin(), platforms.end(),
                                      ref.GetMeta().platform_id) == platforms.end()) {
    parts.push_back("filtered=platform-id");
    return done();
  }
  auto m = LookupStartupManifestObjectRef(ctx, ws, ref.manifest_ref.get(), true);
  if (!m) {
    parts.push_back("skip=" + m.error().Message());
    return done();
  }
  parts.push_back("manifest_meta=" + ReportMeta(m->GetMeta()));
  if (!(m->GetMeta() == ref.GetMeta())) {
    parts.push_back("skip=manifest ref meta does not match manifest meta");
  }
  return done();
}

}  // namespace

StartupManifestGraphProvenance ClassifyStartupManifestGraphProvenance(const Context& ctx,
                                                                      WorldState& ws,
                                                                      std::string_view key) {
  if (key.starts_with("release/manifests/") || key.starts_with("cindermoor/release/manifests/")) {
    return {"global-release", true, false};
  }
  auto typ = types::GetObjectType(ctx, ws, std::string(key) + "/build-result");
  if (typ && *typ == "kiln/manifest-build-result") return {"project-build", true, false};
  for (std::string_view p : {"spaces/", "space/", "shared-object/", "ephemeral/"}) {
    if (key.starts_with(p)) return {"space-local-or-ephemeral", false, true};
  }
  if (key.find("/ephemeral/") != std::string_view::npos) {
    return {"space-local-or-ephemeral", false, true};
  }
  return {"unknown", false, true};
}

Result<std::string> DumpStartupManifestGraphForManifestID(
    const Context& ctx, WorldState& ws, std::string_view manifest_id,
    const std::vector<std::string>& platform_ids, const std::vector<std::string>& roots) {
  auto g = CollectStartupManifestGraph(ctx, ws, manifest_id, roots);
  if (!g) return errors::Fail(g.error());
  auto wb = LookupWorldBucketID(ctx, ws);
  if (!wb) return errors::Fail(wb.error());
  ReportParts lines;
  std::string header = "startup manifest graph manifest_id=" + std::string(manifest_id) +
                       " platform_ids=" + ReportJoin(platform_ids, ",");
  if (!wb->empty()) header += " world_bucket=" + *wb;
  lines.push_back(std::move(header));
  for (const auto& r : roots) {
    if (r.empty()) continue;
    ReportParts parts;
    ReportObjectParts(ctx, ws, parts, "root", r, *wb);
    lines.push_back(ReportJoin(parts, " "));
  }
  for (const auto& e : g->edges) {
    lines.push_back("edge " + e.from + " -> " + e.to +
                    " label=" + (e.label.empty() ? std::string("<empty>") : e.label));
  }
  for (const auto& key : g->reached) {
    lines.push_back(ReportCandidate(ctx, ws, key, manifest_id, platform_ids, *wb));
  }
  return ReportJoin(lines, "\n");
}

}  // namespace kiln::manifest::world
