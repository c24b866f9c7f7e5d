// A read-only memory mapping of a file. The mapping reserves its whole length of addresses at
// once, so the file can grow into it without any address changing; only the bytes below the
// file's current end may be touched (touching a page past the end faults the process).
#pragma once

#include <cstdint>

#include "platform/file/file.h"

namespace platform::file {

class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  ~Mapping();

  // Maps len bytes of f from offset 0 for reading, shared with every other view of the file.
  static Result<Mapping> Map(const File& f, uint64_t len);

  const uint8_t* data() const { return base_; }
  uint64_t size() const { return len_; }

 private:
  Mapping(const uint8_t* base, uint64_t len) : base_(base), len_(len) {}
  const uint8_t* base_ = nullptr;
  uint64_t len_ = 0;
};

}  // namespace platform::file
