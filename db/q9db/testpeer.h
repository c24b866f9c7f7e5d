// Tests' access to a database's inner state, and the page audit of the free-space map.
#pragma once

#include <fmt/format.h>

#include <map>

#include <string>
#include <vector>

#include "db/q9db/builder.h"
#include "db/q9db/db.h"

namespace db::q9db {

struct DBTestPeer {
  static StatePtr Cur(DB& db) { return db.cur_.load(); }
  // Commits waiting in the group queue of ordinary (0) or background (1) writers.
  static size_t Queued(DB& db, int q = 0) {
    std::lock_guard l(db.gq_mtx_);
    return db.gq_[q].q.size();
  }

  // Takes the writer lock and checks that the writer's map accounts for every page of the file
  // exactly once: as free, pending, reserved, the log, the map record, a tree or delta page, a
  // page holding live values or a page of the open value chunk. The error names the first pages
  // that nothing accounts for, and those that two accounts claim.
  static Error Audit(DB& db, std::map<std::string, uint64_t>* pages = nullptr) {
    auto ctx = base::context::Background();
    if (Error e = db.Lock(ctx)) return e;
    Error err = AuditHeld(db, pages);
    db.Unlock(nullptr);
    return err;
  }

 private:
  static Error AuditHeld(DB& db, std::map<std::string, uint64_t>* pages) {
    const Space& sp = *db.sp_;
    StatePtr st = db.cur_.load();
    uint64_t end = sp.end();
    std::vector<uint8_t> seen(end, 0);
    std::vector<std::string> twice;
    auto mark = [&](uint64_t page, const char* what) {
      if (pages) (*pages)[what]++;
      if (page >= end) {
        twice.push_back(fmt::format("{} page {} beyond the end {}", what, page, end));
        return;
      }
      if (seen[page]++ && twice.size() < 8) {
        twice.push_back(fmt::format("{} page {} counted twice", what, page));
      }
    };
    auto runs = [&](const Run& r, const char* what) {
      for (uint64_t p = r.start; p < r.End(); p++) mark(p, what);
    };
    for (uint64_t p = 0; p < 4 && p < end; p++) mark(p, "fixed");
    for (auto [start, n] : sp.free_runs()) runs({start, n}, "free");
    for (const Pending& p : sp.values()) runs(p.run, "pending value");
    for (const Pending& p : sp.pages()) runs(p.run, "pending");
    for (const Run& r : sp.reserved()) runs(r, "reserved");
    for (const Run& r : sp.chunks()) runs(r, "log");
    runs({st->sb.space.off / kPageSize, (st->sb.space.n + kPageSize - 1) / kPageSize}, "record");
    const Extent& open = sp.open();
    uint64_t open_first = open.start / kPageSize, open_end = (open.end + kPageSize - 1) / kPageSize;
    if (open.end != 0) runs({open_first, open_end - open_first}, "open chunk");
    for (uint64_t p = 4; p < end; p++) {
      if (sp.Live(p) != 0 && (open.end == 0 || p < open_first || p >= open_end)) mark(p, "value");
    }
    std::vector<uint64_t> tree;
    if (st->root != 0) {
      if (Error e = q9db::TreePages(*db.p_, tree, st->root)) return e;
    }
    for (const DeltaPtr& d : st->deltas) {
      if (Error e = DeltaPages(*db.p_, tree, *d)) return e;
    }
    for (uint64_t p : tree) mark(p, "tree");
    std::string lost;
    int shown = 0;
    uint64_t total = 0;
    for (uint64_t p = 0; p < end; p++) {
      if (seen[p]) continue;
      uint64_t q = p;
      while (q < end && !seen[q]) q++;
      total += q - p;
      if (shown++ < 8) lost += fmt::format(" {}+{}", p, q - p);
      p = q;
    }
    if (lost.empty() && twice.empty()) return nullptr;
    std::string msg = fmt::format("{} of {} pages unaccounted:{}", total, end, lost);
    for (const std::string& t : twice) msg += "; " + t;
    return base::errors::New(msg);
  }
};

}  // namespace db::q9db
