#include "kiln/resource/attach_rwc.h"

#include <algorithm>
#include <cstring>

namespace kiln::resource {

base::conn::IoResult AttachMuxDataRwc::Read(std::span<uint8_t> p) {
  while (pos_ >= buf_.size()) {
    base::errors::Result<std::string> got = recv_mux_data_();
    if (!got) return {0, got.error()};
    if (got->empty()) continue;
    buf_ = std::move(*got);
    pos_ = 0;
  }
  const size_t n = std::min(p.size(), buf_.size() - pos_);
  if (n > 0) std::memcpy(p.data(), buf_.data() + pos_, n);
  pos_ += n;
  return {n, nullptr};
}

base::conn::IoResult AttachMuxDataRwc::Write(std::span<const uint8_t> p) {
  std::string copy(reinterpret_cast<const char*>(p.data()), p.size());
  if (base::errors::Error err = send_mux_data_(std::move(copy))) return {0, err};
  return {p.size(), nullptr};
}

}  // namespace kiln::resource
