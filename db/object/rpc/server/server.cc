#include "db/object/rpc/server/server.h"

#include <utility>

#include "base/wait/wait.h"

namespace db::object::rpc::server {

namespace vrpc = ::rpc::vrpc;
namespace rpcstream = ::rpc::rpcstream;
namespace kvserver = ::db::kvtx::rpc::server;

// The key-value server of one object store while streams of it are open.
struct ObjectStore::Tracker {
  size_t refs = 0;
  base::wait::WaitCh ready = base::wait::WaitCh::Make();
  // Set before ready closes.
  std::shared_ptr<kvserver::Store> server;
  Error err;
  std::function<void()> release;
  // Closed when the registry stops the object store's access.
  base::wait::WaitCh revoked = base::wait::WaitCh::Make();
};

ObjectStore::ObjectStore(Context ctx, std::shared_ptr<store::Store> registry,
                         kvserver::Limits limits)
    : ctx_(std::move(ctx)), registry_(std::move(registry)), limits_(limits) {}

std::shared_ptr<ObjectStore> NewObjectStore(Context ctx, std::shared_ptr<store::Store> registry,
                                            kvserver::Limits limits) {
  return std::make_shared<ObjectStore>(std::move(ctx), std::move(registry), limits);
}

size_t ObjectStore::Tracked() {
  std::lock_guard lock(mu_);
  return trackers_.size();
}

Result<wire::DeleteObjectStoreResponse> ObjectStore::DeleteObjectStore(
    const Context& ctx, const wire::DeleteObjectStoreRequest& in) {
  wire::DeleteObjectStoreResponse r;
  if (Error err = registry_->DeleteObjectStore(ctx, in.object_store_id)) r.error = err.Message();
  return r;
}

Error ObjectStore::ObjectStoreRpc(
    const std::shared_ptr<wire::VRPCObjectStore_ObjectStoreRpcStream>& strm) {
  auto self = shared_from_this();
  return rpcstream::HandleRpcStream(
      rpcstream::NewRpcStream(strm->stream),
      [self](const Context& ctx, const std::string& id) { return self->GetObjectStoreMux(ctx, id); });
}

void ObjectStore::Unref(const std::string& id, const std::shared_ptr<Tracker>& t) {
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    if (--t->refs != 0) return;
    if (auto it = trackers_.find(id); it != trackers_.end() && it->second == t) {
      trackers_.erase(it);
    }
    release = std::move(t->release);
  }
  if (release) release();
}

rpcstream::InvokerLookup ObjectStore::GetObjectStoreMux(const Context& ctx, const std::string& id) {
  std::shared_ptr<Tracker> t;
  bool opener = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = trackers_[id];
    // A tracker whose access failed or was revoked is replaced by a fresh one.
    if (!slot || (slot->ready.Closed() && (slot->err || slot->revoked.Closed()))) {
      slot = std::make_shared<Tracker>();
      opener = true;
    }
    t = slot;
    ++t->refs;
  }
  if (opener) {
    auto revoked = t->revoked;
    auto access = registry_->AccessObjectStore(ctx_, id, [revoked] { revoked.Close(); });
    std::lock_guard lock(mu_);
    if (!access) {
      t->err = access.error();
    } else {
      t->server = kvserver::NewStore(access->store, limits_);
      t->release = access->release;
    }
    t->ready.Close();
  }
  if (base::wait::Select({t->ready.OnClosed(), ctx.OnDone()}) != 0) {
    Unref(id, t);
    return {nullptr, nullptr, ctx.Err()};
  }
  if (t->err) {
    Error err = t->err;
    Unref(id, t);
    return {nullptr, nullptr, err};
  }
  auto mux = vrpc::NewMux();
  if (Error err = ::kvtx::rpc::VRPCRegisterKvtx(*mux, t->server)) {
    Unref(id, t);
    return {nullptr, nullptr, err};
  }
  auto self = shared_from_this();
  return {mux, [self, id, t] { self->Unref(id, t); }, nullptr};
}

}  // namespace db::object::rpc::server
