// Serves the object stores of a volume (an object-store registry) over stream RPC: each nested
// "ObjectStoreRpc" stream names an object store and carries one call of the key-value store
// service for it. Every stream of one object store reaches the same key-value server while any
// stream of it is open, so transactions opened on one stream are found by the nested calls of
// others; when the last stream ends, the server and the registry's access are dropped.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/kvtx/rpc/server/server.h"
#include "db/object/rpc/rpc.pb.h"
#include "db/object/store/store.h"

namespace db::object::rpc::server {

namespace wire = ::object::rpc;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;

class ObjectStore final : public wire::VRPCObjectStoreServer,
                          public std::enable_shared_from_this<ObjectStore> {
 public:
  ObjectStore(Context ctx, std::shared_ptr<store::Store> registry, kvtx::rpc::server::Limits limits);

  Result<wire::DeleteObjectStoreResponse> DeleteObjectStore(
      const Context& ctx, const wire::DeleteObjectStoreRequest& in) override;
  Error ObjectStoreRpc(
      const std::shared_ptr<wire::VRPCObjectStore_ObjectStoreRpcStream>& strm) override;

  // The lookup of the nested streams: a mux serving kvtx.rpc.Kvtx for the named object store.
  ::rpc::rpcstream::InvokerLookup GetObjectStoreMux(const Context& ctx, const std::string& id);

  // Object stores with open streams (tests).
  size_t Tracked();

 private:
  struct Tracker;
  void Unref(const std::string& id, const std::shared_ptr<Tracker>& t);

  const Context ctx_;
  std::shared_ptr<store::Store> registry_;
  const kvtx::rpc::server::Limits limits_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Tracker>> trackers_;
};

std::shared_ptr<ObjectStore> NewObjectStore(Context ctx, std::shared_ptr<store::Store> registry,
                                            kvtx::rpc::server::Limits limits = {});

}  // namespace db::object::rpc::server
