#include "db/q9db/memstorage.h"

#include <algorithm>
#include <utility>

namespace db::q9db {

const Error& ErrPowerLoss() {
  static const Error e = base::errors::New("simulated power loss");
  return e;
}

void MemDisk::Apply(std::string& img, const Write& w) {
  if (img.size() < w.off + w.data.size()) img.resize(w.off + w.data.size(), '\0');
  std::copy(w.data.begin(), w.data.end(), img.begin() + ptrdiff_t(w.off));
}

bool MemDisk::Tick() {
  if (crashed_) return false;
  if (crash_after_ > 0 && --crash_after_ == 0) {
    crashed_ = true;
    just_crashed_ = true;
  }
  return !crashed_;
}

std::string MemDisk::Image(std::mt19937_64& rng, bool keep_some) const {
  std::lock_guard l(mu_);
  std::string img = durable_;
  if (pending_.empty()) return img;
  for (size_t i = 0; i + 1 < pending_.size(); i++) {
    if (keep_some && rng() % 2 == 0) Apply(img, pending_[i]);
  }
  const Write& last = pending_.back();
  Write torn{last.off, last.data.substr(0, rng() % (last.data.size() + 1))};
  Apply(img, torn);
  return img;
}

IoResult MemStorage::ReadAt(std::span<uint8_t> buf, uint64_t off) {
  std::lock_guard l(d_->mu_);
  if (d_->crashed_) return {0, ErrPowerLoss()};
  const std::string& img = d_->cur_;
  size_t n = off >= img.size() ? 0 : std::min<size_t>(buf.size(), img.size() - off);
  if (n > 0) std::copy_n(img.begin() + ptrdiff_t(off), n, buf.begin());
  return {n, n < buf.size() ? platform::file::ErrEOF() : Error()};
}

IoResult MemStorage::WriteAt(Bytes data, uint64_t off) {
  std::lock_guard l(d_->mu_);
  MemDisk::Write w{off, std::string(AsView(data))};
  if (!d_->Tick()) {
    // The write in flight when the power failed is the one that tears.
    if (std::exchange(d_->just_crashed_, false)) d_->pending_.push_back(std::move(w));
    return {0, ErrPowerLoss()};
  }
  MemDisk::Apply(d_->cur_, w);
  d_->pending_.push_back(std::move(w));
  return {data.size(), nullptr};
}

Error MemStorage::FlushDurable() {
  std::lock_guard l(d_->mu_);
  if (!d_->Tick()) {
    d_->just_crashed_ = false;
    return ErrPowerLoss();
  }
  d_->durable_ = d_->cur_;
  d_->pending_.clear();
  return nullptr;
}

Result<bool> MemStorage::FlushBarrier() {
  if (Error e = FlushDurable()) return base::errors::Fail(e);
  return true;
}

Error MemStorage::Close() {
  std::lock_guard l(d_->mu_);
  std::erase_if(d_->locks_, [&](const auto& lk) { return lk.second == this; });
  return nullptr;
}

Result<bool> MemStorage::Lock(uint64_t off, bool) {
  std::lock_guard l(d_->mu_);
  for (const auto& lk : d_->locks_) {
    if (lk.first == off) return false;
  }
  d_->locks_.push_back({off, this});
  return true;
}

Error MemStorage::Unlock(uint64_t off) {
  std::lock_guard l(d_->mu_);
  std::erase_if(d_->locks_, [&](const auto& lk) { return lk.first == off && lk.second == this; });
  return nullptr;
}

Error MemStorage::Punch(uint64_t off, uint64_t len) {
  std::string zero(len, '\0');
  return WriteAt(AsBytes(zero), off).err;
}

Result<uint64_t> MemStorage::Size() {
  std::lock_guard l(d_->mu_);
  if (d_->crashed_) return base::errors::Fail(ErrPowerLoss());
  return uint64_t(d_->cur_.size());
}

Error MemStorage::Truncate(uint64_t size) {
  std::lock_guard l(d_->mu_);
  if (!d_->Tick()) {
    d_->just_crashed_ = false;
    return ErrPowerLoss();
  }
  d_->cur_.resize(size, '\0');
  // A truncation is metadata: it becomes durable with the next flush, like a write.
  d_->pending_.push_back({size, {}});
  return nullptr;
}

}  // namespace db::q9db
