#include "net/peer/controller/controller.h"

#include "net/peer/getpeer.h"

namespace net::peer::controller {

const bus::controller::Version& Version() {
  static const bus::controller::Version v = bus::controller::MustParseVersion(kVersionText);
  return v;
}

// Parsed at start-up: a bad version stops the program before anything runs.
[[maybe_unused]] static const bool kVersionParsed = !Version().String().empty();

Controller::Controller(base::log::Logger le, PeerPtr peer)
    : le_(std::move(le)), peer_(std::move(peer)) {}

bus::controller::Info Controller::GetControllerInfo() const {
  return bus::controller::NewInfo(std::string(kControllerID), Version(),
                                  "peer controller " + peer_->GetPeerID().String());
}

Error Controller::Execute(const base::context::Context&) {
  le_.WithField("peer-id", peer_->GetPeerID().String()).Debug("peer mounted");
  return nullptr;
}

Result<std::vector<bus::directive::ResolverPtr>> Controller::HandleDirective(
    const base::context::Context&, const bus::directive::InstancePtr& inst) {
  std::vector<bus::directive::ResolverPtr> out;
  auto dir = std::dynamic_pointer_cast<const GetPeer>(inst->GetDirective());
  if (!dir) return out;
  PeerPtr self(shared_from_this(), static_cast<const Peer*>(this));
  if (auto res = NewGetPeerResolver(std::move(dir), std::move(self))) out.push_back(std::move(res));
  return out;
}

std::shared_ptr<Controller> NewController(base::log::Logger le, PeerPtr peer) {
  return std::make_shared<Controller>(std::move(le), std::move(peer));
}

}  // namespace net::peer::controller
