// The background compactor of a database (internal to the engine; DB owns one per writable
// database).
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/q9db/db.h"

namespace db::q9db {

class Compactor {
 public:
  explicit Compactor(DB* db) : db_(db) {}

  // Steps until ctx ends; returns the cancellation error.
  Error Run(const Context& ctx);
  // One step: the delay before the next one, and its error.
  std::pair<std::chrono::nanoseconds, Error> Step(const Context& ctx);

  uint64_t goal() const { return goal_; }
  bool sparse() const { return sparse_; }
  const std::optional<std::string>& cursor() const { return cursor_; }
  std::chrono::nanoseconds rest() const { return rest_; }
  std::chrono::nanoseconds EndPass();

 private:
  struct Move {
    std::string key;
    DVal val;
    uint64_t page = 0;  // a base-tree page at or above the goal that the move gets rewritten
    std::string data;
  };
  struct Result3 {
    bool work = false, busy = false;
    Error err;
  };
  struct Committed {
    bool ran = false;
    int64_t bytes = 0;
    Error err;
  };

  Result3 Plan();
  Result<std::pair<std::vector<Move>, bool>> Scan(const Context& ctx, const State& st);
  uint64_t PastGoal(const std::vector<uint64_t>& path);
  // The chosen moves; none when the writer was busy.
  Result<std::optional<std::vector<Move>>> Choose(std::vector<Move> moves);
  bool Lowers(const Space& sp, const Move& m) const;
  Error Read(std::vector<Move>& moves);
  Committed Commit(const Context& ctx, const std::vector<Move>& moves);

  DB* db_;
  std::optional<std::string> cursor_;
  uint64_t goal_ = 0;
  bool sparse_ = false;
  int64_t pass_found_ = 0, pass_moved_ = 0;
  uint64_t end_ = 0, pass_end_ = 0;
  std::chrono::nanoseconds rest_{0};
  std::set<uint64_t> touched_;
  bool flush_ = false;
};

}  // namespace db::q9db
