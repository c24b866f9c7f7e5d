#include "db/bucket/bucket.h"

#include <chrono>

namespace db::bucket {

namespace errors = base::errors;
namespace directive = bus::directive;

const Error ErrBucketIDEmpty = errors::New("bucket id cannot be empty");
const Error ErrBucketRevEmpty = errors::New("bucket rev cannot be empty");
const Error ErrBucketConfigEmpty = errors::New("bucket config cannot be empty");
const Error ErrVolumeIDRegexAndList =
    errors::New("volume id regex cannot be set if volume id list is set");
const Error ErrBucketStoreIDEmpty = errors::New("bucket store id cannot be empty");
const Error ErrUnexpectedApplyValue = errors::New("apply bucket config: unexpected value");
const Error ErrBucketNotFound = errors::New("bucket not found");

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Result<Config> NewConfig(std::string id, uint32_t rev, const LookupConfig* lookup) {
  Config c;
  c.id = std::move(id);
  c.rev = rev;
  if (lookup) c.lookup = *lookup;
  if (Error err = Validate(&c)) return errors::Fail(err);
  return c;
}

Error Validate(const Config* conf) {
  if (!conf || TrimSpace(conf->id).empty()) return ErrBucketIDEmpty;
  if (conf->rev == 0) return ErrBucketRevEmpty;
  return nullptr;
}

Error Validate(const BucketOpArgs* args) {
  if (!args || args->bucket_id.empty()) return ErrBucketIDEmpty;
  return nullptr;
}

std::optional<BucketInfo> NewBucketInfo(const Config* conf) {
  if (!conf) return std::nullopt;
  BucketInfo info;
  info.config = *conf;
  return info;
}

namespace {

class Handle final : public BucketHandle {
 public:
  Handle(std::string id, BucketPtr bucket) : id_(std::move(id)), bucket_(std::move(bucket)) {}
  const std::string& GetID() const override { return id_; }
  bool GetExists() const override { return bucket_ != nullptr; }
  BucketPtr GetBucket() const override { return bucket_; }
  ConfigPtr GetBucketConfig() const override {
    return bucket_ ? bucket_->GetBucketConfig() : nullptr;
  }

 private:
  std::string id_;
  BucketPtr bucket_;
};

class ApplyBucketConfigDirective final : public ApplyBucketConfig {
 public:
  ApplyBucketConfigDirective(std::shared_ptr<const Config> conf, std::shared_ptr<const re2::RE2> re,
                             std::vector<std::string> ids)
      : conf_(std::move(conf)), re_(std::move(re)), ids_(std::move(ids)) {}

  const Config* ApplyBucketConfigBucketConf() const override { return conf_.get(); }
  const std::vector<std::string>& ApplyBucketConfigVolumeIDList() const override { return ids_; }
  const re2::RE2* ApplyBucketConfigVolumeIDRe() const override { return re_.get(); }
  std::string GetName() const override { return std::string(kApplyBucketConfigName); }
  directive::ValueOptions GetValueOptions() const override { return {}; }

  Error Validate() const override {
    if (!conf_) return ErrBucketConfigEmpty;
    if (Error err = bucket::Validate(conf_.get())) return err;
    if (!ids_.empty() && re_) return ErrVolumeIDRegexAndList;
    return nullptr;
  }

  bool IsEquivalent(const directive::Directive& other) const override {
    auto* o = dynamic_cast<const ApplyBucketConfig*>(&other);
    if (!o) return false;
    if (Source(re_.get()) != Source(o->ApplyBucketConfigVolumeIDRe())) return false;
    if (ids_ != o->ApplyBucketConfigVolumeIDList()) return false;
    const Config* oc = o->ApplyBucketConfigBucketConf();
    if (!conf_ || !oc) return !conf_ && !oc;
    return conf_->EqualVT(*oc);
  }
  bool Superceeds(const directive::Directive&) const override { return false; }

  directive::DebugValues GetDebugVals() const override {
    directive::DebugValues vals;
    vals["bucket-id"] = {conf_ ? conf_->id : std::string()};
    vals["bucket-conf-rev"] = {std::to_string(conf_ ? conf_->rev : 0)};
    if (re_) vals["volume-id-regex"] = {re_->pattern()};
    if (!ids_.empty()) vals["volume-id"] = ids_;
    return vals;
  }

 private:
  static std::string_view Source(const re2::RE2* re) {
    return re ? std::string_view(re->pattern()) : std::string_view();
  }

  std::shared_ptr<const Config> conf_;
  std::shared_ptr<const re2::RE2> re_;
  std::vector<std::string> ids_;
};

class BuildBucketAPIDirective final : public BuildBucketAPI {
 public:
  BuildBucketAPIDirective(std::string bucket_id, std::string store_id)
      : bucket_id_(std::move(bucket_id)), store_id_(std::move(store_id)) {}

  const std::string& BuildBucketAPIBucketID() const override { return bucket_id_; }
  const std::string& BuildBucketAPIStoreID() const override { return store_id_; }
  std::string GetName() const override { return std::string(kBuildBucketAPIName); }
  directive::ValueOptions GetValueOptions() const override {
    directive::ValueOptions o;
    o.UnrefDisposeDur = std::chrono::milliseconds(250);
    return o;
  }
  Error Validate() const override {
    if (bucket_id_.empty()) return ErrBucketIDEmpty;
    if (store_id_.empty()) return ErrBucketStoreIDEmpty;
    return nullptr;
  }
  bool IsEquivalent(const directive::Directive& other) const override {
    auto* o = dynamic_cast<const BuildBucketAPI*>(&other);
    return o && o->BuildBucketAPIStoreID() == store_id_ &&
           o->BuildBucketAPIBucketID() == bucket_id_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override {
    return {{"bucket-id", {bucket_id_}}, {"store-id", {store_id_}}};
  }

 private:
  std::string bucket_id_;
  std::string store_id_;
};

}  // namespace

BucketHandlePtr NewBucketHandle(std::string bucket_id, BucketPtr bucket) {
  return std::make_shared<Handle>(std::move(bucket_id), std::move(bucket));
}

ApplyBucketConfigPtr NewApplyBucketConfig(std::shared_ptr<const Config> conf,
                                          std::shared_ptr<const re2::RE2> re,
                                          std::vector<std::string> volume_ids) {
  return std::make_shared<ApplyBucketConfigDirective>(std::move(conf), std::move(re),
                                                      std::move(volume_ids));
}

ApplyBucketConfigPtr NewApplyBucketConfigToVolume(std::shared_ptr<const Config> conf,
                                                  std::string volume_id) {
  return NewApplyBucketConfig(std::move(conf), nullptr, {std::move(volume_id)});
}

bool CheckVolumeIDsMatch(const re2::RE2* re, std::span<const std::string> ids,
                         std::string_view volume_id, std::span<const std::string> aliases) {
  if (re) {
    if (re2::RE2::PartialMatch(volume_id, *re)) return true;
    for (const std::string& a : aliases) {
      if (re2::RE2::PartialMatch(a, *re)) return true;
    }
    return false;
  }
  if (ids.empty()) return true;
  for (const std::string& id : ids) {
    if (id == volume_id) return true;
    for (const std::string& a : aliases) {
      if (id == a) return true;
    }
  }
  return false;
}

bool CheckApplyBucketConfigMatchesVolume(const ApplyBucketConfig& dir, std::string_view volume_id,
                                         const std::vector<std::string>& aliases) {
  return CheckVolumeIDsMatch(dir.ApplyBucketConfigVolumeIDRe(), dir.ApplyBucketConfigVolumeIDList(),
                             volume_id, aliases);
}

Result<AppliedBucketConfig> ExApplyBucketConfig(const Context& ctx,
                                                directive::DirectiveController& bus,
                                                ApplyBucketConfigPtr dir) {
  auto got = bus::bus::ExecOneOff(ctx, bus, std::move(dir), nullptr, nullptr);
  if (!got) return errors::Fail(got.error());
  if (got->reference) got->reference->Release();
  auto result = got->value
                    ? directive::ValueAs<const ApplyBucketConfigResult>(got->value->GetValue())
                    : nullptr;
  if (!result) return errors::Fail(ErrUnexpectedApplyValue);
  AppliedBucketConfig out{result, nullptr};
  if (!result->error.empty()) out.err = errors::New(result->error);
  return out;
}

BuildBucketAPIPtr NewBuildBucketAPI(std::string bucket_id, std::string store_id) {
  return std::make_shared<BuildBucketAPIDirective>(std::move(bucket_id), std::move(store_id));
}

Result<BuiltBucketAPI> ExBuildBucketAPI(const Context& ctx, directive::DirectiveController& bus,
                                        bool return_if_idle, std::string bucket_id,
                                        std::string store_id,
                                        std::function<void()> value_disposed) {
  auto got = bus::bus::ExecWaitValue<const BucketHandle>(
      ctx, bus, NewBuildBucketAPI(std::move(bucket_id), std::move(store_id)),
      bus::bus::ReturnIfIdle(return_if_idle), std::move(value_disposed), nullptr);
  if (!got) return errors::Fail(got.error());
  if (!got->value) return BuiltBucketAPI{};
  return BuiltBucketAPI{std::move(got->value), std::move(got->instance), std::move(got->reference)};
}

}  // namespace db::bucket
