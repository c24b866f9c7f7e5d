// Read classes: how urgent a read is, carried in the read's context.
//
// Classes 0 and 1 are foreground reads; class 3 marks background work (maintenance walks, copies,
// background jobs), which stores serve after foreground reads: the database engine keeps its
// iterations from displacing the page cache and holds its commits back while a checkpoint
// catches up. A context without a class reads as class 1.
//
//   auto bg = db::block::readclass::WithBackground(ctx);
//   if (db::block::readclass::IsBackground(bg)) ...
#pragma once

#include <cstdint>
#include <utility>

#include "base/context/context.h"
#include "base/wait/wait.h"
#include "util/broadcast/broadcast.h"

namespace db::block::readclass {

using base::context::Context;

// A read priority; lower is more urgent.
using ReadClass = uint8_t;
inline constexpr ReadClass kReadClassUrgent = 0;
inline constexpr ReadClass kReadClassForeground = 1;
inline constexpr ReadClass kReadClassBackground = 3;

inline bool Foreground(ReadClass c) { return c < 2; }

// A read class shared by several readers; it only falls.
class Demand {
 public:
  explicit Demand(ReadClass c) : class_(c) {}
  // Takes a more urgent class and wakes every waiter.
  void Raise(ReadClass c);
  // The class and, unless it is 0, a channel that closes at the next raise.
  std::pair<ReadClass, base::wait::WaitCh> State();

 private:
  util::broadcast::Broadcast bcast_;
  ReadClass class_;
};

Context WithReadClass(const Context& ctx, ReadClass c);
Context WithBackground(const Context& ctx);
// Keeps the present class; once raised closes, a background class reads as foreground.
Context WithRaise(const Context& ctx, base::wait::WaitCh raised);
ReadClass ReadClassOf(const Context& ctx);
inline bool IsBackground(const Context& ctx) { return ReadClassOf(ctx) == kReadClassBackground; }

}  // namespace db::block::readclass
