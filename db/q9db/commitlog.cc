#include "db/q9db/commitlog.h"

#include <algorithm>

namespace db::q9db {

bool ReadSet::Contains(std::string_view k) const {
  if (keys.find(k) != keys.end()) return true;
  for (const std::string& p : prefixes) {
    if (k.starts_with(p)) return true;
  }
  return false;
}

void CommitLog::Add(const std::vector<Record>& records) {
  Add(std::span<const Record>(records.data(), records.size()));
}

void CommitLog::Add(std::span<const Record> records) {
  std::lock_guard l(mu_);
  for (const Record& r : records) {
    if (r.seq <= last_) continue;
    last_ = r.seq;
    if (r.kind != kCommit || r.ops.empty()) continue;
    Entry e{r.seq, {}, r.own, 0};
    e.keys.reserve(r.ops.size());
    for (const Op& op : r.ops) {
      e.keys.push_back(op.key);
      e.size += int64_t(op.key.size()) + 24;
    }
    bytes_ += e.size;
    entries_.push_back(std::move(e));
  }
  while (bytes_ > kBudget && !entries_.empty()) {
    bytes_ -= entries_.front().size;
    from_ = entries_.front().seq;
    entries_.pop_front();
  }
}

void CommitLog::Jump(uint64_t seq) {
  std::lock_guard l(mu_);
  if (last_ >= seq) return;
  from_ = last_ = seq;
  entries_.clear();
  bytes_ = 0;
}

bool CommitLog::Changed(uint64_t a, uint64_t b, const ReadSet& rs) const {
  std::lock_guard l(mu_);
  if (a < from_ || last_ < b) return true;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), a + 1,
                             [](const Entry& e, uint64_t s) { return e.seq < s; });
  for (; it != entries_.end() && it->seq <= b; ++it) {
    if (rs.all) return true;
    for (std::string_view k : it->keys) {
      if (rs.Contains(k)) return true;
    }
  }
  return false;
}

uint64_t CommitLog::from() const {
  std::lock_guard l(mu_);
  return from_;
}

uint64_t CommitLog::last() const {
  std::lock_guard l(mu_);
  return last_;
}

}  // namespace db::q9db
