// Totals of the time committed world writes spent in each stage of the write queue, and of the
// pages their commits stored, per kind of operation since the process started.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace db::world::writequeue {

enum class Stage : uint8_t {
  kWait = 0,     // queued until its body runs
  kBody = 1,     // its checks and body
  kBatch = 2,    // the bodies that run after it in its batch
  kAdmit = 3,    // the commit's admission under the writer lock
  kDurable = 4,  // from admission to the durable result
};

inline constexpr size_t kStages = 5;

// "wait", "body", "batch", "admit", "durable".
std::string_view StageName(Stage s);

struct StageTotals {
  uint64_t writes = 0;
  std::array<double, kStages> seconds{};
  // Seconds per reported part of the admit and durable stages.
  std::map<std::string, double> parts;
  double pages = 0;
  double page_bytes = 0;
};

// A deep copy of the process-wide table, operation name to totals; empty while nothing records.
std::map<std::string, StageTotals> GetStageTotals();

}  // namespace db::world::writequeue
