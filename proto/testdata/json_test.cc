// JSON form of generated records.
#include <gtest/gtest.h>

#include <cmath>

#include "proto/testdata/family.pb.h"
#include "proto/testdata/test.pb.h"

namespace ost::test {
namespace {

template <class T>
std::string Json(const T& m) {
  auto r = m.MarshalJSON();
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

template <class T>
T FromJson(std::string_view in) {
  T m;
  base::errors::Error err = m.UnmarshalJSON(in);
  EXPECT_FALSE(err) << in << ": " << err.Message();
  return m;
}

TEST(Json, WriterValues) {
  Scalars m;
  m.s = "q\"\\\b\t\n\f\r\x01\xe2\x80\xa8<>&\xff";
  m.b = std::string("\x00\xff", 2);
  m.flag = true;
  m.u32 = 7;
  m.u64 = 18446744073709551615ull;
  m.i64 = -5;
  m.i32 = -3;
  m.fl = 0.1f;
  m.db = NAN;
  m.kind = Kind_TWO;
  m.opt_u32 = 0;
  EXPECT_EQ(Json(m),
            R"({"s":"q\"\\\b\t\n\f\r\u0001\u2028<>&)"
            "\xef\xbf\xbd"
            R"(","b":"AP8=","flag":true,"u32":7,"u64":"18446744073709551615","i32":-3,"i64":"-5",)"
            R"("fl":0.1,"db":"NaN","kind":2,"optU32":0})");
  EXPECT_EQ(Json(Scalars()), "{}");
  Scalars d;
  d.db = 1e21;
  d.fl = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(Json(d), R"({"fl":"-Infinity","db":1000000000000000000000})");
  d.db = 1.5e-7;
  d.fl = 0;
  EXPECT_EQ(Json(d), R"({"db":0.00000015})");
}

TEST(Json, WriterStructure) {
  Node n;
  n.child.emplace();
  n.children.emplace_back();
  n.children.emplace_back(Node());
  n.tags = {"a"};
  n.attrs.set_present();  // present though empty: written as {}
  n.placements[10] = Kind_ONE;
  n.placements[9] = Kind_TWO;
  n.created_at.emplace().seconds = 1714521600;
  n.created_at->nanos = 250000000;
  EXPECT_EQ(Json(n),
            R"({"child":{},"children":[null,{}],"tags":["a"],"attrs":{},)"
            R"("placements":{"9":2,"10":1},"createdAt":"2024-05-01T00:00:00.250Z"})");
  Packet p;
  p.body = Packet_CallStart_{};
  EXPECT_EQ(Json(p), R"({"callStart":null})");
  p.body = Packet_Cancel{false};
  EXPECT_EQ(Json(p), R"({"cancel":false})");
  // Names mode.
  auto names = proto::runtime::JsonWriteOptions::WithEnums(proto::runtime::JsonWriteOptions::Enums::kNames);
  Node k;
  k.kinds = {Kind_ONE, static_cast<Kind>(34)};
  EXPECT_EQ(*k.MarshalJSON(names), R"({"kinds":["Kind_ONE","34"]})");
}

TEST(Json, ReaderNamesAndValues) {
  // lowerCamelCase and snake_case names; numbers in strings, exponents of whole values.
  Node a = FromJson<Node>(R"({"blockStoreId":"x","nums":[1,"2",3e1,"4.0"],"bigs":["18446744073709551615"]})");
  Node b = FromJson<Node>(R"({"block_store_id":"x","nums":[1,2,30,4],"bigs":[18446744073709551615]})");
  EXPECT_TRUE(a.EqualVT(b));
  EXPECT_EQ(a.bigs[0], 18446744073709551615ull);
  // Enumerations by name, number and number in a string; null gives 0.
  Node e = FromJson<Node>(R"({"kinds":["Kind_TWO",1,"2",null],"color":"COLOR_RED"})");
  EXPECT_EQ(e.kinds, (std::vector<Kind>{Kind_TWO, Kind_ONE, Kind_TWO, Kind_UNKNOWN}));
  EXPECT_EQ(e.color, ost::other::COLOR_RED);
  // Bytes: standard or URL-safe, padding optional.
  EXPECT_EQ(FromJson<Scalars>(R"({"b":"-_8"})").b, "\xfb\xff");
  EXPECT_EQ(FromJson<Scalars>(R"({"b":"+/8="})").b, "\xfb\xff");
  // Escapes and surrogate pairs; unknown members of any shape are skipped.
  Scalars s = FromJson<Scalars>(
      R"({"zz":{"a":[1,{"b":[]}],"c":"}"},"s":"\u00e9\ud83d\ude00\/","yy":[[],{}],"fl":"NaN","db":null})");
  EXPECT_EQ(s.s, "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_TRUE(std::isnan(s.fl));
  // A magnitude too small for the type reads as zero; only too large a one fails.
  Scalars tiny = FromJson<Scalars>(R"({"fl":1e-50,"db":"-0.1e-400"})");
  EXPECT_EQ(tiny.fl, 0.0f);
  EXPECT_TRUE(tiny.db == 0 && std::signbit(tiny.db));
  // Timestamps from RFC 3339 with an offset, or milliseconds.
  Node t = FromJson<Node>(R"({"createdAt":"2024-05-01T02:00:00.5+02:00"})");
  EXPECT_EQ(t.GetCreatedAt().seconds, 1714521600);
  EXPECT_EQ(t.GetCreatedAt().nanos, 500000000);
  Node tm = FromJson<Node>(R"({"created_at":-1500})");
  EXPECT_EQ(tm.GetCreatedAt().seconds, -2);
  EXPECT_EQ(tm.GetCreatedAt().nanos, 500000000);
}

TEST(Json, ReaderMerging) {
  Node n = FromJson<Node>(R"({"children":[{}],"kinds":[1],"tags":["a"],"leaf":{"name":"x"},"attrs":{"k":"v"}})");
  ASSERT_FALSE(n.UnmarshalJSON(R"({"children":[null],"kinds":[2],"tags":["b"],"leaf":{"shade":1},"attrs":{"j":"w"}})"));
  EXPECT_EQ(n.children.size(), 2u);  // records append; a null element is absent
  EXPECT_FALSE(n.children[1]);
  EXPECT_EQ(n.kinds, (std::vector<Kind>{Kind_ONE, Kind_TWO}));  // enums append
  EXPECT_EQ(n.tags, (std::vector<std::string>{"b"}));            // strings replace
  EXPECT_EQ(n.GetLeaf().GetName(), "");                         // a record is replaced
  EXPECT_EQ(n.attrs.size(), 1u);                                 // a map is replaced
  ASSERT_FALSE(n.UnmarshalJSON(R"({"children":null,"leaf":null,"attrs":null,"blockStoreId":null})"));
  EXPECT_TRUE(n.children.empty());
  EXPECT_FALSE(n.HasLeaf());
  EXPECT_FALSE(n.attrs.present());
  // A oneof key sets its member and clears the others; null sets a member with no record.
  Packet p = FromJson<Packet>(R"({"data":"AQ==","callStart":null})");
  EXPECT_TRUE(std::holds_alternative<Packet_CallStart_>(p.body));
  EXPECT_EQ(p.MarshalVT(), std::string("\x12\x00", 2));
  // Record maps: null value is a present empty record; integer keys.
  Node m = FromJson<Node>(R"({"leaves":{"a":null,"b":{"name":"n"}},"placements":{"7":"Kind_ONE"}})");
  EXPECT_TRUE(m.leaves.at("a"));
  EXPECT_EQ(m.leaves.at("b")->name, "n");
  EXPECT_EQ(m.placements.at(7), Kind_ONE);
  // Optional scalars: null makes them absent.
  Scalars o = FromJson<Scalars>(R"({"optU32":0,"opt_s":"x"})");
  EXPECT_EQ(o.opt_u32, 0u);
  ASSERT_FALSE(o.UnmarshalJSON(R"({"optU32":null})"));
  EXPECT_FALSE(o.opt_u32.has_value());
}

TEST(Json, ReaderErrors) {
  struct Case {
    const char* in;
    std::string error;
  } cases[] = {
      {R"({"i64":null})", "unmarshal error: invalid value type for int64: Null"},
      {R"({"u32":true})", "unmarshal error: invalid value type for uint32: Bool"},
      {R"({"u64":[1]})", "unmarshal error: invalid value type for uint64: Array"},
      {R"({"i32":{}})", "unmarshal error: invalid value type for int32: Object"},
      {R"({"u32":30.5})", R"(unmarshal error: invalid value for uint32: parsing "30.5": invalid syntax)"},
      {R"({"u32":" 30"})", R"(unmarshal error: invalid value for uint32: parsing " 30": invalid syntax)"},
      {R"({"i32":2147483648})",
       R"(unmarshal error: invalid value for int32: parsing "2147483648": value out of range)"},
      {R"({"u64":"18446744073709551616"})",
       R"(unmarshal error: invalid value for uint64: parsing "18446744073709551616": value out of range)"},
      {R"({"fl":1e39})", R"(unmarshal error: invalid value for float32: parsing "1e39": value out of range)"},
      {R"({"db":true})", "unmarshal error: invalid value type for float64: Bool"},
      {R"({"b":"a"})", "unmarshal error: invalid value: illegal base64 data at input byte 0"},
      {R"({"b":"!!!!"})", "unmarshal error: invalid value: illegal base64 data at input byte 0"},
      {R"({"kind":"Kind_NONE"})", R"(unmarshal error: unknown value for enum: "Kind_NONE")"},
      {R"({"kind":true})", "unmarshal error: invalid value type for enum: Bool"},
      {R"({"kind":[]})", "unmarshal error: invalid value type for enum: Array"},
      // A byte that starts no JSON value is of kind "unknown"; the end of input is a syntax error.
      {R"({"kind":x})", "unmarshal error: invalid value type for enum: unknown"},
      {R"({"fl":NaN})", "unmarshal error: invalid value type for float32: unknown"},
      {R"({"i64":+1})", "unmarshal error: invalid value type for int64: unknown"},
      {R"({"kind":)",
       "unmarshal error: could not read Kind enum: syntax error at byte 8: expected a value"},
  };
  for (const Case& c : cases) {
    Scalars m;
    EXPECT_EQ(m.UnmarshalJSON(c.in).Message(), c.error) << c.in;
  }
  // The path names the nested records (snake_case) that hold the failing value; list elements add
  // no index.
  Node n;
  EXPECT_EQ(n.UnmarshalJSON(R"({"child":{"children":[{"createdAt":"yesterday"}]}})").Message(),
            R"(unmarshal error at path "child.children.created_at": invalid time: parsing time "yesterday": not RFC 3339)");
  EXPECT_EQ(n.UnmarshalJSON(R"({"leaves":{"a":{"shade":"NOPE"}}})").Message(),
            R"(unmarshal error at path "leaves": unknown value for enum: "NOPE")");
  EXPECT_EQ(n.UnmarshalJSON(R"({"placements":{"x":1}})").Message(),
            R"(unmarshal error: invalid map key "x" for uint64 map)");
  // A failed element is not appended.
  Node l;
  EXPECT_TRUE(l.UnmarshalJSON(R"({"nums":[1,null]})"));
  EXPECT_EQ(l.nums, (std::vector<uint32_t>{1}));
  // Tokenizer errors are returned as the tokenizer words them (not wrapped).
  for (const char* bad : {"", "{", R"({"s":"x)", R"({"s" "x"})", R"({"s":"x",})", R"({"flag":null})",
                          R"({"s":1})", "[]", R"({"x":[1 2]})", "{\"s\":\"a\x01\"}", R"({"u32":01})"}) {
    Scalars m;
    base::errors::Error err = m.UnmarshalJSON(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message().rfind("syntax error at byte ", 0), 0u) << bad << ": " << err.Message();
  }
  // A tokenizer error inside an enumeration value is the enumeration's read error.
  for (const char* bad : {R"({"kind":01})", R"({"kind":"x)", R"({"kind":"\q"})"}) {
    Scalars m;
    EXPECT_EQ(m.UnmarshalJSON(bad).Message().rfind(
                  "unmarshal error: could not read Kind enum: syntax error at byte ", 0),
              0u)
        << bad;
  }
  // Content after the top-level value is not examined; top-level null changes nothing.
  Scalars m;
  EXPECT_FALSE(m.UnmarshalJSON(R"({"u32":1} trailing)"));
  EXPECT_FALSE(m.UnmarshalJSON("null"));
  EXPECT_EQ(m.u32, 1u);
}

TEST(Json, DepthLimits) {
  // Deep unknown values are skipped up to the tokenizer's limit, without recursion.
  std::string deep = R"({"x":)" + std::string(9000, '[') + std::string(9000, ']') + "}";
  Scalars s;
  EXPECT_FALSE(s.UnmarshalJSON(deep));
  std::string too_deep = R"({"x":)" + std::string(10001, '[') + std::string(10001, ']') + "}";
  EXPECT_NE(s.UnmarshalJSON(too_deep).Message().find("exceeded max depth"), std::string::npos);
  // Nested records stop at the record nesting limit.
  std::string nodes;
  for (int i = 0; i < 5000; i++) nodes += R"({"child":)";
  nodes += "{}" + std::string(5000, '}');
  Node n;
  EXPECT_NE(n.UnmarshalJSON(nodes).Message().find("exceeded max depth"), std::string::npos);
}

TEST(Json, WellKnownStruct) {
  Doc d = FromJson<Doc>(R"({"rules":{"a":[1,"x",null,true,{"b":{}}]},"value":null})");
  EXPECT_EQ(Json(d), R"({"rules":{"a":[1,"x",null,true,{"b":{}}]},"value":null})");
  Doc dup;
  EXPECT_EQ(dup.UnmarshalJSON(R"({"rules":{"a":1,"a":2}})").Message(),
            R"(unmarshal error at path "rules": duplicate key "a")");
  Doc nan;
  nan.value.emplace().kind = proto::wkt::Value_NumberValue{NAN};
  EXPECT_FALSE(nan.MarshalJSON().has_value());
}

TEST(Json, FamilyOptions) {
  using ost::family::Envelope;
  Envelope e;
  e.mode = ost::family::MODE_FAST;
  e.token = "t";
  e.names = {"a"};
  e.labels.set_present();  // an empty map is left out in this family
  e.body = ost::family::Envelope_Done{false};
  // Declaration order, enumerations by name.
  EXPECT_EQ(Json(e), R"({"token":"t","mode":"MODE_FAST","names":["a"],"done":false})");
  // Every list appends; a null element of a record list is an empty record.
  ASSERT_FALSE(e.UnmarshalJSON(R"({"names":["b"],"items":[null]})"));
  EXPECT_EQ(e.names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_TRUE(e.items[0]);
  // Unknown names are wrapped in the enumeration's read error.
  EXPECT_EQ(e.UnmarshalJSON(R"({"mode":"MODE_SLOW"})").Message(),
            R"(unmarshal error: could not read Mode enum: unknown value for enum: "MODE_SLOW")");
}

TEST(Json, ParserErrorContext) {
  struct Case {
    std::string in, want;
  };
  // Objects and arrays nest at most 10,000 deep, the outer object counted: the 10,000th bracket
  // fails.
  const std::string deep = R"({"x":)" + std::string(10001, '[');
  const size_t at = deep.size() - 2;
  Case cases[] = {
      {R"({"flag":"true"})",
       R"(ReadBool: expect t or f, but found ", error found in #8 byte of ...|{"flag":"true"}|..., bigger context ...|{"flag":"true"}|...)"},
      {R"({"flag":null})",
       R"(ReadBool: expect t or f, but found n, error found in #8 byte of ...|{"flag":null}|..., bigger context ...|{"flag":null}|...)"},
      {R"({"child":[]})",
       R"(ReadObjectCB: expect { or n, but found [, error found in #9 byte of ...|{"child":[]}|..., bigger context ...|{"child":[]}|...)"},
      {R"({"nums":{}})",
       R"(ReadArrayCB: expect [ or n, but found {, error found in #8 byte of ...|{"nums":{}}|..., bigger context ...|{"nums":{}}|...)"},
      {R"({"s":"abc)",
       R"(readStringSlowPath: unexpected end of input, error found in #9 byte of ...|{"s":"abc|..., bigger context ...|{"s":"abc|...)"},
      {R"({"s":"a" "flag":true})",
       R"(ReadObjectCB: object not ended with }, error found in #9 byte of ...|{"s":"a" "flag":tru|..., bigger context ...|{"s":"a" "flag":true}|...)"},
      {deep, "incrementDepth: exceeded max depth, error found in #10 byte of ...|" +
                 deep.substr(at - 10, 20) + "|..., bigger context ...|" + deep.substr(at - 50) +
                 "|..."},
  };
  for (const Case& c : cases) {
    ost::family::Parsed m;
    base::errors::Error err = m.UnmarshalJSON(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want) << c.in;
  }
  // Other families keep the runtime's wording.
  Scalars plain;
  EXPECT_EQ(plain.UnmarshalJSON(R"({"flag":"true"})").Message(),
            R"(syntax error at byte 8: expected true or false near "{\"flag\":\"true\"}")");
}

}  // namespace
}  // namespace ost::test

namespace ost::family {
namespace {

TEST(Json, CustomJsonOfARecord) {
  Holder h;
  h.ref.emplace().hash = "\x01\x02";
  EXPECT_EQ(*h.MarshalJSON(), R"({"ref":"AQI="})");
  Holder a, b;
  ASSERT_FALSE(a.UnmarshalJSON(R"({"ref":"AQI="})"));
  ASSERT_FALSE(b.UnmarshalJSON(R"({"ref":{"hash":"AQI="}})"));
  EXPECT_TRUE(a.EqualVT(h));
  EXPECT_TRUE(b.EqualVT(h));
  // The binary form stays generated.
  EXPECT_EQ(h.MarshalVT(), std::string("\x0a\x04\x0a\x02\x01\x02", 6));
}

}  // namespace
}  // namespace ost::family

namespace ost::test {
namespace {

TEST(Json, FieldSelection) {
  proto::runtime::JsonWriteOptions opts;
  opts.field_mask = {"blockStoreId", "leaf", "tags", "attrs", "child.blockStoreId", "createdAt"};
  Node n;
  n.child.emplace();
  EXPECT_EQ(*n.MarshalJSON(opts),
            R"({"blockStoreId":"","child":{"blockStoreId":""},"leaf":null,"tags":[],"attrs":{},"createdAt":null})");
  // Set oneofs and optional scalars are not forced; others are written as usual.
  opts.field_mask = {"u32", "optU32", "cancel"};
  EXPECT_EQ(*Scalars().MarshalJSON(opts), R"({"u32":0})");
  EXPECT_EQ(*Packet().MarshalJSON(opts), "{}");
}

}  // namespace
}  // namespace ost::test
