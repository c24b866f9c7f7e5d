#include "db/block/blockref.h"

#include <algorithm>

#include "db/block/block.h"
#include "net/hash/hash.h"
#include "util/base58/base58.h"

namespace db::block {

namespace errors = base::errors;
namespace hash = net::hash;

Result<BlockRef> BuildBlockRef(std::string_view data, const PutOpts* opts) {
  HashType t = hash::HashType_SHA256;
  if (opts) {
    HashType forced = opts->GetForceBlockRef().GetHash().GetHashType();
    if (forced != hash::HashType_UNKNOWN) {
      t = forced;
    } else if (opts->hash_type != hash::HashType_UNKNOWN) {
      t = opts->hash_type;
    }
  }
  auto h = hash::Sum(t, data);
  if (!h) return errors::Fail(h.error());
  BlockRef ref;
  ref.hash = std::move(*h);
  return ref;
}

Result<std::optional<BlockRef>> UnmarshalBlockRefB58(std::string_view text) {
  if (text.empty()) return std::optional<BlockRef>();
  BlockRef ref;
  if (Error err = ParseFromB58(&ref, text)) return errors::Fail(err);
  if (Error err = Validate(&ref, false)) return errors::Fail(err);
  return std::optional<BlockRef>(std::move(ref));
}

std::string MarshalKey(const BlockRef* ref) { return ref ? ref->MarshalVT() : std::string(); }

std::string MarshalString(const BlockRef* ref) {
  if (!ref) return {};
  std::string key = ref->MarshalVT();
  return key.empty() ? std::string() : util::base58::Encode(key);
}

std::string MarshalLog(const BlockRef* ref) {
  std::string s = MarshalString(ref);
  return s.empty() ? std::string("<nil>") : s;
}

bool GetEmpty(const BlockRef* ref) {
  if (!ref || !ref->hash) return true;
  return ref->hash->hash.empty() || ref->hash->hash_type == hash::HashType_UNKNOWN;
}

Error Validate(const BlockRef* ref, bool allow_empty) {
  const hash::Hash* h = ref ? ref->hash.get() : nullptr;
  if (!allow_empty) {
    if (!h || h->hash.empty() || h->hash_type == hash::HashType_UNKNOWN) return ErrEmptyBlockRef;
  }
  if (!h) return nullptr;
  return hash::Validate(h);
}

Error VerifyData(const BlockRef* ref, std::string_view data, bool describe) {
  if (!ref || !ref->hash) return ErrEmptyBlockRef;
  auto [digest, err] = hash::VerifyData(ref->hash.get(), data);
  if (!err) return nullptr;
  if (!describe) return err;
  BlockRef got;
  got.hash.emplace().hash_type = ref->hash->hash_type;
  got.hash->hash = std::move(digest);
  return errors::WithCause(fmt::format("expected block {} but got {}: {}", MarshalLog(ref),
                                       MarshalLog(&got), err.Message()),
                           err);
}

bool EqualsRef(const BlockRef* a, const BlockRef* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->EqualVT(*b);
}

bool LessThan(const BlockRef* a, const BlockRef* b) {
  if (GetEmpty(a)) return false;
  if (GetEmpty(b)) return true;
  if (a->hash->hash_type != b->hash->hash_type) return a->hash->hash_type < b->hash->hash_type;
  const std::string& x = a->hash->hash;
  const std::string& y = b->hash->hash;
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
    return static_cast<uint8_t>(p) < static_cast<uint8_t>(q);
  });
}

BlockRef CloneRef(const BlockRef& ref) {
  BlockRef out;
  ApplyRef(&out, &ref);
  return out;
}

RefPtr Clone(const BlockRef* ref) {
  if (!ref) return nullptr;
  return std::make_shared<const BlockRef>(CloneRef(*ref));
}

std::vector<proto::runtime::Owned<BlockRef>> CloneBlockRefs(std::span<const BlockRef* const> refs) {
  std::vector<proto::runtime::Owned<BlockRef>> out(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    if (refs[i]) out[i] = CloneRef(*refs[i]);
  }
  return out;
}

void ApplyRef(BlockRef* ref, const BlockRef* from) {
  if (!from || !from->hash) {
    ref->hash = nullptr;
    return;
  }
  hash::Hash& h = ref->hash.emplace();
  h.hash_type = from->hash->hash_type;
  h.hash = from->hash->hash;
}

}  // namespace db::block
