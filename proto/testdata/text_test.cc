// Text form of generated records.
#include <gtest/gtest.h>

#include <cmath>

#include "proto/testdata/family.pb.h"
#include "proto/testdata/test.pb.h"

namespace ost::test {
namespace {

TEST(Text, Values) {
  Scalars m;
  EXPECT_EQ(m.String(), "Scalars {}");
  m.s = "a\"\\\a\b\f\n\r\t\v\x01\x7f\xff\xc3\xa9\xc2\xa0\xf0\x9f\x98\x80";
  m.b = "hi";
  m.flag = true;
  m.i64 = -7;
  m.u64 = 18446744073709551615ull;
  m.fl = 1.8f;
  m.db = -INFINITY;
  m.kind = static_cast<Kind>(7);
  EXPECT_EQ(m.String(),
            "Scalars {s: \"a\\\"\\\\\\a\\b\\f\\n\\r\\t\\v\\x01\\x7f\\xff\xc3\xa9\\u00a0\xf0\x9f\x98\x80\" "
            "b: \"aGk=\" flag: true u64: 18446744073709551615 i64: -7 fl: 1.8 db: -Inf kind: \"7\"}");
  EXPECT_EQ(m.MarshalProtoText(), m.String());
}

TEST(Text, Numbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1e6, "1e+06"},       {123456, "123456"},     {0.0001, "0.0001"},
               {0.00001, "1e-05"},   {1.234567e6, "1.234567e+06"}, {42.5, "42.5"},
               {NAN, "NaN"},         {INFINITY, "+Inf"},     {-1e-300, "-1e-300"}};
  for (const Case& c : cases) {
    Scalars m;
    m.db = c.v;
    EXPECT_EQ(m.String(), std::string("Scalars {db: ") + c.want + "}") << c.want;
  }
  Scalars f;
  f.fl = 16777216.0f;
  EXPECT_EQ(f.String(), "Scalars {fl: 1.6777216e+07}");
  f.fl = 3.4028235e38f;
  EXPECT_EQ(f.String(), "Scalars {fl: 3.4028235e+38}");
  Scalars z;
  z.opt_u32 = 0;  // a present optional prints at zero
  EXPECT_EQ(z.String(), "Scalars {opt_u32: 0}");
}

TEST(Text, Structure) {
  Node n;
  n.block_store_id = "b";
  n.child.emplace();
  n.children.emplace_back();
  n.children.emplace_back(Node());
  n.kinds = {Kind_ONE, Kind_TWO};
  n.leaf.emplace().shade = Node::Leaf::SHADE_LIGHT;
  n.attrs["b"] = "2";
  n.attrs["a"] = "1";
  n.placements[3] = Kind_ONE;
  n.created_at.emplace();  // a present zero timestamp prints nothing after its colon
  EXPECT_EQ(n.String(),
            "Node {block_store_id: \"b\" child: Node {} children: [Node {}, Node {}] "
            "leaf: Node_Leaf {shade: \"SHADE_LIGHT\"} kinds: [\"Kind_ONE\", \"Kind_TWO\"] "
            "attrs: { \"a\": \"1\" \"b\": \"2\" } placements: { 3: \"Kind_ONE\" } created_at: }");
  n = Node();
  n.created_at.emplace().seconds = 253402300800;
  n.created_at->nanos = 5;
  EXPECT_EQ(n.String(), "Node {created_at: seconds:253402300800 nanos:5}");
  Packet p;
  p.seq = 1;
  p.body = Packet_CallStart_{};
  EXPECT_EQ(p.String(), "Packet {seq: 1 call_start: Packet_CallStart {}}");
}

TEST(Text, OneofAtFirstMember) {
  Envelope2 e;
  e.time_seconds = 1;
  e.flags = 3;
  e.body = Envelope2_Code{4};
  EXPECT_EQ(e.String(), "Envelope2 {time_seconds: 1 code: 4 flags: 3}");
}

TEST(Text, FamilyOptions) {
  ost::family::Envelope e;
  e.token = "secret";  // hidden from the text form
  e.mode = ost::family::MODE_FAST;
  e.late = 3;
  EXPECT_EQ(e.String(), "Envelope {mode: MODE_FAST late: 3}");
}

}  // namespace
}  // namespace ost::test
