// Buckets: bucket configurations, the interfaces of a bucket and of its handle in one block
// store, and the two bus directives about buckets.
//
//   auto conf = db::bucket::NewConfig("my-bucket", 1, nullptr);
//   auto handle = db::bucket::ExBuildBucketAPI(ctx, bus, false, "my-bucket", "volume-id", {});
//   auto bkt = handle->handle->GetBucket();     // reads and writes in that volume
//   handle->reference->Release();
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/bus/exec.h"
#include "bus/directive/directive.h"
#include "db/block/block.h"
#include "db/bucket/bucket.pb.h"

namespace db::bucket {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

extern const Error ErrBucketIDEmpty;      // "bucket id cannot be empty"
extern const Error ErrBucketRevEmpty;     // "bucket rev cannot be empty"
extern const Error ErrBucketConfigEmpty;  // "bucket config cannot be empty"
extern const Error
    ErrVolumeIDRegexAndList;  // "volume id regex cannot be set if volume id list is set"
extern const Error ErrBucketStoreIDEmpty;    // "bucket store id cannot be empty"
extern const Error ErrUnexpectedApplyValue;  // "apply bucket config: unexpected value"
extern const Error ErrBucketNotFound;        // "bucket not found"

using ConfigPtr = std::shared_ptr<const Config>;

// --- records --------------------------------------------------------------------------------

// A configuration of those three fields, when it is valid.
Result<Config> NewConfig(std::string id, uint32_t rev, const LookupConfig* lookup);
// The id is not blank and the revision not 0; put options and lookup are not examined.
Error Validate(const Config* conf);
// The bucket id is not empty (blanks count as an id).
Error Validate(const BucketOpArgs* args);
// None for no configuration.
std::optional<BucketInfo> NewBucketInfo(const Config* conf);

// --- buckets --------------------------------------------------------------------------------

// The block-store contract of a bucket.
using BucketOps = block::StoreOps;

// A bucket: the block-store contract and the bucket's configuration as this object knows it.
class Bucket : public block::StoreOps {
 public:
  virtual ConfigPtr GetBucketConfig() const = 0;
};
using BucketPtr = std::shared_ptr<Bucket>;

// A bucket as found in one volume or block store.
class BucketHandle : public bus::directive::ValueBase {
 public:
  virtual const std::string& GetID() const = 0;
  // The bucket exists in this volume or block store.
  virtual bool GetExists() const = 0;
  virtual BucketPtr GetBucket() const = 0;
  virtual ConfigPtr GetBucketConfig() const = 0;
};
using BucketHandlePtr = std::shared_ptr<const BucketHandle>;

// A handle over bucket; without one the bucket does not exist there.
BucketHandlePtr NewBucketHandle(std::string bucket_id, BucketPtr bucket);

// --- ApplyBucketConfig ----------------------------------------------------------------------

inline constexpr std::string_view kApplyBucketConfigName = "ApplyBucketConfig";

// Asks every matching volume to store a bucket configuration; each answers with an
// ApplyBucketConfigResult.
class ApplyBucketConfig : public bus::directive::DirectiveWithSuperceeds,
                          public bus::directive::Debuggable {
 public:
  virtual const Config* ApplyBucketConfigBucketConf() const = 0;
  virtual const std::vector<std::string>& ApplyBucketConfigVolumeIDList() const = 0;
  virtual const re2::RE2* ApplyBucketConfigVolumeIDRe() const = 0;
};
using ApplyBucketConfigPtr = std::shared_ptr<const ApplyBucketConfig>;

// re may be null; at most one of re and a non-empty list targets volumes (neither: all).
ApplyBucketConfigPtr NewApplyBucketConfig(std::shared_ptr<const Config> conf,
                                          std::shared_ptr<const re2::RE2> re,
                                          std::vector<std::string> volume_ids);
ApplyBucketConfigPtr NewApplyBucketConfigToVolume(std::shared_ptr<const Config> conf,
                                                  std::string volume_id);

// Whether a volume-id pattern or list names the volume with that id and those aliases: with a
// pattern, when it matches the id or an alias anywhere (the list is not consulted); without one,
// when the list is empty or an entry equals the id or an alias.
bool CheckVolumeIDsMatch(const re2::RE2* re, std::span<const std::string> ids,
                         std::string_view volume_id, std::span<const std::string> aliases);

// Whether the directive targets the volume with that id and those aliases.
bool CheckApplyBucketConfigMatchesVolume(const ApplyBucketConfig& dir, std::string_view volume_id,
                                         const std::vector<std::string>& aliases);

struct AppliedBucketConfig {
  std::shared_ptr<const ApplyBucketConfigResult> result;
  // The result's own error text, when it carries one.
  Error err;
};

// Runs the directive once and gives the first result. A volume that failed gives its result
// with an error of the result's text, so the caller can tell which volume it was.
Result<AppliedBucketConfig> ExApplyBucketConfig(const Context& ctx,
                                                bus::directive::DirectiveController& bus,
                                                ApplyBucketConfigPtr dir);

// --- BuildBucketAPI -------------------------------------------------------------------------

inline constexpr std::string_view kBuildBucketAPIName = "BuildBucketAPI";

// Asks for the handle of one bucket in one block store; the value is a BucketHandle.
class BuildBucketAPI : public bus::directive::DirectiveWithSuperceeds,
                       public bus::directive::Debuggable {
 public:
  virtual const std::string& BuildBucketAPIBucketID() const = 0;
  // The block store: for a volume its id or one of its aliases.
  virtual const std::string& BuildBucketAPIStoreID() const = 0;
};
using BuildBucketAPIPtr = std::shared_ptr<const BuildBucketAPI>;

BuildBucketAPIPtr NewBuildBucketAPI(std::string bucket_id, std::string store_id);

struct BuiltBucketAPI {
  BucketHandlePtr handle;  // none when return_if_idle gave up
  bus::directive::InstancePtr instance;
  bus::directive::ReferencePtr reference;
};

// Waits for the first handle. The caller owns the reference; on an error, or without a handle,
// it is already released.
Result<BuiltBucketAPI> ExBuildBucketAPI(const Context& ctx,
                                        bus::directive::DirectiveController& bus,
                                        bool return_if_idle, std::string bucket_id,
                                        std::string store_id, std::function<void()> value_disposed);

}  // namespace db::bucket
