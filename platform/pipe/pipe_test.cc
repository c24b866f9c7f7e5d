#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/context/context.h"
#include "base/errors/path_error.h"

namespace platform::pipe {
namespace {

namespace fs = std::filesystem;
using base::errors::PathError;

// A pipe path of its own for every test run.
std::string TestPipe(std::string_view name) {
  return std::string(kPipeRoot) + "ost-pipe-test\\" + std::string(name) + "-" +
         std::to_string(std::random_device()());
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Pipe, SocketPathKeepsEachPartInsideItsPrivateFolder) {
  struct Case {
    std::string pipe;
    std::string tail;
  };
  for (const Case& c : std::vector<Case>{
           {R"(\\.\pipe\ost-pipe-test\plain-name_1.x)", "/ost-pipe-test/plain-name_1.x"},
           {R"(\\.\pipe\ost-pipe-test\a/b..c)", "/ost-pipe-test/a%2Fb..c"},
           {R"(\\.\pipe\ost-pipe-test\..)", "/ost-pipe-test/%2E."},
           {R"(\\.\pipe\ost-pipe-test\)", "/ost-pipe-test/%"},
           {R"(\\.\pipe\ost-pipe-test\sp ace\%)", "/ost-pipe-test/sp%20ace/%25"},
       }) {
    auto path = SocketPath(c.pipe);
    ASSERT_TRUE(path) << c.pipe << ": " << path.error().Message();
    EXPECT_TRUE(path->ends_with(c.tail)) << *path;
    fs::path dir = fs::path(*path).parent_path();
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    EXPECT_EQ(fs::status(dir.parent_path()).permissions() &
                  (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
  }
  EXPECT_FALSE(SocketPath(R"(\\.\pip\x)"));
  EXPECT_FALSE(SocketPath("/tmp/x"));
}

TEST(Pipe, ListenFailsWithAPathErrorOnBadOrServedPaths) {
  std::string path = TestPipe("served");
  auto first = Listen(path);
  ASSERT_TRUE(first) << first.error().Message();

  std::string with_zero = TestPipe("zero");
  with_zero.insert(with_zero.size() - 2, 1, '\0');
  for (const std::string& bad : {path, with_zero, std::string(R"(\\.\nopipe\x)")}) {
    auto l = Listen(bad);
    ASSERT_FALSE(l);
    const PathError* pe = base::errors::As<PathError>(l.error());
    ASSERT_NE(pe, nullptr) << l.error().Message();
    EXPECT_EQ(pe->op(), "listen");
    EXPECT_EQ(pe->path(), bad);
  }

  // The refused second listener left the first one serving.
  auto client = Dial(path);
  ASSERT_TRUE(client) << client.error().Message();
  auto server = (*first)->Accept(base::context::Background());
  ASSERT_TRUE(server);
  ASSERT_FALSE((*client)->Write(Bytes("hi")).err);
  uint8_t buf[2];
  ASSERT_FALSE(base::conn::ReadFull(**server, buf));
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 2), "hi");
  EXPECT_EQ((*client)->RemoteAddr()->address, path);
  EXPECT_EQ((*client)->LocalAddr()->network, "pipe");

  (*first)->Close();
  auto dial = Dial(path);
  ASSERT_FALSE(dial);
  ASSERT_NE(base::errors::As<PathError>(dial.error()), nullptr);
  EXPECT_EQ(base::errors::As<PathError>(dial.error())->op(), "dial");
  EXPECT_TRUE(Listen(path)) << "a closed listener frees its path";
}

}  // namespace
}  // namespace platform::pipe
