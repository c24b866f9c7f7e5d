// A world state that is always current: every call opens its own transaction on an engine, runs,
// commits when it writes, and is retried (at most 11 attempts, no wait) when the storage reports a
// conflict that a fresh transaction can cure: "coord: stale generation" or "kvtx snapshot is
// invalid". Object states handed out are light handles (engine and key).
#pragma once

#include <functional>
#include <memory>

#include "db/world/world.h"

namespace db::world {

inline constexpr int kTxAttempts = 11;

// "object root changed during access"
const Error& ErrRootChanged();

// Whether err is one of the two conflicts that a new transaction can cure.
bool IsRetryableTxError(const Error& err);

// A writable (write set) or read-only world state over engine.
WorldStatePtr NewEngineWorldState(EnginePtr engine, bool write);

// Runs fn in a transaction of its own with the same retry rule; commits a write transaction.
Error ExecTransaction(const Context& ctx, Engine& engine, bool write,
                      const std::function<Error(const Context& ctx, WorldState& ws)>& fn);

}  // namespace db::world
