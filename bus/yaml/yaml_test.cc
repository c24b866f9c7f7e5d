#include "bus/yaml/yaml.h"

#include <gtest/gtest.h>

namespace bus::yaml {
namespace {

TEST(YAMLToJSON, Conversions) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  const Case cases[] = {
      {"", "null"},
      {"  \n\n ", "null"},
      {"# only a comment\n", "null"},
      {"a: 1\n---\nb: [unclosed\n", "{\"a\":1}"},
      {"on: off\nyes: y\n", "{\"true\":true}"},
      {"[010, 0x1F, 1_000, 08, 99999999999999999999]", "[8,31,1000,8,100000000000000000000]"},
      {"[1e400, inf, ~, NULL, nUlL, 'null', \"123\", !!str 123, !!int \"5\"]",
       "[\"1e400\",\"inf\",null,null,null,\"null\",\"123\",\"123\",5]"},
      {"[1.5, -0.0, 1e-7, 1e21, 0.000001, !!float 3]", "[1.5,-0,1e-7,1e+21,0.000001,3]"},
      {"a: []\nb: {}\n", "{\"a\":null,\"b\":{}}"},
      {"? [a, b]\n: 1\n1000000.0: x\n", "{\"1e+06\":\"x\",\"[\\\"a\\\",\\\"b\\\"]\":1}"},
      {"a: &x s\nb: *x\n", "{\"a\":\"s\",\"b\":\"s\"}"},
      {"k: 1\nk: 2\n", "{\"k\":2}"},
      {"<<: {a: 1}\n", "{\"\\u003c\\u003c\":{\"a\":1}}"},
      {"s: \"a<b>&c\\u2028\"\n", "{\"s\":\"a\\u003cb\\u003e\\u0026c\\u2028\"}"},
      {"!custom {a: yes}", "{\"a\":true}"},
      {"[Yes, yEs, nO, No]", "[true,\"yEs\",\"nO\",false]"},
      // Every kind of escape, in a value and in a member name.
      {"\"q\\\"b\\\\t\\tz\\x7f\\u2029\\U0001F600\\x1f\\b\": [\"\\u00e9\\x00\"]",
       "{\"q\\\"b\\\\t\\tz\x7f\\u2029\xF0\x9F\x98\x80\\u001f\\b\":[\"\xC3\xA9\\u0000\"]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = YAMLToJSON(c.yaml);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.json);
  }
}

TEST(YAMLToJSON, Errors) {
  struct Case {
    const char* yaml;
    const char* err;
  };
  const Case cases[] = {
      {".inf", "yaml: non-finite float \".inf\" cannot convert to JSON"},
      {"[.NaN]", "yaml: non-finite float \".NaN\" cannot convert to JSON"},
      {"-.Inf", "yaml: non-finite float \"-.Inf\" cannot convert to JSON"},
      {"!!float inf", "yaml: non-finite float \"inf\" cannot convert to JSON"},
      {"!!bool maybe", "yaml: cannot decode \"maybe\" as bool"},
      {"!!int x", "yaml: cannot decode \"x\" as int"},
      {"!!float x", "yaml: cannot decode \"x\" as float"},
      {"a: *nope\n", "yaml: unknown alias \"nope\""},
      {"a: &x [*x]\n", "yaml: unknown alias \"x\""},
      {"a: [1\n",
       "yaml: while parsing a flow sequence: did not find expected ',' or ']' at line 2 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = YAMLToJSON(c.yaml);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(YAMLToJSON, AliasBombIsRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + char(c - 1);
    bomb += "]\n";
  }
  auto got = YAMLToJSON(bomb);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "yaml: document expands to more than 1000000 nodes");

  // Keys nested in keys: every level escapes the one inside it again, doubling its text.
  std::string keys = "x";
  for (int i = 0; i < 60; ++i) keys = "{" + keys + ": y}";
  auto escaped = YAMLToJSON(keys);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().Message(), "yaml: document expands to more than 67108864 bytes");
  auto two = YAMLToJSON("{{a: b}: c}");
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, R"({"{\"a\":\"b\"}":"c"})");

  std::string deep(kMaxDepth + 5, '[');
  auto nested = YAMLToJSON(deep);
  ASSERT_FALSE(nested);
}

// The output bound counts bytes as they are written: "<", ">", "&" and control characters take
// six bytes each, in values and in member names, also where an alias repeats them.
TEST(YAMLToJSON, OutputBoundCountsEscapes) {
  // [&s "<...<", *s, ..., last]: 2731 strings of 4095 characters that are written six bytes each
  // make 1 + 2731 * (6 * 4095 + 3) = 67108864 bytes, exactly the bound.
  const std::string s(4095, '<');
  auto doc = [&](const std::string& last) {
    std::string d = "[&s \"" + s + "\"";
    for (int i = 0; i < 2729; ++i) d += ", *s";
    return d + ", \"" + last + "\"]";
  };
  auto exact = YAMLToJSON(doc(s));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), kMaxBytes);
  auto over = YAMLToJSON(doc(s + "a"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "yaml: document expands to more than 67108864 bytes");

  // Anchored nodes whose text is a sixth of what they write, repeated past the bound.
  std::string ctl;
  for (int i = 0; i < 4095; ++i) ctl += "\\x01";
  const std::string anchored[] = {
      "\"" + std::string(4095, '>') + "\"",
      "\"" + ctl + "\"",
      "{? \"" + std::string(4095, '&') + "\": 0}",
  };
  for (const std::string& node : anchored) {
    SCOPED_TRACE(node.substr(0, 8));
    std::string d = "[&n " + node;
    for (int i = 0; i < 2800; ++i) d += ", *n";
    d += "]";
    auto got = YAMLToJSON(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "yaml: document expands to more than 67108864 bytes");
  }
}

}  // namespace
}  // namespace bus::yaml
