// The replacement log: which stored blocks each change of root replaced, created or left behind,
// for stores that count holds on retained roots. A transaction fills one step per commit; the
// step's net result (Replacements) lists what left the graph, what was written only in passing
// and what gained or kept holds. The stored form of such a result is the Deadlist record.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/block/block.h"
#include "db/block/deadlist.pb.h"

namespace db::block {

// One stored version of a block: its ref and outgoing refs in the block's order.
struct PageBase {
  BlockRef ref;
  std::vector<proto::runtime::Owned<BlockRef>> refs;
};
using PageBasePtr = std::shared_ptr<const PageBase>;

// Keys are the refs' text forms.
struct ReplacementStep {
  RefPtr From;
  RefPtr To;
  std::unordered_map<std::string, PageBasePtr> replaced;
  std::unordered_map<std::string, PageBasePtr> created;
  std::unordered_map<std::string, BlockRef> original;

  // The net result; existed (may be null) tells for blocks written in the step whether each was
  // stored before.
  struct Replacements Net(const std::unordered_map<std::string, bool>* existed) const;
};

struct Replacements {
  std::vector<BlockRef> Replaced;
  std::vector<BlockRef> Dropped;
  std::vector<BlockRef> Removed;
  std::vector<BlockRef> Kept;
  std::vector<BlockRef> Held;
  std::vector<BlockRef> Existed;
  std::vector<BlockRef> Found;

  // Calls visit for every block that becomes unreachable below the removed ones, down to the
  // kept and replaced blocks.
  Error Expand(const Context& ctx, const StorePtr& store,
               const std::function<Error(const BlockRef&)>& visit) const;
};

// Steps in order, each starting where the one before ended.
struct ReplacementSteps {
  std::vector<ReplacementStep> steps;

  // Whether ref belonged to the graph at the first step's From.
  bool Original(const BlockRef& ref) const;
  // Marks the entries of blocks that belonged to the graph before as counted (in place).
  void MarkOriginal(std::vector<PutBatchEntry>& entries) const;
  // One step equivalent to all of them; an empty list joins to an empty step.
  ReplacementStep Join() const;
};

class ReplacementLog {
 public:
  explicit ReplacementLog(const BlockRef* root = nullptr) { reset(root); }

  // Starts a new step at root. Takes no lock: call it before the log is shared.
  void reset(const BlockRef* root);
  // One block write: old and new may each be null.
  void recordWrite(const PageBase* old_version, const PageBase* new_version);
  RefPtr From();
  // The current step must not be handed out.
  void Forfeit();
  // The step so far, ending at root (none when forfeited); the log starts over at root.
  std::optional<ReplacementStep> Take(const BlockRef* root);

 private:
  std::mutex mtx_;
  ReplacementStep step_;
  bool forfeit_ = false;
};
using ReplacementLogPtr = std::shared_ptr<ReplacementLog>;

// Reads a stored deadlist and its parts (one level deep) into one Replacements.
Result<std::pair<Deadlist, Replacements>> ReadDeadlist(const Context& ctx, StoreOps& store,
                                                       const BlockRef& ref);

}  // namespace db::block
