// Peer ids: a peer's encoded public key wrapped in a multihash of the identity kind, so that the
// key can be recovered from the id alone.
//
//   auto id = net::peer::IDFromPublicKey(*pub);          // 00 24 08 01 12 20 + 32 key bytes
//   std::string text = id->String();                      // 52 characters, "12D3KooW..."
//   auto back = net::peer::IDB58Decode(text);
//   auto key = back->ExtractPublicKey();                  // the only way to trust an id
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "net/crypto/crypto.h"

namespace net::peer {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The multihash code of an id that holds its public key in clear.
inline constexpr uint64_t kIdentityCode = 0;

// "peer id cannot be empty"
extern const Error ErrEmptyPeerID;
// "public key is not embedded in peer ID"
extern const Error ErrNoPublicKeyEmbedded;
// "multihash too short", "invalid multihash varint", "invalid multihash digest length varint"
extern const Error ErrMultihashTooShort;
extern const Error ErrMultihashVarint;
extern const Error ErrMultihashLengthVarint;

// A peer id: the multihash bytes. Immutable; the empty id means no peer.
class ID {
 public:
  ID() = default;

  // The multihash bytes, unchecked; IDFromBytes checks them.
  static ID FromRaw(std::string bytes) { return ID(std::move(bytes)); }

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

  // Base58 of the bytes; empty for the empty id.
  std::string String() const;
  // The text when it has at most 10 characters, else its first 2, "*" and its last 6.
  std::string ShortString() const;
  // ErrEmptyPeerID for the empty id; nothing else is checked.
  Error Validate() const;
  // Whether the key's id is this id, byte for byte (false when the key cannot be encoded).
  bool MatchesPublicKey(const crypto::PubKey& key) const;
  bool MatchesPrivateKey(const crypto::PrivKey& key) const;
  // The public key the id embeds: the multihash's errors, ErrNoPublicKeyEmbedded for a code
  // other than identity, or the key decoder's error.
  Result<crypto::PubKeyPtr> ExtractPublicKey() const;

  friend auto operator<=>(const ID&, const ID&) = default;
  friend bool operator==(const ID&, const ID&) = default;

 private:
  explicit ID(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

Result<ID> IDFromPublicKey(const crypto::PubKey& key);
Result<ID> IDFromPrivateKey(const crypto::PrivKey& key);
// The bytes as an id once they read as a multihash.
Result<ID> IDFromBytes(std::string_view bytes);
// Base58 text to an id: "failed to parse peer ID: <decoder error>" when the text is not base58
// (the empty text included), else IDFromBytes's errors.
Result<ID> IDB58Decode(std::string_view text);
inline std::string IDB58Encode(const ID& id) { return id.String(); }
std::vector<std::string> IDsToString(const std::vector<ID>& ids);

// The code and the digest length as unsigned varints, then the digest.
std::string EncodeMultihash(uint64_t code, std::string_view digest);

struct Multihash {
  uint64_t code = 0;
  std::string_view digest;  // views the input
};

// Reads a multihash that must span all of data. Non-minimal varints are accepted.
Result<Multihash> DecodeMultihash(std::string_view data);

}  // namespace net::peer
