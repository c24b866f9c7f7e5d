#include "util/pipesock/pipesock.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "platform/pipe/pipe.h"
#include "base/context/context.h"
#include "base/errors/path_error.h"

namespace util::pipesock {
namespace {

using base::conn::Conn;

std::string UniqueName(std::string_view what) {
  return "pipesock-test-" + std::string(what) + "-" + std::to_string(std::random_device()());
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  base::errors::Error err = base::conn::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
  EXPECT_FALSE(err) << err.Message();
  return out;
}

struct Fixture {
  std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger le{sink};
  std::string name;
  std::string path;
  std::unique_ptr<platform::sock::Listener> listener;

  explicit Fixture(std::string_view what)
      : name(UniqueName(what)), path(std::string(kPipePrefix) + name) {
    auto l = BuildPipeListener(le, "/unused/root", name);
    EXPECT_TRUE(l) << l.error().Message();
    if (l) listener = std::move(*l);
  }
};

TEST(PipeSock, ServesAClientThatCameBeforeAcceptAndTheNextOne) {
  Fixture f("serve");
  ASSERT_TRUE(f.listener);
  auto entries = f.sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::log::Level::kDebug);
  EXPECT_EQ(entries[0].message, "listening on named pipe: " + f.path);
  EXPECT_EQ(f.path.substr(0, 15), R"(\\.\pipe\quarn\)");

  auto early = platform::pipe::Dial(f.path);  // before any Accept
  ASSERT_TRUE(early) << early.error().Message();
  ASSERT_FALSE((*early)->Write(Bytes("ping")).err);
  auto served = f.listener->Accept(base::context::Background());
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_EQ(ReadN(**served, 4), "ping");
  ASSERT_FALSE((*served)->Write(Bytes("pong")).err);
  EXPECT_EQ(ReadN(**early, 4), "pong");

  EXPECT_EQ(f.listener->Addr().network, "pipe");
  EXPECT_EQ(f.listener->Addr().address, f.path);
  for (const auto& addr : {(*served)->LocalAddr(), (*served)->RemoteAddr()}) {
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->network, "pipe");
    EXPECT_EQ(addr->address, f.path);
  }

  auto second = platform::pipe::Dial(f.path);
  ASSERT_TRUE(second);
  auto served2 = f.listener->Accept(base::context::Background());
  ASSERT_TRUE(served2);
  (*second)->Write(Bytes("2"));
  EXPECT_EQ(ReadN(**served2, 1), "2");

  // Handed-out connections outlive the listener.
  EXPECT_FALSE(f.listener->Close());
  ASSERT_FALSE((*early)->Write(Bytes("after")).err);
  EXPECT_EQ(ReadN(**served, 5), "after");
}

TEST(PipeSock, CloseEndsAWaitingAcceptAndEveryLaterOne) {
  Fixture f("close");
  ASSERT_TRUE(f.listener);
  base::errors::Error waited;
  std::thread acceptor([&] {
    auto c = f.listener->Accept(base::context::Background());
    waited = c ? base::errors::Error() : c.error();
  });
  EXPECT_FALSE(f.listener->Close());
  acceptor.join();
  EXPECT_EQ(waited, base::conn::ErrClosed());
  EXPECT_EQ(waited.Message(), "use of closed network connection");
  EXPECT_EQ(f.listener->Accept(base::context::Background()).error(), base::conn::ErrClosed());
  EXPECT_FALSE(f.listener->Close());
  EXPECT_FALSE(platform::pipe::Dial(f.path)) << "nobody serves a closed pipe";
}

TEST(PipeSock, AcceptGivesUpWithItsContextAndServesConcurrentCallersOneClientEach) {
  Fixture f("ctx");
  ASSERT_TRUE(f.listener);
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  std::thread canceller([c = cancel] { c(); });
  EXPECT_EQ(f.listener->Accept(ctx).error(), base::context::Canceled());
  canceller.join();

  constexpr int kClients = 3;
  std::vector<std::string> got(kClients);
  std::vector<std::thread> acceptors;
  for (int i = 0; i < kClients; ++i) {
    acceptors.emplace_back([&, i] {
      auto c = f.listener->Accept(base::context::Background());
      if (c) got[i] = ReadN(**c, 1);
    });
  }
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = platform::pipe::Dial(f.path);
    ASSERT_TRUE(c);
    (*c)->Write(Bytes(std::to_string(i)));
    clients.push_back(std::move(*c));
  }
  for (auto& t : acceptors) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), (std::set<std::string>{"0", "1", "2"}));
}

TEST(PipeSock, ServedNamesAndNamesWithAZeroByteFailWithAListenPathError) {
  Fixture f("dup");
  ASSERT_TRUE(f.listener);
  for (const std::string& name : {f.name, UniqueName("zero") + std::string(1, '\0') + "x"}) {
    auto l = BuildPipeListener(f.le, "", name);
    ASSERT_FALSE(l);
    const auto* pe = base::errors::As<base::errors::PathError>(l.error());
    ASSERT_NE(pe, nullptr) << l.error().Message();
    EXPECT_EQ(pe->op(), "listen");
    EXPECT_EQ(pe->path(), std::string(kPipePrefix) + name);
  }
}

}  // namespace
}  // namespace util::pipesock
