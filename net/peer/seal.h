// Sealing data to a peer's Ed25519 public key.
//
//   auto sealed = net::peer::EncryptToPubKey(pub, "myapp/grant v1", secret);
//   auto plain = net::peer::DecryptWithPrivKey(priv, "myapp/grant v1", *sealed);
//
// Both keys are turned into X25519 keys; a shared secret is agreed with an ephemeral key; the
// plaintext is compressed (s2 block format) and sealed with XChaCha20-Poly1305. No random source
// is used: the ephemeral key, the nonce and the header mask key are derived with BLAKE3 from the
// plaintext, the recipient's key and the caller's context, and the recipient checks on opening
// that the ephemeral key really follows from the plaintext.
//
// Because sealing is deterministic, the same plaintext sealed to the same key under the same
// context gives the same bytes, and anyone who can guess the plaintext can confirm the guess
// from the public key alone. Seal only high-entropy payloads (keys, grants, shares) this way,
// never low-entropy ones such as passwords or short texts.
//
// The sealed message (52 + c bytes for c bytes of compressed plaintext):
//   0   4       the first 4 bytes of the nonce
//   4   16      bytes 0-15 of the ephemeral Ed25519 public key, one AES-256 block under the mask
//   key 20  16      bytes 16-31 of the ephemeral Ed25519 public key, in clear 36  c + 16  the AEAD
//   ciphertext of the compressed plaintext and its tag; the additional data
//               is the clear ephemeral public key
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/crypto/crypto.h"
#include "net/peer/id.h"

namespace net::peer {

// The fixed prefixes of the three BLAKE3 key-derivation contexts; the caller's context follows
// each. Sealed data depends on them: they never change.
inline constexpr std::string_view kSealEphemeralPrefix = "skyrail peer seal 2026 eph seed ";
inline constexpr std::string_view kSealNoncePrefix = "skyrail peer seal 2026 nonce material ";
inline constexpr std::string_view kSealMaskPrefix = "skyrail peer seal 2026 header mask key ";
static_assert(kSealEphemeralPrefix.size() == 32);
static_assert(kSealNoncePrefix.size() == 38);
static_assert(kSealMaskPrefix.size() == 39);

// Prefix, masked and clear key halves, and tag.
inline constexpr size_t kSealOverhead = 52;
// The largest plaintext that is sealed or opened. Callers seal small records; the bound keeps a
// hostile message from making the opener allocate what its compressed size does not justify.
inline constexpr size_t kMaxSealedPlaintext = size_t{64} << 20;

// "message too short"
extern const Error ErrMessageTooShort;
// "invalid ed25519 public key for curve25519"
extern const Error ErrInvalidCurvePoint;
// "message authentication failed": the AEAD refused the ciphertext.
extern const Error ErrMessageAuthentication;
// "sealed plaintext too large": over kMaxSealedPlaintext.
extern const Error ErrPlaintextTooLarge;
// "key agreement gave no shared secret"
extern const Error ErrKeyAgreement;

// Seals plaintext to a 32-byte Ed25519 public key under context.
Result<std::string> EncryptToEd25519(std::span<const uint8_t> pub, std::string_view context,
                                     std::string_view plaintext);
// Opens a sealed message with the 64-byte Ed25519 private key (seed and public key).
Result<std::string> DecryptWithEd25519(std::span<const uint8_t> priv, std::string_view context,
                                       std::string_view sealed);

// The same with the key types: "public key is nil", "private key is nil" or "invalid or
// unsupported key type" for a missing key or one that is not Ed25519.
Result<std::string> EncryptToPubKey(const crypto::PubKey* pub, std::string_view context,
                                    std::string_view plaintext);
Result<std::string> DecryptWithPrivKey(const crypto::PrivKey* priv, std::string_view context,
                                       std::string_view sealed);

}  // namespace net::peer
