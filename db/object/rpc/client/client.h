// The object stores of a remote volume: each object store is a key-value client store whose
// every call opens its own "ObjectStoreRpc" stream naming the object store.
#pragma once

#include <memory>

#include "db/object/rpc/rpc.pb.h"
#include "db/object/store/store.h"

namespace db::object::rpc::client {

namespace wire = ::object::rpc;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;

class ObjectStore final : public store::Store {
 public:
  explicit ObjectStore(std::shared_ptr<wire::VRPCObjectStoreClient> client)
      : client_(std::move(client)) {}

  // Never fails: nothing is sent before the first transaction, which shows remote failures.
  Result<store::Access> AccessObjectStore(const Context& ctx, std::string_view id,
                                          std::function<void()> released) override;
  Error DeleteObjectStore(const Context& ctx, std::string_view id) override;

 private:
  std::shared_ptr<wire::VRPCObjectStoreClient> client_;
};

std::shared_ptr<ObjectStore> NewObjectStore(std::shared_ptr<wire::VRPCObjectStoreClient> client);

}  // namespace db::object::rpc::client
