// Object references: the root block of a stored object graph, the bucket that holds it and the
// transform configuration that reads its blocks.
//
// Reading operations take a pointer and treat an absent reference as an empty one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/block/block.h"
#include "db/bucket/objectref.pb.h"

namespace db::bucket {

using base::errors::Error;

// No set root, no set configuration reference and no inline configuration with steps; the
// bucket id plays no part.
bool GetEmpty(const ObjectRef* ref);
// Validates the set references and an inline configuration with steps.
Error Validate(const ObjectRef* ref);
bool EqualsRef(const ObjectRef* a, const ObjectRef* b);
bool EqualsRefIgnoreRootRef(const ObjectRef* a, const ObjectRef* b);
// A deep copy without unknown fields; none for an absent reference.
std::optional<ObjectRef> Clone(const ObjectRef* ref);
// Overwrites the four fields with deep copies of from's; nothing when either is absent.
void CopyFrom(ObjectRef* to, const ObjectRef* from);

// Base58 of the binary form; empty for an absent reference.
std::string MarshalB58(const ObjectRef* ref);
inline std::string MarshalString(const ObjectRef* ref) { return MarshalB58(ref); }
// Clears ref, then reads text (the empty text leaves it empty).
Error UnmarshalB58(ObjectRef* ref, std::string_view text);
// Reads text into ref without clearing it; the empty text is an error.
Error ParseFromB58(ObjectRef* ref, std::string_view text);

// An object reference in the block graph: field 1 (the root, only without a bucket id) and
// field 3 (the configuration block) are its references. It acts on a record owned elsewhere.
class ObjectRefBlock final : public block::SubBlock, public block::BlockWithRefs {
 public:
  explicit ObjectRefBlock(ObjectRef* ref) : ref_(ref) {}
  ObjectRef* Get() const { return ref_; }

  bool IsNil() const override { return ref_ == nullptr; }
  // The record's own identity.
  const void* BlockAliasIdentity() const override { return ref_; }
  // 1 sets the root, 3 the configuration reference; other ids are ignored.
  Error ApplyBlockRef(uint32_t id, const block::BlockRef* ref) override;
  // 3 makes a transform configuration block; the root's record type is not known here.
  block::Ctor GetBlockRefCtor(uint32_t id) override;
  block::Result<std::map<uint32_t, const block::BlockRef*>> GetBlockRefs() const override;

 private:
  ObjectRef* ref_;
};

// The sub-block constructor of a parent field that holds an object reference or nothing: with
// create an empty field first gets an empty reference.
block::SubBlockCtor NewObjectRefSubBlockCtor(proto::runtime::Owned<ObjectRef>* place);

}  // namespace db::bucket
