// Running one block world engine over one bucket and keeping its head across restarts: the head
// reference of a persistent world is stored in an object store (a HeadState under a head key,
// replaced by compare-and-swap against the head it was built on), every durable head is also set
// as a named retained root on the bucket's block store, and a world without a stored head starts
// from the configured initial head or as a new empty world.
//
// Durability. The engine always runs with deferred durability: a commit is acknowledged as soon as
// its head is installed, while its blocks may still sit in the engine's buffer and the stored head
// still names an older root. The running world makes heads durable itself: a sync task waits for
// every new head and syncs at once (SyncThrough), so commits acknowledged while one sync runs are
// made durable by the next one. A crash therefore loses at most the commits acknowledged since the
// last sync began: the loss window is one sync round (store sync plus one head-state write), never
// a timer. A caller that must not lose a commit waits for SyncThrough(its sequence number).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "db/block/transform/transform.h"
#include "db/bucket/lookup/cursor.h"
#include "db/kvtx/kvtx.h"
#include "db/world/block/engine.h"
#include "db/world/block/engine/controller.pb.h"
#include "db/world/lookup.h"
#include "bus/controller/controller.h"
#include "db/block/decoded_cache.h"
#include "util/broadcast/broadcast.h"

namespace db::world::block::engine {

inline constexpr std::string_view kConfigID = "mirel/world/block/engine";
inline constexpr std::string_view kDefaultHeadKey = "world-head";

// "head ref bucket id required but was unset"
const Error& ErrBucketIDUnset();

// The head key under the prefix: object_store_head_key, or "world-head".
std::string HeadKey(const Config& conf);
// The prefix followed by the head key: the key in the object store itself.
std::string FullHeadKey(const Config& conf);

// ---- the stored head ----

// The stored bytes pass through xfrm (DecodeBlock on reads, EncodeBlock on writes) when it is
// given and has steps.

// The stored head state, or none when the key is missing.
Result<std::optional<HeadState>> LoadHeadState(const Context& ctx, kvtx::Store& store,
                                               std::string_view key,
                                               const bk::transform::Transformer* xfrm = nullptr);
// The bytes to store for next when the stored head (stored: none for a missing key) is expected;
// "coord: stale generation" when it is not.
Result<std::string> ReplaceHeadState(const std::optional<std::string>& stored,
                                     const ObjectRef* expected, const ObjectRef& next,
                                     const bk::transform::Transformer* xfrm = nullptr);
// Replaces the stored head in one transaction, compared against expected.
Error WriteHeadState(const Context& ctx, kvtx::Store& store, std::string_view key,
                     const ObjectRef* expected, const ObjectRef& next,
                     const bk::transform::Transformer* xfrm = nullptr);
// Both absent, or equal as object references (root included).
bool HeadRefsEqual(const ObjectRef* a, const ObjectRef* b);

// Makes the engine's current head durable. A head that already is costs nothing: at shutdown
// the bucket may be gone already, and a world with nothing new to keep must not need it.
Result<uint64_t> SyncThroughHead(const Context& ctx, world::Engine& engine);

// ---- a running world ----

struct WorldParams {
  Logger le;
  Config conf;
  // The object store of the head (already behind the key prefix); null: nothing is persisted.
  std::shared_ptr<kvtx::Store> store;
  // The object store's id, for the retained-root name.
  std::string store_id;
  // The transform of the stored head state; may be null.
  bk::transform::TransformerPtr state_xfrm;
  // Opens a bucket lookup cursor at a head reference.
  std::function<Result<bucket::lookup::Cursor>(const Context&, const ObjectRef&)> open_cursor;
  LookupOp lookup;  // may be empty
};

class RunningWorld {
 public:
  // Loads the head (or builds a new world), builds the engine over it and starts the sync task.
  static Result<std::unique_ptr<RunningWorld>> Open(const Context& ctx, WorldParams params);
  ~RunningWorld();

  const EnginePtr& Engine() const { return engine_; }
  // Waits until the sync task has made seqno durable (it syncs nothing itself); gives the durable
  // sequence number.
  Result<uint64_t> WaitDurable(const Context& ctx, uint64_t seqno);
  // Stops the sync task, syncs once more and closes the engine. A sync error is returned (the
  // engine is closed all the same).
  Error Close();

 private:
  RunningWorld() = default;
  void SyncLoop(const Context& ctx);

  Logger le_;
  EnginePtr engine_;
  base::context::CancelFunc cancel_;
  std::thread syncer_;
  bool closed_ = false;
  util::broadcast::Broadcast bcast_;  // guards durable_ and stopped_
  uint64_t durable_ = 0;
  bool stopped_ = false;
};

// No object store and an initial head with a root: the world starts at that head every time and
// persists nothing.
bool IsReadOnlyWorld(const Config& conf);

// ---- the controller on the bus ----

inline constexpr std::string_view kVersionText = "0.0.1";

// init_head_ref (when not empty) and state_transform_conf must be valid; the first failure comes
// wrapped with the field's name.
Error ValidateConfig(const Config& conf);

class ControllerConfig final : public world::EngineConfig {
 public:
  ControllerConfig() = default;
  explicit ControllerConfig(engine::Config r) : rec(std::move(r)) {}
  bool EqualsConfig(const bus::config::Config* other) const override;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return ValidateConfig(rec); }
  proto::runtime::Message& Record() override { return rec; }
  const proto::runtime::Message& Record() const override { return rec; }
  std::string GetEngineId() const override { return rec.engine_id; }

  engine::Config rec;
};

// Runs one world: finds the object store of its head on the bus (BuildObjectStoreAPI), opens the
// world over the bucket (BuildBucketLookup), publishes the engine for GetWorldEngine and
// LookupWorldEngine, and at shutdown syncs it. Engines stay open until Close.
//
// Durability: see RunningWorld above; the loss window on a crash is one sync round.
class Controller final : public world::Controller,
                         public std::enable_shared_from_this<Controller> {
 public:
  static Result<std::shared_ptr<Controller>> New(Logger le,
                                                 std::shared_ptr<DirectiveController> bus,
                                                 Config conf,
                                                 bk::transform::StepFactorySetPtr sfs);
  ~Controller() override;

  bus::controller::Info GetControllerInfo() const override;
  Error Execute(const Context& ctx) override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const InstancePtr& inst) override;
  // The first call's result for every call.
  Error Close() override;
  // Waits until an execution has published its engine (or an error).
  Result<world::EnginePtr> GetWorldEngine(const Context& ctx) override;

 private:
  struct Result_ {
    world::EnginePtr engine;
    Error err;
  };
  struct Execution {
    base::context::CancelFunc cancel;
    base::wait::WaitCh done;
  };
  struct Resource {
    std::unique_ptr<RunningWorld> world;
    bus::directive::ReferencePtr store_ref;
  };
  Controller() = default;

  Logger le_;
  std::shared_ptr<DirectiveController> bus_;
  Config conf_;
  bk::transform::StepFactorySetPtr sfs_;
  bk::transform::TransformerPtr state_xfrm_;
  bk::DecodedBlockCachePtr decoded_;

  util::broadcast::Broadcast result_bcast_;  // guards result_
  std::shared_ptr<const Result_> result_;

  std::mutex mtx_;
  bool closed_ = false;
  base::wait::WaitCh close_done_ = base::wait::WaitCh::Make();
  Error close_err_;
  std::vector<std::shared_ptr<Execution>> executions_;
  std::vector<Resource> resources_;

  void SetResult(std::shared_ptr<const Result_> r);
};

class Factory final : public bus::controller::Factory {
 public:
  explicit Factory(std::shared_ptr<DirectiveController> bus) : bus_(std::move(bus)) {}
  Result<bus::controller::ControllerPtr> Construct(
      const Context& ctx, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override;
  bus::config::ConfigPtr ConstructConfig() override {
    return std::make_shared<ControllerConfig>();
  }
  std::string GetConfigID() const override { return std::string(kConfigID); }
  bus::controller::Version GetVersion() const override;

 private:
  std::shared_ptr<DirectiveController> bus_;
};

}  // namespace db::world::block::engine
