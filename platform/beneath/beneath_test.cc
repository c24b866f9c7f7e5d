#include "platform/beneath/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform::beneath {
namespace {

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ost-beneath-XXXXXX").string();
    host_ = ::mkdtemp(tmpl.data());
    ASSERT_EQ(OpenRoot(host_, root_.out()), 0);
    std::filesystem::create_directories(host_ + "/sub");
    std::ofstream(host_ + "/target") << "target";
    std::filesystem::create_symlink("target", host_ + "/link");
    ASSERT_EQ(::mkfifo((host_ + "/fifo").c_str(), 0600), 0);
  }
  void TearDown() override {
    root_.reset();
    std::filesystem::remove_all(host_);
  }
  std::string host_;
  Fd root_;
};

TEST_F(Folder, ReadFileBoundsAndKinds) {
  std::string ten(10, 'x');
  ASSERT_EQ(WriteFile(root_.get(), "ten", ten, 0600, true, false), 0);
  struct Case {
    const char* path;
    size_t limit;
    bool follow;
    int want;
    const char* body;
  };
  const Case cases[] = {
      {"ten", 10, false, 0, "xxxxxxxxxx"},
      {"ten", 9, false, EFBIG, nullptr},
      {"sub", 100, false, EINVAL, nullptr},
      {"fifo", 100, false, EINVAL, nullptr},
      {"link", 100, true, 0, "target"},
      {"link", 100, false, ELOOP, nullptr},
      {"missing", 100, false, ENOENT, nullptr},
      {"../escape", 100, false, EXDEV, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : ""));
    std::string out = "stale";
    EXPECT_EQ(ReadFile(root_.get(), c.path, c.limit, c.follow, &out), c.want);
    if (c.body != nullptr) {
      EXPECT_EQ(out, c.body);
    }
  }
}

TEST_F(Folder, WriteFileExclusiveTruncatesAndKeepsLinks) {
  ASSERT_EQ(WriteFile(root_.get(), "f", "long contents", 0640, true, true), 0);
  Stat st;
  ASSERT_EQ(StatAt(root_.get(), "f", false, &st), 0);
  EXPECT_EQ(st.mode & 0777, 0640 & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  EXPECT_EQ(WriteFile(root_.get(), "f", "x", 0600, true, false), EEXIST);
  ASSERT_EQ(WriteFile(root_.get(), "f", "short", 0600, false, false), 0);
  std::string out;
  ASSERT_EQ(ReadFile(root_.get(), "f", 100, false, &out), 0);
  EXPECT_EQ(out, "short");
  // A link in the last name is not written through.
  EXPECT_NE(WriteFile(root_.get(), "link", "changed", 0600, false, false), 0);
  ASSERT_EQ(ReadFile(root_.get(), "target", 100, false, &out), 0);
  EXPECT_EQ(out, "target");
  EXPECT_EQ(WriteFile(root_.get(), "../escape", "x", 0600, true, false), EXDEV);
}

}  // namespace
}  // namespace platform::beneath
