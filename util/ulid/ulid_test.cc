#include "util/ulid/ulid.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/random/random.h"

namespace util::ulid {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghjkmnpqrstvwxyz";

TEST(ULID, EncodesTheTimestampAndRandomBitsMostSignificantFirst) {
  std::array<uint8_t, 10> entropy = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  ULID id = internal::Make(0x018f3a7b2c1d, entropy);
  EXPECT_EQ(id.StringLower(), "01hwx7pb0x008j4ct4ank7f24s");
  EXPECT_EQ(id.Time(), 0x018f3a7b2c1du);
  auto back = ParseULID("01hwx7pb0x008j4ct4ank7f24s");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
}

TEST(ULID, NewULIDIsLowerCaseTextThatParsesBack) {
  auto before = std::chrono::system_clock::now();
  std::string text = NewULID();
  ASSERT_EQ(text.size(), 26u);
  EXPECT_LE(text[0], '7');
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
    return kDigits.find(c) != std::string_view::npos;
  })) << text;
  auto id = ParseULID(text);
  ASSERT_TRUE(id) << text;
  EXPECT_EQ(id->StringLower(), text);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch());
  EXPECT_GE(id->Time(), static_cast<uint64_t>(ms.count()));

  // The same millisecond shares the timestamp digits; the random part is drawn afresh each time.
  auto now = std::chrono::system_clock::now();
  std::string a = internal::NewULIDFrom(now, &platform::random::Fill);
  std::string b = internal::NewULIDFrom(now, &platform::random::Fill);
  EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));
  EXPECT_NE(a.substr(10), b.substr(10));
}

TEST(ULID, ParseAcceptsOnlyCanonicalLowerCaseTextFromTheMinimumTimeOn) {
  const std::string valid = "014kg47wt00000000000000000";  // exactly the minimum timestamp
  struct Case {
    std::string text;
    bool ok;
  };
  std::vector<Case> cases = {
      {valid, true},
      {"014kg47wszzzzzzzzzzzzzzzzz", false},  // one millisecond earlier
      {std::string(26, '0'), false},
      {"7" + std::string(25, 'z'), true},
      {"", false},
      {valid.substr(0, 25), false},
      {valid + "0", false},
      {"8" + valid.substr(1), false},
      {"9" + valid.substr(1), false},
      {"a" + valid.substr(1), false},
      {"014KG47WT00000000000000000", false},
      {std::string("014kg47wt00000000000000000\0", 26).replace(25, 1, 1, '\xff'), false},
  };
  for (char bad : {'i', 'l', 'o', 'u', 'I', '-'}) {
    cases.push_back({valid.substr(0, 12) + bad + valid.substr(13), false});
    cases.push_back({valid.substr(0, 25) + bad, false});
  }
  for (const Case& c : cases) {
    auto id = ParseULID(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (!id) {
      EXPECT_EQ(id.error(), ErrInvalidULID()) << c.text;
    }
  }
  EXPECT_EQ(ErrInvalidULID().Message(), "invalid ulid");

  auto max = ParseULID("7" + std::string(25, 'z'));
  ASSERT_TRUE(max);
  for (uint8_t b : max->bytes) EXPECT_EQ(b, 0xff);
  EXPECT_EQ(ParseULID(valid)->Time(), kMinTime);
}

TEST(ULID, DecodeULIDCharFollowsTheDigitOrder) {
  for (size_t i = 0; i < kDigits.size(); ++i) EXPECT_EQ(DecodeULIDChar(kDigits[i]), i);
  for (char c : std::string_view("ilouILOUAZ/:` {")) EXPECT_FALSE(DecodeULIDChar(c)) << c;
}

TEST(ULIDDeathTest, AFailingRandomSourceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failing = [](std::span<uint8_t>) { return base::errors::New("no entropy"); };
  EXPECT_DEATH(internal::NewULIDFrom(std::chrono::system_clock::now(), failing),
               "secure random source failed: no entropy");
}

}  // namespace
}  // namespace util::ulid
