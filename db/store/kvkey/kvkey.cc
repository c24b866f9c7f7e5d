#include "db/store/kvkey/kvkey.h"

namespace db::store::kvkey {
namespace {

std::string Join(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.prefix = "h/";
  c.bucket_config_prefix = "bkt/c/";
  c.peer_priv_key = "priv";
  c.block_prefix = "b/";
  c.object_store_prefix = "objs/";
  return c;
}

std::string KVKey::GetBlockFullPrefix() const { return Join({conf().prefix, conf().block_prefix}); }
std::string KVKey::GetBlockKey(std::string_view key) const {
  return Join({conf().prefix, conf().block_prefix, key});
}
std::string KVKey::GetFormatVersionKey() const { return Join({conf().prefix, "format"}); }
std::string KVKey::GetBucketConfigFullPrefix() const {
  return Join({conf().prefix, conf().bucket_config_prefix});
}
std::string KVKey::GetBucketConfigKey(std::string_view bucket_id) const {
  return Join({conf().prefix, conf().bucket_config_prefix, bucket_id});
}
std::string KVKey::GetPeerPrivKey() const { return Join({conf().prefix, conf().peer_priv_key}); }
std::string KVKey::GetObjectStoreFullPrefix() const {
  return Join({conf().prefix, conf().object_store_prefix});
}
std::string KVKey::GetObjectStorePrefixByID(std::string_view id) const {
  return Join({conf().prefix, conf().object_store_prefix, id, "/"});
}

}  // namespace db::store::kvkey
