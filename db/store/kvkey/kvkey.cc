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

std::string EncodeObjectStoreID(std::string_view id) {
  constexpr char kEscape = '\xFF';
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == kEscape) {
      out += kEscape;
      out += kEscape;
    } else if (c == '/') {
      out += kEscape;
      out += '\x01';
    } else {
      out += c;
    }
  }
  return out;
}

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
  return Join({conf().prefix, conf().object_store_prefix, EncodeObjectStoreID(id), "/"});
}

}  // namespace db::store::kvkey
