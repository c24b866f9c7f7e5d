// A reader of volume files of the older single-file B+tree format, as far as their conversion
// needs: the newest valid meta page, the tree of the root bucket and one named bucket's pairs.
// Every offset and length read from the file is checked against the page that holds it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "db/q9db/db.h"
#include "platform/file/file.h"

namespace db::volume::q9db {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The bucket that holds all data of an older volume.
inline constexpr std::string_view kLegacyBucket = "mirel";

// "invalid database": the file carries the older format's magic but no valid meta page.
const Error& ErrInvalidLegacy();

// The order-independent digest of a set of pairs: their count and the XOR of their hashes.
struct LegacyDigest {
  int64_t n = 0;
  std::array<uint8_t, 32> x{};
  void Add(std::string_view key, std::string_view value);
};

class LegacyStore {
 public:
  // Opens the file and takes its lock, so that no other process uses it meanwhile.
  static Result<LegacyStore> Open(const std::string& path);

  using PairFn = std::function<Error(std::string_view key, std::string_view value)>;
  // Every pair of the bucket in key order; nothing when the bucket is missing.
  Error ForEach(std::string_view bucket, const PairFn& fn) const;

 private:
  using VisitFn = std::function<Error(std::string_view, std::string_view, bool)>;
  Result<std::string> Page(uint64_t id) const;
  Error Walk(std::string_view page, int depth, const VisitFn& fn) const;

  std::shared_ptr<platform::file::File> f_;
  uint64_t size_ = 0;
  uint32_t page_size_ = 4096;
  uint64_t root_ = 0;
  // Pages read by the running walk: a valid tree reads each page once, so a walk that reads more
  // pages than the file holds meets a cycle and stops.
  mutable uint64_t reads_ = 0;
};

// Whether the file at path is of the older format; a missing or short file is not.
Result<bool> IsLegacyFile(const std::string& path);
// Removes the older format's lock files beside path; missing ones are fine.
Error RemoveLegacyLocks(const std::string& path);

// Points where a test steps into a conversion.
struct ConvertHooks {
  std::function<void(db::q9db::DB&)> after_copy;  // may change the copy before its check
  std::function<Error()> before_rename;           // an error stops before the rename
};
Error ConvertLegacyWith(const Context& ctx, const base::log::Logger& le, const std::string& path,
                        const ConvertHooks& hooks);

}  // namespace db::volume::q9db
