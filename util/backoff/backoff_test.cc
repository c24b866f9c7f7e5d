#include "util/backoff/backoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace util::backoff {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

Backoff Read(std::string_view bin) {
  Backoff b;
  EXPECT_FALSE(b.UnmarshalVT(bin)) << "reading " << bin.size() << " bytes";
  return b;
}

TEST(BackoffRecord, GoldenBinaryForms) {
  Backoff empty;
  EXPECT_EQ(empty.MarshalVT(), "");
  Backoff exp_only;
  exp_only.exponential.emplace();
  EXPECT_EQ(exp_only.MarshalVT(), Bytes({0x12, 0x00}));
  Backoff kind;
  kind.backoff_kind = BackoffKind_EXPONENTIAL;
  EXPECT_EQ(kind.MarshalVT(), Bytes({0x08, 0x01}));
  // A negative kind is the sign-extended varint: ten bytes.
  kind.backoff_kind = static_cast<BackoffKind>(-1);
  EXPECT_EQ(kind.MarshalVT(),
            Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  EXPECT_EQ(Read(kind.MarshalVT()).backoff_kind, -1);

  // Floats are fixed 32-bit, written only when not equal to zero (negative zero dropped).
  Exponential e;
  e.multiplier = 1.5f;
  e.randomization_factor = -0.0f;
  EXPECT_EQ(e.MarshalVT(), Bytes({0x15, 0x00, 0x00, 0xc0, 0x3f}));
  e.multiplier = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(e.SizeVT(), 5u);
}

TEST(BackoffRecord, PresenceAndMerge) {
  // Absent and present-but-empty differ in every form and in equality.
  Backoff absent, empty;
  empty.constant.emplace();
  EXPECT_FALSE(absent.EqualVT(empty));
  EXPECT_TRUE(Read(empty.MarshalVT()).HasConstant());
  EXPECT_EQ(*absent.MarshalJSON(), "{}");
  EXPECT_EQ(*empty.MarshalJSON(), "{\"constant\":{}}");
  EXPECT_EQ(empty.String(), "Backoff {constant: Constant {}}");

  // A sub-record met twice merges; a scalar keeps the last value; 32-bit fields keep the low bits.
  Backoff b = Read(Bytes({0x12, 0x02, 0x08, 0x05, 0x12, 0x02, 0x18, 0x07, 0x12, 0x06, 0x08, 0x81,
                          0x80, 0x80, 0x80, 0x10}));
  EXPECT_EQ(b.GetExponential().GetInitialInterval(), 1u);
  EXPECT_EQ(b.GetExponential().GetMaxInterval(), 7u);
}

TEST(BackoffRecord, UnknownFieldsRoundTrip) {
  // Field 99 varint, field 7 fixed32, field 8 bytes: kept in order, written after known fields.
  std::string unknown = Bytes({0x98, 0x06, 0x2a, 0x3d, 1, 2, 3, 4, 0x42, 0x01, 0x61});
  std::string in = unknown + Bytes({0x08, 0x02});
  Backoff b = Read(in);
  EXPECT_EQ(b.backoff_kind, BackoffKind_CONSTANT);
  EXPECT_EQ(b.MarshalVT(), Bytes({0x08, 0x02}) + unknown);
  Backoff copy = b.CloneVT();
  EXPECT_TRUE(copy.EqualVT(b));
  EXPECT_EQ(copy.MarshalVT(), b.MarshalVT());
  Backoff stripped = b;
  stripped.unknown_fields_.clear();
  EXPECT_FALSE(stripped.EqualVT(b));
}

TEST(BackoffRecord, EqualityOfFloats) {
  Exponential a, b;
  a.multiplier = 0.0f;
  b.multiplier = -0.0f;
  EXPECT_TRUE(a.EqualVT(b));
  a.multiplier = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(a.EqualVT(a));
  EXPECT_FALSE(a.EqualVT(a.CloneVT()));
}

TEST(BackoffRecord, ReaderErrors) {
  struct Case {
    const char* name;
    std::string input;
    bool exponential;  // read into Exponential instead of Backoff
    std::string error;
  } cases[] = {
      {"end group", Bytes({0x0c}), false, "proto: Backoff: wiretype end group for non-group"},
      {"field 0", Bytes({0x00}), false, "proto: Backoff: illegal tag 0 (wire type 0)"},
      {"kind not varint", Bytes({0x0a, 0x00}), false,
       "proto: wrong wireType = 2 for field BackoffKind"},
      {"exponential not len", Bytes({0x10, 0x00}), false,
       "proto: wrong wireType = 0 for field Exponential"},
      {"constant not len", Bytes({0x1d, 0, 0, 0, 0}), false,
       "proto: wrong wireType = 5 for field Constant"},
      {"nested error unprefixed", Bytes({0x1a, 0x02, 0x08, 0x80}), false, "unexpected EOF"},
      {"exp end group", Bytes({0x0c}), true,
       "proto: Exponential: wiretype end group for non-group"},
      {"initial not varint", Bytes({0x0d, 0, 0, 0, 0}), true,
       "proto: wrong wireType = 5 for field InitialInterval"},
      {"multiplier not fixed32", Bytes({0x10, 0x01}), true,
       "proto: wrong wireType = 0 for field Multiplier"},
      {"max not varint", Bytes({0x1a, 0x00}), true, "proto: wrong wireType = 2 for field MaxInterval"},
      {"jitter not fixed32", Bytes({0x21, 0, 0, 0, 0, 0, 0, 0, 0}), true,
       "proto: wrong wireType = 1 for field RandomizationFactor"},
      {"elapsed not varint", Bytes({0x2a, 0x00}), true,
       "proto: wrong wireType = 2 for field MaxElapsedTime"},
      {"short fixed32", Bytes({0x15, 0, 0}), true, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    base::errors::Error err;
    if (c.exponential) {
      Exponential e;
      err = e.UnmarshalVT(c.input);
    } else {
      Backoff b;
      err = b.UnmarshalVT(c.input);
    }
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }
  Constant k;
  EXPECT_EQ(k.UnmarshalVT(Bytes({0x0a, 0x00})).Message(),
            "proto: wrong wireType = 2 for field Interval");
  // Fields read before the error stay.
  Backoff b;
  EXPECT_TRUE(b.UnmarshalVT(Bytes({0x08, 0x01, 0x00})));
  EXPECT_EQ(b.backoff_kind, BackoffKind_EXPONENTIAL);
}

TEST(BackoffRecord, GoldenJson) {
  Backoff a, b;
  ASSERT_FALSE(a.UnmarshalJSON(R"({"backoff_kind":"BackoffKind_CONSTANT","constant":{"interval":250}})"));
  ASSERT_FALSE(b.UnmarshalJSON(R"({"backoffKind":2,"constant":{"interval":"250"}})"));
  EXPECT_TRUE(a.EqualVT(b));
  EXPECT_EQ(*a.MarshalJSON(), R"({"backoffKind":2,"constant":{"interval":250}})");

  // Names mode writes the kind by name; an unnamed value as its digits in a string.
  auto names = proto::runtime::JsonWriteOptions::WithEnums(proto::runtime::JsonWriteOptions::Enums::kNames);
  EXPECT_EQ(*a.MarshalJSON(names), R"({"backoffKind":"BackoffKind_CONSTANT","constant":{"interval":250}})");
  a.backoff_kind = static_cast<BackoffKind>(7);
  EXPECT_EQ(*a.MarshalJSON(names), R"({"backoffKind":"7","constant":{"interval":250}})");

  // Unknown keys are skipped in each object; null removes a sub-record; an object replaces it.
  Backoff c;
  ASSERT_FALSE(c.UnmarshalJSON(
      R"({"x":[1,{"y":null}],"exponential":{"multiplier":1.5,"z":{}},"constant":{"q":1}})"));
  EXPECT_EQ(c.GetExponential().GetMultiplier(), 1.5f);
  EXPECT_TRUE(c.HasConstant());
  ASSERT_FALSE(c.UnmarshalJSON(R"({"exponential":{"max_interval":9},"constant":null})"));
  EXPECT_EQ(c.GetExponential().GetMultiplier(), 0.0f);
  EXPECT_EQ(c.GetExponential().GetMaxInterval(), 9u);
  EXPECT_FALSE(c.HasConstant());
  // null for the whole record leaves it unchanged.
  ASSERT_FALSE(c.UnmarshalJSON("null"));
  EXPECT_EQ(c.GetExponential().GetMaxInterval(), 9u);

  // Floats: fewest digits of the 32-bit value, plain decimal.
  Exponential e;
  e.multiplier = 1.8f;
  e.randomization_factor = 1e21f;
  EXPECT_EQ(*e.MarshalJSON(), R"({"multiplier":1.8,"randomizationFactor":1000000000000000000000})");
}

TEST(BackoffRecord, JsonErrors) {
  Backoff b;
  b.backoff_kind = BackoffKind_CONSTANT;
  base::errors::Error err = b.UnmarshalJSON(R"({"backoffKind":"BackoffKind_NOPE"})");
  EXPECT_EQ(err.Message(), R"(unmarshal error: unknown value for enum: "BackoffKind_NOPE")");
  EXPECT_EQ(b.backoff_kind, BackoffKind_CONSTANT);  // a failed kind keeps its value
  err = b.UnmarshalJSON(R"({"exponential":{"initialInterval":true}})");
  EXPECT_EQ(err.Message(),
            R"(unmarshal error at path "exponential": invalid value type for uint32: Bool)");
  err = b.UnmarshalJSON(R"({"constant":{"interval":-1}})");
  EXPECT_EQ(err.Message(),
            R"(unmarshal error at path "constant": invalid value for uint32: parsing "-1": value out of range)");
  // Discarding unknown names reads them as 0.
  proto::runtime::JsonReadOptions discard{.discard_unknown_enums = true};
  EXPECT_FALSE(b.UnmarshalJSON(R"({"backoffKind":"nope"})", discard));
  EXPECT_EQ(b.backoff_kind, BackoffKind_UNKNOWN);
}

TEST(BackoffRecord, GoldenText) {
  Backoff b;
  b.backoff_kind = BackoffKind_EXPONENTIAL;
  Exponential& e = b.exponential.emplace();
  e.initial_interval = 800;
  e.multiplier = 1.8f;
  EXPECT_EQ(b.String(), "Backoff {backoff_kind: \"BackoffKind_EXPONENTIAL\" exponential: "
                        "Exponential {initial_interval: 800 multiplier: 1.8}}");
  EXPECT_EQ(b.MarshalProtoText(), b.String());
  EXPECT_EQ(Constant().String(), "Constant {}");
  e.multiplier = 1e6f;
  e.randomization_factor = 1.5e-7f;
  EXPECT_EQ(e.String(), "Exponential {initial_interval: 800 multiplier: 1e+06 randomization_factor: 1.5e-07}");
}

TEST(BackoffKindEnum, Conversions) {
  EXPECT_EQ(String(BackoffKind_CONSTANT), "BackoffKind_CONSTANT");
  EXPECT_EQ(String(static_cast<BackoffKind>(7)), "7");
  EXPECT_EQ(MarshalJSON(BackoffKind_EXPONENTIAL), "1");
  BackoffKind k{};
  EXPECT_FALSE(UnmarshalText("BackoffKind_CONSTANT", &k));
  EXPECT_EQ(k, BackoffKind_CONSTANT);
  EXPECT_FALSE(UnmarshalText("-5", &k));
  EXPECT_EQ(k, -5);
  EXPECT_TRUE(UnmarshalText("nope", &k));
  EXPECT_TRUE(UnmarshalText("4294967296", &k));
  EXPECT_FALSE(UnmarshalJSON("\"2\"", &k));
  EXPECT_EQ(k, BackoffKind_CONSTANT);
  EXPECT_FALSE(UnmarshalJSON("null", &k));
  EXPECT_EQ(k, BackoffKind_UNKNOWN);
}

TEST(BackoffValidate, Kinds) {
  Backoff b;
  EXPECT_EQ(Validate(nullptr, false), ErrEmptyBackoff);
  EXPECT_EQ(Validate(&b, false), ErrEmptyBackoff);
  EXPECT_FALSE(Validate(nullptr, true));
  EXPECT_FALSE(Validate(&b, true));
  b.backoff_kind = static_cast<BackoffKind>(7);
  EXPECT_EQ(Validate(&b, true).Message(), "unknown backoff kind: 7");
  EXPECT_FALSE(GetEmpty(&b));
  b.backoff_kind = BackoffKind_UNKNOWN;
  b.constant.emplace();
  EXPECT_TRUE(GetEmpty(&b));
}

// A clock that tests move by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Clock Fn() {
    return [this] { return now; };
  }
};

std::vector<int64_t> Delays(BackOff& t, int n) {
  std::vector<int64_t> out;
  for (int i = 0; i < n; i++) out.push_back(t.NextBackOff().count());
  return out;
}

TEST(BackoffConstruct, DefaultsForAbsentAndEmpty) {
  Backoff empty;
  Backoff unknown_kind;
  unknown_kind.backoff_kind = static_cast<BackoffKind>(7);
  for (const Backoff* b : {static_cast<const Backoff*>(nullptr), static_cast<const Backoff*>(&empty), static_cast<const Backoff*>(&unknown_kind)}) {
    auto t = Construct(b);
    std::vector<int64_t> d = Delays(*t, 9);
    EXPECT_EQ(d[0], 800'000'000);
    EXPECT_NEAR(d[1], 1.44e9, 1e3);
    EXPECT_NEAR(d[2], 2.592e9, 1e3);
    EXPECT_NEAR(d[3], 4.6656e9, 1e3);
    EXPECT_NEAR(d[4], 8.398e9, 1e6);
    EXPECT_NEAR(d[5], 15.117e9, 1e6);
    EXPECT_EQ(d[6], 20'000'000'000);
    EXPECT_EQ(d[8], 20'000'000'000);
  }
}

TEST(BackoffConstruct, Settings) {
  Backoff b;
  b.exponential.emplace().initial_interval = 100;  // kind UNKNOWN still reads exponential
  EXPECT_EQ(Construct(&b)->NextBackOff(), milliseconds(100));

  Backoff c;
  c.backoff_kind = BackoffKind_CONSTANT;
  c.exponential.emplace().initial_interval = 100;
  auto t = Construct(&c);
  EXPECT_EQ(Delays(*t, 3), (std::vector<int64_t>{5'000'000'000, 5'000'000'000, 5'000'000'000}));
  t->Reset();
  EXPECT_EQ(t->NextBackOff(), milliseconds(5000));

  Backoff capped;
  capped.exponential.emplace().initial_interval = 800;
  capped.exponential->max_interval = 500;
  auto tc = Construct(&capped);
  EXPECT_EQ(Delays(*tc, 3), (std::vector<int64_t>{800'000'000, 500'000'000, 500'000'000}));

  Backoff jitter;
  jitter.exponential.emplace().randomization_factor = 0.5f;
  jitter.exponential->multiplier = 1.0f;
  auto tj = Construct(&jitter);
  for (int i = 0; i < 50; i++) {
    auto d = tj->NextBackOff();
    EXPECT_GE(d, milliseconds(400));
    EXPECT_LE(d, milliseconds(1200));
  }
}

TEST(BackoffConstruct, MaxElapsedTime) {
  FakeClock clock;
  Backoff b;
  Exponential& e = b.exponential.emplace();
  e.initial_interval = 400;
  e.max_elapsed_time = 1000;
  auto t = Construct(&b, clock.Fn());
  EXPECT_EQ(t->NextBackOff(), milliseconds(400));
  clock.now += milliseconds(400);
  // 400 elapsed + 720 next delay > 1000: stop, and every later call too.
  EXPECT_EQ(t->NextBackOff(), kStop);
  EXPECT_EQ(t->NextBackOff(), kStop);
  t->Reset();
  EXPECT_EQ(t->NextBackOff(), milliseconds(400));
}

}  // namespace
}  // namespace util::backoff
