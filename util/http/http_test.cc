#include "util/http/http.h"

#include <gtest/gtest.h>

#include "platform/http/httptest/httptest.h"

namespace util::http {
namespace {

TEST(Http, TheDefaultClientIsThePlatformsSharedClientAndSendsLoggedRequests) {
  EXPECT_EQ(&DefaultHttpClient(), &platform::http::DefaultClient());
  auto server = platform::http::httptest::Server::Start(
      [](const auto&) { return platform::http::httptest::Reply(200, "fine"); });
  ASSERT_TRUE(server);
  auto req = NewRequestWithContext({}, "GET", (*server)->Url() + "/endpoint");
  ASSERT_TRUE(req);
  EXPECT_FALSE(NewRequestWithContext({}, "NOT A METHOD", (*server)->Url()));

  auto sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger le(sink);
  auto res = DoRequest(&le, &DefaultHttpClient(), *req, true);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.response->status_code, 200);
  res.response->body->Close();
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "starting request");
  EXPECT_EQ(entries[1].message, "request succeeded");
}

}  // namespace
}  // namespace util::http
