// Peer identity primitives beside the bare libsodium and OpenSSL calls on the same inputs: what
// the key types, the sealing layout and the envelope bookkeeping cost on top of the primitives.
#include <benchmark/benchmark.h>
#include <sodium.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/crypto/crypto.h"
#include "net/envelope/envelope.h"
#include "net/hash/sha256/sha256.h"
#include "net/peer/seal.h"
#include "util/blake3/blake3.h"
#include "util/s2/s2.h"

namespace {

// The bare calls of the comparison must succeed, or the figures mean nothing.
void Must(int rc) {
  if (rc != 0) std::abort();
}

using net::crypto::KeyPair;

KeyPair FixedKey(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed[0] = n;
  return net::crypto::Ed25519KeyFromSeed(seed);
}

std::string Payload(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), s.size());
  return s;
}

// SHA-256 of a 32 KiB block: the package's own AVX block function beside OpenSSL's.

void BM_Sha256Own(benchmark::State& state) {
  std::string data = Payload(32 << 10);
  for (auto _ : state) {
    auto h = net::hash::sha256::NewOwnDigest();
    h->Write(data);
    std::string d;
    h->Sum(d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * (32 << 10));
}
BENCHMARK(BM_Sha256Own);

void BM_Bare_Sha256OpenSSL(benchmark::State& state) {
  std::string data = Payload(32 << 10);
  for (auto _ : state) {
    SHA256_CTX ctx;
    uint8_t d[32];
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(d, &ctx);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * (32 << 10));
}
BENCHMARK(BM_Bare_Sha256OpenSSL);

// Ed25519 sign and verify.

void BM_Ed25519Sign(benchmark::State& state) {
  KeyPair k = FixedKey(1);
  std::string msg = Payload(64);
  for (auto _ : state) benchmark::DoNotOptimize(k.priv->Sign(msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

void BM_Bare_Ed25519Sign(benchmark::State& state) {
  KeyPair k = FixedKey(1);
  auto sk = *net::crypto::PrivKeyToStdKey(k.priv.get());
  std::string msg = Payload(64);
  uint8_t sig[64];
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
                         sk.data());
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bare_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  KeyPair k = FixedKey(1);
  std::string msg = Payload(64);
  std::string sig = *k.priv->Sign(msg);
  for (auto _ : state) benchmark::DoNotOptimize(k.pub->Verify(msg, sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

void BM_Bare_Ed25519Verify(benchmark::State& state) {
  KeyPair k = FixedKey(1);
  auto pk = *net::crypto::PubKeyToStdKey(k.pub.get());
  std::string msg = Payload(64);
  std::string sig = *k.priv->Sign(msg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(
        reinterpret_cast<const uint8_t*>(sig.data()), reinterpret_cast<const uint8_t*>(msg.data()),
        msg.size(), pk.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bare_Ed25519Verify);

// Sealing to a peer key: the wrapper, and the same steps written with the bare calls
// (libsodium's own Edwards-to-Montgomery conversions, no checks, no wiping).

void BM_Seal(benchmark::State& state) {
  KeyPair k = FixedKey(2);
  std::string plain = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(net::peer::EncryptToPubKey(k.pub.get(), "b", plain));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(1 << 10)->Arg(1 << 20);

std::string BareSeal(std::span<const uint8_t, 32> pk, std::string_view plain) {
  uint8_t seed[32], eph_pk[32], eph_sk[64], eph_x[32], rec_x[32], d[32], nonce[24], mask[32],
      shared[32];
  auto derive = [](std::string_view prefix, std::initializer_list<std::span<const uint8_t>> in,
                   uint8_t* out) {
    auto h = util::blake3::Hasher::DeriveKey(std::string(prefix) + "b");
    for (auto p : in) h.Update(p);
    h.Finalize(std::span<uint8_t>(out, 32));
  };
  auto view = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  derive(net::peer::kSealEphemeralPrefix, {view(plain), pk}, seed);
  crypto_sign_seed_keypair(eph_pk, eph_sk, seed);
  crypto_sign_ed25519_sk_to_curve25519(eph_x, eph_sk);
  derive(net::peer::kSealNoncePrefix, {std::span<const uint8_t>(eph_pk, 32)}, d);
  for (int i = 0; i < 24; ++i) nonce[i] = d[i] ^ d[24 + ((i + 2) % 8)];
  Must(crypto_sign_ed25519_pk_to_curve25519(rec_x, pk.data()));
  std::string out(36 + *util::s2::MaxEncodedLen(plain.size()) + 16, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  size_t c = util::s2::EncodeInto(view(plain), std::span<uint8_t>(o + 36, out.size() - 52),
                                  util::s2::Mode::kBetter);
  derive(net::peer::kSealMaskPrefix, {pk, std::span<const uint8_t>(nonce, 4)}, mask);
  std::memcpy(o, nonce, 4);
  std::memcpy(o + 4, eph_pk, 32);
  AES_KEY key;
  AES_set_encrypt_key(mask, 256, &key);
  AES_encrypt(o + 4, o + 4, &key);
  Must(crypto_scalarmult(shared, eph_x, rec_x));
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(o + 36, &n, o + 36, c, eph_pk, 32, nullptr, nonce,
                                             shared);
  out.resize(36 + n);
  return out;
}

void BM_Bare_Seal(benchmark::State& state) {
  KeyPair k = FixedKey(2);
  auto pk = *net::crypto::PubKeyToStdKey(k.pub.get());
  std::string plain = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(BareSeal(pk, plain));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Bare_Seal)->Arg(1 << 10)->Arg(1 << 20);

void BM_Open(benchmark::State& state) {
  KeyPair k = FixedKey(2);
  std::string plain = Payload(static_cast<size_t>(state.range(0)));
  std::string sealed = *net::peer::EncryptToPubKey(k.pub.get(), "b", plain);
  for (auto _ : state) {
    benchmark::DoNotOptimize(net::peer::DecryptWithPrivKey(k.priv.get(), "b", sealed));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(1 << 10)->Arg(1 << 20);

// Opening with the bare calls: unmask, agree, open, decompress, and re-derive the ephemeral key.
std::string BareOpen(std::span<const uint8_t, 64> sk, std::string_view sealed) {
  std::span<const uint8_t, 32> pk(sk.data() + 32, 32);
  const auto* m = reinterpret_cast<const uint8_t*>(sealed.data());
  uint8_t mask[32], eph_pk[32], eph_x[32], my_x[32], shared[32], d[32], nonce[24];
  auto h = util::blake3::Hasher::DeriveKey(std::string(net::peer::kSealMaskPrefix) + "b");
  h.Update(pk).Update(std::span<const uint8_t>(m, 4));
  h.Finalize(mask);
  std::memcpy(eph_pk, m + 4, 32);
  AES_KEY key;
  AES_set_decrypt_key(mask, 256, &key);
  AES_decrypt(eph_pk, eph_pk, &key);
  Must(crypto_sign_ed25519_pk_to_curve25519(eph_x, eph_pk));
  crypto_sign_ed25519_sk_to_curve25519(my_x, sk.data());
  Must(crypto_scalarmult(shared, my_x, eph_x));
  auto hn = util::blake3::Hasher::DeriveKey(std::string(net::peer::kSealNoncePrefix) + "b");
  hn.Update(std::span<const uint8_t>(eph_pk, 32));
  hn.Finalize(d);
  for (int i = 0; i < 24; ++i) nonce[i] = d[i] ^ d[24 + ((i + 2) % 8)];
  std::string comp(sealed.size() - 52, '\0');
  Must(crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(comp.data()),
                                                  nullptr, nullptr, m + 36, sealed.size() - 36,
                                                  eph_pk, 32, nonce, shared));
  std::span<const uint8_t> cv(reinterpret_cast<const uint8_t*>(comp.data()), comp.size());
  std::string out(*util::s2::DecodedLen(cv), '\0');
  (void)util::s2::DecodeInto(
      cv, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  uint8_t seed[32], want_pk[32], want_sk[64];
  auto hs = util::blake3::Hasher::DeriveKey(std::string(net::peer::kSealEphemeralPrefix) + "b");
  hs.Update(out).Update(pk);
  hs.Finalize(seed);
  crypto_sign_seed_keypair(want_pk, want_sk, seed);
  benchmark::DoNotOptimize(sodium_memcmp(want_pk, eph_pk, 32));
  return out;
}

void BM_Bare_Open(benchmark::State& state) {
  KeyPair k = FixedKey(2);
  auto sk = *net::crypto::PrivKeyToStdKey(k.priv.get());
  std::string plain = Payload(static_cast<size_t>(state.range(0)));
  std::string sealed = BareSeal(std::span<const uint8_t, 32>(sk.data() + 32, 32), plain);
  for (auto _ : state) benchmark::DoNotOptimize(BareOpen(sk, sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Bare_Open)->Arg(1 << 10)->Arg(1 << 20);

// Envelopes with five grants, one recipient each, threshold 0.

struct Five {
  std::vector<KeyPair> keys;
  std::vector<net::crypto::PubKeyPtr> pubs;
  net::envelope::EnvelopeConfig conf;
  Five() {
    for (uint8_t i = 0; i < 5; ++i) {
      keys.push_back(FixedKey(10 + i));
      pubs.push_back(keys.back().pub);
      net::envelope::EnvelopeGrantConfig g;
      g.share_count = 1;
      g.keypair_indexes = {i};
      conf.grant_configs.emplace_back(std::move(g));
    }
  }
};

void BM_EnvelopeBuild(benchmark::State& state) {
  Five f;
  std::string payload = Payload(256);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        net::envelope::BuildEnvelope(net::crypto::SystemRandom(), "b", payload, &f.conf, f.pubs));
  }
}
BENCHMARK(BM_EnvelopeBuild);

// The bare form of the same work: a random scalar, the payload sealed under a key derived from
// it, and the encoded share sealed to each of the five keys.
void BM_Bare_EnvelopeBuild(benchmark::State& state) {
  Five f;
  std::string payload = Payload(256);
  std::vector<std::array<uint8_t, 32>> pks;
  for (auto& k : f.keys)
    pks.push_back(*reinterpret_cast<const std::array<uint8_t, 32>*>(
        net::crypto::PubKeyToStdKey(k.pub.get())->data()));
  for (auto _ : state) {
    uint8_t secret[32], key[32], nonce[24];
    crypto_core_ristretto255_scalar_random(secret);
    util::blake3::DeriveKey("b", std::span<const uint8_t>(secret, 32), key);
    randombytes_buf(nonce, sizeof nonce);
    std::string ct(payload.size() + 16, '\0');
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(ct.data()), nullptr,
                                               reinterpret_cast<const uint8_t*>(payload.data()),
                                               payload.size(), nullptr, 0, nullptr, nonce, key);
    std::string inner(70, '\x01');
    for (auto& pk : pks) benchmark::DoNotOptimize(BareSeal(pk, inner));
    benchmark::DoNotOptimize(ct);
  }
}
BENCHMARK(BM_Bare_EnvelopeBuild);

void BM_EnvelopeUnlock(benchmark::State& state) {
  Five f;
  std::string payload = Payload(256);
  auto env =
      *net::envelope::BuildEnvelope(net::crypto::SystemRandom(), "b", payload, &f.conf, f.pubs);
  std::vector<net::crypto::PrivKeyPtr> mine{f.keys[4].priv};
  for (auto _ : state) benchmark::DoNotOptimize(net::envelope::UnlockEnvelope("b", env, mine));
}
BENCHMARK(BM_EnvelopeUnlock);

// The bare form of unlocking with one of the five keys: open its grant, derive the content key
// and open the payload.
void BM_Bare_EnvelopeUnlock(benchmark::State& state) {
  Five f;
  auto sk = *net::crypto::PrivKeyToStdKey(f.keys[4].priv.get());
  std::string inner(70, '\x01');
  std::string grant = BareSeal(std::span<const uint8_t, 32>(sk.data() + 32, 32), inner);
  uint8_t secret[32], key[32], nonce[24] = {};
  crypto_core_ristretto255_scalar_random(secret);
  util::blake3::DeriveKey("b", std::span<const uint8_t>(secret, 32), key);
  std::string payload = Payload(256);
  std::string ct(payload.size() + 16, '\0');
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(ct.data()), nullptr,
                                             reinterpret_cast<const uint8_t*>(payload.data()),
                                             payload.size(), nullptr, 0, nullptr, nonce, key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(BareOpen(sk, grant));
    uint8_t k2[32];
    util::blake3::DeriveKey("b", std::span<const uint8_t>(secret, 32), k2);
    std::string out(payload.size(), '\0');
    benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<uint8_t*>(out.data()), nullptr, nullptr,
        reinterpret_cast<const uint8_t*>(ct.data()), ct.size(), nullptr, 0, nonce, k2));
  }
}
BENCHMARK(BM_Bare_EnvelopeUnlock);

}  // namespace
