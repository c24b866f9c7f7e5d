#include "db/object/rpc/client/client.h"

#include <string>

#include "db/kvtx/rpc/client/client.h"
#include "rpc/rpcstream/rpcstream.h"

namespace db::object::rpc::client {

namespace rpcstream = ::rpc::rpcstream;

std::shared_ptr<ObjectStore> NewObjectStore(std::shared_ptr<wire::VRPCObjectStoreClient> client) {
  return std::make_shared<ObjectStore>(std::move(client));
}

Result<store::Access> ObjectStore::AccessObjectStore(const Context&, std::string_view id,
                                                     std::function<void()>) {
  auto client = client_;
  rpcstream::RpcStreamCaller caller =
      [client](const Context& ctx) -> Result<std::shared_ptr<rpcstream::RpcStream>> {
    auto s = client->ObjectStoreRpc(ctx);
    if (!s) return base::errors::Fail(s.error());
    return rpcstream::NewRpcStream((*s)->stream);
  };
  auto cc = ::rpc::vrpc::NewClient(rpcstream::NewRpcStreamOpenStream(caller, std::string(id), false));
  auto kv = kvtx::rpc::client::NewStore(::kvtx::rpc::NewVRPCKvtxClient(cc));
  return store::Access{kv, [] {}};
}

Error ObjectStore::DeleteObjectStore(const Context& ctx, std::string_view id) {
  wire::DeleteObjectStoreRequest req;
  req.object_store_id = id;
  auto r = client_->DeleteObjectStore(ctx, req);
  if (!r) return r.error();
  if (!r->error.empty()) return base::errors::New(r->error);
  return nullptr;
}

}  // namespace db::object::rpc::client
