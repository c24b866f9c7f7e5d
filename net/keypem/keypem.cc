#include "net/keypem/keypem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <optional>

#include "util/scrub/scrub.h"

namespace net::keypem {

namespace errors = base::errors;

const Error ErrUnexpectedPemType = errors::New("keypem: unexpected pem type");

namespace {

void Wipe(std::string& s) { ::util::scrub::Scrub(std::span<char>(s.data(), s.size())); }

// One block: the BEGIN line, the content in base64 lines of 64 characters, the END line.
std::string EncodeBlock(std::string_view type, std::string_view content) {
  std::string b64(4 * ((content.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                  reinterpret_cast<const unsigned char*>(content.data()),
                  static_cast<int>(content.size()));
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(std::string_view(b64).substr(i, 64)).push_back('\n');
  }
  out.append("-----END ").append(type).append("-----\n");
  Wipe(b64);
  return out;
}

struct Block {
  std::string type;
  std::string content;  // wiped by the destructor: it may be a private key
  ~Block() { Wipe(content); }
};

// The first well-formed PEM block in data, if any.
std::optional<Block> FirstBlock(std::string_view data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* content = nullptr;
  long len = 0;
  std::optional<Block> out;
  if (PEM_read_bio(bio, &name, &header, &content, &len) == 1) {
    out.emplace();
    out->type = name;
    out->content.assign(reinterpret_cast<const char*>(content), static_cast<size_t>(len));
  }
  // A missing or broken block leaves reasons on the thread's error queue; they are not ours.
  ERR_clear_error();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(content, static_cast<size_t>(len > 0 ? len : 0));
  BIO_free(bio);
  return out;
}

}  // namespace

Result<std::string> MarshalPrivKeyPem(const crypto::PrivKey& key) {
  auto rec = crypto::MarshalPrivateKey(key);
  if (!rec) return errors::Fail(rec.error());
  std::string out = EncodeBlock(kPrivKeyPemType, *rec);
  Wipe(*rec);
  return out;
}

Result<std::string> MarshalPubKeyPem(const crypto::PubKey& key) {
  auto rec = crypto::MarshalPublicKey(key);
  if (!rec) return errors::Fail(rec.error());
  return EncodeBlock(kPubKeyPemType, *rec);
}

Result<ParsedKeys> ParseKeyPem(std::string_view data) {
  std::optional<Block> block = FirstBlock(data);
  if (!block) return ParsedKeys{};
  if (block->type == kPubKeyPemType) {
    auto pub = crypto::UnmarshalPublicKey(block->content);
    if (!pub) return errors::Fail(pub.error());
    return ParsedKeys{nullptr, *pub};
  }
  if (block->type == kPrivKeyPemType) {
    auto priv = crypto::UnmarshalPrivateKey(block->content);
    if (!priv) return errors::Fail(priv.error());
    return ParsedKeys{*priv, (*priv)->GetPublic()};
  }
  return errors::Fail(errors::Wrap(ErrUnexpectedPemType, block->type));
}

Result<crypto::PrivKeyPtr> ParsePrivKeyPem(std::string_view data) {
  std::optional<Block> block = FirstBlock(data);
  if (!block) return crypto::PrivKeyPtr();
  if (block->type != kPrivKeyPemType) {
    return errors::Fail(errors::Wrap(ErrUnexpectedPemType, block->type));
  }
  return crypto::UnmarshalPrivateKey(block->content);
}

Result<crypto::PubKeyPtr> ParsePubKeyPem(std::string_view data) {
  auto keys = ParseKeyPem(data);
  if (!keys) return errors::Fail(keys.error());
  return keys->pub;
}

}  // namespace net::keypem
