#include "net/peer/getpeer.h"

namespace net::peer {

namespace {

class GetPeerDirective final : public GetPeer {
 public:
  explicit GetPeerDirective(ID constraint) : constraint_(std::move(constraint)) {}

  std::string GetName() const override { return std::string(kGetPeerName); }
  bus::directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return nullptr; }
  const ID& GetPeerIDConstraint() const override { return constraint_; }

  bool IsEquivalent(const bus::directive::Directive& other) const override {
    const auto* o = dynamic_cast<const GetPeer*>(&other);
    return o != nullptr && o->GetPeerIDConstraint() == constraint_;
  }
  bool Superceeds(const bus::directive::Directive&) const override { return false; }

  bus::directive::DebugValues GetDebugVals() const override {
    bus::directive::DebugValues vals;
    if (!constraint_.empty()) vals["peer-id"] = {constraint_.String()};
    return vals;
  }

 private:
  ID constraint_;
};

}  // namespace

GetPeerPtr NewGetPeer(ID peer_id_constraint) {
  return std::make_shared<GetPeerDirective>(std::move(peer_id_constraint));
}

Result<GetPeerValue> GetPeerWithID(const base::context::Context& ctx,
                                   bus::directive::DirectiveController& bus, ID peer_id_constraint,
                                   bool return_if_idle, std::function<void()> value_disposed) {
  auto got = bus::bus::ExecWaitValue<PeerPtr>(ctx, bus, NewGetPeer(std::move(peer_id_constraint)),
                                              bus::bus::ReturnIfIdle(return_if_idle),
                                              std::move(value_disposed), nullptr);
  if (!got) return base::errors::Fail(got.error());
  if (!got->value) return GetPeerValue{};
  return GetPeerValue{*got->value, std::move(got->instance), std::move(got->reference)};
}

Error GetPeerResolver::Resolve(const base::context::Context&,
                               const bus::directive::ResolverHandlerPtr& handler) {
  handler->AddValue(bus::directive::MakeValue(peer_));
  return nullptr;
}

bus::directive::ResolverPtr NewGetPeerResolver(GetPeerPtr directive, PeerPtr peer) {
  const ID& want = directive->GetPeerIDConstraint();
  if (!want.empty() && want != peer->GetPeerID()) return nullptr;
  return std::make_shared<GetPeerResolver>(std::move(directive), std::move(peer));
}

}  // namespace net::peer
