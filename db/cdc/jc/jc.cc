#include "db/cdc/jc/jc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/blake3/blake3.h"

namespace db::cdc::jc {

using base::errors::Fail;

const Error ErrEOF = base::errors::New("EOF");

namespace {

constexpr int64_t kMinAllowed = 64;
constexpr int64_t kMaxAllowed = int64_t{1} << 30;

std::shared_ptr<const Gear> DefaultGear() {
  static const auto g = std::make_shared<const Gear>(GearTable(kDefaultKey));
  return g;
}

}  // namespace

Gear GearTable(std::string_view key) {
  std::array<uint8_t, 2048> out;
  auto h = ::util::blake3::Hasher::DeriveKey(kGearContext);
  h.Update(key);
  h.Finalize(out);
  Gear g;
  for (size_t i = 0; i < 256; i++) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; b--) v = v << 8 | out[8 * i + b];
    g[i] = v;
  }
  return g;
}

Result<JC> NewWithOptions(int64_t min_size, int64_t max_size, int64_t target_size,
                          std::string_view key) {
  if (target_size < kMinAllowed || target_size > kMaxAllowed) {
    return Fail(base::errors::New("TargetSize is required and must be 64B <= TargetSize <= 1GB"));
  }
  if (min_size < kMinAllowed || min_size > kMaxAllowed || min_size >= target_size) {
    return Fail(base::errors::New(
        "MinSize is required and must be 64B <= MinSize <= 1GB && MinSize < TargetSize"));
  }
  if (max_size < kMinAllowed || max_size > kMaxAllowed || max_size <= target_size) {
    return Fail(base::errors::New(
        "MaxSize is required and must be 64B <= MaxSize <= 1GB && MaxSize > TargetSize"));
  }
  JC jc;
  int b = static_cast<int>(std::log2(static_cast<double>(target_size)));
  jc.jump_ = (int64_t{1} << (2 * b - 3)) / ((int64_t{1} << (b - 1)) - (int64_t{1} << (b - 2)));
  int count = b - 1;
  int step = 64 / count;
  for (int k = 0; k < count; k++) jc.mask_c_ |= uint64_t{1} << (63 - k * step);
  jc.mask_j_ = jc.mask_c_ & (jc.mask_c_ - 1);
  jc.min_ = min_size;
  jc.max_ = max_size;
  jc.target_ = target_size;
  jc.g_ = key.empty() ? DefaultGear() : std::make_shared<const Gear>(GearTable(key));
  return jc;
}

int64_t JC::Algorithm(const uint8_t* data, int64_t n) const {
  if (n <= target_) return n;
  int64_t limit = std::min(n, max_);
  uint64_t h = 0;
  int64_t i = min_;
  const Gear& g = *g_;
  while (i < limit) {
    h = 2 * h + g[data[i]];
    if ((h & mask_j_) != 0) {
      i++;
    } else if ((h & mask_c_) == 0) {
      return i;
    } else {
      h = 0;
      i += jump_;
    }
  }
  return std::min(i, limit);
}

Chunker::Chunker(JC jc, ReadFn reader)
    : jc_(std::move(jc)),
      reader_(std::move(reader)),
      buf_(static_cast<size_t>(jc_.MaxSize() + jc_.MinSize()), 0) {}

void Chunker::Reset() {
  std::fill(buf_.begin(), buf_.end(), 0);
  buf_len_ = buf_pos_ = 0;
  pos_ = 0;
  eof_ = false;
}

Result<ChunkOut> Chunker::Next(std::span<uint8_t> out) {
  if (eof_ && buf_len_ == buf_pos_) return Fail(ErrEOF);
  int64_t a = buf_len_ - buf_pos_;
  const int64_t cap = static_cast<int64_t>(buf_.size());
  while (!eof_) {
    if (a >= jc_.MinSize()) {
      int64_t cut = jc_.Algorithm(buf_.data() + buf_pos_, a);
      if (cut < a || a >= jc_.MaxSize()) break;
    }
    // A full buffer is compacted too: otherwise fewer than maxSize unconsumed bytes could be
    // cut as a chunk where no boundary is, and the cuts would depend on how the reader splits
    // its reads.
    if ((buf_pos_ > cap / 4 || buf_len_ == cap) && buf_pos_ > 0 && buf_pos_ < buf_len_) {
      std::memmove(buf_.data(), buf_.data() + buf_pos_, static_cast<size_t>(a));
      buf_len_ -= buf_pos_;
      buf_pos_ = 0;
    } else if (buf_pos_ > 0 && buf_pos_ == buf_len_) {
      buf_len_ = buf_pos_ = 0;
    }
    if (buf_len_ >= cap) break;
    auto [n, err] = reader_(std::span<uint8_t>(buf_.data() + buf_len_, buf_.size() - buf_len_));
    buf_len_ += static_cast<int64_t>(n);
    a = buf_len_ - buf_pos_;
    if (err) {
      if (err == ErrEOF) {
        eof_ = true;
      } else {
        return Fail(err);
      }
    }
  }
  if (a == 0) return Fail(ErrEOF);
  int64_t cut = jc_.Algorithm(buf_.data() + buf_pos_, a);
  ChunkOut c;
  c.offset = pos_;
  const uint8_t* src = buf_.data() + buf_pos_;
  if (!out.empty() && static_cast<int64_t>(out.size()) >= cut) {
    std::memcpy(out.data(), src, static_cast<size_t>(cut));
    c.data = std::span<const uint8_t>(out.data(), static_cast<size_t>(cut));
  } else {
    c.data = std::span<const uint8_t>(src, static_cast<size_t>(cut));
  }
  buf_pos_ += cut;
  pos_ += static_cast<uint64_t>(cut);
  return c;
}

Result<std::unique_ptr<Chunker>> NewChunkerWithOptions(ReadFn reader, int64_t min_size,
                                                       int64_t max_size, int64_t target_size,
                                                       std::string_view key) {
  auto jc = NewWithOptions(min_size, max_size, target_size, key);
  if (!jc) return Fail(jc.error());
  return std::make_unique<Chunker>(std::move(*jc), std::move(reader));
}

}  // namespace db::cdc::jc
