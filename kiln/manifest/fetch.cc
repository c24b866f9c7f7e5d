#include "kiln/manifest/fetch.h"

#include "kiln/util/valuelist/valuelist.h"

namespace kiln::manifest {

namespace errors = base::errors;

namespace {

class FetchManifestDirective final : public FetchManifest {
 public:
  FetchManifestDirective(std::string id, std::vector<BuildType> bts, std::vector<std::string> pids,
                         uint64_t rev)
      : id_(std::move(id)), bts_(std::move(bts)), pids_(std::move(pids)), rev_(rev) {}

  std::vector<BuildType> GetBuildTypes() const override { return bts_; }
  std::string GetManifestId() const override { return id_; }
  std::vector<std::string> GetPlatformIds() const override { return pids_; }
  uint64_t GetRev() const override { return rev_; }
  std::string GetName() const override { return std::string(kFetchManifestName); }
  bus::directive::ValueOptions GetValueOptions() const override {
    return {.MaxValueCount = 0,
            .MaxValueHardCap = false,
            .UnrefDisposeDur = std::chrono::seconds(1),
            .UnrefDisposeEmptyImmediate = true};
  }
  Error Validate() const override {
    if (id_.empty()) return errors::New("manifest id cannot be empty");
    return nullptr;
  }
  bool IsEquivalent(const bus::directive::Directive& other) const override {
    auto* o = dynamic_cast<const FetchManifest*>(&other);
    return o && o->GetManifestId() == id_ && o->GetBuildTypes() == bts_ &&
           o->GetPlatformIds() == pids_;
  }
  bool Superceeds(const bus::directive::Directive& other) const override {
    auto* o = dynamic_cast<const FetchManifest*>(&other);
    return o && o->GetRev() < rev_;
  }
  bus::directive::DebugValues GetDebugVals() const override {
    bus::directive::DebugValues vals;
    vals["manifest-id"] = {id_};
    if (!bts_.empty()) vals["build-types"] = bts_;
    if (!pids_.empty()) vals["platform-ids"] = pids_;
    if (rev_ != 0) vals["rev"] = {std::to_string(rev_)};
    return vals;
  }

 private:
  const std::string id_;
  const std::vector<BuildType> bts_;
  const std::vector<std::string> pids_;
  const uint64_t rev_;
};

}  // namespace

FetchManifestPtr NewFetchManifest(std::string manifest_id, std::vector<BuildType> build_types,
                                  std::vector<std::string> platform_ids, uint64_t rev) {
  return std::make_shared<FetchManifestDirective>(std::move(manifest_id), std::move(build_types),
                                                  std::move(platform_ids), rev);
}

FetchManifestRequest NewFetchManifestRequest(const FetchManifest& dir) {
  FetchManifestRequest req;
  req.manifest_id = dir.GetManifestId();
  req.build_types = dir.GetBuildTypes();
  req.platform_ids = dir.GetPlatformIds();
  req.rev = dir.GetRev();
  return req;
}

FetchManifestPtr ToDirective(const FetchManifestRequest* req) {
  const FetchManifestRequest& r = proto::runtime::OrDefault(req);
  return NewFetchManifest(r.manifest_id, r.build_types, r.platform_ids, r.rev);
}

Error Validate(const FetchManifestRequest* req) { return ToDirective(req)->Validate(); }

Error Validate(const FetchManifestValue* val) {
  if (!val) return nullptr;
  for (size_t i = 0; i < val->manifest_refs.size(); ++i) {
    const ManifestRef* ref = val->manifest_refs[i].get();
    if (GetEmpty(ref)) return errors::Errorf("manifest_refs[{}]: cannot be empty", i);
    if (Error err = Validate(ref)) return errors::Wrapf(err, "manifest_refs[{}]", i);
  }
  return nullptr;
}

Error Validate(const FetchManifestResponse* resp) {
  const FetchManifestResponse& r = proto::runtime::OrDefault(resp);
  if (!r.removed && r.value_id != 0) return Validate(r.value.get());
  return nullptr;
}

Error FetchManifestViaRpc(const Context& ctx, const FetchManifest& dir,
                          const OpenManifestFetchFn& open_stream,
                          bus::directive::ResolverHandler& handler, bool return_if_idle) {
  auto strm = open_stream(ctx, NewFetchManifestRequest(dir));
  if (!strm) return strm.error();
  return util::valuelist::WatchDirectiveViaStream<FetchManifestResponse>(
      ctx, **strm, handler, [&handler](bool idle) { handler.MarkIdle(idle); }, return_if_idle);
}

}  // namespace kiln::manifest
