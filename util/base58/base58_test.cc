#include "util/base58/base58.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace util::base58 {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Digit by digit: repeated division of the byte string by 58.
std::string Reference(std::string bytes) {
  constexpr std::string_view kAlphabet =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) zeros++;
  std::string digits;
  for (size_t start = zeros; start < bytes.size();) {
    int rem = 0;
    for (size_t i = start; i < bytes.size(); i++) {
      int v = rem * 256 + static_cast<uint8_t>(bytes[i]);
      bytes[i] = static_cast<char>(v / 58);
      rem = v % 58;
    }
    digits.push_back(kAlphabet[rem]);
    while (start < bytes.size() && bytes[start] == 0) start++;
  }
  return std::string(zeros, '1') + std::string(digits.rbegin(), digits.rend());
}

TEST(Base58, KnownAnswers) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(1, '\0'), "1"},
      {Hex("0000ff"), "115Q"},
      {Hex("0000287fb4cd"), "11233QC4"},
      {"Hello World!", "2NEpo7TZRRrLZSi2U"},
      {std::string(32, '\xff'), "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
      // Hash records: SHA-256, BLAKE3 and SHA-1 of "abc" behind their record headers.
      {Hex("08011220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
       "4XTTMDgwrrQd4FcaeT4pJgjkAso2uS4FNVqq52njuEs2VC3Fa"},
      {Hex("080312206437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"),
       "4Xf2fdsLfG6wSd9SBc4YJbkJn9nD7ckAQkEi9bmmoLu1sG9wr"},
      {Hex("08021214a9993e364706816aba3e25717850c26c9cd0d89d"), "jLtQTMBNhTBoM6ZZLph4LrdsaZYZ9vTe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Encode(c.bytes), c.text);
    if (c.text.empty()) continue;
    auto got = Decode(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST(Base58, RandomBytesMatchReferenceAndRoundTrip) {
  std::mt19937 rng(5);
  for (size_t n = 0; n < 90; n++) {
    for (int zeros : {0, 1, 3}) {
      std::string bytes(std::min<size_t>(zeros, n), '\0');
      while (bytes.size() < n) bytes.push_back(static_cast<char>(rng()));
      std::string text = Encode(bytes);
      ASSERT_EQ(text, Reference(bytes)) << n;
      if (n == 0) continue;
      auto back = Decode(text);
      ASSERT_TRUE(back.has_value());
      ASSERT_EQ(*back, bytes);
    }
  }
}

TEST(Base58, DecodeErrors) {
  EXPECT_EQ(Decode("").error(), ErrEmpty());
  EXPECT_EQ(ErrEmpty().Message(), "base58: empty text");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"xyz0", "base58: invalid digit '0' at offset 3"},
      {"O", "base58: invalid digit 'O' at offset 0"},
      {"1I", "base58: invalid digit 'I' at offset 1"},
      {"abl", "base58: invalid digit 'l' at offset 2"},
      {"ab c", "base58: invalid digit ' ' at offset 2"},
      {std::string("a\0b", 3), "base58: invalid digit '\\x00' at offset 1"},
      {"2N\xc3\xa9", "base58: invalid digit '\\xc3' at offset 2"},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_TRUE(base::errors::Is(got.error(), ErrInvalidDigit()));
  }
}

}  // namespace
}  // namespace util::base58
