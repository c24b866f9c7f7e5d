// Conversions between the volume RPC's coordinator records and the coordinator's own values, and
// the checks of a received private key.
#pragma once

#include <memory>
#include <optional>

#include "db/coord/coord.h"
#include "db/volume/rpc/rpc.pb.h"
#include "net/crypto/crypto.h"

namespace volume::rpc {

using base::errors::Error;
using base::errors::Result;

// Absent records give the empty scope.
db::coord::Scope ToCoordScope(const CoordinatorScope* s);
CoordinatorScope NewCoordinatorScope(const db::coord::Scope& s);

std::optional<db::coord::Capability> ToCoordCapability(const CoordinatorCapability* c);
CoordinatorCapability NewCoordinatorCapability(const db::coord::Capability& c);

// Copies every field; an absent key prefix stays absent.
CoordinatorEvent NewCoordinatorEvent(const db::coord::Event& e);
// An absent record gives the zero event. The wire keeps no absent-or-empty difference for the
// key prefix: an empty prefix reads as absent.
db::coord::Event ToCoordEvent(const CoordinatorEvent* e);

std::optional<CoordinatorSnapshot> NewCoordinatorSnapshot(const db::coord::Snapshot* s);
std::optional<db::coord::Snapshot> ToCoordSnapshot(const CoordinatorSnapshot* s);

// The key of a response: the parse error, or "private key not available for peer" (the peer
// layer's own error value) when the text holds none.
Error Validate(const GetPeerPrivResponse* r);
// The parsed key; no key and no error for blank text or an absent record.
Result<net::crypto::PrivKeyPtr> ParsePrivKey(const GetPeerPrivResponse* r);

}  // namespace volume::rpc
