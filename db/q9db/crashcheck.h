// The numbered commits of the crash tests and the check that what a file holds after a crash is
// exactly a prefix of them.
#pragma once

#include <fmt/format.h>

#include <string>

#include "db/q9db/db.h"

namespace db::q9db {

inline std::string NumberedKey(uint64_t i, std::string_view prefix = "n/") {
  return fmt::format("{}{:08}", prefix, i);
}
// Every seventh value is long enough to live in a value extent.
inline std::string NumberedValue(uint64_t i) {
  std::string v = fmt::format("value-{}-", i);
  v.resize(i % 7 == 0 ? 3000 + i % 1000 : 20 + i % 50, char('a' + i % 26));
  return v;
}

// The number of numbered commits the store holds under prefix, or an error when they are not a
// prefix 0, 1, ..., m-1 with the right values.
inline Result<uint64_t> CountPrefix(kvtx::Store& store, std::string_view prefix = "n/") {
  auto ctx = base::context::Background();
  auto tx = store.NewTransaction(ctx, false);
  if (!tx) return base::errors::Fail(tx.error());
  uint64_t m = 0;
  Error bad;
  Error err = (*tx)->ScanPrefix(ctx, prefix, [&](std::string_view k, std::string_view v) {
    if (k != NumberedKey(m, prefix) || v != NumberedValue(m)) {
      bad = base::errors::Errorf("entry {} is {} (a value of {} bytes)", m, k, v.size());
      return bad;
    }
    m++;
    return Error();
  });
  (*tx)->Discard();
  if (err) return base::errors::Fail(err);
  return m;
}

}  // namespace db::q9db
