// The free-space map: the writer's account of every page beyond the fixed pages 0 to 3. It hands
// out page runs, packs value extents into value chunks, keeps freed space pending until no reader
// can see it, and is saved as the free-space map record at checkpoints.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "db/q9db/format.h"

namespace db::q9db {

// "space map runs overlap each other or the fixed pages", wrapped around the checksum error.
const Error& ErrBadRuns();

struct Pending {
  Run run;
  uint64_t tag = 0;
  friend bool operator==(const Pending&, const Pending&) = default;
};

struct Extent {
  uint64_t start = 0, cursor = 0, end = 0;
};

struct Usage {
  uint64_t file_bytes = 0, free_bytes = 0, value_bytes = 0, value_page_bytes = 0, log_bytes = 0,
           pending_bytes = 0;
};

class Space {
 public:
  Space() = default;

  // Decodes a saved record; a map whose end lies beyond max_end pages is refused as damaged.
  // used, when given, receives the length of the record's content (without its padding).
  static Result<Space> Decode(Bytes record, uint64_t max_end, size_t* used = nullptr);
  std::string Encode() const;
  // Places the record in the map itself: the run and the zero-padded bytes.
  std::pair<Run, std::string> AllocRecord();

  // Exactly n pages.
  Run Alloc(uint64_t n);
  // Between min and want pages, or nothing.
  std::optional<Run> Fit(uint64_t min, uint64_t want);
  std::optional<Run> Choose(uint64_t min, uint64_t want) const;
  bool Lower(uint64_t bytes, uint64_t page) const;
  void MoveCut();
  void SetGoal(uint64_t goal) { goal_ = goal; }

  void Take(Run r);
  void ReturnFree(Run r);
  void GiveBack(Run r);

  uint64_t PlaceValue(uint64_t size, uint64_t tag);
  void CloseOpen(uint64_t tag);
  void UseValue(uint64_t off, uint64_t size);
  void FreeValue(uint64_t off, uint64_t size, uint64_t tag);

  void FreePages(std::vector<uint64_t> pages, uint64_t tag);
  void PendPage(Run r, uint64_t tag) { Pend(pages_, r, tag); }
  void Claim(Run r);
  void Release(uint64_t seq, uint64_t ckpt);
  std::vector<Run> Drain();

  void AddChunk(Run r) { chunks_.push_back(r); }
  void AddReserved(Run r) { reserved_.push_back(r); }
  // Removes from reserved every run equal to one of drop.
  void DropReserved(std::span<const Run> drop) { reserved_ = DropRuns(std::move(reserved_), drop); }
  static std::vector<Run> DropRuns(std::vector<Run> runs, std::span<const Run> drop);

  // A copy for saving: its live table goes into buf (the caller keeps the buffer for reuse),
  // with nothing released.
  Space Clone(std::vector<uint16_t> buf) const;
  // Takes the live table back from a clone.
  std::vector<uint16_t> TakeLive() { return std::move(live_); }

  // A finished checkpoint: its pages leave reserved, the unused tail of its last run comes
  // back, the pages it replaced, the previous map record and (unless a merge) the log runs
  // before the one ending at log_end wait for tag.
  struct Retired {
    std::span<const Run> runs;
    uint64_t next = 0;
    uint64_t tag = 0;
    std::vector<uint64_t> pages;
    bool merge = false;
    uint64_t log_end = 0;
  };
  Error Retire(const Retired& t, const ExtentRef& prev);

  Usage GetUsage() const;

  // Applies a log record replayed after the record was saved: a jump claims its run for the
  // log, a commit releases, places its values and frees what it replaced. Space beyond max_end
  // pages is refused as damage.
  Error Replay(const Record& r, uint64_t max_end);
  // A damage error unless no page of the list (a tree's pages) is free, pending, reserved, in the
  // log, holding values or outside the map.
  Error CheckInUse(std::vector<uint64_t> pages) const;

  uint64_t end() const { return end_; }
  uint64_t goal() const { return goal_; }
  const std::vector<Run>& reserved() const { return reserved_; }
  uint64_t free_count() const { return free_count_; }
  uint64_t released_pages() const { return released_pages_; }
  Pin marks() const { return marks_; }
  const std::vector<Run>& chunks() const { return chunks_; }
  const std::deque<Pending>& values() const { return values_; }
  const std::deque<Pending>& pages() const { return pages_; }
  const std::map<uint64_t, uint64_t>& free_runs() const { return free_; }
  uint16_t Live(uint64_t page) const { return page < live_.size() ? live_[page] : 0; }
  int64_t live_pages() const { return live_pages_; }
  int64_t live_bytes() const { return live_bytes_; }
  const Extent& open() const { return open_; }

 private:
  struct BySize {
    bool operator()(const Run& a, const Run& b) const {
      return a.n != b.n ? a.n < b.n : a.start < b.start;
    }
  };

  bool Inside(Run r) const { return r.n > 0 && r.start >= 4 && r.start < end_ && r.n <= end_ - r.start; }
  Error CheckRuns() const;
  // The pending, reserved and log runs.
  std::vector<Run> Claimed() const;
  void SetFree(Run r);
  void DeleteFree(uint64_t start, uint64_t n);
  std::optional<Run> LongestBelow(uint64_t min) const;
  static void Pend(std::deque<Pending>& list, Run r, uint64_t tag);
  static void Cut(std::deque<Pending>& list, Run r);
  bool InOpen(uint64_t page) const {
    return PageOff(page) >= open_.start && PageOff(page) < open_.end;
  }

  std::map<uint64_t, uint64_t> free_;
  std::set<Run, BySize> sizes_;
  std::set<Run, BySize> below_;
  uint64_t cut_ = 0;
  uint64_t end_ = 4;
  uint64_t free_count_ = 0;
  uint64_t goal_ = 0;
  std::vector<uint16_t> live_;
  int64_t live_pages_ = 0;
  int64_t live_bytes_ = 0;
  std::deque<Pending> values_;
  std::deque<Pending> pages_;
  std::vector<Run> chunks_;
  Extent open_;
  std::vector<Run> released_;
  uint64_t released_pages_ = 0;
  Pin marks_;
  std::vector<Run> reserved_;
};

}  // namespace db::q9db
