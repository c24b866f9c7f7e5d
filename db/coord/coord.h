// Write-lease coordination between the writers of a volume.
//
// A Coordinator gives one exclusive write lease per scope. An object-store scope (an object
// store id and no key) also has a generation that grows with every publication, the root last
// published and a stream of events telling watchers when someone wants the lease, when it was
// given back and what was published. A key scope (a key) is an exclusive claim only.
//
// Roots are immutable shared records: a root handed to or received from a coordinator is never
// changed by anybody, so sharing one stands in for copying it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/wait/wait.h"
#include "db/bucket/objectref.pb.h"

namespace db::coord {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

// The root of a stored object graph, as published; null when none was.
using RootRef = std::shared_ptr<const bucket::ObjectRef>;

// The shared error values; compare with base::errors::Is.
const Error& ErrUnsupported();      // "coord: unsupported"
const Error& ErrLeaseReleased();    // "coord: lease released"
const Error& ErrStaleGeneration();  // "coord: stale generation"
const Error& ErrNoScope();          // "coord: scope has no object store id and no key"

// Which coordinator answers.
inline constexpr std::string_view kBackendInMemory = "in-memory";
inline constexpr std::string_view kBackendQ9db = "q9db";
inline constexpr std::string_view kBackendRPC = "rpc";
inline constexpr std::string_view kBackendUnsupported = "unsupported";
// Why coordination is not offered.
inline constexpr std::string_view kFallbackUnsupported = "unsupported";

// What is coordinated. Two scopes are the same when volume_id, object_store_id and key are equal;
// participant_id names the caller in events.
struct Scope {
  std::string volume_id;
  std::string object_store_id;
  std::string participant_id;
  std::string key;
};

struct Capability {
  bool supported = false;
  std::string backend;
  std::string volume_id;
  std::string object_store_id;
  uint64_t generation = 0;
  bool generations = false;   // generations, snapshots and events are offered
  bool detects_loss = false;  // a held lease can end without Release
  std::string fallback_reason;
};

// The published state of an object-store scope.
struct Snapshot {
  std::string volume_id;
  std::string object_store_id;
  uint64_t generation = 0;
  RootRef root;
};

// One message to the watchers of a scope. A snapshot event has an empty process_id; a want-lock
// event sets want_lock, an unlocked event unlocked; a publication carries what was published.
struct Event {
  std::string process_id;
  std::string volume_id;
  std::string object_store_id;
  uint64_t generation = 0;
  bool want_lock = false;
  bool unlocked = false;
  RootRef root_changed;
  std::optional<std::string> key_prefix_changed;
  std::string fallback_reason;
};

// A held lease.
class WriteLease {
 public:
  virtual ~WriteLease() = default;
  // Closed when the lease ends: on Release, or when it is lost.
  virtual const base::wait::WaitCh& Done() const = 0;
  // Why the lease was lost; null while held and after an ordinary Release.
  virtual Error Err() const = 0;
  // Records a publication: a new generation above the scope's current one, the new root when
  // root_changed is set and the changed key prefix. The event's process, volume and object store
  // are not read. Gives the state after the publication.
  virtual Result<Snapshot> Publish(const Context& ctx, const Event& event) = 0;
  // Confirms that the lease is still held and gives the scope's current state.
  virtual Result<Snapshot> Refresh(const Context& ctx) = 0;
  // Gives the lease back; a second Release does nothing.
  virtual Error Release(const Context& ctx) = 0;
};

// A subscription to a scope's events. Events are hints: a watcher that does not read may lose
// some, and every event carries the generation.
class Watch {
 public:
  virtual ~Watch() = default;
  // Ends the watch and closes the queue; a second Close does nothing.
  virtual Error Close() = 0;
  // The events in the order the scope produced them; closed when the watch ends.
  virtual const base::chan::Chan<Event>& Events() const = 0;
};

using LeasePtr = std::shared_ptr<WriteLease>;
using WatchPtr = std::shared_ptr<Watch>;

class Coordinator {
 public:
  virtual ~Coordinator() = default;
  virtual Result<coord::Capability> Capability(const Context& ctx, const Scope& scope) = 0;
  virtual Result<coord::Snapshot> Snapshot(const Context& ctx, const Scope& scope) = 0;
  // Takes the lease without waiting; null (and no error) when someone else holds it.
  virtual Result<LeasePtr> TryAcquireWriteLease(const Context& ctx, const Scope& scope) = 0;
  // Waits until the lease is taken or ctx ends.
  virtual Result<LeasePtr> WaitAcquireWriteLease(const Context& ctx, const Scope& scope) = 0;
  // The scope's events from now on; when its generation is above since, a snapshot event first.
  // The watch ends when ctx ends or on Close.
  virtual Result<WatchPtr> Watch(const Context& ctx, const Scope& scope, uint64_t since) = 0;
};

// A coordinator that supports nothing.
class UnsupportedCoordinator final : public Coordinator {
 public:
  UnsupportedCoordinator(std::string backend = {}, std::string reason = {})
      : backend_(std::move(backend)), reason_(std::move(reason)) {}

  Result<coord::Capability> Capability(const Context& ctx, const Scope& scope) override;
  Result<coord::Snapshot> Snapshot(const Context& ctx, const Scope& scope) override;
  Result<LeasePtr> TryAcquireWriteLease(const Context& ctx, const Scope& scope) override;
  Result<LeasePtr> WaitAcquireWriteLease(const Context& ctx, const Scope& scope) override;
  Result<WatchPtr> Watch(const Context& ctx, const Scope& scope, uint64_t since) override;

 private:
  std::string backend_;
  std::string reason_;
};

}  // namespace db::coord
