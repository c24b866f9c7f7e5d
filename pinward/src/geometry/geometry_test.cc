// Forms of positions and orientations: signed zeros left out, wire-type faults, unknown fields.
#include <gtest/gtest.h>

#include "pinward/src/geometry/geometry.pb.h"
#include "proto/testing/forms.h"

namespace pinward::src::geometry {
namespace {

using namespace proto::testing;  // the record form checks

TEST(Vec3, Forms) {
  Vec3 v;
  v.x = 1.5;
  v.z = -2;
  ExpectForms(v, {"09 00 00 00 00 00 00 F8 3F 19 00 00 00 00 00 00 00 C0", R"({"x":1.5,"z":-2})",
                  "Vec3 {x: 1.5 z: -2}"});
  ExpectForms(Vec3(), {"", "{}", "Vec3 {}"});
  Vec3 negative_zero;
  negative_zero.x = negative_zero.y = negative_zero.z = -0.0;
  EXPECT_EQ(negative_zero.MarshalVT(), "");
  Vec3 back = FromHex<Vec3>(Hex(negative_zero.MarshalVT()));
  EXPECT_FALSE(std::signbit(back.x));
  EXPECT_TRUE(back.EqualVT(negative_zero));  // +0 equals -0
  EXPECT_EQ(FromJson<EulerAngles>(R"({"yaw": 90, "extra": [1, 2]})").yaw, 90);
}

TEST(Vec3, Reading) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {BinaryError<Vec3>("10 00"), "proto: wrong wireType = 0 for field Y"},
      {BinaryError<EulerAngles>("1A 00"), "proto: wrong wireType = 2 for field Roll"},
      {BinaryError<Vec3>("0C"), "proto: Vec3: wiretype end group for non-group"},
      {BinaryError<EulerAngles>("01"), "proto: EulerAngles: illegal tag 0 (wire type 1)"},
      {BinaryError<Vec3>("09 00 00"), "unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // An unknown field 7 is kept and written after the known fields.
  Vec3 unknown = FromHex<Vec3>("38 05 11 00 00 00 00 00 00 F0 3F");
  EXPECT_EQ(Hex(unknown.MarshalVT()), "11 00 00 00 00 00 00 F0 3F 38 05");
  Vec3 plain;
  plain.y = 1;
  EXPECT_FALSE(unknown.EqualVT(plain));
}

}  // namespace
}  // namespace pinward::src::geometry
