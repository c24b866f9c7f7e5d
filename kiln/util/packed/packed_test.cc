#include "kiln/util/packed/packed.h"

#include <gtest/gtest.h>

#include <random>

namespace kiln::util::packed {
namespace {

TEST(Packed, RoundTripsAndTrimsWhiteSpace) {
  for (std::string payload : {std::string("x"), std::string("hello"), std::string(300, '\0'),
                              std::string("\x01\xff\x7f", 3)}) {
    std::string word = EncodePackedMessage(payload);
    EXPECT_EQ(
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(DecodePackedMessage(word), payload);
    EXPECT_EQ(DecodePackedMessage(" \n\t" + word + "\r\n "), payload);
  }
}

TEST(Packed, RejectsWhatIsNotAFrame) {
  std::string word = EncodePackedMessage("payload bytes");
  const std::string cases[] = {
      "",
      word + "=",                                // padding
      word.substr(0, 4) + "+" + word.substr(5),  // standard alphabet
      word.substr(0, 4) + "/" + word.substr(5),
      word.substr(0, 5) + " " + word.substr(5),  // white space inside
      "AAAAAAAAAAA",                             // 8 bytes: no payload
      "not-a-packed-message",
  };
  for (const std::string& c : cases) EXPECT_FALSE(DecodePackedMessage(c)) << c;
}

TEST(Packed, NineByteFrameCarriesOneByte) {
  std::string word = EncodePackedMessage("Z");
  EXPECT_EQ(word.size(), 12u);  // 9 bytes
  EXPECT_EQ(DecodePackedMessage(word), "Z");
}

// Changing any byte of the frame breaks the checksum; changing a base64 digit changes at least
// one byte (or makes the text unreadable).
TEST(Packed, AnyChangedByteFails) {
  std::string word = EncodePackedMessage("a packed message of some length");
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937 rng(7);
  for (size_t i = 0; i < word.size(); ++i) {
    std::string changed = word;
    // The last digit carries padding bits too: change its high bits so a byte changes.
    char c;
    do {
      c = digits[rng() % digits.size()];
    } while (c == word[i] ||
             (i + 1 == word.size() && (digits.find(c) >> 2) == (digits.find(word[i]) >> 2)));
    changed[i] = c;
    EXPECT_FALSE(DecodePackedMessage(changed)) << i;
  }
}

TEST(Packed, FindsEveryMessageInText) {
  std::string a = EncodePackedMessage("first"), b = EncodePackedMessage("second"),
              c = EncodePackedMessage("third");
  std::string text = "intro " + a + "\nnoise words\n\n" + b + "\t" + "AAAA " + c + " tail";
  FoundPackedMessages found = FindPackedMessages(text);
  EXPECT_EQ(found.payloads, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(found.words, (std::vector<std::string>{a, b, c}));

  FoundPackedMessages none = FindPackedMessages("");
  EXPECT_TRUE(none.payloads.empty());
  EXPECT_TRUE(none.words.empty());
}

}  // namespace
}  // namespace kiln::util::packed
