#include "pinward/boards/boards.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "proto/runtime/format.h"

namespace pinward::boards {

namespace scores = src::wasm::scores;
using base::errors::Error;
using proto::runtime::Quote;

constexpr size_t kMaxBoards = 32;
constexpr size_t kMaxPartitions = 4;
constexpr size_t kMaxValues = 256;
constexpr uint32_t kMaxTeamSize = 4;

namespace {

const RE2& BoardNamePattern() {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_.]{0,63}");
  return re;
}
const RE2& PartitionNamePattern() {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_.]{0,31}");
  return re;
}
const RE2& PartitionValuePattern() {
  static const RE2 re("[A-Za-z0-9_.-]{1,64}");
  return re;
}

Error BoardFault(const std::string& name, std::string_view what) {
  return base::errors::New(fmt::format("board {} {}", Quote(name), what));
}

Error CheckPartitions(const scores::Board& b) {
  const std::string& name = b.name;
  if (b.partitions.size() > kMaxPartitions) {
    return BoardFault(name, fmt::format("declares more than {} partitions", kMaxPartitions));
  }
  for (size_t i = 0; i < b.partitions.size(); i++) {
    const scores::Partition& p = b.partitions[i].value_or_default();
    if (!RE2::FullMatch(p.name, PartitionNamePattern())) {
      return BoardFault(name, fmt::format("partition {} name must be up to 32 letters, digits, "
                                          "underscores and dots, starting with a letter or underscore",
                                          Quote(p.name)));
    }
    for (size_t j = 0; j < i; j++) {
      if (b.partitions[j].value_or_default().name == p.name) {
        return BoardFault(name, fmt::format("declares partition {} twice", Quote(p.name)));
      }
    }
    if (p.values.size() > kMaxValues) {
      return BoardFault(name,
                        fmt::format("partition {} lists more than {} values", Quote(p.name), kMaxValues));
    }
    for (size_t v = 0; v < p.values.size(); v++) {
      const std::string& value = p.values[v];
      if (!RE2::FullMatch(value, PartitionValuePattern())) {
        return BoardFault(name, fmt::format("partition {} value {} must be a short word",
                                            Quote(p.name), Quote(value)));
      }
      for (size_t w = 0; w < v; w++) {
        if (p.values[w] == value) {
          return BoardFault(name, fmt::format("partition {} lists value {} twice", Quote(p.name),
                                              Quote(value)));
        }
      }
    }
  }
  return nullptr;
}

}  // namespace

Error validate(const scores::Board* board) {
  const scores::Board& b = proto::runtime::OrDefault(board);
  const std::string& name = b.name;
  if (!RE2::FullMatch(name, BoardNamePattern())) {
    return BoardFault(name,
                      "name must be up to 64 letters, digits, underscores and dots, starting with a "
                      "letter or underscore");
  }
  if (b.unit != scores::Board::UNIT_NUMBER && b.unit != scores::Board::UNIT_MILLISECONDS) {
    return BoardFault(name, "unit must be UNIT_NUMBER or UNIT_MILLISECONDS");
  }
  if (b.order != scores::Board::ORDER_DESCENDING && b.order != scores::Board::ORDER_ASCENDING) {
    return BoardFault(name, "order must be ORDER_DESCENDING or ORDER_ASCENDING");
  }
  switch (b.keep) {
    case scores::Board::KEEP_BEST:
    case scores::Board::KEEP_SUM:
    case scores::Board::KEEP_COUNT:
    case scores::Board::KEEP_LATEST:
      if (b.rating != scores::Board::RATING_UNKNOWN) {
        return BoardFault(name, "names a rating, which only KEEP_RATING takes");
      }
      break;
    case scores::Board::KEEP_RATING:
      if (b.rating != scores::Board::RATING_ELO && b.rating != scores::Board::RATING_GLICKO2) {
        return BoardFault(name, "rating must be RATING_ELO or RATING_GLICKO2");
      }
      if (b.order != scores::Board::ORDER_DESCENDING) {
        return BoardFault(name, "ranks a rating, which must be ORDER_DESCENDING");
      }
      break;
    default:
      return BoardFault(name,
                        "keep must be KEEP_BEST, KEEP_SUM, KEEP_COUNT, KEEP_LATEST or KEEP_RATING");
  }
  if (b.lowest && b.highest && *b.highest < *b.lowest) {
    return BoardFault(name, "lowest is above its highest");
  }
  if (b.team_size > kMaxTeamSize) {
    return BoardFault(name, fmt::format("teamSize must be {} or less", kMaxTeamSize));
  }
  if (b.team_size >= 2 && b.keep == scores::Board::KEEP_RATING) {
    return BoardFault(name, "ranks teams, which keep no rating");
  }
  for (size_t i = 0; i < b.windows.size(); i++) {
    scores::Window w = b.windows[i];
    if (w != scores::WINDOW_ALL_TIME && w != scores::WINDOW_DAY && w != scores::WINDOW_WEEK) {
      return BoardFault(name, "window must be WINDOW_ALL_TIME, WINDOW_DAY or WINDOW_WEEK");
    }
    for (size_t j = 0; j < i; j++) {
      if (b.windows[j] == w) {
        return BoardFault(name, fmt::format("lists window {} twice", scores::String(w)));
      }
    }
  }
  if (b.tier != scores::TIER_UNKNOWN && b.tier != scores::TIER_HOSTED &&
      b.tier != scores::TIER_ADMITTED && b.tier != scores::TIER_DEDICATED) {
    return BoardFault(name, "tier must be TIER_HOSTED, TIER_ADMITTED or TIER_DEDICATED");
  }
  if (b.hud != scores::HUD_UNKNOWN && b.hud != scores::HUD_END_CARD) {
    return BoardFault(name, "hud must be HUD_END_CARD or unset");
  }
  return CheckPartitions(b);
}

Error Validate(const src::wasm::ModManifest* manifest) {
  const auto& boards = proto::runtime::OrDefault(manifest).boards;
  if (boards.size() > kMaxBoards) {
    return base::errors::New(fmt::format("mod.json declares more than {} boards", kMaxBoards));
  }
  for (size_t i = 0; i < boards.size(); i++) {
    if (Error err = validate(boards[i].get())) return err;
    const std::string& name = boards[i].value_or_default().name;
    for (size_t j = 0; j < i; j++) {
      if (boards[j].value_or_default().name == name) {
        return base::errors::New(fmt::format("mod.json declares board {} twice", Quote(name)));
      }
    }
  }
  return nullptr;
}

}  // namespace pinward::boards
