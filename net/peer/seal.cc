#include "net/peer/seal.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <sodium.h>

#include <cstring>

#include "net/util/extra25519/extra25519.h"
#include "util/base58/base58.h"
#include "util/blake3/blake3.h"
#include "util/s2/s2.h"
#include "util/scrub/scrub.h"

namespace net::peer {

namespace errors = base::errors;
namespace extra25519 = net::util::extra25519;

const Error ErrMessageTooShort = errors::New("message too short");
const Error ErrInvalidCurvePoint = errors::New("invalid ed25519 public key for curve25519");
const Error ErrMessageAuthentication = errors::New("message authentication failed");
const Error ErrPlaintextTooLarge = errors::New("sealed plaintext too large");
const Error ErrKeyAgreement = errors::New("key agreement gave no shared secret");

namespace {

constexpr size_t kPrefixLen = 4;
constexpr size_t kHeaderLen = 36;
constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceLen == 24 && kTagLen == 16 && kHeaderLen + kTagLen == kSealOverhead);

// Bytes wiped on every way out of the scope that holds them.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> b{};
  Secret() = default;
  Secret(const Secret&) = delete;
  ~Secret() { ::util::scrub::Scrub(b); }
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  std::span<const uint8_t, N> span() const { return b; }
};

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// BLAKE3 key derivation under prefix + context over the pieces of key material, in order.
void Derive(std::string_view prefix, std::string_view context,
            std::initializer_list<std::span<const uint8_t>> material, std::span<uint8_t, 32> out) {
  std::string ctx;
  ctx.reserve(prefix.size() + context.size());
  ctx.append(prefix).append(context);
  auto h = ::util::blake3::Hasher::DeriveKey(ctx);
  for (auto piece : material) h.Update(piece);
  h.Finalize(out);
  // The hasher's buffer may hold the tail of the plaintext.
  sodium_memzero(&h, sizeof h);
}

std::span<const uint8_t> View(std::string_view s) { return {Bytes(s), s.size()}; }

// The ephemeral Ed25519 key pair for a plaintext and recipient key.
void EphemeralKeyPair(std::string_view context, std::string_view plaintext,
                      std::span<const uint8_t, 32> recipient, Secret<32>& pub, Secret<64>& priv) {
  Secret<32> seed;
  Derive(kSealEphemeralPrefix, context, {View(plaintext), recipient}, seed.b);
  crypto_sign_seed_keypair(pub.data(), priv.data(), seed.data());
}

// The nonce folded from the derived nonce material of the ephemeral public key.
void Nonce(std::string_view context, std::span<const uint8_t, 32> eph_pub, uint8_t out[kNonceLen]) {
  std::array<uint8_t, 32> d;
  Derive(kSealNoncePrefix, context, {eph_pub}, d);
  for (size_t i = 0; i < kNonceLen; ++i) out[i] = d[i] ^ d[24 + ((i + 2) % 8)];
}

// Encrypts or decrypts (one AES-256 block) in place under the mask key derived from the recipient
// key and the message prefix.
void MaskBlock(std::string_view context, std::span<const uint8_t, 32> recipient,
               const uint8_t prefix[kPrefixLen], uint8_t block[16], bool encrypt) {
  Secret<32> mask;
  Derive(kSealMaskPrefix, context, {recipient, std::span<const uint8_t>(prefix, kPrefixLen)},
         mask.b);
  AES_KEY key;
  uint8_t out[16];
  if (encrypt) {
    AES_set_encrypt_key(mask.data(), 256, &key);
    AES_encrypt(block, out, &key);
  } else {
    AES_set_decrypt_key(mask.data(), 256, &key);
    AES_decrypt(block, out, &key);
  }
  std::memcpy(block, out, 16);
  sodium_memzero(&key, sizeof key);
}

// The X25519 private key of a 64-byte Ed25519 private key.
void CurvePrivate(std::span<const uint8_t, 64> ed_priv, Secret<32>& out) {
  auto full = extra25519::PrivateKeyToCurve25519(ed_priv);
  std::memcpy(out.data(), full.data(), 32);
  ::util::scrub::Scrub(full);
}

}  // namespace

Result<std::string> EncryptToEd25519(std::span<const uint8_t> pub_bytes, std::string_view context,
                                     std::string_view plaintext) {
  if (pub_bytes.size() != 32) {
    return errors::Fail(errors::Errorf("unexpected ed25519 public key len: {}", pub_bytes.size()));
  }
  if (plaintext.size() > kMaxSealedPlaintext) return errors::Fail(ErrPlaintextTooLarge);
  std::span<const uint8_t, 32> recipient(pub_bytes.data(), 32);

  Secret<32> eph_pub;
  Secret<32> eph_curve;
  {
    Secret<64> eph_priv;
    EphemeralKeyPair(context, plaintext, recipient, eph_pub, eph_priv);
    CurvePrivate(eph_priv.span(), eph_curve);
  }
  uint8_t nonce[kNonceLen];
  Nonce(context, eph_pub.span(), nonce);

  auto recipient_curve = extra25519::PublicKeyToCurve25519(recipient);
  if (!recipient_curve) return errors::Fail(ErrInvalidCurvePoint);

  // One buffer: header, then the compressed plaintext, sealed in place, then the tag.
  std::optional<size_t> max_compressed = ::util::s2::MaxEncodedLen(plaintext.size());
  if (!max_compressed) return errors::Fail(ErrPlaintextTooLarge);
  std::string out(kHeaderLen + *max_compressed + kTagLen, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  size_t c =
      ::util::s2::EncodeInto(View(plaintext), std::span<uint8_t>(o + kHeaderLen, *max_compressed),
                             ::util::s2::Mode::kBetter);

  std::memcpy(o, nonce, kPrefixLen);
  std::memcpy(o + kPrefixLen, eph_pub.data(), 32);
  MaskBlock(context, recipient, o, o + kPrefixLen, true);

  Secret<32> shared;
  if (!extra25519::X25519(shared.b, eph_curve.span(), *recipient_curve)) {
    ::util::scrub::Scrub(std::span<char>(out));
    return errors::Fail(ErrKeyAgreement);
  }
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(o + kHeaderLen, &sealed_len, o + kHeaderLen, c,
                                             eph_pub.data(), 32, nullptr, nonce, shared.data());
  out.resize(kHeaderLen + static_cast<size_t>(sealed_len));
  return out;
}

Result<std::string> DecryptWithEd25519(std::span<const uint8_t> priv_bytes,
                                       std::string_view context, std::string_view sealed) {
  if (priv_bytes.size() != 64) {
    return errors::Fail(
        errors::Errorf("unexpected ed25519 private key len: {}", priv_bytes.size()));
  }
  if (sealed.size() < kSealOverhead) return errors::Fail(ErrMessageTooShort);
  std::span<const uint8_t, 64> priv(priv_bytes.data(), 64);
  std::span<const uint8_t, 32> recipient(priv_bytes.data() + 32, 32);
  const uint8_t* m = Bytes(sealed);

  Secret<32> eph_pub;
  std::memcpy(eph_pub.data(), m + kPrefixLen, 32);
  MaskBlock(context, recipient, m, eph_pub.data(), false);

  auto eph_curve = extra25519::PublicKeyToCurve25519(eph_pub.span());
  if (!eph_curve) return errors::Fail(ErrInvalidCurvePoint);

  Secret<32> shared;
  {
    Secret<32> my_curve;
    CurvePrivate(priv, my_curve);
    if (!extra25519::X25519(shared.b, my_curve.span(), *eph_curve)) {
      return errors::Fail(ErrKeyAgreement);
    }
  }
  uint8_t nonce[kNonceLen];
  Nonce(context, eph_pub.span(), nonce);

  std::string compressed(sealed.size() - kHeaderLen - kTagLen, '\0');
  auto* c = reinterpret_cast<uint8_t*>(compressed.data());
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(c, nullptr, nullptr, m + kHeaderLen,
                                                 sealed.size() - kHeaderLen, eph_pub.data(), 32,
                                                 nonce, shared.data()) != 0) {
    return errors::Fail(ErrMessageAuthentication);
  }
  auto wipe_compressed = [&] { ::util::scrub::Scrub(std::span<char>(compressed)); };

  auto len = ::util::s2::DecodedLen(View(compressed));
  if (!len) {
    wipe_compressed();
    return errors::Fail(len.error());
  }
  if (*len > kMaxSealedPlaintext) {
    wipe_compressed();
    return errors::Fail(ErrPlaintextTooLarge);
  }
  std::string plaintext(static_cast<size_t>(*len), '\0');
  auto decoded = ::util::s2::DecodeInto(
      View(compressed),
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(plaintext.data()), plaintext.size()));
  wipe_compressed();
  auto fail = [&](Error e) -> Result<std::string> {
    ::util::scrub::Scrub(std::span<char>(plaintext));
    return errors::Fail(std::move(e));
  };
  if (!decoded) return fail(decoded.error());
  plaintext.resize(*decoded);

  // The ephemeral key must follow from the plaintext, or the message was not made by sealing.
  Secret<32> want_pub;
  {
    Secret<64> want_priv;
    EphemeralKeyPair(context, plaintext, recipient, want_pub, want_priv);
  }
  auto want_curve = extra25519::PublicKeyToCurve25519(want_pub.span());
  if (!want_curve) return fail(ErrInvalidCurvePoint);
  if (sodium_memcmp(want_curve->data(), eph_curve->data(), 32) != 0) {
    auto text = [](const std::array<uint8_t, 32>& k) {
      return ::util::base58::Encode(std::span<const uint8_t>(k));
    };
    return fail(errors::Errorf("message pubkey {} does not match expected pubkey {}",
                               text(*want_curve), text(*eph_curve)));
  }
  return plaintext;
}

Result<std::string> EncryptToPubKey(const crypto::PubKey* pub, std::string_view context,
                                    std::string_view plaintext) {
  auto std_key = crypto::PubKeyToStdKey(pub);
  if (!std_key) return errors::Fail(std_key.error());
  return EncryptToEd25519(*std_key, context, plaintext);
}

Result<std::string> DecryptWithPrivKey(const crypto::PrivKey* priv, std::string_view context,
                                       std::string_view sealed) {
  auto std_key = crypto::PrivKeyToStdKey(priv);
  if (!std_key) return errors::Fail(std_key.error());
  return DecryptWithEd25519(*std_key, context, sealed);
}

}  // namespace net::peer
