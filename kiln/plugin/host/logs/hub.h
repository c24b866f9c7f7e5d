// The plugin log hub: numbers and time-stamps the structured log events of a plugin host and its
// plugins, holds a bounded window of recent events while any view is open, and serves filtered
// views of that window that a reader can re-query, change and follow.
//
// A reader opens a view, takes its state with Snapshot, waits on Updates and takes Snapshot again
// after each wake-up; the mailbox carries no data and is closed once the view is released.
//
//   auto view = hub->OpenView(&filter, &range);       // range.follow = true
//   for (;;) {
//     StructuredLogState st = view->Snapshot();
//     ...
//     auto got = view->Updates().Recv(ctx);            // error: ctx ended; nullopt: released
//     if (!got || !*got) break;
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/chan/chan.h"
#include "base/errors/errors.h"
#include "kiln/plugin/host/logs/logs.pb.h"
#include "util/broadcast/broadcast.h"

namespace kiln::plugin::host::logs {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The most events a hub retains unless an option says otherwise.
inline constexpr uint32_t kDefaultRetainedEventLimit = 1000;
// The most bytes of event text (message, identity, field keys and values) a hub retains, and the
// most a following view of a hub that retains nothing holds. An event larger than this on its own
// is numbered but not retained.
inline constexpr size_t kDefaultRetainedByteLimit = size_t{16} << 20;

// "structured log event cannot be nil".
const Error& ErrNilEvent();

class Hub;
class View;

// A notice on a view's mailbox.
struct ViewNotice {};

// Sets something of a new hub.
using HubOption = std::function<void(Hub&)>;
// The hub's clock.
HubOption WithClock(std::function<std::chrono::system_clock::time_point()> now);
// The most events retained; 0 retains nothing, so that following views are appended to instead.
HubOption WithRetainedEventLimit(uint32_t limit);
// The most bytes retained (at least one event's worth is not promised).
HubOption WithRetainedByteLimit(size_t limit);

// Whether the event passes the filter (null: every event).
bool MatchesFilter(const StructuredLogFilter* filter, const StructuredLogEvent& event);

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Numbers, time-stamps and copies the event (null fails with ErrNilEvent()). The caller's event
  // is left as it was.
  Result<EmitStructuredLogResponse> Emit(const StructuredLogEvent* event);
  // A state built from the retained window; changes nothing.
  StructuredLogState Snapshot(const StructuredLogFilter* filter, const StructuredLogRange* range);
  // Opens a view with copies of the filter and range (each may be null).
  std::shared_ptr<View> OpenView(const StructuredLogFilter* filter,
                                 const StructuredLogRange* range);

  // For tests and benchmarks: how many events are retained and how many views follow.
  size_t RetainedCountForTest();
  uint64_t FollowViewCountForTest();

 private:
  friend class View;
  friend std::shared_ptr<Hub> NewHub(std::vector<HubOption> options);
  friend HubOption WithClock(std::function<std::chrono::system_clock::time_point()> now);
  friend HubOption WithRetainedEventLimit(uint32_t limit);
  friend HubOption WithRetainedByteLimit(size_t limit);
  Hub() = default;

  // One accepted event, shared by the window and the views' selections; never handed out.
  struct Held {
    std::shared_ptr<const StructuredLogEvent> event;
    size_t bytes;
  };
  // The events a state lists, and what it counts as dropped.
  struct Selection {
    std::vector<Held> events;
    uint64_t dropped = 0;
    size_t bytes = 0;
  };

  // Under bcast_.
  Selection SelectLocked(const StructuredLogFilter* filter, const StructuredLogRange* range) const;
  bool AppendFollowEventLocked(View& view, const Held& event);
  void ReleaseView(View& view);
  // A state of deep copies.
  static StructuredLogState Materialize(const StructuredLogFilter* filter,
                                        const StructuredLogRange* range, const Selection& sel);

  ::util::broadcast::Broadcast bcast_;
  std::function<std::chrono::system_clock::time_point()> now_;
  uint32_t retained_event_limit_ = kDefaultRetainedEventLimit;
  size_t retained_byte_limit_ = kDefaultRetainedByteLimit;
  uint64_t next_sequence_ = 0;
  // Oldest first, in ascending sequence order.
  std::deque<Held> retained_;
  size_t retained_bytes_ = 0;
  std::unordered_set<View*> views_;
  uint64_t follow_view_count_ = 0;
};

// A hub with the default limits and the system clock, then the options in order.
std::shared_ptr<Hub> NewHub(std::vector<HubOption> options = {});

// A reader's window on one hub. Destroying a view releases it.
class View {
 public:
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // A copy of the current state (the last one once released).
  StructuredLogState Snapshot();
  // Replaces the filter and range (each may be null) and answers a copy of the new state.
  StructuredLogState Set(const StructuredLogFilter* filter, const StructuredLogRange* range);
  // The mailbox to wait on: one pending notice at most; closed once the view is released.
  const base::chan::Chan<ViewNotice>& Updates() const { return mailbox_; }
  // Closes the view; later calls do nothing.
  void Release();

 private:
  friend class Hub;
  explicit View(std::shared_ptr<Hub> hub);
  bool Following() const { return range_ && range_->follow; }
  // Under the hub lock; the mailbox has its own.
  void Notify();
  void CloseUpdates();

  const std::shared_ptr<Hub> hub_;
  proto::runtime::Owned<StructuredLogFilter> filter_;
  proto::runtime::Owned<StructuredLogRange> range_;
  // The current state: the filter and range above with this selection.
  Hub::Selection state_;
  bool released_ = false;
  base::chan::Chan<ViewNotice> mailbox_ = base::chan::Chan<ViewNotice>::Make(1);
};

}  // namespace kiln::plugin::host::logs
