// Store: the volume store, the one contract through which everything a volume keeps is reached:
// its content-addressed blocks (every block-store operation), its named object stores, the
// configurations of the buckets that live in it, the owning peer's private key, and a run loop
// for whatever background work the store itself needs.
//
// Every operation may be called from several tasks at once. A missing entry is never an error:
// absent bucket configurations and an absent peer key come back as null results.
#pragma once

#include "db/block/block.h"
#include "db/bucket/store/store.h"
#include "db/object/store/store.h"
#include "net/crypto/crypto.h"

namespace db::store {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

class Store : public block::StoreOps, public object::store::Store, public bucket::store::Store {
 public:
  ~Store() override = default;

  // Runs the store's own background work for as long as the volume runs; returns when ctx ends
  // or on a failure. A store with nothing to run returns null at once.
  virtual Error Execute(const Context& ctx) = 0;

  // The stored peer private key; null with no error when none is stored.
  virtual Result<net::crypto::PrivKeyPtr> LoadPeerPriv(const Context& ctx) = 0;
  // Stores key as the peer private key, replacing any stored one.
  virtual Error StorePeerPriv(const Context& ctx, const net::crypto::PrivKey& key) = 0;
};

using StorePtr = std::shared_ptr<Store>;

}  // namespace db::store
