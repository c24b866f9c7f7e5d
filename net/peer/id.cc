#include "net/peer/id.h"

#include "util/base58/base58.h"

namespace net::peer {

namespace errors = base::errors;

const Error ErrEmptyPeerID = errors::New("peer id cannot be empty");
const Error ErrNoPublicKeyEmbedded = errors::New("public key is not embedded in peer ID");
const Error ErrMultihashTooShort = errors::New("multihash too short");
const Error ErrMultihashVarint = errors::New("invalid multihash varint");
const Error ErrMultihashLengthVarint = errors::New("invalid multihash digest length varint");

namespace {

void PutUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// An unsigned LEB128 varint of at most 10 bytes whose tenth byte is at most 1.
bool GetUvarint(std::string_view& in, uint64_t* out) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < 10; ++i) {
    auto b = static_cast<uint8_t>(in[i]);
    if (i == 9 && b > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      in.remove_prefix(i + 1);
      *out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ID::String() const { return ::util::base58::Encode(bytes_); }

std::string ID::ShortString() const {
  std::string text = String();
  if (text.size() <= 10) return text;
  return text.substr(0, 2) + "*" + text.substr(text.size() - 6);
}

Error ID::Validate() const { return bytes_.empty() ? ErrEmptyPeerID : Error(); }

bool ID::MatchesPublicKey(const crypto::PubKey& key) const {
  auto id = IDFromPublicKey(key);
  return id && *id == *this;
}

bool ID::MatchesPrivateKey(const crypto::PrivKey& key) const {
  return MatchesPublicKey(*key.GetPublic());
}

Result<crypto::PubKeyPtr> ID::ExtractPublicKey() const {
  auto mh = DecodeMultihash(bytes_);
  if (!mh) return errors::Fail(mh.error());
  if (mh->code != kIdentityCode) return errors::Fail(ErrNoPublicKeyEmbedded);
  return crypto::UnmarshalPublicKey(mh->digest);
}

Result<ID> IDFromPublicKey(const crypto::PubKey& key) {
  auto rec = crypto::MarshalPublicKey(key);
  if (!rec) return errors::Fail(rec.error());
  return ID::FromRaw(EncodeMultihash(kIdentityCode, *rec));
}

Result<ID> IDFromPrivateKey(const crypto::PrivKey& key) {
  return IDFromPublicKey(*key.GetPublic());
}

Result<ID> IDFromBytes(std::string_view bytes) {
  auto mh = DecodeMultihash(bytes);
  if (!mh) return errors::Fail(mh.error());
  return ID::FromRaw(std::string(bytes));
}

Result<ID> IDB58Decode(std::string_view text) {
  auto bytes = ::util::base58::Decode(text);
  if (!bytes) return errors::Fail(errors::Wrap(bytes.error(), "failed to parse peer ID"));
  return IDFromBytes(*bytes);
}

std::vector<std::string> IDsToString(const std::vector<ID>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const ID& id : ids) out.push_back(id.String());
  return out;
}

std::string EncodeMultihash(uint64_t code, std::string_view digest) {
  std::string out;
  out.reserve(digest.size() + 4);
  PutUvarint(out, code);
  PutUvarint(out, digest.size());
  out.append(digest);
  return out;
}

Result<Multihash> DecodeMultihash(std::string_view data) {
  if (data.empty()) return errors::Fail(ErrMultihashTooShort);
  Multihash mh;
  if (!GetUvarint(data, &mh.code)) return errors::Fail(ErrMultihashVarint);
  uint64_t len = 0;
  if (!GetUvarint(data, &len)) return errors::Fail(ErrMultihashLengthVarint);
  if (len != data.size()) {
    return errors::Fail(
        errors::Errorf("multihash digest length mismatch: expected {}, got {}", len, data.size()));
  }
  mh.digest = data;
  return mh;
}

}  // namespace net::peer
