#include "db/bucket/objectref.h"

#include "db/block/transform/configblock.h"
#include "db/block/transform/transform.h"
#include "util/base58/base58.h"

namespace db::bucket {

namespace errors = base::errors;
using block::BlockRef;

namespace {

bool ConfHasSteps(const ObjectRef* ref) {
  return ref->transform_conf && !ref->transform_conf->steps.empty();
}

bool CheckEqual(const ObjectRef* a, const ObjectRef* b, bool ignore_root) {
  if (!a && !b) return true;
  if (GetEmpty(a) != GetEmpty(b)) return false;
  static const ObjectRef kEmpty;
  if (!a) a = &kEmpty;
  if (!b) b = &kEmpty;
  if (!ignore_root) {
    if (static_cast<bool>(a->root_ref) != static_cast<bool>(b->root_ref)) return false;
    if (a->root_ref && !a->root_ref->EqualVT(*b->root_ref)) return false;
  }
  if (static_cast<bool>(a->transform_conf) != static_cast<bool>(b->transform_conf)) return false;
  if (a->transform_conf && !a->transform_conf->EqualVT(*b->transform_conf)) return false;
  const bool ca = !block::GetEmpty(a->transform_conf_ref.get());
  const bool cb = !block::GetEmpty(b->transform_conf_ref.get());
  if (ca != cb) return false;
  if (ca && !a->transform_conf_ref->EqualVT(*b->transform_conf_ref)) return false;
  return a->bucket_id == b->bucket_id;
}

}  // namespace

bool GetEmpty(const ObjectRef* ref) {
  return !ref || (block::GetEmpty(ref->root_ref.get()) &&
                  block::GetEmpty(ref->transform_conf_ref.get()) && !ConfHasSteps(ref));
}

Error Validate(const ObjectRef* ref) {
  if (!ref) return nullptr;
  if (!block::GetEmpty(ref->root_ref.get())) {
    if (Error err = block::Validate(ref->root_ref.get(), false)) return err;
  }
  if (!block::GetEmpty(ref->transform_conf_ref.get())) {
    if (Error err = block::Validate(ref->transform_conf_ref.get(), false)) return err;
  }
  if (ConfHasSteps(ref)) return block::transform::Validate(ref->transform_conf.get());
  return nullptr;
}

bool EqualsRef(const ObjectRef* a, const ObjectRef* b) { return CheckEqual(a, b, false); }
bool EqualsRefIgnoreRootRef(const ObjectRef* a, const ObjectRef* b) {
  return CheckEqual(a, b, true);
}

std::optional<ObjectRef> Clone(const ObjectRef* ref) {
  if (!ref) return std::nullopt;
  ObjectRef out;
  CopyFrom(&out, ref);
  return out;
}

void CopyFrom(ObjectRef* to, const ObjectRef* from) {
  if (!to || !from) return;
  to->bucket_id = from->bucket_id;
  to->root_ref = from->root_ref;  // Owned copies deep
  to->transform_conf = from->transform_conf;
  to->transform_conf_ref = from->transform_conf_ref;
}

std::string MarshalB58(const ObjectRef* ref) {
  if (!ref) return {};
  std::string bin = ref->MarshalVT();
  return bin.empty() ? std::string() : util::base58::Encode(bin);
}

Error UnmarshalB58(ObjectRef* ref, std::string_view text) {
  ref->Reset();
  if (text.empty()) return nullptr;
  return ParseFromB58(ref, text);
}

Error ParseFromB58(ObjectRef* ref, std::string_view text) {
  auto bin = util::base58::Decode(text);
  if (!bin) return bin.error();
  return ref->UnmarshalVT(*bin);
}

Error ObjectRefBlock::ApplyBlockRef(uint32_t id, const BlockRef* ref) {
  if (!ref_) return nullptr;
  proto::runtime::Owned<BlockRef>* field = id == 1   ? &ref_->root_ref
                                           : id == 3 ? &ref_->transform_conf_ref
                                                     : nullptr;
  if (field) {
    if (ref) {
      *field = block::CloneRef(*ref);
    } else {
      *field = nullptr;
    }
  }
  return nullptr;
}

block::Ctor ObjectRefBlock::GetBlockRefCtor(uint32_t id) {
  // The root's record type is not known here.
  if (id == 3) return block::transform::NewTransformConfigBlock();
  return nullptr;
}

block::Result<std::map<uint32_t, const BlockRef*>> ObjectRefBlock::GetBlockRefs() const {
  std::map<uint32_t, const BlockRef*> out;
  if (!ref_) return out;
  if (ref_->bucket_id.empty()) out.emplace(1, ref_->root_ref.get());
  out.emplace(3, ref_->transform_conf_ref.get());
  return out;
}

block::SubBlockCtor NewObjectRefSubBlockCtor(proto::runtime::Owned<ObjectRef>* place) {
  return [place](bool create) -> block::SubBlockPtr {
    if (create && !*place) place->emplace();
    return std::make_shared<ObjectRefBlock>(place->get());
  };
}

}  // namespace db::bucket
