// The block transform pipeline: the ordered steps (compression, checksums, encryption) that turn
// a block's encoded record into the bytes that are stored and hashed, and back.
//
//   auto set = all::BuildFactorySet();
//   auto xfrm = NewTransformer(logger, set.get(), &conf);   // once per configuration
//   auto stored = (*xfrm)->EncodeBlock(record_bytes);        // steps in order
//   auto back = (*xfrm)->DecodeBlock(*stored);               // steps in reverse
//
// Encoding is deterministic: equal input under an equal configuration gives equal bytes, so equal
// blocks keep equal references. A built transformer never changes and is shared by any number of
// tasks; steps keep their per-call state in the call or in pools of reusable coders.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/block/block.h"
#include "db/block/transform/transform.pb.h"

namespace db::block::transform {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The cache key of a transformer without steps.
inline constexpr std::string_view kTransformNoneKey = "transform:none";
// The prefix of the cache key of a configuration with steps.
inline constexpr std::string_view kTransformConfigKeyPrefix = "transform:config:v1:";

// The largest block that a decompressing step gives back: stored blocks come from peers, packs
// and files, so a few compressed bytes never make a reader allocate more than this.
inline constexpr size_t kMaxDecodedBlockSize = 10485760;

// One step of the pipeline. The view forms are required; a step that can work in the buffer it
// is handed (the checksum step appends and strips its trailer in place) overrides the owned forms,
// which the pipeline uses for every step after the first.
class Step {
 public:
  virtual ~Step() = default;
  virtual Result<std::string> DecodeBlock(std::string_view data) const = 0;
  virtual Result<std::string> EncodeBlock(std::string_view data) const = 0;
  virtual Result<std::string> DecodeOwned(std::string data) const { return DecodeBlock(data); }
  virtual Result<std::string> EncodeOwned(std::string data) const { return EncodeBlock(data); }
};
using StepPtr = std::shared_ptr<const Step>;

// Builds the steps of one kind from their configuration records.
class StepFactory {
 public:
  virtual ~StepFactory() = default;
  // conf is a record made by this factory's ConstructConfig.
  virtual Result<StepPtr> Construct(const bus::config::ConfigPtr& conf,
                                    const bus::controller::ConstructOpts& opts) const = 0;
  virtual bus::config::ConfigPtr ConstructConfig() const = 0;
  // Sample configurations covering the kind's options.
  virtual std::vector<bus::config::ConfigPtr> ConstructMockConfig() const = 0;
  virtual std::string GetConfigID() const = 0;
};
using StepFactoryPtr = std::shared_ptr<const StepFactory>;

// The factory of a step kind whose configuration is C (a RecordConfig with its record in rec):
// build makes a step from the record (null for an absent one), mocks lists the sample records.
template <class C>
class ConfigStepFactory final : public StepFactory {
 public:
  using Record = std::remove_cvref_t<decltype(std::declval<C&>().rec)>;
  using BuildFn = Result<StepPtr> (*)(const Record* rec);
  using MocksFn = std::vector<Record> (*)();

  ConfigStepFactory(BuildFn build, MocksFn mocks) : build_(build), mocks_(mocks) {}

  Result<StepPtr> Construct(const bus::config::ConfigPtr& conf,
                            const bus::controller::ConstructOpts&) const override {
    auto* c = dynamic_cast<const C*>(conf.get());
    return build_(c ? &c->rec : nullptr);
  }
  bus::config::ConfigPtr ConstructConfig() const override { return std::make_shared<C>(); }
  std::vector<bus::config::ConfigPtr> ConstructMockConfig() const override {
    std::vector<bus::config::ConfigPtr> out;
    for (auto& rec : mocks_()) out.push_back(std::make_shared<C>(std::move(rec)));
    return out;
  }
  std::string GetConfigID() const override { return C().GetConfigID(); }

 private:
  BuildFn build_;
  MocksFn mocks_;
};

// The step factories by step config id. Registering an id again replaces the earlier factory.
class StepFactorySet {
 public:
  StepFactorySet() = default;
  explicit StepFactorySet(std::span<const StepFactoryPtr> factories);

  void AddStepFactory(StepFactoryPtr factory);
  StepFactoryPtr GetStepFactoryByConfigID(std::string_view id) const;

  struct Resolved {
    bus::config::ConfigPtr config;
    StepFactoryPtr factory;
  };
  // The step's factory and its configuration record filled from the step's config bytes.
  Result<Resolved> UnmarshalStepConfig(const StepConfig& step) const;

 private:
  mutable std::mutex mtx_;
  std::map<std::string, StepFactoryPtr, std::less<>> factories_;
};
using StepFactorySetPtr = std::shared_ptr<StepFactorySet>;

StepFactorySetPtr NewStepFactorySet(std::span<const StepFactoryPtr> factories);

// --- configurations -------------------------------------------------------------------------

// One StepConfig per record, in order.
Result<Config> NewConfig(std::span<const bus::config::ConfigPtr> steps);
Result<StepConfig> NewStepConfig(const bus::config::Config& step);
// Fills rec from a step's config bytes: empty leaves it as it is, "{" starts JSON, anything
// else is the binary form.
Error UnmarshalStepConfig(std::string_view data, bus::config::Config& rec);

// Every step names its kind; nothing is resolved or decoded.
Error Validate(const Config* conf);
Error Validate(const StepConfig* step);
// An absent configuration or one without steps.
bool GetEmpty(const Config* conf);

extern const Error ErrNoStepFactorySet;  // "no transform step factory set"
extern const Error ErrStepIDEmpty;       // "step id cannot be nil"

// --- the pipeline ---------------------------------------------------------------------------

class Transformer final : public db::block::Transformer,
                          public db::block::DecodedBlockCacheTransformer {
 public:
  Transformer(std::vector<StepPtr> steps, std::string cache_key)
      : steps_(std::move(steps)), cache_key_(std::move(cache_key)) {}

  Result<std::string> DecodeBlock(std::string_view stored) override { return Decode(stored); }
  Result<std::string> EncodeBlock(std::string_view encoded) override { return Encode(encoded); }
  Result<std::string> Decode(std::string_view stored) const;
  Result<std::string> Encode(std::string_view encoded) const;
  // The forms that hand the buffer over to the steps.
  Result<std::string> DecodeOwned(std::string stored) const;
  Result<std::string> EncodeOwned(std::string encoded) const;

  // The transform part of the key under which decoded blocks are cached: equal configurations
  // share decoded blocks, different ones never do.
  std::string DecodedBlockCacheTransformKey() const override { return cache_key_; }
  const std::string& CacheKey() const { return cache_key_; }
  const std::vector<StepPtr>& Steps() const { return steps_; }

 private:
  std::vector<StepPtr> steps_;
  std::string cache_key_;
};
using TransformerPtr = std::shared_ptr<Transformer>;

// Builds every step of conf once. A configuration without steps needs no factory set.
Result<TransformerPtr> NewTransformer(const std::optional<base::log::Logger>& le,
                                      const StepFactorySet* set, const Config* conf);
// Wraps steps already built; no steps is the identity transformer ("transform:none").
TransformerPtr NewTransformerWithSteps(std::vector<StepPtr> steps);
// "transform:none", or "transform:config:v1:" and the unpadded base64 of the SHA-256 of the
// configuration's binary form.
Result<std::string> DecodedBlockCacheTransformKeyForConfig(const Config* conf);

// --- the stored configuration envelope ------------------------------------------------------
//
// A transform configuration kept as a block: "CMTC", the version byte 1, then the binary form of
// the Config. The block is written and read through the transformer of the place that refers
// to it.

inline constexpr std::string_view kEnvelopeMagic = "CMTC";
inline constexpr uint8_t kEnvelopeVersion = 1;

extern const Error ErrNoEnvelope;       // "transform config has no envelope"
extern const Error ErrEnvelopeVersion;  // "unsupported transform config envelope version"

Result<std::string> MarshalTransformConf(const Config* conf);
Result<Config> UnmarshalTransformConf(std::string_view data);
// The configuration stored under ref, decoded with xfrm when given; nullopt when the store does
// not hold the block.
Result<std::optional<Config>> FetchTransformConf(const base::context::Context& ctx,
                                                 db::block::StoreOps& store, const BlockRef& ref,
                                                 db::block::Transformer* xfrm);

}  // namespace db::block::transform
