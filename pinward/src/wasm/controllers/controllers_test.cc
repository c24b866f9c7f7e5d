// Forms of controller wants: zero values left out, negative players, absent list entries.
#include <gtest/gtest.h>

#include "pinward/src/wasm/controllers/controllers.pb.h"
#include "proto/testing/forms.h"

namespace pinward::src::wasm::controllers {
namespace {

using namespace proto::testing;  // the record form checks

TEST(ControllerWants, Forms) {
  ExpectForms(ControllerWant(), {"", "{}", "ControllerWant {}"});
  ControllerWants absent;
  absent.wants.emplace_back();
  ExpectForms(absent, {"0A 00", R"({"wants":[null]})", nullptr});
  ControllerWant minus;
  minus.player = -1;
  ExpectForms(minus, {"08 FF FF FF FF FF FF FF FF FF 01", R"({"player":-1})", nullptr});
  ControllerWant one = FromHex<ControllerWant>("08 01 10 02");
  EXPECT_EQ(one.player, 1);
  EXPECT_EQ(one.epoch, 2u);
  EXPECT_EQ(BinaryError<ControllerWant>("0A 00"), "proto: wrong wireType = 2 for field Player");
  // Unknown field 3 comes back after the known fields.
  EXPECT_EQ(Hex(FromHex<ControllerWant>("18 07 08 01").MarshalVT()), "08 01 18 07");
  // An absent entry equals an empty one.
  ControllerWants empty;
  empty.wants.emplace_back().emplace();
  EXPECT_TRUE(absent.EqualVT(empty));
  EXPECT_EQ(String(CONTROLLER_STREAM_STALE), "CONTROLLER_STREAM_STALE");
}

}  // namespace
}  // namespace pinward::src::wasm::controllers
