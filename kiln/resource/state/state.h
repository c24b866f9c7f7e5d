// State atoms: one document per store id kept as one key of an object store, with a sequence
// number in memory that each successful write raises; served as resources.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bus/directive/directive.h"
#include "db/kvtx/kvtx.h"
#include "kiln/resource/client_context.h"
#include "kiln/resource/state/state.pb.h"
#include "rpc/vrpc/invoker.h"
#include "util/broadcast/broadcast.h"

namespace kiln::resource::state {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

struct AtomState {
  std::string doc;
  uint64_t seqno = 0;
};

class StateAtomStore {
 public:
  virtual ~StateAtomStore() = default;
  // The document and a sequence number no older than it.
  virtual Result<AtomState> Get(const Context& ctx) = 0;
  virtual const std::string& GetStoreID() const = 0;
  // Stores the text; the new sequence number.
  virtual Result<uint64_t> Set(const Context& ctx, const std::string& doc) = 0;
  // The current number once it is at least want; 0 and the context's error when ctx ends first.
  virtual Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t want) = 0;
};

// One atom over an object store key. An absent key reads as "{}".
class ObjectStoreStateAtom final : public StateAtomStore {
 public:
  ObjectStoreStateAtom(std::string store_id, std::shared_ptr<db::kvtx::Store> obj_store,
                       std::string obj_key)
      : store_id_(std::move(store_id)),
        obj_store_(std::move(obj_store)),
        obj_key_(std::move(obj_key)) {}
  Result<AtomState> Get(const Context& ctx) override;
  const std::string& GetStoreID() const override { return store_id_; }
  Result<uint64_t> Set(const Context& ctx, const std::string& doc) override;
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t want) override;
  const std::string& ObjectKey() const { return obj_key_; }

 private:
  const std::string store_id_;
  const std::shared_ptr<db::kvtx::Store> obj_store_;
  const std::string obj_key_;
  ::util::broadcast::Broadcast bcast_;
  std::atomic<uint64_t> seqno_{0};
};

// The key of a store id: "state/" + store id for the host's own atoms; a plugin's atoms live
// under "p/" + plugin id + "/state/" + store id, apart from every other plugin's.
std::string StateAtomKey(const std::string& plugin_id, const std::string& store_id);

// Builds the object store once (through the bus) and keeps one atom per store id.
class StateAtomManager {
 public:
  // plugin_id: whose atoms these are; empty for the host's own.
  StateAtomManager(std::shared_ptr<bus::directive::DirectiveController> b,
                   std::string object_store_id, std::string volume_id,
                   std::string plugin_id = {})
      : b_(std::move(b)),
        object_store_id_(std::move(object_store_id)),
        volume_id_(std::move(volume_id)),
        plugin_id_(std::move(plugin_id)) {}
  ~StateAtomManager() { Release(); }

  // Waits for the object store on first use; a failure caches nothing.
  Result<std::shared_ptr<StateAtomStore>> GetOrCreateStore(const Context& ctx,
                                                           const std::string& store_id);
  // Gives up the object store's directive reference; atoms stay. Once only.
  void Release();

 private:
  const std::shared_ptr<bus::directive::DirectiveController> b_;
  const std::string object_store_id_, volume_id_, plugin_id_;
  std::mutex mtx_;
  std::shared_ptr<db::kvtx::Store> obj_store_;
  std::function<void()> release_obj_store_;
  std::map<std::string, std::shared_ptr<ObjectStoreStateAtom>> stores_;
};

// The largest document SetState takes by default.
inline constexpr size_t kDefaultMaxStateSize = 1 << 20;

struct StateAtomOptions {
  size_t max_state_size = kDefaultMaxStateSize;
};

// "state document too large: %d bytes, at most %d"
bool IsStateTooLarge(const Error& err);

// Serves one atom's "resource.state.StateAtomResourceService".
class StateAtomResource final : public ::resource::state::VRPCStateAtomResourceServiceServer,
                                public std::enable_shared_from_this<StateAtomResource> {
 public:
  StateAtomResource(std::shared_ptr<StateAtomStore> store, StateAtomOptions opts)
      : store_(std::move(store)), opts_(opts) {}
  // Serves "resource.state.StateAtomResourceService" over this resource.
  std::shared_ptr<rpc::vrpc::Invoker> GetMux();

  Result<::resource::state::GetStateResponse> GetState(
      const Context& ctx, const ::resource::state::GetStateRequest& in) override;
  Result<::resource::state::SetStateResponse> SetState(
      const Context& ctx, const ::resource::state::SetStateRequest& in) override;
  Error WatchState(const ::resource::state::WatchStateRequest& in,
                   const std::shared_ptr<::resource::state::VRPCStateAtomResourceService_WatchStateStream>&
                       strm) override;

 private:
  friend std::shared_ptr<StateAtomResource> NewStateAtomResource(std::shared_ptr<StateAtomStore>,
                                                                 StateAtomOptions);
  const std::shared_ptr<StateAtomStore> store_;
  const StateAtomOptions opts_;
  kiln::resource::SelfMux mux_;
};

std::shared_ptr<StateAtomResource> NewStateAtomResource(std::shared_ptr<StateAtomStore> store,
                                                        StateAtomOptions opts = {});

}  // namespace kiln::resource::state
