// Scanning gameinfo.gi and removing a marker block byte for byte.
#include "pinward/source2/gameinfo/gameinfo.h"

#include <gtest/gtest.h>

namespace pinward::source2::gameinfo {
namespace {

TEST(GameInfo, Tokens) {
  auto t = tokens("a{\"b\\\"c\\d\"}/* x */w//c\n\xc3\xa9 e/*");
  EXPECT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "gameinfo.gi has an unfinished comment");
  auto ok = tokens("a{\"b\\\"c\\d\"}/* x */w//c\n\xc3\xa9 \"\"");
  ASSERT_TRUE(ok);
  std::vector<std::string> values;
  for (const auto& tk : *ok) values.push_back(tk.value);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "{", "b\"c\\d", "}", "w", "\xc3\xa9", ""}));
  EXPECT_EQ((*ok)[2].start, 2u);
  EXPECT_EQ((*ok)[2].end, 10u);
  EXPECT_EQ(tokens("\"open").error().Message(), "gameinfo.gi has an unfinished quoted value");
  EXPECT_TRUE(tokens("x // no line break after the comment"));
}

TEST(GameInfo, Unmount) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;  // null: fails with err
    const char* err;
  } cases[] = {
      {"no block", "a\r\nb\r\n", "a\r\nb\r\n", nullptr},
      {"crlf block",
       "SearchPaths\r\n{\r\n// X BEGIN\r\n  Game  \"a\" // c\r\n  Keep 1\r\n\tmod b\r\n// X END\r\n  Game citadel\r\n}\r\n",
       "SearchPaths\r\n{\r\n  Keep 1\r\n  Game citadel\r\n}\r\n", nullptr},
      {"lf block, trailing blanks stay", "x  \n// X BEGIN\nWrite w\n// X END\ny \t\n", "x  \ny \t\n", nullptr},
      {"marker on the first line", "// X BEGIN\nGame g\n// X END\nrest", "\nrest", nullptr},
      {"no end", "// X BEGIN\nGame g\n", nullptr,
       "gameinfo.gi has more or fewer than one X block; it was left unchanged"},
      {"two begins", "// X BEGIN\n// X BEGIN\n// X END\n", nullptr,
       "gameinfo.gi has more or fewer than one X block; it was left unchanged"},
      {"out of order", "// X END\n// X BEGIN\n", nullptr,
       "gameinfo.gi's X markers are out of order; it was left unchanged"},
      {"unfinished quote inside", "// X BEGIN\nGame \"g\n// X END\n", nullptr,
       "gameinfo.gi has an unfinished quoted value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Unmount(c.in, "X");
    if (c.out) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace pinward::source2::gameinfo
