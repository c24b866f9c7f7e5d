// The volume controller's garbage-collection schedule: when the next full block pass of a
// volume's collector is due, kept in the volume so that it survives restarts.
#pragma once

#include <chrono>

#include "db/block/gc/collector.h"
#include "db/volume/volume.h"

namespace db::volume::controller {

using SystemTime = std::chrono::system_clock::time_point;

// The object store and the key the schedule lives under.
inline constexpr std::string_view kGcScheduleStoreID = "volume-gc";
inline constexpr std::string_view kGcScheduleKey = "schedule";

// The stored next block pass; the zero time when none is stored.
Result<SystemTime> ReadGcSchedule(const Context& ctx, Volume& vol);
Error WriteGcSchedule(const Context& ctx, Volume& vol, SystemTime next_block_pass);

// Hands the collector its mark interval (15 sweep intervals) and its first block pass: the
// stored time, but no sooner than 5 sweep intervals from now; the zero time when none was
// stored. The collector bounds it by 8 mark intervals. now_sys is the wall clock at the
// collector's now.
void ScheduleFirstBlockPass(block::gc::Collector& col, std::chrono::nanoseconds interval,
                            SystemTime stored, SystemTime now_sys,
                            block::gc::Clock::time_point now);

}  // namespace db::volume::controller
