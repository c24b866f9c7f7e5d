#include "platform/proc/child.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::proc {
namespace {

using base::context::Background;

std::string ReadAll(Child& c) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    auto n = c.ReadStderr(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

std::unique_ptr<Child> Sh(const std::string& script, std::string dir = {}) {
  auto c = Child::Start({.argv = {"/bin/sh", "-c", script}, .env = {"A=1"}, .dir = dir});
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

TEST(Child, ErrorOutputExitCodeFolderAndEnvironment) {
  auto c = Sh("echo \"$A $(pwd)\" >&2; echo out; read x; exit 3", "/");
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadAll(*c), "1 /\n");  // standard output and input are the null device
  auto code = c->WaitExit(Background());
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  c->Reap();
}

TEST(Child, SignalledExitAndMissingProgram) {
  auto c = Sh("kill -9 $$");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->WaitExit(Background()), 128 + 9);
  auto missing = Child::Start({.argv = {"/nonexistent/prog"}, .env = {}, .dir = {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("/nonexistent/prog"), std::string::npos);
}

TEST(Child, GroupKillEndsDescendantsAndWaitFollowsTheContext) {
  auto c = Sh("sleep 60 & echo $! >&2; exec 2>&-; wait");
  ASSERT_TRUE(c);
  std::string line;
  uint8_t b[64];
  while (line.find('\n') == std::string::npos) {
    auto n = c->ReadStderr(b);
    ASSERT_TRUE(n && *n > 0);
    line.append(reinterpret_cast<char*>(b), *n);
  }
  uint32_t grandchild = static_cast<uint32_t>(std::stoul(line));
  ASSERT_TRUE(Alive(grandchild));
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_FALSE(c->WaitExit(ctx));
  ASSERT_FALSE(c->KillGroup());
  EXPECT_EQ(*c->WaitExit(Background()), 128 + 9);
  // The grandchild is the group's too; it is reaped by init once killed. Its pipe end closes.
  EXPECT_EQ(ReadAll(*c), "");
  c->Reap();
  EXPECT_FALSE(Alive(grandchild));
}

}  // namespace
}  // namespace platform::proc
