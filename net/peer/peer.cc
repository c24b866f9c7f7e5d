#include "net/peer/peer.h"

namespace net::peer {

namespace errors = base::errors;

const Error ErrNoPrivKey = errors::New("private key not available for peer");

namespace {

class PlainPeer final : public Peer {
 public:
  PlainPeer(crypto::PrivKeyPtr priv, crypto::PubKeyPtr pub, ID id)
      : priv_(std::move(priv)), pub_(std::move(pub)), id_(std::move(id)) {}
  ID GetPeerID() const override { return id_; }
  Result<crypto::PrivKeyPtr> GetPrivKey(const base::context::Context&) const override {
    if (!priv_) return errors::Fail(ErrNoPrivKey);
    return priv_;
  }
  crypto::PubKeyPtr GetPubKey() const override { return pub_; }

 private:
  crypto::PrivKeyPtr priv_;
  crypto::PubKeyPtr pub_;
  ID id_;
};

}  // namespace

Result<PeerPtr> NewPeer(crypto::PrivKeyPtr priv) {
  if (!priv) {
    auto pair = crypto::GenerateEd25519Key(crypto::SystemRandom());
    if (!pair) return errors::Fail(pair.error());
    priv = pair->priv;
  }
  auto id = IDFromPrivateKey(*priv);
  if (!id) return errors::Fail(id.error());
  crypto::PubKeyPtr pub = priv->GetPublic();
  return std::make_shared<PlainPeer>(std::move(priv), std::move(pub), std::move(*id));
}

Result<PeerPtr> NewPeerWithPubKey(crypto::PubKeyPtr pub) {
  if (!pub) return errors::Fail(crypto::ErrNilPublicKey);
  auto id = IDFromPublicKey(*pub);
  if (!id) return errors::Fail(id.error());
  return std::make_shared<PlainPeer>(nullptr, std::move(pub), std::move(*id));
}

Result<PeerPtr> NewPeerWithID(const ID& id) {
  auto pub = id.ExtractPublicKey();
  if (!pub) return errors::Fail(pub.error());
  return NewPeerWithPubKey(std::move(*pub));
}

std::tuple<ID, crypto::PubKeyPtr, Error> ParsePeerIDWithPubKey(std::string_view text) {
  auto id = IDB58Decode(text);
  if (!id) return {ID(), nullptr, id.error()};
  auto pub = id->ExtractPublicKey();
  if (!pub) return {std::move(*id), nullptr, pub.error()};
  return {std::move(*id), std::move(*pub), nullptr};
}

}  // namespace net::peer
