// A pool of reusable byte buffers, safe for concurrent use. Buffers handed back are zeroed up to
// their length first, so pooled memory keeps no bytes of what they carried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace rpc::vrpc {

class BufferPool {
 public:
  // Keeps at most max_entries buffers of capacity up to max_capacity.
  BufferPool(size_t max_entries, size_t max_capacity)
      : max_entries_(max_entries), max_capacity_(max_capacity) {}

  // A buffer of length n: pooled when n is at most max_capacity (grown to exactly n when its
  // storage is smaller), else a new one that is never pooled.
  std::vector<uint8_t> Get(size_t n);
  // Takes a buffer back; one whose capacity is above max_capacity is dropped.
  void Put(std::vector<uint8_t> buf);

  size_t max_capacity() const { return max_capacity_; }
  size_t Size() {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  const size_t max_entries_;
  const size_t max_capacity_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

}  // namespace rpc::vrpc
