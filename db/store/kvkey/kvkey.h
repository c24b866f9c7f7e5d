// KVKey: the key layout of a volume store. Every key and key prefix of the store is built here,
// so the layout is a stored format: a volume written with one layout is read with the same one.
//
//   prefix ‖ block_prefix ‖ block key bytes           a block
//   prefix ‖ "format"                                 the storage format number
//   prefix ‖ bucket_config_prefix ‖ bucket id         a bucket configuration
//   prefix ‖ peer_priv_key                            the peer private key
//   prefix ‖ object_store_prefix ‖ id ‖ "/" ‖ key     a key of an object store
//
// An object store id goes into its prefix encoded so that it holds no "/": the byte 0xFF becomes
// 0xFF 0xFF and "/" becomes 0xFF 0x01, every other byte stays. The "/" after the id then closes
// the range of exactly one id, so the range of "a" never holds the keys of "a/b" and deleting one
// store never reaches another's keys. Ids of text without "/" (0xFF is never part of UTF-8 text)
// keep the plain layout: their keys are the id's bytes as they are.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "db/store/kvkey/kvkey.pb.h"

namespace db::store::kvkey {

// Every configuration is valid, the empty one included.
inline base::errors::Error Validate(const Config*) { return nullptr; }

// The id as it stands in the key of its object store: 0xFF doubled, "/" as 0xFF 0x01. No two ids
// give the same bytes and no result holds "/".
std::string EncodeObjectStoreID(std::string_view id);

// The layout of the common default volume: "h/" with "bkt/c/", "priv", "b/" and "objs/".
Config DefaultConfig();

class KVKey {
 public:
  // conf may be null (every part empty). The configuration is read on every call, so changing
  // it changes the keys built afterwards.
  explicit KVKey(std::shared_ptr<const Config> conf) : conf_(std::move(conf)) {}

  std::string GetBlockFullPrefix() const;
  std::string GetBlockKey(std::string_view key) const;
  std::string GetFormatVersionKey() const;
  std::string GetBucketConfigFullPrefix() const;
  std::string GetBucketConfigKey(std::string_view bucket_id) const;
  std::string GetPeerPrivKey() const;
  std::string GetObjectStoreFullPrefix() const;
  // The id encoded (EncodeObjectStoreID); the "/" after it closes its prefix.
  std::string GetObjectStorePrefixByID(std::string_view id) const;

 private:
  const Config& conf() const { return conf_ ? *conf_ : empty_; }

  std::shared_ptr<const Config> conf_;
  Config empty_;
};

}  // namespace db::store::kvkey
