#include "platform/file/mapping.h"

#include <errno.h>
#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace platform::file {

Mapping::Mapping(Mapping&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)), len_(std::exchange(o.len_, 0)) {}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    if (base_) ::munmap(const_cast<uint8_t*>(base_), len_);
    base_ = std::exchange(o.base_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (base_) ::munmap(const_cast<uint8_t*>(base_), len_);
}

Result<Mapping> Mapping::Map(const File& f, uint64_t len) {
  if (len == 0) return base::errors::Fail(base::errors::New("map: empty length"));
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED | MAP_NORESERVE, f.fd_, 0);
  if (p == MAP_FAILED) {
    return base::errors::Fail(base::errors::Errorf("map: {}", std::strerror(errno)));
  }
  return Mapping(static_cast<const uint8_t*>(p), len);
}

}  // namespace platform::file
