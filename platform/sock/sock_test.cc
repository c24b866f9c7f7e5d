#include "platform/sock/sock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task/task.h"

namespace platform::sock {
namespace {

using base::conn::Conn;
using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadSome(Conn& c, size_t n) {
  std::string out(n, '\0');
  Error err = base::conn::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(Sock, PairCarriesBytesAndCloseEndsAWaitingRead) {
  auto pair = Pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  ASSERT_FALSE(a->Write(Bytes("hello")).err);
  EXPECT_EQ(ReadSome(*b, 5), "hello");
  std::thread closer([&] { b->Close(); });
  uint8_t buf[4];
  auto res = b->Read(buf);
  closer.join();
  EXPECT_EQ(res.err, base::conn::ErrClosed());
  a->Close();
}

TEST(Sock, PeerCloseIsEofAndReadDeadlineTimesOut) {
  auto pair = Pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  b->SetReadDeadline(base::conn::Clock::now() + 10ms);
  uint8_t buf[4];
  EXPECT_EQ(b->Read(buf).err, base::conn::ErrTimeout());
  b->SetReadDeadline(base::conn::kNoDeadline);
  a->Close();
  a.reset();
  EXPECT_EQ(b->Read(buf).err, base::conn::Eof());
}

TEST(Sock, TcpAndUnixListenersAcceptAndEndWithTheContext) {
  auto tcp = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp) << tcp.error().Message();
  std::string path = ::testing::TempDir() + "/sock_test.sock";
  auto unix_l = ListenUnix(path);
  ASSERT_TRUE(unix_l) << unix_l.error().Message();

  auto dialed = DialTcp((*tcp)->Addr().address);
  ASSERT_TRUE(dialed);
  auto accepted = (*tcp)->Accept(base::context::Background());
  ASSERT_TRUE(accepted);
  (*dialed)->Write(Bytes("ping"));
  EXPECT_EQ(ReadSome(**accepted, 4), "ping");
  EXPECT_EQ((*accepted)->RemoteAddr()->address, (*dialed)->LocalAddr()->address);

  auto udialed = DialUnix(path);
  ASSERT_TRUE(udialed);
  auto uaccepted = (*unix_l)->Accept(base::context::Background());
  ASSERT_TRUE(uaccepted);

  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  std::thread canceller([c = cancel] { c(); });
  EXPECT_EQ((*tcp)->Accept(ctx).error(), base::context::Canceled());
  canceller.join();
  std::thread closer([&] { (*unix_l)->Close(); });
  EXPECT_EQ((*unix_l)->Accept(base::context::Background()).error(), base::conn::ErrClosed());
  closer.join();
  EXPECT_FALSE(DialUnix(path));
}

TEST(Sock, ExclusiveUnixListenerRefusesAHeldPathAndReplacesAStaleOne) {
  std::string path = ::testing::TempDir() + "/sock_test_excl.sock";
  std::filesystem::remove(path);
  { std::ofstream stale(path); }  // a file that no listener holds
  auto first = ListenUnix(path, {.exclusive = true});
  ASSERT_TRUE(first) << first.error().Message();
  auto second = ListenUnix(path, {.exclusive = true});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen: Address already in use");
  auto dialed = DialUnix(path);  // the first listener still serves the path
  ASSERT_TRUE(dialed);
  ASSERT_TRUE((*first)->Accept(base::context::Background()));
  (*first)->Close();
  auto third = ListenUnix(path, {.exclusive = true});
  ASSERT_TRUE(third) << third.error().Message();
}

// Needs root to run a client as another user.
TEST(Sock, SameUserOnlyListenerDropsClientsOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  std::string dir = ::testing::TempDir() + "/sock_test_peer";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  std::string path = dir + "/peer.sock";
  auto l = ListenUnix(path, {.same_user_only = true});
  ASSERT_TRUE(l) << l.error().Message();
  ::chmod(path.c_str(), 0777);

  // A child process connects as "nobody" and writes one byte; its exit status says whether the
  // connect got through to the socket (it does: the listener drops it after accepting).
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls after fork.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    [[maybe_unused]] auto w = ::write(fd, "x", 1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto mine = DialUnix(path);
  ASSERT_TRUE(mine);
  ASSERT_FALSE((*mine)->Write(Bytes("m")).err);
  auto accepted = (*l)->Accept(base::context::Background());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(ReadSome(**accepted, 1), "m");  // the other user's connection never came out
}

TEST(Sock, PeerCheckSeesTheClientProcessAndDropsRefusedOnes) {
  std::string path = ::testing::TempDir() + "/sock_test_pid.sock";
  // The first client is refused, every later one let through.
  std::atomic<int> calls{0};
  std::atomic<uint32_t> seen{0};
  auto l = ListenUnix(path, {.peer_pid_check = [&](uint32_t pid) {
                               seen = pid;
                               return calls++ > 0;
                             }});
  ASSERT_TRUE(l) << l.error().Message();
  auto refused = DialUnix(path);
  ASSERT_TRUE(refused);
  auto mine = DialUnix(path);
  ASSERT_TRUE(mine);
  ASSERT_FALSE((*mine)->Write(Bytes("m")).err);
  auto accepted = (*l)->Accept(base::context::Background());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(ReadSome(**accepted, 1), "m");
  EXPECT_EQ(seen.load(), static_cast<uint32_t>(::getpid()));
  uint8_t b[1];
  EXPECT_EQ((*refused)->Read(b).n, 0u);  // closed unseen
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace platform::sock
