// Named database leases: a name maps to a one-byte lock on the database file, so that a lease
// held in one process excludes every other process that has the file open.
#pragma once

#include <mutex>
#include <string>

#include "db/q9db/db.h"

namespace db::q9db {

// The lock offset of a lease name: 2^41 plus the low 40 bits of its 64-bit FNV-1a hash.
uint64_t LeaseOff(std::string_view name);

// A held lease. Release it before the database is destroyed.
class Lease {
 public:
  Lease(DB* db, std::string name, uint64_t off) : db_(db), name_(std::move(name)), off_(off) {}
  // Every call returns the result of the first.
  Error Release();
  uint64_t off() const { return off_; }

 private:
  DB* db_;
  std::string name_;
  uint64_t off_;
  std::once_flag once_;
  Error err_;
};

}  // namespace db::q9db
