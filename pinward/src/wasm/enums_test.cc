// The mod runtime's enumeration tables: gaps without names, and names that stand for different
// numbers in different enumerations.
#include <gtest/gtest.h>

#include "pinward/src/host_app/control/control.pb.h"
#include "pinward/src/wasm/effects/effects.pb.h"
#include "pinward/src/wasm/entities/entities.pb.h"
#include "pinward/src/wasm/metrics/metrics.pb.h"
#include "pinward/src/wasm/movement/movement.pb.h"
#include "pinward/src/wasm/persist/persist.pb.h"
#include "pinward/src/wasm/players/players.pb.h"
#include "pinward/src/wasm/settings/settings.pb.h"
#include "pinward/src/wasm/wasm.pb.h"

namespace pinward::src::wasm {
namespace {

template <class E>
int32_t ValueOf(std::string_view name) {
  E e{};
  if (UnmarshalText(name, &e)) return -1000;
  return static_cast<int32_t>(e);
}

TEST(EnumTables, NamesAndValues) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {String(movement::Lane(2)), "2"},
      {String(movement::Lane(5)), "5"},
      {String(movement::LANE_PURPLE), "LANE_PURPLE"},
      {String(movement::INTERACTION_KIND_PROP_BROKEN), "INTERACTION_KIND_PROP_BROKEN"},
      {String(MODEL_NATIVE), "MODEL_NATIVE"},
      {String(FILE_MODIFIERS), "FILE_MODIFIERS"},
      {String(PING_KIND_QUICK_RESPONSE), "PING_KIND_QUICK_RESPONSE"},
      {String(SERVICE_FAILURE_UNAVAILABLE), "SERVICE_FAILURE_UNAVAILABLE"},
      {String(RUNTIME_PYTHON), "RUNTIME_PYTHON"},
      {String(LANGUAGE_LUAU), "LANGUAGE_LUAU"},
      {String(players::CAMERA_PARAM_HORIZONTAL_OFFSET), "CAMERA_PARAM_HORIZONTAL_OFFSET"},
      {String(players::MOD_ROLE_TESTER), "MOD_ROLE_TESTER"},
      {String(host_app::control::MESSAGE_KIND_ANNOUNCEMENT), "MESSAGE_KIND_ANNOUNCEMENT"},
      {String(entities::PICKUP_KIND_MOVEMENT_BUFF), "PICKUP_KIND_MOVEMENT_BUFF"},
      {String(effects::SCREEN_EFFECT_MATCH_INTRO), "SCREEN_EFFECT_MATCH_INTRO"},
      {String(persist::WRITERS_PLAYERS), "WRITERS_PLAYERS"},
      {String(persist::Persist::KIND_TAGS), "KIND_TAGS"},
      {String(settings::Setting::KIND_SWITCH), "KIND_SWITCH"},
      {String(metrics::Metric::KIND_MAX), "KIND_MAX"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  EXPECT_EQ(ValueOf<persist::Persist_Kind>("KIND_NUMBER"), 2);
  EXPECT_EQ(ValueOf<settings::Setting_Kind>("KIND_NUMBER"), 3);
  EXPECT_EQ(ValueOf<persist::Persist_Kind>("KIND_MAX"), 3);
  EXPECT_EQ(ValueOf<metrics::Metric_Kind>("KIND_MAX"), 3);
  EXPECT_EQ(ValueOf<metrics::Metric_Kind>("KIND_STRING"), -1000);
  EXPECT_EQ(ValueOf<movement::Lane>("LANE_RED"), -1000);
  EXPECT_EQ(ValueOf<movement::Lane>("LANE_BLUE"), 4);
}

}  // namespace
}  // namespace pinward::src::wasm
