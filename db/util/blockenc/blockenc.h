// Block ciphers: seal and open one block's bytes under a 32-byte key, deterministically.
//
// The nonce of a sealed block is derived from the plaintext under the key (a keyed hash), so one
// plaintext sealed under one key always gives the same bytes and content addressing still
// deduplicates encrypted blocks, while without the key a sealed block tells nothing about a
// guessed plaintext. Opening never derives a nonce: it reads it from the front of the data. No
// length, version or key id is stored; the configuration names the cipher.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "db/util/blockenc/blockenc.pb.h"

namespace db::util::blockenc {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr size_t kKeySize = 32;

// The derive-key context of the 24-byte nonces of XChaCha20-Poly1305 and the secret box (52
// bytes) and the context of the 12-byte AES-256-GCM nonces (59 bytes). Stored blocks do not
// depend on them (the nonce is read from the data), but equal plaintexts deduplicate only while
// they stay the same.
inline constexpr std::string_view kNonceContextBlake3 =
    "ostravine block encryption: xchacha20 nonce, 2026 v1";
inline constexpr std::string_view kNonceContextSHA256 =
    "ostravine block encryption: aes-256-gcm nonce 2026-12-17 v1";
static_assert(kNonceContextBlake3.size() == 52);
static_assert(kNonceContextSHA256.size() == 59);

// Makes a buffer of exactly n bytes for a method's whole output.
using AllocFn = std::function<std::string(size_t)>;
// A new zero-filled buffer.
std::string DefaultAllocFn(size_t n);

// Seals and opens blocks. An instance belongs to one call at a time (it keeps cipher state);
// callers that share a method across tasks keep a pool of them.
class Method {
 public:
  virtual ~Method() = default;
  virtual Result<std::string> Decrypt(const AllocFn& alloc, std::string_view data) = 0;
  virtual Result<std::string> Encrypt(const AllocFn& alloc, std::string_view data) = 0;
};
using MethodPtr = std::unique_ptr<Method>;

// UNKNOWN and NONE give the copying method and ignore the key.
Result<MethodPtr> BuildBlockEnc(BlockEnc kind, std::string_view key);
Result<MethodPtr> NewXChaCha20Poly1305(std::string_view key);
Result<MethodPtr> NewAES256GCM(std::string_view key);
Result<MethodPtr> NewSecretBox(std::string_view key);
MethodPtr NewNoop();

// The key size a cipher requires; the copying kinds have none.
Error ValidateKeySize(BlockEnc kind, size_t size);
// "unknown blockenc type: %s" outside 0 to 4.
Error Validate(BlockEnc kind);

// The 24-byte nonce: BLAKE3 keyed by the key derived from the nonce context and the cipher key,
// over the plaintext.
void DeriveNonceBlake3(std::span<const uint8_t, kKeySize> key, std::string_view plaintext,
                       std::span<uint8_t> nonce);
// The 12-byte nonce: HMAC-SHA-256 under the cipher key of the nonce context, a zero byte, the
// plaintext and the 8-byte big-endian counter 0.
void DeriveNonceSHA256(std::span<const uint8_t, kKeySize> key, std::string_view plaintext,
                       std::span<uint8_t> nonce);
// Fills out with SHA-256(context, 0x00, material, counter as 8 bytes big-endian) for counters
// 0, 1, ... in turn.
void DeriveKeySHA256(std::string_view context, std::string_view material, std::span<uint8_t> out);

extern const Error ErrKeyTooShort;        // "key too short"
extern const Error ErrMessageTooShort;    // "message too short"
extern const Error ErrDecryptFailed;      // "failed to decrypt message"
extern const Error ErrAuthFailedGCM;      // "cipher: message authentication failed"
extern const Error ErrAuthFailedXChaCha;  // "chacha20poly1305: message authentication failed"

}  // namespace db::util::blockenc
