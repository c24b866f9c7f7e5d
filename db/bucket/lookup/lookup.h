// Bucket lookup: a bucket reached by id wherever its blocks are.
//
// The BuildBucketLookup directive yields a Handle; the handle's Lookup reads the bucket across
// every volume that holds it and writes to all of them. A lookup bucket presents a handle as an
// ordinary Bucket, so transactions and cursors need not know that the bucket is spread out.
//
//   auto [bkt, release] = *StartBucketRWOperation(ctx, bus, args);   // reads everywhere
//   ... block transactions over bkt ...
//   release();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/bucket/bucket.h"
#include "db/bucket/objectref.h"

namespace db::bucket::lookup {

using block::BlockRef;
using block::StoredBlock;

extern const Error ErrLookupNotImplemented;  // "operation not implemented by lookup controller"
extern const Error ErrNotInVolume;           // "bucket does not exist in volume"

// --- lookup options -------------------------------------------------------------------------

struct LookupBlockOpts {
  // Answer from local storage only, never asking the network.
  bool LocalOnly = false;
  // The time limit of the call; zero: the lookup controller's own.
  std::chrono::nanoseconds Timeout{0};
  // A time-out counts as not found rather than as an error.
  bool TimeoutNotFound = false;
};
using LookupBlockOption = std::function<void(LookupBlockOpts&)>;
using LookupOptions = std::span<const LookupBlockOption>;

LookupBlockOption WithLocalOnly();
LookupBlockOpts BuildLookupBlockOpts(LookupOptions opts);

// --- interfaces -----------------------------------------------------------------------------

class Lookup;
using LookupPtr = std::shared_ptr<Lookup>;

struct LookupReadOperation {
  LookupPtr lookup;
  std::function<void()> release;
};

// What a write to every volume gave: one reference per volume written, whether every one of
// them already had the block, and the first failure (the volumes that succeeded are reported
// beside it).
struct LookupPut {
  std::vector<ObjectRef> refs;
  bool existed = false;
  Error err;
};

// Block access to one bucket across volumes.
class Lookup {
 public:
  virtual ~Lookup() = default;
  virtual Result<LookupReadOperation> BeginReadOperation(const Context& ctx) = 0;
  // The stored bytes; none when no volume has the block.
  virtual Result<std::optional<std::string>> LookupBlock(const Context& ctx, const BlockRef& ref,
                                                         LookupOptions opts) = 0;
  virtual Result<std::vector<bool>> LookupBlockExistsBatch(const Context& ctx,
                                                           std::span<const BlockRef> refs,
                                                           LookupOptions opts) = 0;
  virtual Result<std::optional<StoredBlock>> LookupStoredBlock(const Context& ctx,
                                                               const BlockRef& ref,
                                                               LookupOptions opts) = 0;
  virtual LookupPut PutBlock(const Context& ctx, std::string_view data,
                             const block::PutOpts* opts) = 0;
};

// A bus controller that is also a Lookup, fed with the bucket's per-volume handles.
class Controller : public bus::controller::Controller, public Lookup {
 public:
  // Replaces the set of handles that the lookup reads and writes.
  virtual void PushBucketHandles(const Context& ctx, std::vector<BucketHandlePtr> handles) = 0;
};
using ControllerPtr = std::shared_ptr<Controller>;

// What the configuration of a lookup controller offers beside the bus configuration that it is:
// the bucket configuration to serve, set by the storage node before the controller starts.
class Config {
 public:
  virtual ~Config() = default;
  virtual const bucket::Config* GetBucketConf() const = 0;
  virtual void SetBucketConf(const bucket::Config* conf) = 0;
};

// One answer to BuildBucketLookup.
class Handle : public bus::directive::ValueBase {
 public:
  // The bucket configuration the node knows; none while none is known.
  virtual ConfigPtr GetBucketConfig() const = 0;
  // The bucket is no longer tracked.
  virtual bool GetDisposed() const = 0;
  // The bucket's current lookup, waiting for one to be ready; none (and no error) when the
  // bucket has no configuration.
  virtual Result<LookupPtr> GetLookup(const Context& ctx) = 0;
};
using HandlePtr = std::shared_ptr<Handle>;

// --- the directive --------------------------------------------------------------------------

inline constexpr std::string_view kBuildBucketLookupName = "BuildBucketLookup";

class BuildBucketLookup : public bus::directive::DirectiveWithSuperceeds,
                          public bus::directive::Debuggable {
 public:
  virtual const std::string& BuildBucketLookupBucketID() const = 0;
};
using BuildBucketLookupPtr = std::shared_ptr<const BuildBucketLookup>;

BuildBucketLookupPtr NewBuildBucketLookup(std::string bucket_id);

struct BuiltBucketLookup {
  HandlePtr handle;  // none when return_when_idle gave up
  bus::directive::InstancePtr instance;
  bus::directive::ReferencePtr reference;
};

// Waits for the first handle; with return_when_idle gives up (no handle, no error) once the
// directive is idle without one. On an error the reference is already released.
Result<BuiltBucketLookup> ExBuildBucketLookup(const Context& ctx,
                                              bus::directive::DirectiveController& bus,
                                              bool return_when_idle, std::string bucket_id,
                                              std::function<void()> disposed);

// --- the lookup bucket ----------------------------------------------------------------------

// A handle as a Bucket. With a lookup bound to a read operation every block operation uses it;
// with local_only reads never ask the network.
BucketPtr NewLookupBucket(HandlePtr handle, LookupPtr lookup, bool local_only);
// The handle of a bucket made by NewLookupBucket; none for any other bucket.
HandlePtr GetLookupBucketHandle(const BucketOps* bkt);

// --- bucket operations ----------------------------------------------------------------------

// The lookup handle of args' bucket (volume_id is ignored). The caller releases the reference.
Result<BuiltBucketLookup> StartBucketLookupOperation(const Context& ctx,
                                                     bus::directive::DirectiveController& bus,
                                                     bool return_when_idle,
                                                     const BucketOpArgs* args);

struct BucketRWOperation {
  BucketPtr bucket;
  std::function<void()> release;
};

// A read-write bucket: reads across all volumes, writes to the volume that args name, else
// through the lookup to every volume.
Result<BucketRWOperation> StartBucketRWOperation(const Context& ctx,
                                                 bus::directive::DirectiveController& bus,
                                                 const BucketOpArgs* args);

}  // namespace db::bucket::lookup
