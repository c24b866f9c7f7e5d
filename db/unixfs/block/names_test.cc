#include "db/unixfs/block/names.h"

#include <gtest/gtest.h>

namespace db::unixfs::block {
namespace {

TEST(UnixFSNames, DirentNameRule) {
  struct Case {
    const char* name;
    const char* want;  // null: accepted
  } cases[] = {
      {"", "directory name cannot be empty"},
      {".", "directory name cannot be reserved"},
      {"..", "directory name cannot be reserved"},
      {"a/b", "name cannot contain path separator /: a/b"},
      {"\xff/x", "directory name must be valid utf8"},
      {"...", nullptr},
      {".a", nullptr},
      {"with blank\\and\tcontrol", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ValidateDirentName(c.name);
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
  EXPECT_EQ(ValidateDirentName(""), ErrEmptyDirentName);
}

TEST(UnixFSNames, Timestamps) {
  using namespace std::chrono;
  EXPECT_FALSE(ToTimestamp(std::nullopt, false));
  auto filled = ToTimestamp(std::nullopt, true);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->seconds, 1609459200);
  EXPECT_EQ(filled->nanos, 0);
  auto epoch = ToTimestamp(sys_time<nanoseconds>(nanoseconds(0)), false);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->seconds, 0);
  auto half = ToTimestamp(sys_time<nanoseconds>(milliseconds(1500)), false);
  EXPECT_EQ(half->seconds, 1);
  EXPECT_EQ(half->nanos, 500000000);
  auto before = ToTimestamp(sys_time<nanoseconds>(milliseconds(-1500)), false);
  EXPECT_EQ(before->seconds, -2);
  EXPECT_EQ(before->nanos, 500000000);
  EXPECT_EQ(FromTimestamp(half.get()), sys_time<nanoseconds>(milliseconds(1500)));

  TimestampPtr present;
  present.emplace().seconds = 7;
  const Timestamp* addr = present.get();
  EXPECT_EQ(FillPlaceholderTimestamp(std::move(present)).get(), addr);

  Timestamp t;
  t.seconds = 253402300800LL;
  EXPECT_EQ(ValidateTimestamp(t).Message(), "timestamp (seconds:253402300800 nanos:0) after 9999-12-31");
  t.seconds = 0;
  t.nanos = -1;
  EXPECT_EQ(ValidateTimestamp(t).Message(), "timestamp (seconds:0 nanos:-1) has out-of-range nanos");
  t.seconds = INT64_MIN;
  t.nanos = INT32_MIN;
  (void)FromTimestamp(&t);  // clamped, no overflow
}

}  // namespace
}  // namespace db::unixfs::block
