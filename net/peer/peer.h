// Peers: an id with its public key and, for a local peer, its private key.
//
//   auto local = net::peer::NewPeer(nullptr);             // a fresh Ed25519 key
//   auto remote = net::peer::NewPeerWithID(id);           // public key from the id
//   auto priv = (*remote)->GetPrivKey(ctx);               // ErrNoPrivKey
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "base/conn/conn.h"
#include "base/context/context.h"
#include "net/crypto/crypto.h"
#include "net/peer/id.h"

namespace net::peer {

// "private key not available for peer"
extern const Error ErrNoPrivKey;

class Peer {
 public:
  virtual ~Peer() = default;
  virtual ID GetPeerID() const = 0;
  // The private key, or ErrNoPrivKey for a remote peer.
  virtual Result<crypto::PrivKeyPtr> GetPrivKey(const base::context::Context& ctx) const = 0;
  virtual crypto::PubKeyPtr GetPubKey() const = 0;
};

using PeerPtr = std::shared_ptr<const Peer>;

// A local peer holding priv; with no key, a new Ed25519 key pair from the system's random source.
Result<PeerPtr> NewPeer(crypto::PrivKeyPtr priv);
// A peer without a private key.
Result<PeerPtr> NewPeerWithPubKey(crypto::PubKeyPtr pub);
// A peer from the public key the id embeds.
Result<PeerPtr> NewPeerWithID(const ID& id);

// IDB58Decode, then ExtractPublicKey. On a decode error: no id, no key; on an extraction error:
// the id, no key.
std::tuple<ID, crypto::PubKeyPtr, Error> ParsePeerIDWithPubKey(std::string_view text);

// The network address that names a peer: network "skyrail", text the id's base58.
class NetAddr {
 public:
  static constexpr std::string_view kNetwork = "skyrail";
  explicit NetAddr(ID pid) : pid_(std::move(pid)) {}
  std::string_view Network() const { return kNetwork; }
  std::string String() const { return pid_.String(); }
  const ID& GetPeerID() const { return pid_; }
  base::conn::Addr ToAddr() const { return {std::string(kNetwork), String()}; }

 private:
  ID pid_;
};

inline NetAddr NewNetAddr(ID pid) { return NetAddr(std::move(pid)); }

}  // namespace net::peer
