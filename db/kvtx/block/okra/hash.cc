// Digests, the boundary rule and the package's error values.
#include <memory>
#include <mutex>
#include <vector>

#include "db/kvtx/block/okra/okra.h"
#include "net/hash/sha256/sha256.h"

namespace db::kvtx::block::okra {

namespace errors = base::errors;

const Error ErrEmptyRootHeight = errors::New("okra empty root cannot have height");
const Error ErrRootMetadata = errors::New("okra root metadata is invalid");
const Error ErrPageMetadata = errors::New("okra page metadata is invalid");
const Error ErrEntryMetadata = errors::New("okra entry metadata is invalid");
const Error ErrUnsorted = errors::New("okra entries must be strictly sorted");
const Error ErrMalformedPage = errors::New("okra page: malformed encoding");
const Error ErrSalvageStopped = errors::New("salvage walk stopped");
const Error ErrMaxHeight = errors::New("okra tree exceeded maximum height");

namespace {

using Hasher = net::hash::sha256::Hasher;

// A pool of SHA-256 states, so that digests allocate nothing in the steady state.
class HasherPool {
 public:
  std::unique_ptr<Hasher> Borrow() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto h = std::move(free_.back());
        free_.pop_back();
        return h;
      }
    }
    return net::hash::sha256::New();
  }
  void Release(std::unique_ptr<Hasher> h) {
    h->Reset();
    std::lock_guard lock(mu_);
    if (free_.size() < 64) free_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Hasher>> free_;
};

HasherPool& Pool() {
  static HasherPool* pool = new HasherPool();
  return *pool;
}

// A borrowed state, given back on every way out.
class Digest {
 public:
  Digest() : h_(Pool().Borrow()) {}
  ~Digest() { Pool().Release(std::move(h_)); }
  void Write(std::string_view s) { h_->Write(s); }
  void BE32(uint32_t v) {
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    h_->Write(std::string_view(b, 4));
  }
  void BE64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = char(v >> (56 - 8 * i));
    h_->Write(std::string_view(b, 8));
  }
  void Byte(bool v) {
    char b = v ? 1 : 0;
    h_->Write(std::string_view(&b, 1));
  }
  std::string Finish() {
    std::string sum;
    h_->Sum(sum);
    sum.resize(kHashSize);
    return sum;
  }

 private:
  std::unique_ptr<Hasher> h_;
};

constexpr uint64_t kMaxLen = 0xffffffffu;

}  // namespace

Result<std::string> OkraDigest(std::span<const std::string_view> parts) {
  Digest d;
  for (std::string_view p : parts) d.Write(p);
  return d.Finish();
}

std::string MustAnchorHash() {
  Digest d;
  return d.Finish();
}

Result<std::string> HashKeyValue(std::string_view key, std::string_view value) {
  if (key.size() > kMaxLen || value.size() > kMaxLen) {
    return errors::Fail(errors::New("okra hash input exceeds uint32 length"));
  }
  Digest d;
  d.BE32(static_cast<uint32_t>(key.size()));
  d.Write(key);
  d.BE32(static_cast<uint32_t>(value.size()));
  d.Write(value);
  return d.Finish();
}

Result<std::string> HashLeaf(std::string_view key, const bk::BlockRef* value_ref, bool is_blob) {
  std::string v(1, is_blob ? '\x01' : '\x00');
  if (value_ref) v += value_ref->MarshalVT();
  return HashKeyValue(key, v);
}

Result<std::string> HashBuildEntry(std::string_view key, const bk::BlockRef* value_ref,
                                   bool is_blob, const bk::blob::Blob* value_blob) {
  if (value_blob) {
    std::string v(1, '\x02');
    v += value_blob->MarshalVT();
    return HashKeyValue(key, v);
  }
  return HashLeaf(key, value_ref, is_blob);
}

Result<std::string> HashEntryRange(std::span<const proto::runtime::Owned<Entry>> entries) {
  Digest d;
  for (const auto& e : entries) {
    if (e) d.Write(e->hash);
  }
  return d.Finish();
}

Result<std::string> HashPage(const Page* page) {
  const Page& p = proto::runtime::OrDefault(page);
  if (p.lower_bound.size() > kMaxLen || p.upper_bound.size() > kMaxLen) {
    return errors::Fail(errors::New("okra page bound exceeds uint32 length"));
  }
  Digest d;
  d.BE32(p.level);
  d.Byte(p.starts_at_anchor);
  d.BE32(static_cast<uint32_t>(p.lower_bound.size()));
  d.Write(p.lower_bound);
  d.BE32(static_cast<uint32_t>(p.upper_bound.size()));
  d.Write(p.upper_bound);
  d.BE64(p.size);
  for (const auto& e : p.entries) {
    if (!e) {
      d.Byte(false);
      d.BE32(0);
      d.BE64(0);
      continue;
    }
    if (e->key.size() > kMaxLen) {
      return errors::Fail(errors::New("okra entry key exceeds uint32 length"));
    }
    d.Byte(e->anchor);
    d.BE32(static_cast<uint32_t>(e->key.size()));
    d.Write(e->key);
    d.Write(e->hash);
    d.BE64(e->size);
  }
  return d.Finish();
}

bool IsBoundary(std::string_view hash) {
  if (hash.size() < 4) return false;
  uint32_t v = (uint32_t(uint8_t(hash[0])) << 24) | (uint32_t(uint8_t(hash[1])) << 16) |
               (uint32_t(uint8_t(hash[2])) << 8) | uint32_t(uint8_t(hash[3]));
  return v < kBoundaryThreshold;
}

bool EntryStartsPage(const Entry* e) { return e && (e->anchor || IsBoundary(e->hash)); }

}  // namespace db::kvtx::block::okra
