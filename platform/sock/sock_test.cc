#include "platform/sock/sock.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/task/task.h"

namespace platform::sock {
namespace {

using util::conn::Conn;
using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadSome(Conn& c, size_t n) {
  std::string out(n, '\0');
  Error err = util::conn::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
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
  EXPECT_EQ(res.err, util::conn::ErrClosed());
  a->Close();
}

TEST(Sock, PeerCloseIsEofAndReadDeadlineTimesOut) {
  auto pair = Pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  b->SetReadDeadline(util::conn::Clock::now() + 10ms);
  uint8_t buf[4];
  EXPECT_EQ(b->Read(buf).err, util::conn::ErrTimeout());
  b->SetReadDeadline(util::conn::kNoDeadline);
  a->Close();
  a.reset();
  EXPECT_EQ(b->Read(buf).err, util::conn::Eof());
}

TEST(Sock, TcpAndUnixListenersAcceptAndEndWithTheContext) {
  auto tcp = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp) << tcp.error().Message();
  std::string path = ::testing::TempDir() + "/sock_test.sock";
  auto unix_l = ListenUnix(path);
  ASSERT_TRUE(unix_l) << unix_l.error().Message();

  auto dialed = DialTcp((*tcp)->Addr().address);
  ASSERT_TRUE(dialed);
  auto accepted = (*tcp)->Accept(util::context::Background());
  ASSERT_TRUE(accepted);
  (*dialed)->Write(Bytes("ping"));
  EXPECT_EQ(ReadSome(**accepted, 4), "ping");
  EXPECT_EQ((*accepted)->RemoteAddr()->address, (*dialed)->LocalAddr()->address);

  auto udialed = DialUnix(path);
  ASSERT_TRUE(udialed);
  auto uaccepted = (*unix_l)->Accept(util::context::Background());
  ASSERT_TRUE(uaccepted);

  auto [ctx, cancel] = util::context::WithCancel(util::context::Background());
  std::thread canceller([c = cancel] { c(); });
  EXPECT_EQ((*tcp)->Accept(ctx).error(), util::context::Canceled());
  canceller.join();
  std::thread closer([&] { (*unix_l)->Close(); });
  EXPECT_EQ((*unix_l)->Accept(util::context::Background()).error(), util::conn::ErrClosed());
  closer.join();
  EXPECT_FALSE(DialUnix(path));
}

}  // namespace
}  // namespace platform::sock
