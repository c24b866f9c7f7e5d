// The keys written by recent commits of every process, in sequence order, within a memory
// budget: what an optimistic transaction's validation asks about. What the log can no longer
// prove counts as a conflict.
#pragma once

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "db/q9db/format.h"

namespace db::q9db {

// What an optimistic transaction has read.
struct ReadSet {
  std::set<std::string, std::less<>> keys;
  std::vector<std::string> prefixes;
  bool all = false;
  bool Contains(std::string_view k) const;
};

class CommitLog {
 public:
  static constexpr int64_t kBudget = 8 << 20;

  explicit CommitLog(uint64_t seq) : from_(seq), last_(seq) {}
  void Add(const std::vector<Record>& records);
  void Add(const Record& r) { Add(std::span<const Record>(&r, 1)); }
  void Add(std::span<const Record> records);
  void Jump(uint64_t seq);
  // Whether a commit in (a, b] may have touched the read set.
  bool Changed(uint64_t a, uint64_t b, const ReadSet& rs) const;

  uint64_t from() const;
  uint64_t last() const;

 private:
  struct Entry {
    uint64_t seq;
    std::vector<std::string_view> keys;
    std::shared_ptr<const std::string> own;  // keeps the keys' bytes
    int64_t size;
  };
  mutable std::mutex mu_;
  uint64_t from_;
  uint64_t last_;
  std::deque<Entry> entries_;
  int64_t bytes_ = 0;
};

}  // namespace db::q9db
