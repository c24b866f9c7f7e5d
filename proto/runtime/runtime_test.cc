#include <gtest/gtest.h>

#include <cmath>

#include "proto/runtime/format.h"
#include "proto/runtime/json.h"
#include "proto/runtime/record.h"
#include "proto/runtime/wire.h"

namespace proto::runtime {
namespace {

TEST(Wire, VarintSizesAndZigZag) {
  EXPECT_EQ(VarintSize(0), 1u);
  EXPECT_EQ(VarintSize(127), 1u);
  EXPECT_EQ(VarintSize(128), 2u);
  EXPECT_EQ(VarintSize(UINT64_MAX), 10u);
  EXPECT_EQ(VarintSize(SignExtend(-1)), 10u);
  for (int32_t v : {0, 1, -1, INT32_MAX, INT32_MIN}) EXPECT_EQ(UnZigZag32(ZigZag32(v)), v);
  for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MAX, INT64_MIN}) EXPECT_EQ(UnZigZag64(ZigZag64(v)), v);
  EXPECT_EQ(ZigZag32(-1), 1u);
  EXPECT_EQ(ZigZag64(1), 2u);
}

TEST(Format, Base64) {
  std::string out;
  AppendBase64(out, "\xfb\xff");
  EXPECT_EQ(out, "+/8=");
  struct Case {
    const char* in;
    const char* want;  // null: fails
  } cases[] = {{"", ""},        {"YQ", "a"},       {"YQ==", "a"}, {"YWI=", "ab"}, {"-_8", "\xfb\xff"},
               {"YQ=", "a"},    {"Y", nullptr},    {"Y!==", nullptr}, {"YQ==YQ==", nullptr}};
  for (const Case& c : cases) {
    std::string got;
    base::errors::Error err = DecodeBase64(c.in, &got);
    if (c.want) {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(got, c.want) << c.in;
    } else {
      EXPECT_TRUE(err) << c.in;
    }
  }
}

TEST(Format, Quoting) {
  // Text form: control and invalid bytes as \x, non-printable code points as \u / \U.
  EXPECT_EQ(Quote("\xc2\x85\xe2\x80\xa8\xef\xbb\xbf\xf3\xa0\x80\x81 \xe6\x97\xa5"),
            "\"\\u0085\\u2028\\ufeff\\U000e0001 \xe6\x97\xa5\"");
  EXPECT_EQ(Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // a surrogate is not valid UTF-8
  EXPECT_EQ(Quote("\xc0\xaf"), "\"\\xc0\\xaf\"");             // an overlong form neither
  // JSON: invalid bytes become U+FFFD one by one; U+2029 escaped; DEL and non-ASCII as they are.
  std::string js;
  AppendJsonString(js, "\x7f\xe2\x80\xa9\xe2\x82\xac\xe2\x82");
  EXPECT_EQ(js, "\"\x7f\\u2029\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(Format, JsonIntegers) {
  struct Case {
    const char* in;
    IntParse want;
    int64_t value;
  } cases[] = {{"0", IntParse::kOk, 0},          {"-0", IntParse::kOk, 0},
               {"3e1", IntParse::kOk, 30},       {"2.0", IntParse::kOk, 2},
               {"1.50e1", IntParse::kOk, 15},    {"0.5", IntParse::kSyntax, 0},
               {"1e-1", IntParse::kSyntax, 0},   {"01", IntParse::kSyntax, 0},
               {" 1", IntParse::kSyntax, 0},     {"1.", IntParse::kSyntax, 0},
               {"-9223372036854775808", IntParse::kOk, INT64_MIN},
               {"9223372036854775808", IntParse::kRange, 0},
               {"1e300", IntParse::kRange, 0},   {"0e99999999999", IntParse::kOk, 0}};
  for (const Case& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(ParseJsonInt64(c.in, &v), c.want) << c.in;
    if (c.want == IntParse::kOk) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
  uint64_t u;
  EXPECT_EQ(ParseJsonUint64("18446744073709551615", &u), IntParse::kOk);
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(ParseJsonUint64("-1", &u), IntParse::kRange);
}

TEST(Format, Timestamps) {
  std::string s;
  ASSERT_FALSE(FormatTimestamp(0, 0, &s));
  EXPECT_EQ(s, "1970-01-01T00:00:00Z");
  ASSERT_FALSE(FormatTimestamp(-62135596800, 1000, &s));
  EXPECT_EQ(s, "0001-01-01T00:00:00.000001Z");
  ASSERT_FALSE(FormatTimestamp(253402300799, 999999999, &s));
  EXPECT_EQ(s, "9999-12-31T23:59:59.999999999Z");
  EXPECT_TRUE(FormatTimestamp(253402300800, 0, &s));
  EXPECT_TRUE(FormatTimestamp(-62135596801, 0, &s));
  EXPECT_TRUE(FormatTimestamp(0, -1, &s));
  int64_t sec;
  int32_t ns;
  ASSERT_FALSE(ParseTimestamp("2024-02-29T23:59:59.1-00:30", &sec, &ns));
  EXPECT_EQ(sec, 1709251199 + 1800);  // 2024-02-29T23:59:59Z plus half an hour
  EXPECT_EQ(ns, 100000000);
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00.Z", "0000-12-31T23:59:59Z",
                          "2024-01-01T00:00:00.1234567890Z"}) {
    EXPECT_TRUE(ParseTimestamp(bad, &sec, &ns)) << bad;
  }
}

TEST(Json, ReaderSkipsAndRawValues) {
  JsonReader r(R"( {"a" : [1, {"b": "x\"y"}, []], "c": -1.5e3 } )");
  std::vector<std::string> keys;
  std::string raw;
  r.ReadObject([&](std::string_view key) {
    keys.emplace_back(key);
    if (key == "a") {
      raw = r.ReadRawValue();
    } else {
      r.SkipValue();
    }
  });
  EXPECT_FALSE(r.failed()) << r.error().Message();
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(raw, R"([1, {"b": "x\"y"}, []])");
  for (const char* bad : {"[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "nul", "\"\\x\""}) {
    JsonReader b(bad);
    b.SkipValue();
    EXPECT_TRUE(b.failed()) << bad;
  }
}

enum class Fruit : int32_t { kZero = 0, kApple = 1 };

TEST(Enums, Tables) {
  static constexpr EnumValue kByNumber[] = {{0, "ZERO"}, {1, "APPLE"}};
  static constexpr EnumValue kByName[] = {{1, "APPLE"}, {0, "ZERO"}};
  EnumDesc d{"Fruit", kByNumber, kByName};
  EXPECT_EQ(d.NameOrNumber(1), "APPLE");
  EXPECT_EQ(d.NameOrNumber(-3), "-3");
  EXPECT_EQ(d.Number("ZERO"), 0);
  EXPECT_FALSE(d.Number("PEAR"));
  int32_t v = 0;
  EXPECT_FALSE(ParseEnumText(d, "APPLE", &v));
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(ParseEnumText(d, "+7", &v));
  EXPECT_EQ(v, 7);
  EXPECT_EQ(ParseEnumText(d, "2147483648", &v).Message(), R"(parsing "2147483648": value out of range)");
  EXPECT_EQ(ParseEnumText(d, "x", &v).Message(), R"(parsing "x": invalid syntax)");
  // JSON reads: a number with a fraction is a tokenizer failure of the enumeration.
  JsonReader r("1.5");
  r.ReadEnum(&v, d);
  EXPECT_EQ(r.error().Message(),
            R"(unmarshal error: could not read Fruit enum: syntax error at byte 0: bad integer "1.5")");
}

}  // namespace
}  // namespace proto::runtime
