// The resource address patterns and the runtime's other start-up constants.
#include <gtest/gtest.h>

#include "pinward/devmount/devmount.h"
#include "pinward/internal/filelock/filelock.h"
#include "pinward/persist/persist.h"
#include "pinward/sandbox/sandbox.h"
#include "pinward/source2/kv3/kv3.h"
#include "pinward/source2/panorama/panorama.h"
#include "pinward/source2/resource/resource.h"

namespace pinward::source2::panorama {
namespace {

TEST(Panorama, Patterns) {
  auto parsed = ParseResourcePath("file://{resources}/images/a.b.png");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->path, "images/a.b");
  EXPECT_EQ(parsed->extension, "png");
  EXPECT_FALSE(ParseResourcePath("file://{resources}/noext"));
  EXPECT_TRUE(HasScheme("s2r://x"));
  EXPECT_TRUE(HasScheme("file://x"));
  EXPECT_FALSE(HasScheme("S2R://x"));
  EXPECT_FALSE(HasScheme("x s2r://x"));
}

TEST(StartupConstants, Values) {
  EXPECT_EQ(kv3::ErrTruncated().Message(), "KeyValues3 data is truncated");
  EXPECT_EQ(resource::ErrTruncated().Message(), "The resource is truncated");
  EXPECT_EQ(internal::filelock::ErrLocked().Message(), "locked by another process");
  EXPECT_TRUE(base::errors::Is(base::errors::Wrap(devmount::ErrDevSession(), "mount"),
                               devmount::ErrDevSession()));
  EXPECT_TRUE(RE2::FullMatch("a_9", persist::NamePattern()));
  EXPECT_FALSE(RE2::FullMatch("_a", persist::NamePattern()));
  EXPECT_TRUE(persist::Table().empty());
  EXPECT_TRUE(RE2::FullMatch(std::string(64, '-'), sandbox::NamePattern()));
  EXPECT_FALSE(RE2::FullMatch("\xc3\xa9", sandbox::NamePattern()));
  EXPECT_EQ(sandbox::kEpoch.time_since_epoch().count(), 1767225600);
}

}  // namespace
}  // namespace pinward::source2::panorama
