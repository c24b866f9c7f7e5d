// The release-read transport against a loopback server that stalls: header deadlines, body
// stalls, pool renewal, the stall log, and which requests count as release reads.
#include "core/cdnclient/cdnclient.h"

#include <gtest/gtest.h>

#include "base/conn/conn.h"
#include "platform/http/httptest/httptest.h"

namespace core::cdnclient {
namespace {

namespace http = platform::http;
using http::httptest::Reply;
using http::httptest::Server;

TEST(CdnClient, WhichReadsAreReleases) {
  Hosts h{"cdn.example", "ostravine.example"};
  struct Case {
    const char* url;
    bool release;
  } cases[] = {
      {"https://cdn.example/any/path", true},       {"https://cdn.example:8443/x", true},
      {"https://ostravine.example/release/v1", true}, {"https://www.ostravine.example/cdn/p", true},
      {"https://ostravine.example/api/x", false},     {"https://xostravine.example/release/x", false},
      {"https://CDN.example/x", false},               {"https://other.example/release/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRelease(h, *http::ParseUrl(c.url)), c.release) << c.url;
}

class Stalls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start([this](const http::httptest::ServerRequest& r) -> std::optional<std::string> {
      if (r.target == "/hold") return std::nullopt;
      if (r.target == "/partial") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      return Reply(200, "release bytes");
    });
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    pools_ = std::make_shared<conns>(nullptr);
    t_ = std::make_shared<transport>(log_, nullptr, pools_, transport::Options{std::chrono::milliseconds(30), std::chrono::milliseconds(60)},
                                     std::make_shared<stallLog>(log_));
  }
  http::Request Get(const std::string& path) {
    return *http::NewRequestWithContext(base::context::Background(), "GET", server_->Url() + path);
  }
  std::string Host() const { return server_->Url().substr(7); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->Entries()) out.push_back(e.message);
    return out;
  }
  std::string ReadAll(http::Response& r, base::errors::Error* err) {
    std::string out;
    uint8_t buf[256];
    for (;;) {
      auto got = r.body->Read(buf);
      out.append(reinterpret_cast<char*>(buf), got.n);
      if (got.err) {
        *err = got.err == base::conn::Eof() ? nullptr : got.err;
        return out;
      }
    }
  }

  std::unique_ptr<Server> server_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  base::log::Logger log_{sink_};
  std::shared_ptr<conns> pools_;
  std::shared_ptr<transport> t_;
};

TEST_F(Stalls, HeadersThatNeverComeFailTheRead) {
  auto range = Get("/hold");
  range.header.Set("Range", "bytes=0-9");
  auto r = t_->RoundTrip(range);
  EXPECT_EQ(r.err, ErrStalled());
  auto pool = pools_->Get(Host());
  auto plain = t_->RoundTrip(Get("/hold"));
  EXPECT_EQ(plain.err, ErrStalled());
  EXPECT_NE(pools_->Get(Host()), pool);  // the stall renewed the host's pool
  // Two stalls, one warning; a complete read then logs the recovery with the count.
  EXPECT_EQ(Messages(), std::vector<std::string>{"release reads stalled: failing them so their readers retry"});
  auto ok = t_->RoundTrip(Get("/ok"));
  ASSERT_FALSE(ok.err);
  base::errors::Error err;
  EXPECT_EQ(ReadAll(*ok.response, &err), "release bytes");
  EXPECT_FALSE(err);
  ASSERT_EQ(sink_->Entries().size(), 2u);
  EXPECT_EQ(sink_->Entries()[1].message, "release reads recovered");
  EXPECT_EQ(*sink_->Entries()[1].Get("stalls"), "2");
  EXPECT_EQ(*sink_->Entries()[1].Get("host"), Host());
}

TEST_F(Stalls, ABodyThatStopsFailsItsRead) {
  auto r = t_->RoundTrip(Get("/partial"));
  ASSERT_FALSE(r.err);
  auto pool = pools_->Get(Host());
  base::errors::Error err;
  EXPECT_EQ(ReadAll(*r.response, &err), "abc");
  EXPECT_EQ(err, ErrStalled());
  uint8_t b[4];
  EXPECT_EQ(r.response->body->Read(b).err, ErrStalled());  // and every read after it
  EXPECT_NE(pools_->Get(Host()), pool);
  EXPECT_EQ(Messages(), std::vector<std::string>{"release reads stalled: failing them so their readers retry"});
  r.response->body->Close();
  // Closing a healthy body without a stall counts as recovery too.
  auto ok = t_->RoundTrip(Get("/ok"));
  ASSERT_FALSE(ok.err);
  ok.response->body->Close();
  EXPECT_EQ(Messages().back(), "release reads recovered");
}

TEST(CdnClient, InstallWrapsOnce) {
  InstallRelease({"cdn.example", "ostravine.example"});
  auto first = http::DefaultClient().Transport();
  ASSERT_NE(std::dynamic_pointer_cast<scoped>(first), nullptr);
  InstallRelease({"cdn.example", "ostravine.example"});
  EXPECT_EQ(http::DefaultClient().Transport(), first);
  // Other requests pass through to the client's own exchange.
  auto s = Server::Start([](const http::httptest::ServerRequest&) { return Reply(200, "plain"); });
  ASSERT_TRUE(s);
  auto res = http::DefaultClient().Do(*http::NewRequestWithContext(base::context::Background(), "GET", (*s)->Url() + "/x"));
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.response->status_code, 200);
  res.response->body->Close();
  http::DefaultClient().SetTransport(nullptr);
}

}  // namespace
}  // namespace core::cdnclient
