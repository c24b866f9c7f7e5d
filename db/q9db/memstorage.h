// An in-memory storage that can lose power: writes since the last durable flush are volatile,
// and a crash at a chosen operation throws them away (or, on request, keeps a random subset of
// them, as a disk that reorders writes would) and tears the last write. Used by the crash tests.
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "db/q9db/storage.h"

namespace db::q9db {

class MemDisk {
 public:
  explicit MemDisk(std::string image = {}) : cur_(image), durable_(std::move(image)) {}

  // The power fails at the n-th write or flush from now (counting from 1); 0 disarms.
  void CrashAfter(int64_t n) {
    std::lock_guard l(mu_);
    crash_after_ = n;
  }
  bool crashed() const {
    std::lock_guard l(mu_);
    return crashed_;
  }
  // What the disk holds after the power failed: the durable image, the writes a reordering disk
  // kept (only when keep_some is set) and a torn prefix of the last write.
  std::string Image(std::mt19937_64& rng, bool keep_some) const;

 private:
  friend class MemStorage;
  struct Write {
    uint64_t off;
    std::string data;
  };
  static void Apply(std::string& img, const Write& w);
  bool Tick();  // false once the power is off

  mutable std::mutex mu_;
  std::string cur_;
  std::string durable_;
  std::vector<Write> pending_;
  std::vector<std::pair<uint64_t, const void*>> locks_;
  int64_t crash_after_ = 0;
  bool crashed_ = false;
  bool just_crashed_ = false;  // the operation that failed was the one in flight
};

class MemStorage final : public Storage {
 public:
  explicit MemStorage(std::shared_ptr<MemDisk> d) : d_(std::move(d)) {}
  ~MemStorage() override { Close(); }
  IoResult ReadAt(std::span<uint8_t> buf, uint64_t off) override;
  IoResult WriteAt(Bytes data, uint64_t off) override;
  Error Close() override;
  Result<bool> FlushBarrier() override;
  Error FlushDurable() override;
  Error FlushOrdered() override { return nullptr; }
  Result<bool> Lock(uint64_t off, bool wait) override;
  Error Punch(uint64_t off, uint64_t len) override;
  Result<uint64_t> Size() override;
  Error Truncate(uint64_t size) override;
  Error Unlock(uint64_t off) override;
  Result<std::unique_ptr<Watcher>> Watch(int) override { return NewStopWatcher(); }
  FileID Id() const override { return {0, uint64_t(reinterpret_cast<uintptr_t>(d_.get()))}; }

 private:
  std::shared_ptr<MemDisk> d_;
};

// The error of every operation after the power failed.
const Error& ErrPowerLoss();

}  // namespace db::q9db
