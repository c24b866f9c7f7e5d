#include "rpc/vrpc/buffer_pool.h"

#include <algorithm>

namespace rpc::vrpc {

std::vector<uint8_t> BufferPool::Get(size_t n) {
  if (n > max_capacity_) return std::vector<uint8_t>(n);
  std::vector<uint8_t> buf;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      buf = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (buf.capacity() < n) {
    std::vector<uint8_t>().swap(buf);
    buf.reserve(n);
  }
  buf.resize(n);
  return buf;
}

void BufferPool::Put(std::vector<uint8_t> buf) {
  if (buf.capacity() > max_capacity_) return;
  std::fill(buf.begin(), buf.end(), 0);
  buf.clear();
  std::lock_guard lock(mu_);
  if (free_.size() < max_entries_) free_.push_back(std::move(buf));
}

}  // namespace rpc::vrpc
