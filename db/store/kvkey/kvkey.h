// KVKey: the key layout of a volume store. Every key and key prefix of the store is built here,
// so the layout is a stored format: a volume written with one layout is read with the same one.
//
//   prefix ‖ block_prefix ‖ block key bytes           a block
//   prefix ‖ "format"                                 the storage format number
//   prefix ‖ bucket_config_prefix ‖ bucket id         a bucket configuration
//   prefix ‖ peer_priv_key                            the peer private key
//   prefix ‖ object_store_prefix ‖ id ‖ "/" ‖ key     a key of an object store
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "db/store/kvkey/kvkey.pb.h"

namespace db::store::kvkey {

// Every configuration is valid, the empty one included.
inline base::errors::Error Validate(const Config*) { return nullptr; }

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
  // Ids are taken as they are; the "/" after the id closes its prefix.
  std::string GetObjectStorePrefixByID(std::string_view id) const;

 private:
  const Config& conf() const { return conf_ ? *conf_ : empty_; }

  std::shared_ptr<const Config> conf_;
  Config empty_;
};

}  // namespace db::store::kvkey
