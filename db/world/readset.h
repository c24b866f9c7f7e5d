// Read sets: what a reader touched in a world (keys, key prefixes, graph patterns, the whole
// graph, everything), recorded through a tracking world state; whether a change set touches it;
// its indexable interest; and a wait for the first change that touches it.
//
// Records only grow. Any recording made while a wait runs restarts the wait with the grown set,
// so a change that touches only the new record still ends it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "db/world/change.h"
#include "db/world/path.h"
#include "db/world/world.h"

namespace db::world {

class ReadSet : public std::enable_shared_from_this<ReadSet> {
 public:
  static ReadSetPtr New();

  // A world state that records each access here before passing it on to ws (which must outlive
  // it). It also offers ObjectPurger.
  WorldStatePtr Track(WorldState& ws);

  // Whether the change set touches what was read (also through joined sets). An unknown set
  // touches every read set; a known set without keys and quads touches none.
  bool Touched(const ChangeSetPtr& cs);

  // Waits, from sequence number n on, for the first change that touches the set; returns its
  // sequence number (n when a re-run context is done).
  Result<uint64_t> WaitChange(const Context& ctx, WorldWaitSeqno& world, uint64_t n);
  Result<uint64_t> WaitChange(const Context& ctx, WorldWaitSeqno& world, uint64_t n,
                              const std::vector<ReadSetPtr>& extra);

  // Recording.
  void AddKeys(const std::vector<std::string>& keys);
  void AddKey(std::string_view key) { AddKeys({std::string(key)}); }
  void AddPrefix(std::string_view prefix);
  void AddPatterns(const std::vector<GraphQuad>& quads);
  void MarkGraph();
  void MarkAll();
  // Changes of other count as changes of this set.
  void Join(const ReadSetPtr& other);
  // A wait on this set returns at once once ctx is done.
  void AddRerun(const Context& ctx);

  // Fills interest from the records (for indexing) and returns the joined sets.
  std::vector<ReadSetPtr> NameReads(ChangeInterest& interest);
  ChangeInterestPtr WaitInterest(ChangeFilter filter, const std::vector<ReadSetPtr>& extra);

 private:
  ReadSet() = default;
  // Under mu_: forgets the memo, bumps the version and interrupts a running wait.
  void SignalLocked();
  bool TouchesKeyLocked(const std::string& key) const;
  bool TouchedLocked(const ChangeSet& cs) const;
  void AppendReruns(std::vector<Context>& out);

  std::mutex mu_;
  std::set<std::string> keys_;
  std::vector<std::string> prefixes_;
  std::vector<GraphPattern> patterns_;
  std::set<std::string> endpoints_;
  bool graph_ = false;
  bool all_ = false;
  std::vector<ReadSetPtr> joined_;
  std::vector<Context> reruns_;
  ChangeSetPtr memo_changes_;
  bool memo_touched_ = false;
  uint64_t version_ = 0;
  std::optional<Context> added_;
  std::optional<base::context::CancelFunc> end_added_;
};

inline ReadSetPtr NewReadSet() { return ReadSet::New(); }

// ---- watching changes ----

// Delivers the change sets committed after n: through the world's own ChangeWatcher when it has
// one, else as an unknown change set at each new sequence number (the filter is not asked).
Error WatchTouchingChanges(const Context& ctx, WorldWaitSeqno& world, uint64_t n,
                           const ChangeFilter& filter, const ChangeFn& fn);
// As WatchTouchingChanges, through the world's IndexedChangeWatcher when it has one.
Error WatchInterestedChanges(const Context& ctx, WorldWaitSeqno& world, uint64_t n,
                             const ChangeInterestPtr& interest, const ChangeFn& fn);

}  // namespace db::world
