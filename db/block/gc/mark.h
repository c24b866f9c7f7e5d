// BlockMark: the result of a mark of the reference graph and the working state that the later
// steps of a block pass (catch-up, rescue, settling, promotion) continue. One task owns a mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/block/gc/keys.h"
#include "db/block/gc/nodeset.h"

namespace db::block::gc {

struct RefEdge {
  std::string Subject;
  std::string Object;
  bool Uncounted = false;
  friend bool operator==(const RefEdge&, const RefEdge&) = default;
};

struct NamedNode {
  std::string node;
  std::string namer;
  friend bool operator==(const NamedNode&, const NamedNode&) = default;
};

struct OwnerCount {
  int64_t Nodes = 0;
  int64_t Edges = 0;
  friend bool operator==(const OwnerCount&, const OwnerCount&) = default;
};

using OwnerCounts = std::map<std::string, OwnerCount, std::less<>>;

inline constexpr size_t kMaxAwaiting = 4096;
inline constexpr size_t kMaxUnknownSample = 16;

struct BlockMark {
  NodeSet Live;
  std::vector<std::string> Unreached;
  int64_t Unknown = 0;
  int64_t Absent = 0;
  std::vector<std::string> UnknownSample;
  std::vector<std::string> UnknownNamers;
  int64_t Scans = 0;
  std::chrono::nanoseconds LongestRead{0};
  int64_t Roots = 0;
  OwnerCounts Owners;
  std::vector<RefEdge> OwnerEdges;
  std::string keepKind;
  std::vector<NamedNode> awaiting;
  uint64_t logSeen = 0;
  std::vector<NamedNode> frontier;
  int64_t YoungBlocks = 0;
  std::optional<NodeSet> young;
  uint64_t youngSeen = 0;
  uint64_t youngBound = 0;
  std::optional<NodeSet> created;
  uint64_t promoteNext = 0;
  uint64_t promoteEnd = 0;
  std::optional<NodeSet> settled;
  std::vector<std::string> settledNamers;
  std::optional<NodeSet> unnamed;
  std::unordered_map<std::string, std::string> laterNamers;
  int64_t namelessHoles = 0;

  // Unknown grows by one and the block is awaited.
  void NoteUnknown(const std::string& node, const std::string& namer);
  // Lists the block for settling and samples it while there is room.
  void Await(const std::string& node, const std::string& namer);
  // Empties the awaiting list for a new walk of its entries.
  std::vector<NamedNode> TakeAwaiting();
  // Every unknown block is listed in the awaiting list.
  bool Awaitable() const { return Unknown == static_cast<int64_t>(awaiting.size()); }
  uint64_t YoungBound() const { return youngBound; }
  // Live, not settled as absent, and not created during a pass that left nameless holes.
  bool Walked(std::string_view node) const;
  // Settles the awaiting blocks that stored reports gone; subtracts them from Unknown.
  Result<int64_t> SettleAbsent(const std::function<Result<bool>(const std::string&)>& stored);
  // The settling step over a batch check (one flag per name: still stored).
  using AbsentCheck =
      std::function<Result<std::vector<bool>>(const std::vector<std::string>& names)>;
  Result<int64_t> SettleAbsentBatch(const AbsentCheck& check);
  void NameLater(const std::string& node, const std::string& namer);
  void CountOwner(std::string_view subject, std::string_view object,
                  std::string_view previous_subject);
};

using MarkOption = std::function<void(BlockMark&)>;
// Live becomes an empty sibling of set, so that their overlap can be counted.
MarkOption MarkLike(const NodeSet& set);
// Forward edges whose subject is of kind go to OwnerEdges.
MarkOption KeepOwnerEdges(std::string kind);

std::unique_ptr<BlockMark> NewBlockMark(std::span<const MarkOption> options);

// Owner counts as "kind=nodes/edges", kinds in byte order, joined by spaces.
std::string FormatOwners(const OwnerCounts& owners);

}  // namespace db::block::gc
