#include "net/httpclient/httpclient.h"

#include <gtest/gtest.h>

namespace net::httpclient {
namespace {

// A body of n bytes, handed out a few at a time, that records reads and the close.
class CountingBody final : public platform::http::Body {
 public:
  explicit CountingBody(size_t n, base::errors::Error end = base::conn::Eof())
      : left_(n), end_(std::move(end)) {}
  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    if (left_ == 0) return {0, end_};
    size_t n = std::min<size_t>({buf.size(), left_, 1000});
    left_ -= n;
    return {n, nullptr};
  }
  base::errors::Error Close() override {
    closed = true;
    return base::errors::New("close failed");
  }
  size_t left() const { return left_; }
  bool closed = false;

 private:
  size_t left_;
  base::errors::Error end_;
};

TEST(DrainAndCloseResponseBody, ReadsToTheEndThenCloses) {
  for (auto end : {base::conn::Eof(), base::errors::New("connection reset")}) {
    platform::http::Response resp;
    auto body = std::make_unique<CountingBody>(100000, end);
    CountingBody* b = body.get();
    resp.body = std::move(body);
    DrainAndCloseResponseBody(&resp);
    EXPECT_EQ(b->left(), 0u);
    EXPECT_TRUE(b->closed);
  }
  DrainAndCloseResponseBody(nullptr);
  platform::http::Response no_body;
  DrainAndCloseResponseBody(&no_body);
}

}  // namespace
}  // namespace net::httpclient
