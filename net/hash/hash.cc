#include "net/hash/hash.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "util/base58/base58.h"
#include "util/blake3/blake3.h"

namespace net::hash {

namespace errors = base::errors;

const Error ErrUnsupportedHashType = errors::New("unsupported hash type");
const Error ErrHashMismatch = errors::New("hash mismatch");

UnsupportedHashTypeError::UnsupportedHashTypeError(HashType t)
    : hash_type_(t), message_("hash type unknown: " + String(t)) {}

std::span<const Error> UnsupportedHashTypeError::Unwrap() const {
  return std::span<const Error>(&ErrUnsupportedHashType, 1);
}

Error NewUnsupportedHashTypeError(HashType t) { return errors::Make<UnsupportedHashTypeError>(t); }

namespace {

class Sha1Hasher final : public Hasher {
 public:
  Sha1Hasher() { SHA1_Init(&ctx_); }
  void Write(std::span<const uint8_t> data) override {
    SHA1_Update(&ctx_, data.data(), data.size());
  }
  using Hasher::Write;
  void Sum(std::string& out) const override {
    SHA_CTX copy = ctx_;
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1_Final(d, &copy);
    out.append(reinterpret_cast<const char*>(d), sizeof d);
  }
  void Reset() override { SHA1_Init(&ctx_); }
  size_t Size() const override { return SHA_DIGEST_LENGTH; }
  size_t BlockSize() const override { return SHA_CBLOCK; }

 private:
  SHA_CTX ctx_;
};

class Blake3Hasher final : public Hasher {
 public:
  void Write(std::span<const uint8_t> data) override { h_.Update(data); }
  using Hasher::Write;
  void Sum(std::string& out) const override {
    uint8_t d[32];
    h_.Finalize(std::span<uint8_t>(d, sizeof d));
    out.append(reinterpret_cast<const char*>(d), sizeof d);
  }
  void Reset() override { h_.Reset(); }
  size_t Size() const override { return 32; }
  size_t BlockSize() const override { return 64; }

 private:
  ::util::blake3::Hasher h_;
};

std::string_view AsChars(const std::array<uint8_t, 32>& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
}

}  // namespace

Error Validate(HashType t) {
  if (t >= HashType_UNKNOWN && t <= HashType_BLAKE3) return nullptr;
  return NewUnsupportedHashTypeError(t);
}

size_t GetHashLen(HashType t) {
  switch (t) {
    case HashType_SHA256:
    case HashType_BLAKE3:
      return 32;
    case HashType_SHA1:
      return 20;
    default:
      return 0;
  }
}

Result<std::unique_ptr<Hasher>> BuildHasher(HashType t) {
  switch (t) {
    case HashType_SHA256:
      return sha256::New();
    case HashType_SHA1:
      return std::make_unique<Sha1Hasher>();
    case HashType_BLAKE3:
      return std::make_unique<Blake3Hasher>();
    default:
      return errors::Fail(NewUnsupportedHashTypeError(t));
  }
}

Result<std::string> SumDigest(HashType t, std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  switch (t) {
    case HashType_SHA256:
      return std::string(AsChars(sha256::Sum256(data)));
    case HashType_SHA1: {
      std::string out(SHA_DIGEST_LENGTH, '\0');
      SHA_CTX ctx;
      SHA1_Init(&ctx);
      SHA1_Update(&ctx, p, data.size());
      SHA1_Final(reinterpret_cast<uint8_t*>(out.data()), &ctx);
      return out;
    }
    case HashType_BLAKE3:
      return std::string(AsChars(::util::blake3::Hash(data)));
    default:
      return errors::Fail(NewUnsupportedHashTypeError(t));
  }
}

Hash NewHash(HashType t, std::string digest) {
  Hash h;
  h.hash_type = t;
  h.hash = std::move(digest);
  return h;
}

Result<Hash> Sum(HashType t, std::string_view data) {
  auto digest = SumDigest(t, data);
  if (!digest) return errors::Fail(digest.error());
  return NewHash(t, std::move(*digest));
}

Error Validate(const Hash* h) {
  const Hash& r = proto::runtime::OrDefault(h);
  if (Error err = Validate(r.hash_type)) return err;
  size_t want = GetHashLen(r.hash_type);
  if (r.hash.size() != want) {
    return errors::Errorf("expected hash length {} != {}", want, r.hash.size());
  }
  return nullptr;
}

std::pair<std::string, Error> VerifyData(const Hash* h, std::string_view data) {
  const Hash& r = proto::runtime::OrDefault(h);
  auto digest = SumDigest(r.hash_type, data);
  if (!digest) return {std::string(), digest.error()};
  if (*digest == r.hash) return {std::move(*digest), nullptr};
  return {std::move(*digest), ErrHashMismatch};
}

bool CompareHash(const Hash* a, const Hash* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->hash_type == b->hash_type && a->hash == b->hash;
}

std::unique_ptr<Hash> Clone(const Hash* h) {
  if (h == nullptr) return nullptr;
  return std::make_unique<Hash>(NewHash(h->hash_type, h->hash));
}

bool IsEmpty(const Hash* h) {
  return h == nullptr || h->hash_type == HashType_UNKNOWN || h->hash.empty();
}

std::string MarshalDigest(const Hash* h) {
  if (h == nullptr) return std::string();
  return h->MarshalVT();
}

std::string MarshalString(const Hash* h) {
  if (h == nullptr) return std::string();
  return ::util::base58::Encode(h->MarshalVT());
}

Error ParseFromB58(Hash* h, std::string_view text) {
  auto bytes = ::util::base58::Decode(text);
  if (!bytes) return bytes.error();
  return h->UnmarshalVT(*bytes);
}

}  // namespace net::hash
