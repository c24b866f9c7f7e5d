// Object bodies and root references of many objects at once, natively when the world state
// offers a batch reader, else one lookup per key; and pages of bodies bounded by a byte budget.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/world/world.h"

namespace db::world {

// One object's root block as stored.
struct ObjectBody {
  std::string object_key;
  std::optional<std::string> body;  // absent for a missing object or one without a root block
  uint64_t rev = 0;
  uint64_t mod_seqno = 0;
  bool exists = false;
  // Handed over by the block read that produced body; absent when the store gives none.
  std::function<void(const Context&, const std::vector<const BlockRef*>&)> keep;
};

struct ObjectRootRef {
  std::string object_key;
  std::shared_ptr<ObjectRef> root_ref;  // absent for a missing object
  uint64_t rev = 0;
  bool exists = false;
};

// A page whose body alone is larger than the budget.
class ObjectBodyTooLargeError final : public base::errors::ErrorValue {
 public:
  ObjectBodyTooLargeError(std::string key, int64_t size, int64_t budget)
      : key(std::move(key)), encoded_size(size), byte_budget(budget) {}
  std::string Message() const override;
  std::string key;
  int64_t encoded_size;
  int64_t byte_budget;
};

// The body's size as one length-delimited entry of a record; 0 for none.
int64_t ObjectBodyEncodedSize(const ObjectBody* b);

// The object's body entry; exists false for a missing key.
Result<ObjectBody> LookupObjectBodyEntry(const Context& ctx, WorldState& ws, std::string_view key);

Result<std::vector<ObjectBody>> GetObjectBodiesBatch(const Context& ctx, WorldState& ws,
                                                     const std::vector<std::string>& keys);
// Stops before the budget would be exceeded (next: the number of keys consumed, 0 when all
// were served); a single body over the budget fails with ObjectBodyTooLargeError.
Result<BodyPage> GetObjectBodiesBatchPage(const Context& ctx, WorldState& ws,
                                          const std::vector<std::string>& keys, int64_t budget);
Result<BodyPage> GetObjectBodiesBatchPageWithSeqno(const Context& ctx, WorldState& ws,
                                                   const std::vector<std::string>& keys,
                                                   int64_t budget);
Result<std::vector<ObjectRootRef>> GetObjectRootRefsBatch(const Context& ctx, WorldState& ws,
                                                          const std::vector<std::string>& keys);

}  // namespace db::world
