#include "util/httplog/httplog.h"

#include <gtest/gtest.h>

#include "platform/http/httptest/httptest.h"

namespace util::httplog {
namespace {

using platform::http::Response;

// Hands back one scripted outcome and remembers the request.
class FakeClient final : public HttpClient {
 public:
  FakeClient(int status, std::string content_range, base::errors::Error err)
      : status_(status), content_range_(std::move(content_range)), err_(std::move(err)) {}
  DoResult Do(const Request& req) override {
    seen_url = req.url.String();
    ++calls;
    DoResult res;
    if (status_ != 0) {
      res.response = std::make_unique<Response>();
      res.response->status_code = status_;
      if (!content_range_.empty()) res.response->header.Set("Content-Range", content_range_);
      returned = res.response.get();
    }
    res.err = err_;
    return res;
  }
  int calls = 0;
  std::string seen_url;
  const Response* returned = nullptr;

 private:
  int status_;
  std::string content_range_;
  base::errors::Error err_;
};

std::vector<std::string> Keys(const base::log::MemorySink::Entry& e) {
  std::vector<std::string> keys;
  for (const auto& f : e.fields) keys.push_back(f.key);
  return keys;
}

Request MakeRequest(std::string_view url, std::string range) {
  auto req = platform::http::NewRequestWithContext({}, "GET", url);
  EXPECT_TRUE(req);
  if (!range.empty()) req->header.Set("Range", range);
  return std::move(*req);
}

TEST(HttpLog, LogsOneOutcomeLineWithTheFieldsThatApply) {
  const base::errors::Error boom = base::errors::New("connection reset");
  struct Case {
    std::string name;
    int status;  // 0: no response
    std::string content_range;
    base::errors::Error err;
    std::string range;
    bool verbose;
    std::string message;  // empty: no line after the request
    base::log::Level level;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {"399 verbose",
       399,
       "",
       nullptr,
       "",
       true,
       "request succeeded",
       base::log::Level::kDebug,
       {"method", "url", "dur", "status"}},
      {"399 quiet", 399, "", nullptr, "bytes=0-9", false, "", base::log::Level::kDebug, {}},
      {"400 quiet",
       400,
       "",
       nullptr,
       "",
       false,
       "request failed",
       base::log::Level::kWarn,
       {"method", "url", "dur", "status"}},
      {"400 verbose, ranges",
       416,
       "bytes */10",
       nullptr,
       "bytes=20-29",
       true,
       "request failed",
       base::log::Level::kWarn,
       {"method", "url", "range", "dur", "status", "response-range"}},
      {"neither",
       0,
       "",
       nullptr,
       "",
       true,
       "request failed",
       base::log::Level::kWarn,
       {"method", "url", "dur"}},
      {"both",
       206,
       "bytes 0-9/10",
       boom,
       "bytes=0-9",
       false,
       "request errored",
       base::log::Level::kWarn,
       {"method", "url", "range", "dur", "status", "response-range", "error"}},
      {"error only",
       0,
       "",
       boom,
       "",
       false,
       "request errored",
       base::log::Level::kWarn,
       {"method", "url", "dur", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<base::log::MemorySink>();
    base::log::Logger le(sink);
    FakeClient client(c.status, c.content_range, c.err);
    Request req = MakeRequest("http://user:pw@example.test/blocks/1", c.range);

    DoResult res = DoRequestWithClient(&le, &client, req, c.verbose);
    EXPECT_EQ(res.response.get(), client.returned);
    EXPECT_EQ(res.err, c.err);
    EXPECT_EQ(client.seen_url, "http://user:pw@example.test/blocks/1") << "request unchanged";

    auto entries = sink->Entries();
    size_t next = 0;
    if (c.verbose) {
      ASSERT_GE(entries.size(), 1u);
      EXPECT_EQ(entries[0].message, "starting request");
      EXPECT_EQ(entries[0].level, base::log::Level::kDebug);
      EXPECT_EQ(entries[0].fields.size(), c.range.empty() ? 2u : 3u);
      next = 1;
    }
    if (c.message.empty()) {
      EXPECT_EQ(entries.size(), next);
      continue;
    }
    ASSERT_EQ(entries.size(), next + 1);
    const auto& e = entries[next];
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(Keys(e), c.keys);
    EXPECT_EQ(*e.Get("method"), "GET");
    EXPECT_EQ(*e.Get("url"), "http://user:xxxxx@example.test/blocks/1");
    auto value = [&](std::string_view key) { return e.Get(key) ? *e.Get(key) : std::string(); };
    EXPECT_EQ(value("range"), c.range);
    EXPECT_EQ(value("status"), c.status != 0 ? std::to_string(c.status) : "");
    EXPECT_EQ(value("response-range"), c.content_range);
    EXPECT_EQ(value("error"), c.err ? "connection reset" : "");
    EXPECT_TRUE(e.Get("dur")->ends_with("s")) << *e.Get("dur");
  }
}

TEST(HttpLog, WithoutALoggerOrAClientTheRequestStillGoesOut) {
  FakeClient fake(200, "", nullptr);
  DoResult res = DoRequestWithClient(nullptr, &fake, MakeRequest("http://example.test/", ""), true);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(res.response.get(), fake.returned);

  auto server = platform::http::httptest::Server::Start(
      [](const auto&) { return platform::http::httptest::Reply(200, "ok"); });
  ASSERT_TRUE(server);
  auto sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger le(sink);
  for (platform::http::Client* client :
       {static_cast<platform::http::Client*>(nullptr), &platform::http::DefaultClient()}) {
    DoResult got = DoRequest(&le, client, MakeRequest((*server)->Url() + "/x", ""), true);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.response->status_code, 200);
    got.response->body->Close();
  }
  EXPECT_EQ((*server)->Requests().size(), 2u);
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].message, "request succeeded");
  EXPECT_EQ(*entries[1].Get("status"), "200");
}

TEST(HttpLog, WithLoggerFieldsAddsTheReceivedRequestsFields) {
  auto sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger le = base::log::Logger(sink).WithField("peer-id", "p1");
  Request req;
  req.method = "GET";
  req.request_uri = "/ws?x=%20y";
  struct Case {
    std::string user_agent;
    int status;
    std::vector<std::string> keys;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0, {"peer-id", "method", "uri"}},
           {"probe/1.0", 404, {"peer-id", "method", "uri", "user-agent", "status"}},
           {"", -1, {"peer-id", "method", "uri", "status"}},
       }) {
    if (c.user_agent.empty()) {
      req.header.Del("User-Agent");
    } else {
      req.header.Set("User-Agent", c.user_agent);
    }
    base::log::Logger out = WithLoggerFields(le, req, c.status);
    std::vector<std::string> keys;
    for (const auto& f : out.Fields()) keys.push_back(f.key);
    EXPECT_EQ(keys, c.keys);
    out.Debug("request not found");
    EXPECT_EQ(*sink->Entries().back().Get("uri"), "/ws?x=%20y");
  }
  EXPECT_EQ(le.Fields().size(), 1u);
  EXPECT_EQ(sink->Entries()[1].fields.back().value, "404");
}

}  // namespace
}  // namespace util::httplog
