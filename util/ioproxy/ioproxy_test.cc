#include "util/ioproxy/ioproxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/sock/sock.h"
#include "base/chan/chan.h"
#include "base/context/context.h"

namespace util::ioproxy {
namespace {

using base::conn::IoResult;

// A scripted stream: reads hand out the queued chunks (each with its error), then end of stream
// when `ends`, else wait for Close. Writes are kept. Close wakes a waiting read.
class FakeStream final : public base::conn::ReadWriteCloser {
 public:
  explicit FakeStream(bool ends) : ends_(ends) {}

  void Queue(std::string chunk, base::errors::Error err = nullptr) {
    std::lock_guard lock(mu_);
    chunks_.push_back({std::move(chunk), std::move(err)});
    cv_.notify_all();
  }
  void FailWrites(base::errors::Error err) {
    std::lock_guard lock(mu_);
    write_err_ = std::move(err);
  }

  IoResult Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closes_ > 0 || !chunks_.empty() || ends_; });
    if (closes_ > 0) return {0, base::conn::ErrClosed()};
    if (chunks_.empty()) return {0, base::conn::Eof()};
    auto [chunk, err] = std::move(chunks_.front());
    chunks_.pop_front();
    std::memcpy(buf.data(), chunk.data(), chunk.size());
    return {chunk.size(), err};
  }
  IoResult Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (closes_ > 0) return {0, base::conn::ErrClosed()};
    if (write_err_) return {0, write_err_};
    written_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), nullptr};
  }
  base::errors::Error Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    cv_.notify_all();
    return nullptr;
  }

  // Waits until Close has been called n times; then the written bytes.
  std::string WaitClosed(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closes_ >= n; });
    return written_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const bool ends_;
  std::deque<std::pair<std::string, base::errors::Error>> chunks_;
  base::errors::Error write_err_;
  std::string written_;
  int closes_ = 0;
};

// A callback that reports each call on a channel.
struct Calls {
  base::chan::Chan<int> ch = base::chan::Chan<int>::Make();
  std::function<void()> Callback() {
    return [c = ch] { c.TrySend(1); };
  }
  void WaitFor(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ch.Recv(base::context::Background()));
  }
};

TEST(ProxyStreams, OneEndedDirectionClosesBothStreamsTwiceAndCallsBackTwice) {
  auto a = std::make_shared<FakeStream>(/*ends=*/true);
  auto b = std::make_shared<FakeStream>(/*ends=*/false);
  a->Queue("hello ");
  a->Queue("world", base::conn::Eof());  // bytes that come with the end are still copied
  Calls calls;
  ProxyStreams(a, b, calls.Callback());
  calls.WaitFor(2);
  EXPECT_EQ(a->closes(), 2);
  EXPECT_EQ(b->WaitClosed(2), "hello world");
  EXPECT_FALSE(calls.ch.TryRecv()) << "the callback ran more than twice";
  EXPECT_EQ(a->WaitClosed(2), "") << "b never handed over anything";
}

TEST(ProxyStreams, EndsOnErrorsAndShortWritesAndClosesWithoutACallback) {
  struct Case {
    std::string name;
    base::errors::Error read_err;   // comes with a's one chunk
    base::errors::Error write_err;  // b's writes fail
  };
  for (const Case& c : std::vector<Case>{
           {"already at end", base::conn::Eof(), nullptr},
           {"read error", base::errors::New("read failed"), nullptr},
           {"write error", nullptr, base::errors::New("write failed")},
       }) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<FakeStream>(/*ends=*/false);
    auto b = std::make_shared<FakeStream>(/*ends=*/false);
    a->Queue(c.read_err == base::conn::Eof() ? "" : "data", c.read_err);
    if (c.write_err) b->FailWrites(c.write_err);
    ProxyStreams(a, b, nullptr);
    a->WaitClosed(2);
    b->WaitClosed(2);
  }
}

TEST(ProxyStreams, JoinsTwoSocketConnectionsUntilOneSideHangsUp) {
  auto left = platform::sock::Pair();
  auto right = platform::sock::Pair();
  ASSERT_TRUE(left && right);
  auto& [client, left_end] = *left;
  auto& [right_end, server] = *right;
  Calls calls;
  ProxyStreams(std::shared_ptr<base::conn::Conn>(std::move(left_end)),
               std::shared_ptr<base::conn::Conn>(std::move(right_end)), calls.Callback());

  auto send = [](base::conn::Conn& c, std::string_view s) {
    return c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}).err;
  };
  auto recv = [](base::conn::Conn& c, size_t n) {
    std::string out(n, '\0');
    base::errors::Error err = base::conn::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
    EXPECT_FALSE(err) << err.Message();
    return out;
  };
  std::string big(100'000, 'x');
  ASSERT_FALSE(send(*client, big));
  EXPECT_EQ(recv(*server, big.size()), big);
  ASSERT_FALSE(send(*server, "pong"));
  EXPECT_EQ(recv(*client, 4), "pong");

  client->Close();
  calls.WaitFor(2);
  uint8_t buf[1];
  EXPECT_EQ(server->Read(buf).err, base::conn::Eof()) << "the far side sees the hang-up";
}

}  // namespace
}  // namespace util::ioproxy
