// Edwards to Montgomery: turning Ed25519 keys (RFC 8032) into X25519 keys (RFC 7748), so that a
// peer known by its signing key can also be encrypted to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace net::util::extra25519 {

// SHA-512 of the 32-byte seed at the front of a 64-byte Ed25519 private key, clamped as X25519
// wants. The first 32 bytes are the X25519 private key (the Ed25519 secret scalar); the caller
// wipes all 64 when done.
std::array<uint8_t, 64> PrivateKeyToCurve25519(std::span<const uint8_t, 64> ed_private);

// The Montgomery u-coordinate of the Ed25519 public key, little-endian, or nothing when the key
// is a point of small order or not on the curve. Non-canonical encodings of valid points are
// accepted.
std::optional<std::array<uint8_t, 32>> PublicKeyToCurve25519(
    std::span<const uint8_t, 32> ed_public);

// Whether the 32 bytes encode one of the points of small order (the sign bit of x is ignored).
// Takes the same time whatever the input.
bool IsEdLowOrder(std::span<const uint8_t, 32> point);

// X25519 of a private scalar and a public u-coordinate into out; false when the result is all
// zeros (the public value was of small order).
bool X25519(std::span<uint8_t, 32> out, std::span<const uint8_t, 32> scalar,
            std::span<const uint8_t, 32> point);

}  // namespace net::util::extra25519
