#include "net/envelope/envelope.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <set>

#include "net/keypem/keypem.h"
#include "net/peer/seal.h"
#include "util/blake3/blake3.h"
#include "util/scrub/scrub.h"

namespace net::envelope {

namespace errors = base::errors;

const Error ErrEmptyPayload = errors::New("payload is empty");
const Error ErrNoKeypairs = errors::New("envelope has no keypairs");
const Error ErrNoGrants = errors::New("envelope has no grants");
const Error ErrKeypairIndexRange = errors::New("keypair index out of range");
const Error ErrInvalidThreshold = errors::New("invalid threshold configuration");
const Error ErrContextMismatch = errors::New("envelope context does not match expected context");
const Error ErrDecryptionFailed = errors::New("envelope decryption failed");
const Error ErrZeroShareID = errors::New("share id is zero");
const Error ErrBadRandom = errors::New("random source gave no usable secret");

namespace {

constexpr size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// A Ristretto255 scalar, 32 bytes little-endian; wiped when it goes away.
struct Scalar {
  uint8_t b[32] = {};
  Scalar() = default;
  Scalar(const Scalar& o) { std::memcpy(b, o.b, 32); }
  Scalar& operator=(const Scalar& o) {
    std::memcpy(b, o.b, 32);
    return *this;
  }
  ~Scalar() { sodium_memzero(b, sizeof b); }
  std::string_view view() const { return {reinterpret_cast<const char*>(b), 32}; }
  bool IsZero() const { return sodium_is_zero(b, 32) == 1; }
};

void Wipe(std::string& s) { ::util::scrub::Scrub(std::span<char>(s)); }

// The group order L, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Whether 32 little-endian bytes are below L.
bool IsCanonical(std::string_view s) {
  if (s.size() != 32) return false;
  for (int i = 31; i >= 0; --i) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c != kOrder[i]) return c < kOrder[i];
  }
  return false;
}

Scalar FromBytes(std::string_view s) {
  Scalar out;
  std::memcpy(out.b, s.data(), 32);
  return out;
}

Scalar FromNumber(uint64_t k) {
  Scalar out;
  for (int i = 0; i < 8; ++i) out.b[i] = static_cast<uint8_t>(k >> (8 * i));
  return out;
}

// A uniformly random scalar: 64 random bytes reduced modulo L.
Result<Scalar> RandomScalar(base::conn::Reader& random) {
  uint8_t wide[64];
  Error err = base::conn::ReadFull(random, wide);
  Scalar out;
  if (!err) crypto_core_ristretto255_scalar_reduce(out.b, wide);
  sodium_memzero(wide, sizeof wide);
  if (err) return errors::Fail(err);
  return out;
}

std::string Frame(std::string_view s) { return fmt::format("{}:{}", s.size(), s); }

// The content key: BLAKE3 key derivation under the envelope's context over the secret.
void ContentKey(std::string_view envelope_id, std::string_view context, const Scalar& secret,
                uint8_t out[32]) {
  ::util::blake3::DeriveKey(BuildKeyDerivationContext(envelope_id, context),
                            std::span<const uint8_t>(secret.b, 32), std::span<uint8_t>(out, 32));
}

std::string Hex(std::string_view b) {
  std::string out;
  out.reserve(2 * b.size());
  for (unsigned char c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

// The polynomial with the given coefficients (constant term first) at x, by Horner's rule.
Scalar Evaluate(const std::vector<Scalar>& coeffs, const Scalar& x) {
  Scalar acc = coeffs.back();
  for (size_t i = coeffs.size() - 1; i-- > 0;) {
    crypto_core_ristretto255_scalar_mul(acc.b, acc.b, x.b);
    crypto_core_ristretto255_scalar_add(acc.b, acc.b, coeffs[i].b);
  }
  return acc;
}

struct Share {
  Scalar id;
  Scalar value;
};

// Lagrange interpolation at zero over shares with distinct, non-zero ids.
Scalar Interpolate(const std::vector<Share>& shares) {
  Scalar secret;
  for (size_t i = 0; i < shares.size(); ++i) {
    Scalar num = FromNumber(1), den = FromNumber(1), diff;
    for (size_t j = 0; j < shares.size(); ++j) {
      if (j == i) continue;
      crypto_core_ristretto255_scalar_mul(num.b, num.b, shares[j].id.b);
      crypto_core_ristretto255_scalar_sub(diff.b, shares[j].id.b, shares[i].id.b);
      crypto_core_ristretto255_scalar_mul(den.b, den.b, diff.b);
    }
    Scalar inv, term;
    crypto_core_ristretto255_scalar_invert(inv.b, den.b);
    crypto_core_ristretto255_scalar_mul(term.b, num.b, inv.b);
    crypto_core_ristretto255_scalar_mul(term.b, term.b, shares[i].value.b);
    crypto_core_ristretto255_scalar_add(secret.b, secret.b, term.b);
  }
  return secret;
}

}  // namespace

std::string BuildKeyDerivationContext(std::string_view envelope_id, std::string_view context) {
  return fmt::format("{}{}{} {}", kKeyContextPrefix, kContentKeyLabel, Frame(envelope_id),
                     Frame(context));
}

std::string BuildGrantEncContext(std::string_view envelope_id, std::string_view context,
                                 uint32_t grant_index) {
  return fmt::format("{}{}{} {} {}", kKeyContextPrefix, kGrantLabel, Frame(envelope_id),
                     Frame(context), grant_index);
}

std::string HashContext(std::string_view context) {
  auto d = ::util::blake3::Hash(context);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::map<size_t, crypto::PrivKeyPtr> MatchPrivKeys(const Envelope& env,
                                                   const std::vector<crypto::PrivKeyPtr>& keys) {
  std::vector<std::pair<std::string, crypto::PrivKeyPtr>> entries;
  for (const auto& key : keys) {
    if (!key) continue;
    auto pem = keypem::MarshalPubKeyPem(*key->GetPublic());
    if (pem) entries.emplace_back(std::move(*pem), key);
  }
  std::map<size_t, crypto::PrivKeyPtr> out;
  for (size_t i = 0; i < env.keypairs.size(); ++i) {
    const std::string& want = proto::runtime::OrDefault(env.keypairs[i].get()).pub_key;
    for (const auto& [pem, key] : entries) {
      if (pem == want) {
        out.emplace(i, key);
        break;
      }
    }
  }
  for (auto& [pem, key] : entries) Wipe(pem);
  return out;
}

Result<Envelope> BuildEnvelope(base::conn::Reader& random, std::string_view context,
                               std::string_view payload, const EnvelopeConfig* conf,
                               const std::vector<crypto::PubKeyPtr>& keys) {
  if (payload.empty()) return errors::Fail(ErrEmptyPayload);
  if (keys.empty()) return errors::Fail(ErrNoKeypairs);
  if (conf == nullptr || conf->grant_configs.empty()) return errors::Fail(ErrNoGrants);
  uint64_t taken = 0;
  for (const auto& gc : conf->grant_configs) {
    const EnvelopeGrantConfig& g = proto::runtime::OrDefault(gc.get());
    for (uint32_t idx : g.keypair_indexes) {
      if (idx >= keys.size()) return errors::Fail(ErrKeypairIndexRange);
    }
    taken += std::max<uint32_t>(g.share_count, 1);
  }
  uint64_t total = conf->total_shares != 0 ? conf->total_shares : taken;
  uint32_t t = conf->threshold;
  if (t > kMaxThreshold || (t != 0 && total < uint64_t{t} + 1)) {
    return errors::Fail(ErrInvalidThreshold);
  }
  for (const auto& key : keys) {
    if (!key) return errors::Fail(crypto::ErrNilPublicKey);
  }

  // A zero secret comes with probability 2^-252 from a sound source; a source that keeps giving
  // one is broken.
  auto secret = RandomScalar(random);
  for (int tries = 1; secret && secret->IsZero(); ++tries) {
    if (tries == 4) return errors::Fail(ErrBadRandom);
    secret = RandomScalar(random);
  }
  if (!secret) return errors::Fail(secret.error());

  Envelope env;
  if (!conf->envelope_id.empty()) {
    env.envelope_id = conf->envelope_id;
  } else {
    auto h = ::util::blake3::Hasher();
    h.Update(secret->view()).Update(context);
    auto d = h.Sum();
    env.envelope_id = Hex(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
    sodium_memzero(&h, sizeof h);
  }
  env.context_hash = HashContext(context);
  env.threshold = t;

  uint8_t key[32];
  ContentKey(env.envelope_id, context, *secret, key);
  env.ciphertext.assign(kNonceLen + payload.size() + kTagLen, '\0');
  auto* c = reinterpret_cast<uint8_t*>(env.ciphertext.data());
  if (Error err = base::conn::ReadFull(random, std::span<uint8_t>(c, kNonceLen))) {
    sodium_memzero(key, sizeof key);
    return errors::Fail(err);
  }
  crypto_aead_xchacha20poly1305_ietf_encrypt(c + kNonceLen, nullptr,
                                             reinterpret_cast<const uint8_t*>(payload.data()),
                                             payload.size(), nullptr, 0, nullptr, c, key);
  sodium_memzero(key, sizeof key);

  std::vector<Scalar> coeffs{*secret};
  for (uint32_t i = 0; i < t; ++i) {
    auto a = RandomScalar(random);
    if (!a) return errors::Fail(a.error());
    coeffs.push_back(*a);
  }

  // Shares 1, 2, ... in order; only as many as the grants take are made.
  uint64_t handed = std::min(total, taken);
  uint64_t next = 1;
  for (size_t gi = 0; gi < conf->grant_configs.size(); ++gi) {
    const EnvelopeGrantConfig& g = proto::runtime::OrDefault(conf->grant_configs[gi].get());
    EnvelopeGrantInner inner;
    for (uint32_t k = 0; k < std::max<uint32_t>(g.share_count, 1) && next <= handed; ++k, ++next) {
      Scalar id = FromNumber(next);
      Scalar value = Evaluate(coeffs, id);
      EnvelopeShare& share = *inner.shares.emplace_back(EnvelopeShare());
      share.id = std::string(id.view());
      share.value = std::string(value.view());
    }
    std::string encoded = inner.MarshalVT();
    for (auto& s : inner.shares) Wipe(s->value);
    EnvelopeGrant& grant = *env.grants.emplace_back(EnvelopeGrant());
    grant.keypair_indexes = g.keypair_indexes;
    std::string grant_context =
        BuildGrantEncContext(env.envelope_id, context, static_cast<uint32_t>(gi));
    for (uint32_t idx : g.keypair_indexes) {
      auto sealed = peer::EncryptToPubKey(keys[idx].get(), grant_context, encoded);
      if (!sealed) {
        Wipe(encoded);
        return errors::Fail(sealed.error());
      }
      grant.ciphertexts.push_back(std::move(*sealed));
    }
    Wipe(encoded);
  }

  for (const auto& k : keys) {
    auto pem = keypem::MarshalPubKeyPem(*k);
    if (!pem) return errors::Fail(pem.error());
    env.keypairs.emplace_back(EnvelopeKeypair())->pub_key = std::move(*pem);
  }
  return env;
}

Result<Unlocked> UnlockEnvelope(std::string_view context, const Envelope& env,
                                const std::vector<crypto::PrivKeyPtr>& keys) {
  if (env.grants.empty()) return errors::Fail(ErrNoGrants);
  if (env.keypairs.empty()) return errors::Fail(ErrNoKeypairs);
  if (HashContext(context) != env.context_hash) return errors::Fail(ErrContextMismatch);
  if (env.threshold > kMaxThreshold) return errors::Fail(ErrInvalidThreshold);

  auto matched = MatchPrivKeys(env, keys);
  Unlocked out;
  std::vector<Share> pooled;
  std::set<std::string> seen;
  for (size_t gi = 0; gi < env.grants.size(); ++gi) {
    const EnvelopeGrant& g = proto::runtime::OrDefault(env.grants[gi].get());
    if (g.keypair_indexes.size() != g.ciphertexts.size()) continue;
    std::string grant_context =
        BuildGrantEncContext(env.envelope_id, context, static_cast<uint32_t>(gi));
    std::optional<std::string> plain;
    for (size_t j = 0; j < g.keypair_indexes.size() && !plain; ++j) {
      auto it = matched.find(g.keypair_indexes[j]);
      if (it == matched.end()) continue;
      auto opened = peer::DecryptWithPrivKey(it->second.get(), grant_context, g.ciphertexts[j]);
      if (opened) plain = std::move(*opened);
    }
    if (!plain) continue;
    EnvelopeGrantInner inner;
    Error err = inner.UnmarshalVT(*plain);
    Wipe(*plain);
    if (err) {
      for (auto& s : inner.shares) Wipe(s->value);
      continue;
    }
    out.result.unlocked_grant_indexes.push_back(static_cast<uint32_t>(gi));
    for (auto& s : inner.shares) {
      const EnvelopeShare& share = proto::runtime::OrDefault(s.get());
      std::string id_hex = Hex(share.id);
      if (!seen.contains(id_hex) && IsCanonical(share.id) && IsCanonical(share.value)) {
        pooled.push_back(Share{FromBytes(share.id), FromBytes(share.value)});
        seen.insert(std::move(id_hex));
      }
      if (s) Wipe(s->value);
    }
  }

  uint64_t needed = uint64_t{env.threshold} + 1;
  out.result.shares_available = static_cast<uint32_t>(pooled.size());
  out.result.shares_needed = static_cast<uint32_t>(needed);
  if (pooled.size() < needed) return out;
  for (const Share& s : pooled) {
    if (s.id.IsZero()) return errors::Fail(ErrZeroShareID);
  }
  pooled.resize(needed);
  Scalar secret = Interpolate(pooled);

  uint8_t key[32];
  ContentKey(env.envelope_id, context, secret, key);
  const std::string& c = env.ciphertext;
  bool opened = false;
  if (c.size() >= kNonceLen + kTagLen) {
    out.payload.assign(c.size() - kNonceLen - kTagLen, '\0');
    const auto* p = reinterpret_cast<const uint8_t*>(c.data());
    opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
                 reinterpret_cast<uint8_t*>(out.payload.data()), nullptr, nullptr, p + kNonceLen,
                 c.size() - kNonceLen, nullptr, 0, p, key) == 0;
  }
  sodium_memzero(key, sizeof key);
  if (!opened) {
    Wipe(out.payload);
    return errors::Fail(ErrDecryptionFailed);
  }
  out.result.success = true;
  return out;
}

}  // namespace net::envelope
