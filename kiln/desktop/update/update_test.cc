#include <gtest/gtest.h>

#include "kiln/desktop/update/update.pb.h"
#include "proto/testing/forms.h"

namespace kiln::desktop::update {
namespace {

using proto::testing::Forms;

TEST(UpdateRecords, Forms) {
  struct Case {
    int32_t target;
    Forms forms;
  } cases[] = {
      {UPDATE_TARGET_APP, {.hex = "08 01", .json = R"({"target":1})"}},
      {UPDATE_TARGET_UNKNOWN, {.hex = "", .json = "{}"}},
      {-1, {.hex = "08 FF FF FF FF FF FF FF FF FF 01"}},
      {7, {.hex = "08 07", .text = R"(ApplyUpdateRequest {target: "7"})"}},
  };
  for (const Case& tc : cases) {
    ApplyUpdateRequest r;
    r.target = UpdateTarget(tc.target);
    proto::testing::ExpectForms(r, tc.forms);
  }
  ApplyUpdateRequest named;
  named.target = UpdateTarget(7);
  auto json = named.MarshalJSON(proto::runtime::JsonWriteOptions::WithEnums(proto::runtime::JsonWriteOptions::Enums::kNames));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"target":"7"})");
  ApplyUpdateRequest back;
  ASSERT_FALSE(back.UnmarshalJSON(*json));
  EXPECT_EQ(back.target, 7);

  ApplyUpdateResponse a, b;
  ASSERT_FALSE(a.UnmarshalJSON(R"({"staged_path":"/s/app"})"));
  ASSERT_FALSE(b.UnmarshalJSON(R"({"stagedPath":"/s/app"})"));
  EXPECT_TRUE(a.EqualVT(b));
  EXPECT_EQ(a.MarshalJSON().value(), R"({"stagedPath":"/s/app"})");
  ApplyUpdateResponse raw;
  ASSERT_FALSE(raw.UnmarshalVT(proto::testing::Bytes("0A 01 78 10 01")));
  ApplyUpdateResponse plain;
  ASSERT_FALSE(plain.UnmarshalVT(proto::testing::Bytes("0A 01 78")));
  EXPECT_FALSE(raw.EqualVT(plain));

  UpdateTarget t{};
  EXPECT_FALSE(UnmarshalText("UPDATE_TARGET_DAEMON", &t));
  EXPECT_EQ(t, UPDATE_TARGET_DAEMON);
  EXPECT_FALSE(UnmarshalText("2", &t));
  EXPECT_EQ(t, UPDATE_TARGET_DAEMON);
  EXPECT_TRUE(UnmarshalText("update_target_daemon", &t));
}

}  // namespace
}  // namespace kiln::desktop::update
