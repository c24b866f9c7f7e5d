// Keys: the key abstraction every identity is handled through, the records that carry a key,
// and the Ed25519 keys (RFC 8032) that are the only kind built here.
//
//   auto pair = net::crypto::GenerateEd25519Key(net::crypto::SystemRandom());
//   auto sig = pair->priv->Sign(data);                    // 64 bytes
//   auto ok = pair->pub->Verify(data, *sig);               // Result<bool>
//   auto bytes = net::crypto::MarshalPublicKey(*pair->pub);  // 08 01 12 20 + 32 key bytes
//
// Keys are immutable once made and may be shared between tasks; they are handed out as
// shared_ptr<const ...>. Private key bytes are wiped when the key goes away.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/conn/conn.h"
#include "base/errors/errors.h"
#include "net/crypto/crypto.pb.h"

namespace net::crypto {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kEd25519SeedSize = 32;

// "invalid or unsupported key type"
extern const Error ErrBadKeyType;
// "private key is nil"
extern const Error ErrNilPrivateKey;
// "public key is nil"
extern const Error ErrNilPublicKey;

class Key {
 public:
  virtual ~Key() = default;
  // True when other is the same key: the same type and equal raw bytes (compared in constant
  // time). A public key never equals a private key.
  virtual bool Equals(const Key& other) const = 0;
  // The raw key bytes.
  virtual Result<std::string> Raw() const = 0;
  virtual KeyType Type() const = 0;
};

class PubKey : public Key {
 public:
  // Whether sig is a valid signature of data under this key. A malformed signature is a false
  // verdict, not an error.
  virtual Result<bool> Verify(std::string_view data, std::string_view sig) const = 0;
};

class PrivKey : public Key {
 public:
  virtual std::shared_ptr<const PubKey> GetPublic() const = 0;
  virtual Result<std::string> Sign(std::string_view data) const = 0;
};

using PubKeyPtr = std::shared_ptr<const PubKey>;
using PrivKeyPtr = std::shared_ptr<const PrivKey>;

class Ed25519PublicKey final : public PubKey {
 public:
  explicit Ed25519PublicKey(std::span<const uint8_t, kEd25519PublicKeySize> k);
  bool Equals(const Key& other) const override;
  // The 32 bytes; never fails.
  Result<std::string> Raw() const override;
  KeyType Type() const override { return Ed25519; }
  // Pure Ed25519 (no context, no prehash); the error is always null.
  Result<bool> Verify(std::string_view data, std::string_view sig) const override;
  // The key in libsodium's form (the 32 bytes themselves).
  std::span<const uint8_t, kEd25519PublicKeySize> GetStdKey() const { return k_; }

 private:
  std::array<uint8_t, kEd25519PublicKeySize> k_;
};

class Ed25519PrivateKey final : public PrivKey {
 public:
  // k is the seed followed by the public key; the public half is not recomputed.
  explicit Ed25519PrivateKey(std::span<const uint8_t, kEd25519PrivateKeySize> k);
  ~Ed25519PrivateKey() override;
  Ed25519PrivateKey(const Ed25519PrivateKey&) = delete;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = delete;

  bool Equals(const Key& other) const override;
  // A fresh copy of the 64 bytes; the caller wipes it when done. Never fails.
  Result<std::string> Raw() const override;
  KeyType Type() const override { return Ed25519; }
  // The public key over the last 32 bytes.
  PubKeyPtr GetPublic() const override { return pub_; }
  // The 64-byte pure Ed25519 signature of data; never fails.
  Result<std::string> Sign(std::string_view data) const override;
  // The key in libsodium's form (seed then public key), valid while the key lives.
  std::span<const uint8_t, kEd25519PrivateKeySize> GetStdKey() const { return k_; }

 private:
  std::array<uint8_t, kEd25519PrivateKeySize> k_;
  PubKeyPtr pub_;
};

struct KeyPair {
  PrivKeyPtr priv;
  PubKeyPtr pub;
};

// The system's cryptographic random source (libsodium's). Never fails; shared by all tasks.
base::conn::Reader& SystemRandom();

// A new key pair from 32 bytes of random; only the random source's failure comes back.
Result<KeyPair> GenerateEd25519Key(base::conn::Reader& random);
// The key pair that RFC 8032 key generation gives for the seed.
KeyPair Ed25519KeyFromSeed(std::span<const uint8_t, kEd25519SeedSize> seed);

// Decodes an encoded PublicKey record and builds its key.
Result<PubKeyPtr> UnmarshalPublicKey(std::string_view data);
// The key of a record (null reads as type RSA with no data); ErrBadKeyType for a type without
// a decoder.
Result<PubKeyPtr> PublicKeyFromProto(const PublicKey* rec);
// The encoded PublicKey record of the key (36 bytes for Ed25519).
Result<std::string> MarshalPublicKey(const PubKey& key);
Result<PublicKey> PublicKeyToProto(const PubKey& key);

// Decodes an encoded PrivateKey record and builds its key.
Result<PrivKeyPtr> UnmarshalPrivateKey(std::string_view data);
// The encoded PrivateKey record of the key (68 bytes for Ed25519); the caller wipes it.
Result<std::string> MarshalPrivateKey(const PrivKey& key);

// Exactly 32 bytes: "expect ed25519 public key data size to be 32" otherwise.
Result<PubKeyPtr> UnmarshalEd25519PublicKey(std::string_view data);
// 64 bytes (seed and public key), or 96 (the 64 and the public key again, which must match):
// "expected redundant ed25519 public key to be redundant" when it does not, and
// "expected ed25519 data size to be 64 or 96, got %d" for any other length.
Result<PrivKeyPtr> UnmarshalEd25519PrivateKey(std::string_view data);

// The key in libsodium's form, viewing the key's own bytes: ErrNilPublicKey / ErrNilPrivateKey
// for no key, ErrBadKeyType for a key that is not one of the Ed25519 keys above.
Result<std::span<const uint8_t, kEd25519PublicKeySize>> PubKeyToStdKey(const PubKey* key);
Result<std::span<const uint8_t, kEd25519PrivateKeySize>> PrivKeyToStdKey(const PrivKey* key);

}  // namespace net::crypto
