#include "db/util/blockenc/blockenc.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "net/hash/sha256/sha256.h"
#include "util/blake3/blake3.h"

namespace db::util::blockenc {

using base::errors::Fail;

const Error ErrKeyTooShort = base::errors::New("key too short");
const Error ErrMessageTooShort = base::errors::New("message too short");
const Error ErrDecryptFailed = base::errors::New("failed to decrypt message");
const Error ErrAuthFailedGCM = base::errors::New("cipher: message authentication failed");
const Error ErrAuthFailedXChaCha =
    base::errors::New("chacha20poly1305: message authentication failed");

namespace {

using Key = std::array<uint8_t, kKeySize>;

constexpr size_t kXNonce = 24;
constexpr size_t kGCMNonce = 12;
constexpr size_t kTag = 16;
// OpenSSL takes lengths as int.
constexpr size_t kMaxPiece = size_t{1} << 30;

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

Result<Key> TakeKey(std::string_view key) {
  if (key.size() < kKeySize) return Fail(ErrKeyTooShort);
  Key k;
  std::memcpy(k.data(), key.data(), kKeySize);
  return k;
}

void InitSodium() {
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

// The keyed-hash key of the 24-byte nonces under one cipher key.
::util::blake3::Key NonceKeyBlake3(std::span<const uint8_t, kKeySize> key) {
  auto h = ::util::blake3::Hasher::DeriveKey(kNonceContextBlake3);
  h.Update(key);
  return h.Sum();
}

void KeyedNonceBlake3(const ::util::blake3::Key& nonce_key, std::string_view plaintext,
                      std::span<uint8_t> nonce) {
  auto h = ::util::blake3::Hasher::Keyed(nonce_key);
  h.Update(plaintext);
  h.Finalize(nonce);
}

class Noop final : public Method {
 public:
  Result<std::string> Decrypt(const AllocFn& alloc, std::string_view data) override {
    return Copy(alloc, data);
  }
  Result<std::string> Encrypt(const AllocFn& alloc, std::string_view data) override {
    return Copy(alloc, data);
  }

 private:
  static std::string Copy(const AllocFn& alloc, std::string_view data) {
    std::string out = alloc(data.size());
    if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
    return out;
  }
};

class XChaCha final : public Method {
 public:
  explicit XChaCha(const Key& key) : key_(key), nonce_key_(NonceKeyBlake3(key_)) { InitSodium(); }
  ~XChaCha() override {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(nonce_key_.data(), nonce_key_.size());
  }

  Result<std::string> Encrypt(const AllocFn& alloc, std::string_view data) override {
    std::string out = alloc(data.size() + kXNonce + kTag);
    uint8_t* p = U8(out);
    KeyedNonceBlake3(nonce_key_, data, std::span<uint8_t>(p, kXNonce));
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(p + kXNonce, &clen, U8(data), data.size(), nullptr,
                                               0, nullptr, p, key_.data());
    return out;
  }

  Result<std::string> Decrypt(const AllocFn& alloc, std::string_view data) override {
    if (data.size() < kXNonce + 1) return Fail(ErrMessageTooShort);
    if (data.size() < kXNonce + kTag) return Fail(ErrAuthFailedXChaCha);
    std::string out = alloc(data.size() - kXNonce);
    unsigned long long mlen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(U8(out), &mlen, nullptr, U8(data) + kXNonce,
                                                   data.size() - kXNonce, nullptr, 0, U8(data),
                                                   key_.data()) != 0) {
      return Fail(ErrAuthFailedXChaCha);
    }
    out.resize(static_cast<size_t>(mlen));
    return out;
  }

 private:
  Key key_;
  ::util::blake3::Key nonce_key_;
};

class SecretBox final : public Method {
 public:
  explicit SecretBox(const Key& key) : key_(key), nonce_key_(NonceKeyBlake3(key_)) { InitSodium(); }
  ~SecretBox() override {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(nonce_key_.data(), nonce_key_.size());
  }

  Result<std::string> Encrypt(const AllocFn& alloc, std::string_view data) override {
    std::string out = alloc(data.size() + kXNonce + crypto_secretbox_MACBYTES);
    uint8_t* p = U8(out);
    KeyedNonceBlake3(nonce_key_, data, std::span<uint8_t>(p, kXNonce));
    crypto_secretbox_easy(p + kXNonce, U8(data), data.size(), p, key_.data());
    return out;
  }

  Result<std::string> Decrypt(const AllocFn& alloc, std::string_view data) override {
    if (data.size() < kXNonce + 1) return Fail(ErrMessageTooShort);
    if (data.size() < kXNonce + crypto_secretbox_MACBYTES) return Fail(ErrDecryptFailed);
    std::string out = alloc(data.size() - kXNonce);
    if (crypto_secretbox_open_easy(U8(out), U8(data) + kXNonce, data.size() - kXNonce, U8(data),
                                   key_.data()) != 0) {
      return Fail(ErrDecryptFailed);
    }
    out.resize(data.size() - kXNonce - crypto_secretbox_MACBYTES);
    return out;
  }

 private:
  Key key_;
  ::util::blake3::Key nonce_key_;
};

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

class AESGCM final : public Method {
 public:
  explicit AESGCM(const Key& key) : key_(key) {}
  ~AESGCM() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_MAC_CTX_free(mac_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  Error Init() {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    mac_ = HmacAlgorithm() ? EVP_MAC_CTX_new(HmacAlgorithm()) : nullptr;
    if (!enc_ || !dec_ || !mac_ ||
        EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr) != 1) {
      return base::errors::New("aes-256-gcm: unable to set up the cipher");
    }
    return nullptr;
  }

  Result<std::string> Encrypt(const AllocFn& alloc, std::string_view data) override {
    std::string out = alloc(data.size() + kGCMNonce + kTag);
    uint8_t* p = U8(out);
    if (!Nonce(data, std::span<uint8_t>(p, kGCMNonce))) return Fail(CipherError());
    if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, p) != 1) return Fail(CipherError());
    uint8_t* c = p + kGCMNonce;
    size_t done = 0;
    while (done < data.size()) {
      int piece = static_cast<int>(std::min(data.size() - done, kMaxPiece));
      int n = 0;
      if (EVP_EncryptUpdate(enc_, c + done, &n, U8(data) + done, piece) != 1) {
        return Fail(CipherError());
      }
      done += static_cast<size_t>(n);
    }
    int n = 0;
    if (EVP_EncryptFinal_ex(enc_, c + done, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, kTag, c + data.size()) != 1) {
      return Fail(CipherError());
    }
    return out;
  }

  Result<std::string> Decrypt(const AllocFn& alloc, std::string_view data) override {
    if (data.size() < kGCMNonce + 1) return Fail(ErrMessageTooShort);
    if (data.size() < kGCMNonce + kTag) return Fail(ErrAuthFailedGCM);
    size_t clen = data.size() - kGCMNonce - kTag;
    std::string out = alloc(data.size() - kGCMNonce);
    const uint8_t* nonce = U8(data);
    const uint8_t* c = nonce + kGCMNonce;
    if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) != 1) {
      return Fail(CipherError());
    }
    size_t done = 0;
    while (done < clen) {
      int piece = static_cast<int>(std::min(clen - done, kMaxPiece));
      int n = 0;
      if (EVP_DecryptUpdate(dec_, U8(out) + done, &n, c + done, piece) != 1) {
        return Fail(ErrAuthFailedGCM);
      }
      done += static_cast<size_t>(n);
    }
    int n = 0;
    if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<uint8_t*>(c + clen)) !=
            1 ||
        EVP_DecryptFinal_ex(dec_, U8(out) + done, &n) != 1) {
      return Fail(ErrAuthFailedGCM);
    }
    out.resize(clen);
    return out;
  }

 private:
  static Error CipherError() { return base::errors::New("aes-256-gcm: cipher failure"); }

  bool Nonce(std::string_view plaintext, std::span<uint8_t> nonce) {
    return KeyedNonceSHA256(mac_, key_, plaintext, nonce);
  }

 public:
  static bool KeyedNonceSHA256(EVP_MAC_CTX* mac, std::span<const uint8_t, kKeySize> key,
                               std::string_view plaintext, std::span<uint8_t> out) {
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                           OSSL_PARAM_construct_end()};
    size_t filled = 0;
    for (uint64_t k = 0; filled < out.size(); k++) {
      uint8_t zero = 0;
      uint8_t counter[8];
      for (int i = 0; i < 8; i++) counter[i] = static_cast<uint8_t>(k >> (56 - 8 * i));
      if (EVP_MAC_init(mac, key.data(), key.size(), params) != 1 ||
          EVP_MAC_update(mac, U8(kNonceContextSHA256), kNonceContextSHA256.size()) != 1 ||
          EVP_MAC_update(mac, &zero, 1) != 1) {
        return false;
      }
      size_t done = 0;
      while (done < plaintext.size()) {
        size_t piece = std::min(plaintext.size() - done, kMaxPiece);
        if (EVP_MAC_update(mac, U8(plaintext) + done, piece) != 1) return false;
        done += piece;
      }
      uint8_t digest[32];
      size_t dlen = 0;
      if (EVP_MAC_update(mac, counter, 8) != 1 ||
          EVP_MAC_final(mac, digest, &dlen, sizeof(digest)) != 1) {
        return false;
      }
      size_t take = std::min(out.size() - filled, dlen);
      std::memcpy(out.data() + filled, digest, take);
      filled += take;
    }
    return true;
  }

 private:
  Key key_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
};

}  // namespace

std::string DefaultAllocFn(size_t n) { return std::string(n, '\0'); }

MethodPtr NewNoop() { return std::make_unique<Noop>(); }

Result<MethodPtr> NewXChaCha20Poly1305(std::string_view key) {
  auto k = TakeKey(key);
  if (!k) return Fail(k.error());
  return MethodPtr(std::make_unique<XChaCha>(*k));
}

Result<MethodPtr> NewSecretBox(std::string_view key) {
  auto k = TakeKey(key);
  if (!k) return Fail(k.error());
  return MethodPtr(std::make_unique<SecretBox>(*k));
}

Result<MethodPtr> NewAES256GCM(std::string_view key) {
  auto k = TakeKey(key);
  if (!k) return Fail(k.error());
  auto m = std::make_unique<AESGCM>(*k);
  if (Error err = m->Init()) return Fail(err);
  return MethodPtr(std::move(m));
}

Result<MethodPtr> BuildBlockEnc(BlockEnc kind, std::string_view key) {
  switch (kind) {
    case BlockEnc_UNKNOWN:
    case BlockEnc_NONE:
      return NewNoop();
    case BlockEnc_XCHACHA20_POLY1305:
      return NewXChaCha20Poly1305(key);
    case BlockEnc_SECRET_BOX:
      return NewSecretBox(key);
    case BlockEnc_AES_256_GCM:
      return NewAES256GCM(key);
    default:
      return Fail(base::errors::Errorf("unknown blockenc type: {}", String(kind)));
  }
}

Error Validate(BlockEnc kind) {
  if (kind < BlockEnc_UNKNOWN || kind > BlockEnc_AES_256_GCM) {
    return base::errors::Errorf("unknown blockenc type: {}", String(kind));
  }
  return nullptr;
}

Error ValidateKeySize(BlockEnc kind, size_t size) {
  switch (kind) {
    case BlockEnc_XCHACHA20_POLY1305:
    case BlockEnc_SECRET_BOX:
    case BlockEnc_AES_256_GCM:
      if (size == kKeySize) return nullptr;
      return base::errors::Errorf("unexpected key size: {} requires {} but got {}", String(kind),
                                  kKeySize, size);
    default:
      return base::errors::Errorf("unknown blockenc key size: {}", String(kind));
  }
}

void DeriveNonceBlake3(std::span<const uint8_t, kKeySize> key, std::string_view plaintext,
                       std::span<uint8_t> nonce) {
  KeyedNonceBlake3(NonceKeyBlake3(key), plaintext, nonce);
}

void DeriveNonceSHA256(std::span<const uint8_t, kKeySize> key, std::string_view plaintext,
                       std::span<uint8_t> nonce) {
  EVP_MAC_CTX* mac = HmacAlgorithm() ? EVP_MAC_CTX_new(HmacAlgorithm()) : nullptr;
  if (mac == nullptr || !AESGCM::KeyedNonceSHA256(mac, key, plaintext, nonce)) {
    std::fill(nonce.begin(), nonce.end(), 0);
  }
  EVP_MAC_CTX_free(mac);
}

void DeriveKeySHA256(std::string_view context, std::string_view material, std::span<uint8_t> out) {
  size_t filled = 0;
  for (uint64_t k = 0; filled < out.size(); k++) {
    auto h = net::hash::sha256::New();
    h->Write(context);
    h->Write(std::string_view("\0", 1));
    h->Write(material);
    char counter[8];
    for (int i = 0; i < 8; i++) counter[i] = static_cast<char>(k >> (56 - 8 * i));
    h->Write(std::string_view(counter, 8));
    std::string digest;
    h->Sum(digest);
    size_t take = std::min(out.size() - filled, digest.size());
    std::memcpy(out.data() + filled, digest.data(), take);
    filled += take;
  }
}

}  // namespace db::util::blockenc
