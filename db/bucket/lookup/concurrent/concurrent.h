// The concurrent lookup controller: one bucket's blocks read from all of its volumes at once,
// the first answer winning, and written to every volume.
//
//   auto ctrl = NewLookupController(le, bus, conf);      // conf.bucket_conf set
//   ctrl->PushBucketHandles(ctx, handles);               // one per volume holding the bucket
//   auto data = ctrl->LookupBlock(ctx, ref, {});
//
// Reads over several volumes run one task per volume and return on the first block or the first
// error; the rest are cancelled at once and nothing keeps running after a read returns.
#pragma once

#include <memory>
#include <string_view>

#include "base/log/log.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/bucket/lookup/concurrent/concurrent.pb.h"
#include "db/bucket/lookup/lookup.h"

namespace db::bucket::lookup::concurrent {

inline constexpr std::string_view kConfigID = "mirel/lookup/concurrent";
inline constexpr std::string_view kVersionText = "0.0.1";

// "block store is read-only", the block stores' own.
extern const Error& ErrReadOnly;

const bus::controller::Version& Version();

// The bus configuration over the Config record.
class LookupConfig final : public bus::config::RecordConfig<LookupConfig, Config>,
                           public lookup::Config {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override;
  const bucket::Config* GetBucketConf() const override { return rec.bucket_conf.get(); }
  void SetBucketConf(const bucket::Config* conf) override {
    if (conf) {
      rec.bucket_conf = *conf;
    } else {
      rec.bucket_conf = nullptr;
    }
  }
};

// Zero for an empty text.
Result<std::chrono::nanoseconds> ParseLookupTimeoutDur(const Config& conf);

ControllerPtr NewLookupController(base::log::Logger le, bus::directive::DirectiveController* bus,
                                  Config conf);

class Factory final : public bus::controller::Factory {
 public:
  explicit Factory(bus::directive::DirectiveController* bus) : bus_(bus) {}
  Result<bus::controller::ControllerPtr> Construct(
      const Context& ctx, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override;
  bus::config::ConfigPtr ConstructConfig() override { return std::make_shared<LookupConfig>(); }
  std::string GetConfigID() const override { return std::string(kConfigID); }
  bus::controller::Version GetVersion() const override { return Version(); }

 private:
  bus::directive::DirectiveController* bus_;
};

}  // namespace db::bucket::lookup::concurrent
