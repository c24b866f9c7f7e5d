// The bucket store: where a volume keeps its bucket configurations.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string_view>
#include <vector>

#include "db/bucket/bucket.h"

namespace db::bucket::store {

struct AppliedConfig {
  bool updated = false;
  std::optional<Config> previous;  // what was stored before; none when nothing was
  std::optional<Config> current;   // what is stored now
};

class Store {
 public:
  virtual ~Store() = default;
  // Stores conf unless a configuration of the same id with an equal or higher revision is
  // stored; an invalid conf fails with its validation error before the store is touched.
  virtual Result<AppliedConfig> ApplyBucketConfig(const Context& ctx, const Config& conf) = 0;
  // The stored configuration; none (and no error) when there is none.
  virtual Result<std::optional<Config>> GetBucketConfig(const Context& ctx,
                                                        std::string_view bucket_id) = 0;
  virtual Result<std::optional<BucketInfo>> GetBucketInfo(const Context& ctx,
                                                          std::string_view bucket_id) = 0;
  // Every stored configuration whose id re matches anywhere; all of them without re.
  virtual Result<std::vector<BucketInfo>> ListBucketInfo(const Context& ctx,
                                                         const re2::RE2* re) = 0;
};

}  // namespace db::bucket::store
