#include "net/crypto/crypto.h"

#include <sodium.h>

#include <cstring>

#include "util/scrub/scrub.h"

namespace net::crypto {

namespace errors = base::errors;

const Error ErrBadKeyType = errors::New("invalid or unsupported key type");
const Error ErrNilPrivateKey = errors::New("private key is nil");
const Error ErrNilPublicKey = errors::New("public key is nil");

namespace {

const Error kErrPubKeySize = errors::New("expect ed25519 public key data size to be 32");
const Error kErrNotRedundant = errors::New("expected redundant ed25519 public key to be redundant");

// libsodium chooses its implementations once, before the first key is used.
[[maybe_unused]] const int kSodiumReady = sodium_init();

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Same type, both raw forms readable, equal bytes compared in constant time.
bool BasicEquals(const Key& a, const Key& b) {
  if (a.Type() != b.Type()) return false;
  auto ra = a.Raw();
  auto rb = b.Raw();
  bool eq = ra && rb && ra->size() == rb->size() &&
            sodium_memcmp(ra->data(), rb->data(), ra->size()) == 0;
  if (ra) ::util::scrub::Scrub(std::span<char>(ra->data(), ra->size()));
  if (rb) ::util::scrub::Scrub(std::span<char>(rb->data(), rb->size()));
  return eq;
}

class SodiumRandom final : public base::conn::Reader {
 public:
  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    randombytes_buf(buf.data(), buf.size());
    return {buf.size(), nullptr};
  }
};

// Encodes a key record of either kind (both have the same two fields).
template <class Rec>
std::string EncodeKeyRecord(KeyType t, std::string data) {
  Rec rec;
  rec.key_type = t;
  rec.data = std::move(data);
  std::string out = rec.MarshalVT();
  ::util::scrub::Scrub(std::span<char>(rec.data.data(), rec.data.size()));
  return out;
}

}  // namespace

Ed25519PublicKey::Ed25519PublicKey(std::span<const uint8_t, kEd25519PublicKeySize> k) {
  std::memcpy(k_.data(), k.data(), k_.size());
}

bool Ed25519PublicKey::Equals(const Key& other) const {
  if (const auto* o = dynamic_cast<const Ed25519PublicKey*>(&other)) {
    return sodium_memcmp(k_.data(), o->k_.data(), k_.size()) == 0;
  }
  return BasicEquals(*this, other);
}

Result<std::string> Ed25519PublicKey::Raw() const {
  return std::string(reinterpret_cast<const char*>(k_.data()), k_.size());
}

Result<bool> Ed25519PublicKey::Verify(std::string_view data, std::string_view sig) const {
  if (sig.size() != kEd25519SignatureSize) return false;
  return crypto_sign_verify_detached(Bytes(sig), Bytes(data), data.size(), k_.data()) == 0;
}

Ed25519PrivateKey::Ed25519PrivateKey(std::span<const uint8_t, kEd25519PrivateKeySize> k) {
  std::memcpy(k_.data(), k.data(), k_.size());
  pub_ = std::make_shared<Ed25519PublicKey>(
      std::span<const uint8_t, kEd25519PublicKeySize>(k_.data() + kEd25519SeedSize, 32));
}

Ed25519PrivateKey::~Ed25519PrivateKey() { ::util::scrub::Scrub(k_); }

bool Ed25519PrivateKey::Equals(const Key& other) const {
  if (const auto* o = dynamic_cast<const Ed25519PrivateKey*>(&other)) {
    return sodium_memcmp(k_.data(), o->k_.data(), k_.size()) == 0;
  }
  return BasicEquals(*this, other);
}

Result<std::string> Ed25519PrivateKey::Raw() const {
  return std::string(reinterpret_cast<const char*>(k_.data()), k_.size());
}

Result<std::string> Ed25519PrivateKey::Sign(std::string_view data) const {
  std::string sig(kEd25519SignatureSize, '\0');
  crypto_sign_detached(reinterpret_cast<uint8_t*>(sig.data()), nullptr, Bytes(data), data.size(),
                       k_.data());
  return sig;
}

base::conn::Reader& SystemRandom() {
  static SodiumRandom random;
  return random;
}

KeyPair Ed25519KeyFromSeed(std::span<const uint8_t, kEd25519SeedSize> seed) {
  std::array<uint8_t, kEd25519PublicKeySize> pk;
  std::array<uint8_t, kEd25519PrivateKeySize> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  auto priv = std::make_shared<Ed25519PrivateKey>(sk);
  ::util::scrub::Scrub(sk);
  return KeyPair{priv, priv->GetPublic()};
}

Result<KeyPair> GenerateEd25519Key(base::conn::Reader& random) {
  std::array<uint8_t, kEd25519SeedSize> seed;
  if (Error err = base::conn::ReadFull(random, seed)) {
    ::util::scrub::Scrub(seed);
    return errors::Fail(err);
  }
  KeyPair pair = Ed25519KeyFromSeed(seed);
  ::util::scrub::Scrub(seed);
  return pair;
}

Result<PubKeyPtr> UnmarshalEd25519PublicKey(std::string_view data) {
  if (data.size() != kEd25519PublicKeySize) return errors::Fail(kErrPubKeySize);
  return std::make_shared<Ed25519PublicKey>(
      std::span<const uint8_t, kEd25519PublicKeySize>(Bytes(data), kEd25519PublicKeySize));
}

Result<PrivKeyPtr> UnmarshalEd25519PrivateKey(std::string_view data) {
  if (data.size() == kEd25519PrivateKeySize + kEd25519PublicKeySize) {
    // Every byte pair is folded in before the verdict is read.
    if (sodium_memcmp(Bytes(data) + 32, Bytes(data) + 64, 32) != 0) {
      return errors::Fail(kErrNotRedundant);
    }
  } else if (data.size() != kEd25519PrivateKeySize) {
    return errors::Fail(
        errors::Errorf("expected ed25519 data size to be {} or {}, got {}", kEd25519PrivateKeySize,
                       kEd25519PrivateKeySize + kEd25519PublicKeySize, data.size()));
  }
  return std::make_shared<Ed25519PrivateKey>(
      std::span<const uint8_t, kEd25519PrivateKeySize>(Bytes(data), kEd25519PrivateKeySize));
}

Result<PubKeyPtr> PublicKeyFromProto(const PublicKey* rec) {
  const PublicKey& r = proto::runtime::OrDefault(rec);
  switch (r.key_type) {
    case Ed25519:
      return UnmarshalEd25519PublicKey(r.data);
    default:
      return errors::Fail(ErrBadKeyType);
  }
}

Result<PubKeyPtr> UnmarshalPublicKey(std::string_view data) {
  PublicKey rec;
  if (Error err = rec.UnmarshalVT(data)) return errors::Fail(err);
  return PublicKeyFromProto(&rec);
}

Result<PublicKey> PublicKeyToProto(const PubKey& key) {
  auto raw = key.Raw();
  if (!raw) return errors::Fail(raw.error());
  PublicKey rec;
  rec.key_type = key.Type();
  rec.data = std::move(*raw);
  return rec;
}

Result<std::string> MarshalPublicKey(const PubKey& key) {
  auto raw = key.Raw();
  if (!raw) return errors::Fail(raw.error());
  return EncodeKeyRecord<PublicKey>(key.Type(), std::move(*raw));
}

Result<PrivKeyPtr> UnmarshalPrivateKey(std::string_view data) {
  PrivateKey rec;
  Error err = rec.UnmarshalVT(data);
  Result<PrivKeyPtr> out = errors::Fail(ErrBadKeyType);
  if (err) {
    out = errors::Fail(err);
  } else if (rec.key_type == Ed25519) {
    out = UnmarshalEd25519PrivateKey(rec.data);
  }
  ::util::scrub::Scrub(std::span<char>(rec.data.data(), rec.data.size()));
  return out;
}

Result<std::string> MarshalPrivateKey(const PrivKey& key) {
  auto raw = key.Raw();
  if (!raw) return errors::Fail(raw.error());
  return EncodeKeyRecord<PrivateKey>(key.Type(), std::move(*raw));
}

Result<std::span<const uint8_t, kEd25519PublicKeySize>> PubKeyToStdKey(const PubKey* key) {
  if (key == nullptr) return errors::Fail(ErrNilPublicKey);
  const auto* k = dynamic_cast<const Ed25519PublicKey*>(key);
  if (k == nullptr) return errors::Fail(ErrBadKeyType);
  return k->GetStdKey();
}

Result<std::span<const uint8_t, kEd25519PrivateKeySize>> PrivKeyToStdKey(const PrivKey* key) {
  if (key == nullptr) return errors::Fail(ErrNilPrivateKey);
  const auto* k = dynamic_cast<const Ed25519PrivateKey*>(key);
  if (k == nullptr) return errors::Fail(ErrBadKeyType);
  return k->GetStdKey();
}

}  // namespace net::crypto
