#include <gtest/gtest.h>

#include "kiln/plugin/host/logs/logs.pb.h"
#include "proto/testing/forms.h"

namespace kiln::plugin::host::logs {
namespace {

using proto::testing::Bytes;
using proto::testing::ExpectForms;
using proto::testing::Hex;

TEST(LogMessages, EventForms) {
  StructuredLogEvent e;
  e.sequence = 7;
  e.plugin_id = "plugin-host";
  e.level = STRUCTURED_LOG_LEVEL_INFO;
  ExpectForms(e, {.hex = "08 07 1A 0B 70 6C 75 67 69 6E 2D 68 6F 73 74 30 03",
                  .json = R"({"sequence":"7","pluginId":"plugin-host","level":"STRUCTURED_LOG_LEVEL_INFO"})",
                  .text = R"(StructuredLogEvent {sequence: 7 plugin_id: "plugin-host" level: STRUCTURED_LOG_LEVEL_INFO})"});

  StructuredLogEvent full;
  full.sequence = 1;
  auto& ts = full.timestamp.emplace();
  ts.seconds = 1700000000;
  ts.nanos = 5000;
  full.plugin_id = "p";
  full.instance_key = "i";
  full.stream = STRUCTURED_LOG_STREAM_LOGGER;
  full.level = STRUCTURED_LOG_LEVEL_WARN;
  full.message = "m";
  full.fields["k"] = "v";
  ExpectForms(full,
              {.hex = "08 01 12 09 08 80 E2 CF AA 06 10 88 27 1A 01 70 22 01 69 28 01 30 04 3A 01 "
                      "6D 42 06 0A 01 6B 12 01 76",
               .json = R"({"sequence":"1","timestamp":"2023-11-14T22:13:20.000005Z","pluginId":"p",)"
                       R"("instanceKey":"i","stream":"STRUCTURED_LOG_STREAM_LOGGER",)"
                       R"("level":"STRUCTURED_LOG_LEVEL_WARN","message":"m","fields":{"k":"v"}})"});

  // A map entry with an empty key and value still writes both.
  StructuredLogEvent empty_entry;
  empty_entry.fields[""] = "";
  EXPECT_EQ(Hex(empty_entry.MarshalVT()), "42 04 0A 00 12 00");
}

TEST(LogMessages, FilterAndRangeForms) {
  StructuredLogFilter packed, separate;
  ASSERT_FALSE(packed.UnmarshalVT(Bytes("1A 03 01 02 03")));
  ASSERT_FALSE(separate.UnmarshalVT(Bytes("18 01 18 02 18 03")));
  ASSERT_EQ(packed.streams.size(), 3u);
  EXPECT_EQ(packed.streams, separate.streams);
  EXPECT_TRUE(packed.EqualVT(separate));
  EXPECT_EQ(Hex(separate.MarshalVT()), "1A 03 01 02 03");

  StructuredLogRange tail;
  tail.tail = true;
  ExpectForms(tail, {.hex = "18 01", .json = R"({"tail":true})", .text = "StructuredLogRange {tail: true}"});
  ExpectForms(StructuredLogRange{}, {.hex = "", .json = "{}", .text = "StructuredLogRange {}"});
  StructuredLogRange r;
  r.after_sequence = 40;
  r.limit = 10;
  r.follow = true;
  ExpectForms(r, {.hex = "08 28 10 0A 20 01",
                  .json = R"({"afterSequence":"40","limit":10,"follow":true})"});

  StructuredLogFilter f;
  f.plugin_ids = {"a", "b"};
  f.min_level = STRUCTURED_LOG_LEVEL_WARN;
  f.search_text = "disk";
  f.fields["z"] = "1";
  f.fields["a"] = "2";
  ExpectForms(f, {.json = R"({"pluginIds":["a","b"],"minLevel":"STRUCTURED_LOG_LEVEL_WARN",)"
                          R"("searchText":"disk","fields":{"a":"2","z":"1"}})"});
}

TEST(LogMessages, JsonReading) {
  StructuredLogEvent a, b;
  ASSERT_FALSE(a.UnmarshalJSON(R"({"plugin_id":"x","sequence":12,"other":{"deep":[1,2]}})"));
  ASSERT_FALSE(b.UnmarshalJSON(R"({"pluginId":"x","sequence":"12"})"));
  EXPECT_EQ(a.plugin_id, "x");
  EXPECT_EQ(a.sequence, 12u);
  EXPECT_TRUE(a.EqualVT(b));

  StructuredLogEvent lv;
  lv.level = StructuredLogLevel(9);
  auto json = lv.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"level":"9"})");
  StructuredLogEvent back;
  ASSERT_FALSE(back.UnmarshalJSON(*json));
  EXPECT_EQ(static_cast<int>(back.level), 9);
  ASSERT_FALSE(back.UnmarshalJSON(R"({"level":4,"stream":"3"})"));
  EXPECT_EQ(back.level, STRUCTURED_LOG_LEVEL_WARN);
  EXPECT_EQ(back.stream, STRUCTURED_LOG_STREAM_STDERR);

  base::errors::Error err = back.UnmarshalJSON(R"({"level":"STRUCTURED_LOG_LEVEL_LOUD"})");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("could not read StructuredLogLevel enum: "), std::string::npos)
      << err.Message();
  StructuredLogFilter f;
  err = f.UnmarshalJSON(R"({"streams":["NOPE"]})");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("could not read StructuredLogStream enum: "), std::string::npos)
      << err.Message();

  StructuredLogState st;
  ASSERT_FALSE(st.UnmarshalJSON(
      R"({"filter":null,"range":{"after_sequence":"3"},"events":[{"message":"m"}],"dropped_event_count":2})"));
  EXPECT_FALSE(st.filter);
  ASSERT_TRUE(st.range);
  EXPECT_EQ(st.range->after_sequence, 3u);
  ASSERT_EQ(st.events.size(), 1u);
  EXPECT_EQ(st.events[0]->message, "m");
  EXPECT_EQ(st.dropped_event_count, 2u);
}

TEST(LogMessages, BinaryReadErrors) {
  struct Case {
    const char* hex;
    const char* want;
  };
  const Case event_cases[] = {
      {"18 01", "proto: wrong wireType = 0 for field PluginId"},
      {"0A 01 00", "proto: wrong wireType = 2 for field Sequence"},
      {"00", "proto: StructuredLogEvent: illegal tag 0 (wire type 0)"},
      {"0C", "proto: StructuredLogEvent: wiretype end group for non-group"},
      {"1A 05 61", "unexpected EOF"},
  };
  for (const Case& c : event_cases) {
    StructuredLogEvent e;
    base::errors::Error err = e.UnmarshalVT(Bytes(c.hex));
    ASSERT_TRUE(err) << c.hex;
    EXPECT_EQ(err.Message(), c.want) << c.hex;
  }
  StructuredLogRange r;
  base::errors::Error err = r.UnmarshalVT(Bytes("0A 00"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proto: wrong wireType = 2 for field AfterSequence");
  StructuredLogState st;
  err = st.UnmarshalVT(Bytes("22 00"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proto: wrong wireType = 2 for field DroppedEventCount");
  err = st.UnmarshalVT(Bytes("04"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proto: StructuredLogState: wiretype end group for non-group");
}

TEST(LogMessages, UnknownFieldsCopyAndEquality) {
  // Field 99 (varint) is kept and written after the known fields.
  StructuredLogEvent e;
  ASSERT_FALSE(e.UnmarshalVT(Bytes("98 06 05 08 02")));
  EXPECT_EQ(e.sequence, 2u);
  EXPECT_EQ(Hex(e.MarshalVT()), "08 02 98 06 05");
  StructuredLogEvent copy = e.CloneVT();
  EXPECT_TRUE(copy.EqualVT(e));
  StructuredLogEvent plain;
  plain.sequence = 2;
  EXPECT_FALSE(plain.EqualVT(e));

  StructuredLogState a, b;
  a.events.emplace_back(nullptr);
  b.events.emplace_back(StructuredLogEvent{});
  EXPECT_TRUE(a.EqualVT(b));
  StructuredLogState cloned = a.CloneVT();
  ASSERT_EQ(cloned.events.size(), 1u);
  EXPECT_FALSE(cloned.events[0]);
  // An absent filter equals only an absent one.
  b.filter.emplace();
  EXPECT_FALSE(a.EqualVT(b));
  // Maps compare by content.
  StructuredLogEvent m1, m2;
  m1.fields["a"] = "1";
  m1.fields["b"] = "2";
  ASSERT_FALSE(m2.UnmarshalVT(m1.MarshalVT()));
  EXPECT_TRUE(m1.EqualVT(m2));
  m2.fields["b"] = "3";
  EXPECT_FALSE(m1.EqualVT(m2));
}

TEST(LogMessages, EnumNames) {
  EXPECT_EQ(String(STRUCTURED_LOG_LEVEL_FATAL), "STRUCTURED_LOG_LEVEL_FATAL");
  EXPECT_EQ(String(StructuredLogLevel(9)), "9");
  EXPECT_EQ(String(STRUCTURED_LOG_STREAM_STDOUT), "STRUCTURED_LOG_STREAM_STDOUT");
}

}  // namespace
}  // namespace kiln::plugin::host::logs
