// The GetPeer directive: asking the bus for a local peer, optionally one with a given id.
//
//   auto got = net::peer::GetPeerWithID(ctx, bus, id, /*return_if_idle=*/false, nullptr);
//   auto priv = got->peer->GetPrivKey(ctx);
//   got->reference->Release();                       // when done with the peer
//
// Values are PeerPtr; peer controllers answer it (net/peer/controller).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bus/bus/exec.h"
#include "bus/directive/directive.h"
#include "net/peer/peer.h"

namespace net::peer {

inline constexpr std::string_view kGetPeerName = "GetPeer";

class GetPeer : public bus::directive::DirectiveWithSuperceeds, public bus::directive::Debuggable {
 public:
  // The id the peer must have; empty: any local peer.
  virtual const ID& GetPeerIDConstraint() const = 0;
};

using GetPeerPtr = std::shared_ptr<const GetPeer>;

// Always valid; all value options zero; equivalent to a GetPeer with the same constraint; never
// supersedes one; debug value "peer-id" when constrained.
GetPeerPtr NewGetPeer(ID peer_id_constraint);

struct GetPeerValue {
  PeerPtr peer;  // null when return_if_idle gave up
  bus::directive::InstancePtr instance;
  bus::directive::ReferencePtr reference;
};

// Adds a GetPeer directive and gives the first peer it gets. With return_if_idle the call gives
// up once the directive is idle: no peer and no error (or its first resolver error). Without it,
// it waits until a peer comes or ctx ends. value_disposed (may be empty) is called when the peer
// is withdrawn or the instance disposed. The caller releases the reference when done.
Result<GetPeerValue> GetPeerWithID(const base::context::Context& ctx,
                                   bus::directive::DirectiveController& bus, ID peer_id_constraint,
                                   bool return_if_idle, std::function<void()> value_disposed);

// Offers one peer as the value of a GetPeer directive.
class GetPeerResolver final : public bus::directive::Resolver {
 public:
  GetPeerResolver(GetPeerPtr directive, PeerPtr peer)
      : directive_(std::move(directive)), peer_(std::move(peer)) {}
  Error Resolve(const base::context::Context& ctx,
                const bus::directive::ResolverHandlerPtr& handler) override;

 private:
  GetPeerPtr directive_;
  PeerPtr peer_;
};

// A resolver offering peer, or null when the directive asks for another id.
bus::directive::ResolverPtr NewGetPeerResolver(GetPeerPtr directive, PeerPtr peer);

}  // namespace net::peer
