#include "db/block/store/s3/lookup/lookup.h"

#include <gtest/gtest.h>

#include "bus/bus/exec.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/dex/dex.h"
#include "platform/http/httptest/httptest.h"

namespace db::block::store::s3::lookup {
namespace {

using base::context::Background;
using platform::http::httptest::Reply;
using platform::http::httptest::ServerRequest;

const std::string kBlock = "block bytes";

struct Fixture {
  std::unique_ptr<platform::http::httptest::Server> server;
  BlockRef ref = *BuildBlockRef(kBlock, nullptr);
  std::string answer;  // raw response for the next request
  Fixture() {
    auto s = platform::http::httptest::Server::Start(
        [this](const ServerRequest&) -> std::optional<std::string> { return answer; });
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
  std::shared_ptr<Controller> Ctrl(std::string path, bool skip = false) {
    Config c;
    c.bucket_id = "bkt";
    c.url = server->Url() + path;
    c.skip_not_found = skip;
    return std::make_shared<Controller>(std::nullopt, c, nullptr);
  }
};

TEST(HttpBlockLookup, UrlsAndStatuses) {
  Fixture f;
  const std::string text = MarshalString(&f.ref);
  f.answer = Reply(200, kBlock);
  for (const char* path : {"/blocks", "/blocks/"}) {
    auto got = f.Ctrl(path)->GetBlockFromService(Background(), f.ref);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->found);
    EXPECT_EQ(got->data, kBlock);
    EXPECT_EQ(f.server->Requests().back().target, "/blocks/" + text);
  }
  auto c = f.Ctrl("/blocks");
  for (const std::string& miss : {Reply(200, ""), Reply(404, "gone")}) {
    f.answer = miss;
    auto got = c->GetBlockFromService(Background(), f.ref);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->found);
  }
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "403 Forbidden"},
      {Reply(500, "  disk full\n"), "service returned internal error: disk full"},
      {Reply(418, "teapot"), "unexpected response status: 418: 418 Status"},
      // Bytes that are not the block are never handed on.
      {Reply(200, "other bytes"), "hash mismatch"},
      {Reply(200, std::string(kMaxBodySize + 1, 'x')), "response body exceeds"},
  };
  for (const auto& tc : cases) {
    f.answer = tc.reply;
    auto got = c->GetBlockFromService(Background(), f.ref);
    ASSERT_FALSE(got) << tc.error;
    EXPECT_NE(got.error().Message().find(tc.error), std::string::npos) << got.error().Message();
  }
}

TEST(HttpBlockLookup, ValidationAndDirectives) {
  Config c;
  c.url = "http://x";
  EXPECT_EQ(Validate(&c), ErrEmptyBucketID);
  c.bucket_id = "b";
  EXPECT_FALSE(Validate(&c));
  c.url = "http://[::1/x";
  EXPECT_TRUE(Validate(&c));
  c.url = "";
  EXPECT_FALSE(Validate(&c));

  for (bool skip : {false, true}) {
    Fixture f;
    f.answer = Reply(404, "");
    auto bus =
        bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
    ASSERT_TRUE(bus->AddController(Background(), f.Ctrl("/b", skip), nullptr));
    auto got = bus::bus::ExecWaitValue<dex::LookupBlockFromNetworkValuePtr>(
        Background(), *bus, dex::NewLookupBlockFromNetwork("bkt", f.ref),
        bus::bus::ReturnWhenIdle(), nullptr, nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value != nullptr, !skip);
    if (got->reference) got->reference->Release();
    auto other = bus::bus::ExecWaitValue<dex::LookupBlockFromNetworkValuePtr>(
        Background(), *bus, dex::NewLookupBlockFromNetwork("", f.ref), bus::bus::ReturnWhenIdle(),
        nullptr, nullptr);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->value, nullptr);
    EXPECT_TRUE(f.server->Requests().size() == 1u);
    (void)bus->Close();
  }
}

}  // namespace
}  // namespace db::block::store::s3::lookup
