#include "util/blake3/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/task/task.h"
#include "util/blake3/blake3_impl.h"

namespace util::blake3 {

using internal::ChunkState;
using internal::Output;

namespace internal {
namespace {

bool Supported(Backend b) {
#if defined(__x86_64__)
  switch (b) {
    case Backend::kPortable:
      return true;
    case Backend::kSse41:
      return __builtin_cpu_supports("sse4.1");
    case Backend::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Backend::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }
  return false;
#else
  return b == Backend::kPortable;
#endif
}

HashManyFunc FuncOf(Backend b) {
  switch (b) {
    case Backend::kSse41:
      return HashManySse41;
    case Backend::kAvx2:
      return HashManyAvx2;
    case Backend::kAvx512:
      return HashManyAvx512;
    case Backend::kPortable:
      break;
  }
  return HashManyPortable;
}

HashManyFunc& Current() {
  static HashManyFunc f = FuncOf(Best());
  return f;
}

}  // namespace

Backend Best() {
  for (Backend b : {Backend::kAvx512, Backend::kAvx2, Backend::kSse41}) {
    if (Supported(b)) return b;
  }
  return Backend::kPortable;
}

bool Use(Backend b) {
  if (!Supported(b)) return false;
  Current() = FuncOf(b);
  return true;
}

}  // namespace internal

namespace {

// Whole chunks hashed at once before their parents are joined: enough that most parents are
// hashed as many side by side as the widest vector unit takes.
constexpr uint64_t kGroupChunks = 256;
// The least input that one task of UpdateParallel hashes: well above what starting a task costs.
constexpr uint64_t kTaskChunks = 1024;

void KeyWords(std::span<const uint8_t, kKeyLen> key, uint32_t out[8]) {
  for (int i = 0; i < 8; i++) out[i] = internal::Load32(key.data() + 4 * i);
}

void ResetChunk(ChunkState& c, const uint32_t key[8], uint64_t counter, uint32_t flags) {
  std::memcpy(c.cv, key, sizeof(c.cv));
  c.counter = counter;
  c.buf_len = 0;
  c.blocks_done = 0;
  c.flags = flags;
}

uint32_t StartFlag(const ChunkState& c) { return c.blocks_done == 0 ? internal::kChunkStart : 0; }

void UpdateChunk(ChunkState& c, const uint8_t* p, size_t n) {
  while (n > 0) {
    if (c.buf_len == kBlockLen) {
      internal::CompressInPlace(c.cv, c.buf, c.counter, kBlockLen, c.flags | StartFlag(c));
      c.blocks_done++;
      c.buf_len = 0;
    }
    // Whole blocks straight from the input, keeping the last one back: it may end the chunk.
    while (c.buf_len == 0 && n > kBlockLen) {
      internal::CompressInPlace(c.cv, p, c.counter, kBlockLen, c.flags | StartFlag(c));
      c.blocks_done++;
      p += kBlockLen;
      n -= kBlockLen;
    }
    size_t take = std::min<size_t>(kBlockLen - c.buf_len, n);
    std::memcpy(c.buf + c.buf_len, p, take);
    c.buf_len += take;
    p += take;
    n -= take;
  }
}

Output ChunkOutput(const ChunkState& c) {
  Output out;
  std::memcpy(out.cv, c.cv, sizeof(out.cv));
  uint8_t block[kBlockLen] = {};
  std::memcpy(block, c.buf, c.buf_len);
  for (int i = 0; i < 16; i++) out.block[i] = internal::Load32(block + 4 * i);
  out.counter = c.counter;
  out.block_len = c.buf_len;
  out.flags = c.flags | StartFlag(c) | internal::kChunkEnd;
  return out;
}

Output ParentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
                    uint32_t flags) {
  Output out;
  std::memcpy(out.cv, key, sizeof(out.cv));
  std::memcpy(out.block, left, 32);
  std::memcpy(out.block + 8, right, 32);
  out.counter = 0;
  out.block_len = kBlockLen;
  out.flags = flags | internal::kParent;
  return out;
}

void ChainingValue(const Output& o, uint32_t cv[8]) {
  uint32_t words[16];
  internal::Compress(o.cv, o.block, o.counter, o.block_len, o.flags, words);
  std::memcpy(cv, words, 32);
}

void ToWords(const uint8_t* bytes, uint32_t out[8]) {
  for (int i = 0; i < 8; i++) out[i] = internal::Load32(bytes + 4 * i);
}

// Joins count chaining values (a power of two), stored one after another in cvs, into one, a
// level at a time, each level's parents hashed side by side. cvs is overwritten.
void ReduceParents(uint8_t* cvs, size_t count, const uint32_t key[8], uint32_t flags,
                   uint32_t out[8]) {
  const uint8_t* inputs[kGroupChunks / 2];
  while (count > 1) {
    size_t half = count / 2;
    for (size_t i = 0; i < half; i++) inputs[i] = cvs + 64 * i;
    // Parent i reads bytes 64i to 64i + 63 and writes 32i to 32i + 31: never ahead of a read,
    // and the many-inputs functions load each group of inputs before storing its results.
    internal::Current()(inputs, half, 1, key, 0, false, flags | internal::kParent, 0, 0, cvs);
    count = half;
  }
  ToWords(cvs, out);
}

// The chaining value of `chunks` whole chunks (a power of two) starting at chunk `counter`.
// Never the root: callers take subtrees only with more input after them.
void SubtreeCV(const uint8_t* p, uint64_t chunks, uint64_t counter, const uint32_t key[8],
               uint32_t flags, uint32_t out[8]) {
  if (chunks <= kGroupChunks) {
    const uint8_t* inputs[kGroupChunks] = {};
    uint8_t cvs[kGroupChunks * 32];
    for (uint64_t i = 0; i < chunks; i++) inputs[i] = p + kChunkLen * i;
    internal::Current()(inputs, chunks, kChunkLen / kBlockLen, key, counter, true, flags,
                        internal::kChunkStart, internal::kChunkEnd, cvs);
    ReduceParents(cvs, chunks, key, flags, out);
    return;
  }
  uint32_t left[8], right[8];
  uint64_t half = chunks / 2;
  SubtreeCV(p, half, counter, key, flags, left);
  SubtreeCV(p + half * kChunkLen, half, counter + half, key, flags, right);
  ChainingValue(ParentOutput(left, right, key, flags), out);
}

// SubtreeCV over up to `threads` tasks: the subtree splits into equal parts (a power of two of
// them), all but the first hashed by tasks of the pool and the first by the caller, which then
// waits for the rest. The parts are plain computation on memory the caller holds, so the wait
// always ends.
void SubtreeCVParallel(const uint8_t* p, uint64_t chunks, uint64_t counter, const uint32_t key[8],
                       uint32_t flags, int threads, uint32_t out[8]) {
  uint64_t parts = std::bit_floor(static_cast<uint64_t>(std::max(threads, 1)));
  parts = std::min<uint64_t>(parts, std::bit_floor(std::max<uint64_t>(chunks / kTaskChunks, 1)));
  if (parts <= 1) {
    SubtreeCV(p, chunks, counter, key, flags, out);
    return;
  }
  uint64_t per = chunks / parts;
  std::vector<uint8_t> cvs(32 * parts);
  // Each task holds the latch, so it outlives the last count_down even after the wait returns.
  auto done = std::make_shared<std::latch>(static_cast<ptrdiff_t>(parts - 1));
  uint8_t* slots = cvs.data();
  for (uint64_t i = 1; i < parts; i++) {
    base::task::Start([=] {
      uint32_t cv[8];
      SubtreeCV(p + i * per * kChunkLen, per, counter + i * per, key, flags, cv);
      std::memcpy(slots + 32 * i, cv, 32);
      done->count_down();
    });
  }
  uint32_t cv[8];
  SubtreeCV(p, per, counter, key, flags, cv);
  std::memcpy(cvs.data(), cv, 32);
  done->wait();
  // Join the parts' values pairwise, level by level.
  for (uint64_t count = parts; count > 1; count /= 2) {
    for (uint64_t i = 0; i < count / 2; i++) {
      uint32_t l[8], r[8], joined[8];
      ToWords(cvs.data() + 64 * i, l);
      ToWords(cvs.data() + 64 * i + 32, r);
      ChainingValue(ParentOutput(l, r, key, flags), joined);
      std::memcpy(cvs.data() + 32 * i, joined, 32);
    }
  }
  ToWords(cvs.data(), out);
}

}  // namespace

void OutputReader::Read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    uint32_t words[16];
    internal::Compress(root_.cv, root_.block, position_ / kBlockLen, root_.block_len,
                       root_.flags | internal::kRoot, words);
    uint8_t block[kBlockLen];
    for (int i = 0; i < 16; i++) internal::Store32(block + 4 * i, words[i]);
    size_t at = position_ % kBlockLen;
    size_t take = std::min(kBlockLen - at, out.size() - done);
    std::memcpy(out.data() + done, block + at, take);
    done += take;
    position_ += take;
  }
}

Hasher::Hasher() : Hasher(internal::kIV, 0) {}

Hasher::Hasher(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof(key_));
  ResetChunk(chunk_, key_, 0, flags_);
}

Hasher Hasher::Keyed(std::span<const uint8_t, kKeyLen> key) {
  uint32_t words[8];
  KeyWords(key, words);
  return Hasher(words, internal::kKeyedHash);
}

Hasher Hasher::DeriveKey(std::string_view context) {
  Hasher ctx(internal::kIV, internal::kDeriveKeyContext);
  ctx.Update(context);
  Digest context_key = ctx.Sum();
  uint32_t words[8];
  KeyWords(context_key, words);
  return Hasher(words, internal::kDeriveKeyMaterial);
}

void Hasher::Reset() {
  ResetChunk(chunk_, key_, 0, flags_);
  stack_len_ = 0;
}

void Hasher::PushSubtree(const uint32_t cv[8], uint64_t chunks_after, int level) {
  uint32_t node[8];
  std::memcpy(node, cv, sizeof(node));
  // Every subtree below a finished larger one joins it: the count of chunks hashed so far says
  // which levels are complete.
  for (uint64_t t = chunks_after >> level; (t & 1) == 0; t >>= 1) {
    stack_len_--;
    ChainingValue(ParentOutput(stack_[stack_len_], node, key_, flags_), node);
  }
  std::memcpy(stack_[stack_len_++], node, sizeof(node));
}

Hasher& Hasher::Update(const void* data, size_t n) {
  return UpdateWith(static_cast<const uint8_t*>(data), n, 1);
}

Hasher& Hasher::UpdateParallel(std::span<const uint8_t> data, int threads) {
  // Asking for the processor count reads a file: once per process.
  static const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (threads <= 0) threads = processors;
  return UpdateWith(data.data(), data.size(), threads);
}

Hasher& Hasher::UpdateWith(const uint8_t* p, size_t n, int threads) {
  while (n > 0) {
    if (chunk_.Len() == kChunkLen) {
      // A full chunk with more input after it is finished.
      uint32_t cv[8];
      ChainingValue(ChunkOutput(chunk_), cv);
      uint64_t next = chunk_.counter + 1;
      PushSubtree(cv, next, 0);
      ResetChunk(chunk_, key_, next, flags_);
    }
    if (chunk_.Len() == 0 && n > kChunkLen) {
      // The largest run of whole chunks that leaves input after it and sits on a boundary of
      // its own size in the tree.
      uint64_t chunks = std::bit_floor((n - 1) / kChunkLen);
      uint64_t counter = chunk_.counter;
      if (counter != 0) chunks = std::min(chunks, counter & (~counter + 1));
      uint32_t cv[8];
      SubtreeCVParallel(p, chunks, counter, key_, flags_, threads, cv);
      PushSubtree(cv, counter + chunks, std::countr_zero(chunks));
      ResetChunk(chunk_, key_, counter + chunks, flags_);
      p += chunks * kChunkLen;
      n -= chunks * kChunkLen;
      continue;
    }
    size_t take = std::min(n, kChunkLen - chunk_.Len());
    UpdateChunk(chunk_, p, take);
    p += take;
    n -= take;
  }
  return *this;
}

internal::Output Hasher::RootOutput() const {
  internal::Output out = ChunkOutput(chunk_);
  for (size_t i = stack_len_; i-- > 0;) {
    uint32_t cv[8];
    ChainingValue(out, cv);
    out = ParentOutput(stack_[i], cv, key_, flags_);
  }
  return out;
}

void Hasher::Finalize(std::span<uint8_t> out) const { Output().Read(out); }

Digest Hasher::Sum() const {
  Digest d;
  Finalize(d);
  return d;
}

Digest Hash(std::span<const uint8_t> data) { return Hasher().Update(data).Sum(); }
Digest Hash(std::string_view data) { return Hasher().Update(data).Sum(); }

Digest KeyedHash(std::span<const uint8_t, kKeyLen> key, std::span<const uint8_t> data) {
  return Hasher::Keyed(key).Update(data).Sum();
}

void DeriveKey(std::string_view context, std::span<const uint8_t> material,
               std::span<uint8_t> out) {
  Hasher::DeriveKey(context).Update(material).Finalize(out);
}

}  // namespace util::blake3
