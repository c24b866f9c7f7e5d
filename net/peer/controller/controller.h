// The peer controller: puts a local peer on a bus, answering GetPeer for it.
//
//   auto ctrl = net::peer::controller::NewController(le, peer);
//   auto remove = bus->AddController(ctx, ctrl, nullptr);
#pragma once

#include <memory>
#include <string_view>

#include "base/log/log.h"
#include "bus/controller/controller.h"
#include "net/peer/peer.h"

namespace net::peer::controller {

inline constexpr std::string_view kControllerID = "skyrail/peer";
inline constexpr std::string_view kVersionText = "0.0.1";

// The controller's version, parsed once.
const bus::controller::Version& Version();

// Built directly from a peer, not from a configuration. It stays on the bus after Execute
// returns and answers every GetPeer whose constraint is empty or its peer's id.
class Controller final : public bus::controller::Controller,
                         public Peer,
                         public std::enable_shared_from_this<Controller> {
 public:
  Controller(base::log::Logger le, PeerPtr peer);

  bus::controller::Info GetControllerInfo() const override;
  // Logs "peer mounted" and returns at once.
  Error Execute(const base::context::Context& ctx) override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const base::context::Context& ctx, const bus::directive::InstancePtr& inst) override;
  Error Close() override { return nullptr; }

  ID GetPeerID() const override { return peer_->GetPeerID(); }
  Result<crypto::PrivKeyPtr> GetPrivKey(const base::context::Context& ctx) const override {
    return peer_->GetPrivKey(ctx);
  }
  crypto::PubKeyPtr GetPubKey() const override { return peer_->GetPubKey(); }

 private:
  base::log::Logger le_;
  PeerPtr peer_;
};

std::shared_ptr<Controller> NewController(base::log::Logger le, PeerPtr peer);

}  // namespace net::peer::controller
