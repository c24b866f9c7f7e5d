// Volumes: one peer's storage unit, and how the rest of the system finds and opens one.
//
// A Volume is a content-addressed block store together with the bucket configurations kept in
// it, named object stores, the reference graph of its garbage collector, the owning peer's
// private key and a write-lease coordinator. A volume controller runs one volume on a bus and
// answers LookupVolume and BuildObjectStoreAPI for it.
//
//   auto found = db::volume::ExLookupVolume(ctx, bus, "", {}, false);
//   auto vol = found->volume;                       // release found->reference when done
//   auto os = db::volume::ExBuildObjectStoreAPI(ctx, bus, false, "my-store", "", nullptr);
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/wait/wait.h"
#include "bus/bus/bus.h"
#include "bus/controller/controller.h"
#include "bus/directive/directive.h"
#include "db/block/gc/refgraph.h"
#include "db/block/store/store.h"
#include "db/bucket/bucket.h"
#include "db/coord/coord.h"
#include "db/object/object.h"
#include "db/store/store.h"
#include "db/volume/volume.pb.h"
#include "net/crypto/crypto.h"
#include "net/peer/id.h"
#include "net/peer/peer.h"

namespace db::volume {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// --- the volume -----------------------------------------------------------------------------

// Every operation may be called from many tasks at once.
class Volume : public store::Store, public coord::Coordinator {
 public:
  // Stops the volume and releases what it holds; afterwards the volume is not used.
  virtual Error Close() = 0;
  // Closes the volume, then removes its stored data.
  virtual Error Delete() = 0;
  // The id formed by NewVolumeID; constant for the volume's life.
  virtual std::string GetID() const = 0;
  // The owning peer; with with_priv the peer carries the private key (an implementation that
  // holds none fails), otherwise it is built from the public key alone.
  virtual Result<net::peer::PeerPtr> GetPeer(const Context& ctx, bool with_priv) = 0;
  virtual net::peer::ID GetPeerID() const = 0;
  // The collector's reference graph; null when the volume keeps none.
  virtual block::gc::RefGraphPtr GetRefGraph() = 0;
  // Stored bytes and block count; an empty record when the volume cannot measure them.
  virtual Result<StorageStats> GetStorageStats(const Context& ctx) = 0;
};

using VolumePtr = std::shared_ptr<Volume>;

// Optional: a volume that reports its health. The signal closes at the next change.
class HealthWatcher {
 public:
  virtual ~HealthWatcher() = default;
  virtual std::pair<VolumeHealth, base::wait::WaitCh> GetHealthSnapshotWithWait() = 0;
};

// Adds one registration of the watcher to the process-wide health table; the release function
// takes it off again (only its first call counts).
std::function<void()> RegisterHealth(HealthWatcher* watcher);
// The registration count of the watcher; 0 when it is not registered.
int HealthRegistrations(const HealthWatcher* watcher);

// --- controllers and handles ----------------------------------------------------------------

// An opened object store of a volume, the value of BuildObjectStoreAPI.
class ObjectStoreHandle : public bus::directive::ValueBase {
 public:
  virtual const std::string& GetID() const = 0;
  virtual const std::shared_ptr<object::ObjectStore>& GetObjectStore() const = 0;
  virtual const VolumePtr& GetVolume() const = 0;
  virtual std::string GetVolumeId() const = 0;
};

using ObjectStoreHandlePtr = std::shared_ptr<const ObjectStoreHandle>;

struct BucketAPI {
  bucket::BucketHandlePtr handle;
  std::function<void()> release;
};

// A component that runs one volume.
class Controller : public bus::controller::Controller {
 public:
  // A handle on one bucket of the volume; release it when done.
  virtual Result<BucketAPI> BuildBucketAPI(const Context& ctx, std::string_view bucket_id) = 0;
  // The running volume: waits until it is built; gives the controller's final error at once when
  // it has given up building it.
  virtual Result<VolumePtr> GetVolume(const Context& ctx) = 0;
};

// --- construction failures ------------------------------------------------------------------

// A failure to build a volume that no retry can mend. Its text is its error's; it unwraps to it.
class PermanentError final : public base::errors::ErrorValue {
 public:
  explicit PermanentError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::span<const Error> Unwrap() const override { return {&err_, 1}; }
  const Error& Err() const { return err_; }

 private:
  Error err_;
};

// Null for null, otherwise err marked permanent.
Error Permanent(Error err);
// Whether err or anything it wraps is a PermanentError.
bool IsPermanent(const Error& err);

// --- ids and records ------------------------------------------------------------------------

// prefix, "/", then the base58 text of the peer id. Neither part is checked.
std::string NewVolumeID(std::string_view prefix, const net::peer::ID& peer_id);

// The record describing vol; info (may be null) names the controller that runs it.
Result<VolumeInfo> NewVolumeInfo(const Context& ctx, const bus::controller::Info* info,
                                 Volume& vol);

// The hash type, or SHA-256 for 0.
net::hash::HashType ResolveHashType(net::hash::HashType t);
// The record's hash type, or SHA-256 for 0 or an absent record.
net::hash::HashType ResolveHashType(const VolumeInfo* info);
// The peer id of the record; the empty id (no error) when peer_id is empty.
Result<net::peer::ID> ParsePeerID(const VolumeInfo* info);
// The public key of the record: PEM or base58; null (no error) when peer_pub is blank.
Result<net::crypto::PubKeyPtr> ParsePeerPub(const VolumeInfo* info);
// The peer: from the public key when set, else from the id alone.
Result<net::peer::PeerPtr> ParseToPeer(const VolumeInfo* info);
// The peer id is set and valid, the peer can be built and the hash type is known.
Error Validate(const VolumeInfo* info);

// "peer id cannot be empty"
extern const Error ErrPeerIDEmpty;

// --- matching -------------------------------------------------------------------------------

// The requested id is empty, the volume's id or one of the aliases (exact comparison).
bool CheckIDMatchesAliases(std::string_view requested, std::string_view volume_id,
                           std::span<const std::string> aliases);

// --- LookupVolume ---------------------------------------------------------------------------

inline constexpr std::string_view kLookupVolumeName = "LookupVolume";

// Asks for a running volume; the values are VolumePtr.
class LookupVolume : public bus::directive::DirectiveWithSuperceeds,
                     public bus::directive::Debuggable {
 public:
  // Id or id alias of the wanted volume; empty matches any.
  virtual const std::string& LookupVolumeID() const = 0;
  // When not empty, only a volume of this peer matches.
  virtual const net::peer::ID& LookupVolumePeerIDConstraint() const = 0;
};

using LookupVolumePtr = std::shared_ptr<const LookupVolume>;

LookupVolumePtr NewLookupVolume(std::string volume_id, net::peer::ID peer_id_constraint);

// Whether the lookup is meant for vol, which also answers to aliases.
bool CheckLookupMatchesVolume(const LookupVolume& dir, const Volume& vol,
                              std::span<const std::string> aliases);
// Whether the block-store lookup is meant for vol: its id is empty, the volume's or an alias.
bool CheckLookupBlockStoreMatchesVolume(const block::store::LookupBlockStore& dir,
                                        const Volume& vol, std::span<const std::string> aliases);

struct FoundVolume {
  VolumePtr volume;  // null when the lookup gave up idle
  bus::directive::InstancePtr instance;
  bus::directive::ReferencePtr reference;
};

// Adds LookupVolume and waits for its first volume. With return_if_idle the call gives up once
// every resolver is idle: with the first resolver error, or with no volume and no error. The
// caller releases the reference when it no longer needs the volume.
Result<FoundVolume> ExLookupVolume(const Context& ctx, bus::directive::DirectiveController& bus,
                                   std::string volume_id, net::peer::ID peer_id_constraint,
                                   bool return_if_idle);

// --- BuildObjectStoreAPI --------------------------------------------------------------------

inline constexpr std::string_view kBuildObjectStoreAPIName = "BuildObjectStoreAPI";

// "object store id is empty"
extern const Error ErrObjectStoreIDEmpty;

// Asks a volume to open one of its object stores; the value is an ObjectStoreHandle.
class BuildObjectStoreAPI : public bus::directive::DirectiveWithSuperceeds,
                            public bus::directive::Debuggable {
 public:
  virtual const std::string& BuildObjectStoreAPIStoreID() const = 0;
  // Id or id alias of the volume; empty asks every volume.
  virtual const std::string& BuildObjectStoreAPIVolumeID() const = 0;
};

using BuildObjectStoreAPIPtr = std::shared_ptr<const BuildObjectStoreAPI>;

BuildObjectStoreAPIPtr NewBuildObjectStoreAPI(std::string object_store_id, std::string volume_id);

struct BuiltObjectStoreAPI {
  ObjectStoreHandlePtr handle;  // null when the call gave up idle
  bus::directive::InstancePtr instance;
  bus::directive::ReferencePtr reference;
};

// Posts BuildObjectStoreAPI and waits as ExLookupVolume does. value_disposed (may be empty) runs
// when the handle received is removed from the directive.
Result<BuiltObjectStoreAPI> ExBuildObjectStoreAPI(const Context& ctx,
                                                  bus::directive::DirectiveController& bus,
                                                  bool return_if_idle, std::string object_store_id,
                                                  std::string volume_id,
                                                  std::function<void()> value_disposed);

// --- ListBuckets ----------------------------------------------------------------------------

inline constexpr std::string_view kListBucketsName = "ListBuckets";

// Lists the buckets of matching volumes; the values are VolumeBucketInfo records.
class ListBuckets : public bus::directive::DirectiveWithSuperceeds {
 public:
  // One bucket to report; empty reports every bucket of each matching volume.
  virtual const std::string& ListBucketsBucketId() const = 0;
  virtual const std::vector<std::string>& ListBucketsVolumeIDList() const = 0;
  // Pattern over volume ids and aliases, or null; when set the id list is not consulted.
  virtual const re2::RE2* ListBucketsVolumeIDRe() const = 0;
};

using ListBucketsPtr = std::shared_ptr<const ListBuckets>;

// re may be null; a pattern that fails to compile makes Validate fail.
ListBucketsPtr NewListBuckets(std::string bucket_id, std::shared_ptr<const re2::RE2> re,
                              std::vector<std::string> volume_ids);

}  // namespace db::volume
