#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/httptest/httptest.h"
#include "base/wait/wait.h"

namespace platform::http {
namespace {

using httptest::Reply;
using httptest::Server;
using httptest::ServerRequest;
namespace context = base::context;

std::unique_ptr<Server> StartServer(httptest::Handler h) {
  auto s = Server::Start(std::move(h));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

Request Get(const std::string& url, context::Context ctx = {}) {
  auto req = NewRequestWithContext(ctx, "GET", url);
  EXPECT_TRUE(req) << req.error().Message();
  return req ? std::move(*req) : Request{};
}

// The whole body, and the error that ended it.
std::pair<std::string, Error> ReadAll(Body& body, size_t chunk = 1000) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto r = body.Read(buf);
    out.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.err) return {out, r.err == base::conn::Eof() ? Error() : r.err};
  }
}

// A request body read in small pieces.
class StringReader : public base::conn::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), s_.size() - off_, size_t{7}});
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return {n, off_ == s_.size() ? base::conn::Eof() : Error()};
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

TEST(HttpClient, SendsTheRequestAndStreamsStatusHeadersAndBody) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto server = StartServer([&](const ServerRequest& r) -> std::optional<std::string> {
    if (r.target == "/moved") return Reply(302, "", {{"Location", "/big?x=1"}});
    if (r.target == "/big?x=1") return Reply(201, big, {{"X-Thing", "v1"}, {"X-Thing", "v2"}});
    return Reply(404, "no such page");
  });
  ASSERT_TRUE(server);
  Client client;
  Request req = Get(server->Url() + "/moved");
  req.header.Set("X-Req", "one");
  DoResult res = client.Do(req);
  ASSERT_FALSE(res.err) << res.err.Message();
  ASSERT_TRUE(res.response);
  EXPECT_EQ(res.response->status_code, 201);
  EXPECT_EQ(res.response->status, "201 Status");  // of the final response, not the redirect
  EXPECT_EQ(res.response->header.Get("x-thing"), "v1");
  EXPECT_EQ(res.response->header.Values("X-THING"), (std::vector<std::string>{"v1", "v2"}));
  // Read in pieces smaller and larger than what the client buffers ahead.
  auto [body, err] = ReadAll(*res.response->body, 100'000);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(body == big) << body.size();
  res.response->body->Close();

  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header.Get("X-Req"), "one");
  EXPECT_EQ(requests[1].target, "/big?x=1");

  // A status of 400 or more is a response; the next request reuses the connection.
  DoResult missing = client.Do(Get(server->Url() + "/nothing"));
  ASSERT_FALSE(missing.err);
  EXPECT_EQ(missing.response->status_code, 404);
  EXPECT_EQ(ReadAll(*missing.response->body).first, "no such page");
  EXPECT_EQ(server->Connections(), 1);
}

TEST(HttpClient, UploadsBodiesOfKnownAndUnknownLength) {
  auto server = StartServer([](const ServerRequest& r) -> std::optional<std::string> {
    return Reply(200, r.method + " " + r.header.Get("Content-Length") + " " +
                          r.header.Get("Transfer-Encoding") + " " + r.body);
  });
  ASSERT_TRUE(server);
  for (int64_t length : {int64_t{-1}, int64_t{23}}) {
    auto req = NewRequestWithContext({}, "PUT", server->Url() + "/up",
                                     std::make_shared<StringReader>("twenty-three bytes long"));
    ASSERT_TRUE(req);
    req->content_length = length;
    DoResult res = DefaultClient().Do(*req);
    ASSERT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(ReadAll(*res.response->body).first, length < 0
                                                      ? "PUT  chunked twenty-three bytes long"
                                                      : "PUT 23  twenty-three bytes long");
  }
}

TEST(HttpClient, TheRequestContextEndsAWaitingDo) {
  auto arrived = base::wait::WaitCh::Make();
  auto server = StartServer([&](const ServerRequest&) -> std::optional<std::string> {
    arrived.Close();
    return std::nullopt;  // never answers
  });
  ASSERT_TRUE(server);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([&, c = cancel] {
    arrived.Wait();
    c();
  });
  DoResult res = DefaultClient().Do(Get(server->Url() + "/hold", ctx));
  canceller.join();
  EXPECT_FALSE(res.response);
  EXPECT_TRUE(base::errors::Is(res.err, context::Canceled()));
  EXPECT_EQ(res.err.Message(), "Get \"" + server->Url() + "/hold\": context canceled");

  // An ended context fails at once.
  EXPECT_TRUE(
      base::errors::Is(DefaultClient().Do(Get(server->Url(), ctx)).err, context::Canceled()));
}

TEST(HttpClient, CloseFromAnotherTaskEndsAWaitingBodyRead) {
  auto server = StartServer([](const ServerRequest&) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab";  // and the rest never comes
  });
  ASSERT_TRUE(server);
  DoResult res = DefaultClient().Do(Get(server->Url()));
  ASSERT_FALSE(res.err);
  uint8_t buf[10];
  auto first = res.response->body->Read(buf);
  EXPECT_EQ(first.n, 2u);
  std::thread closer([&] { res.response->body->Close(); });
  EXPECT_EQ(res.response->body->Read(buf).err, base::conn::ErrClosed());
  closer.join();
}

TEST(HttpClient, AFailedConnectionIsAnErrorWithoutAResponse) {
  // A port that was just free: nothing listens on it any more.
  std::string url;
  {
    auto server = StartServer([](const ServerRequest&) { return Reply(200); });
    ASSERT_TRUE(server);
    url = server->Url() + "/";
  }
  DoResult res = DefaultClient().Do(Get(url));
  EXPECT_FALSE(res.response);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err.Message().starts_with("Get \"" + url + "\": ")) << res.err.Message();
}

TEST(HttpRequest, NewRequestChecksTheMethodAndTheUrl) {
  struct Case {
    std::string method, url, error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "http://h/p", ""},
           {"PROPFIND", "https://u:pw@h:8080/p?q#f", ""},
           {"BAD METHOD", "http://h/", R"(invalid method "BAD METHOD")"},
           {"GET", "http://h/\x7f", "parse \"http://h/\x7f\": invalid control character in URL"},
           {"GET", "http://h/a b\n", "parse \"http://h/a b\n\": invalid control character in URL"},
           {"GET", "://h/", R"(parse "://h/": missing protocol scheme)"},
           {"GET", "http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
           {"GET", "http://[::1]:80/", ""},
       }) {
    auto req = NewRequestWithContext({}, c.method, c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(req) << c.url << ": " << req.error().Message();
      EXPECT_EQ(req->method, c.method.empty() ? "GET" : c.method);
      EXPECT_EQ(req->url.String(), c.url);
    } else {
      ASSERT_FALSE(req) << c.url;
      EXPECT_EQ(req.error().Message(), c.error);
    }
  }
  auto u = ParseUrl("https://user:secret@host:1/p?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@host:1/p?q=1#f");
  EXPECT_EQ(ParseUrl("http://user@host/")->Redacted(), "http://user@host/");
  EXPECT_EQ(ParseUrl("/just/a/path?x")->String(), "/just/a/path?x");
}

}  // namespace
}  // namespace platform::http
