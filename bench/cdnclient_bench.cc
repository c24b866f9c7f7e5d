// The release-read transport's overhead against plain libcurl and the platform client, reading
// 1 MiB and 100 MiB bodies from a loopback server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "base/conn/conn.h"
#include "core/cdnclient/cdnclient.h"
#include "platform/http/httptest/httptest.h"

namespace {

namespace http = platform::http;

struct Bodies {
  std::unique_ptr<http::httptest::Server> server;
  Bodies() {
    static const std::string small = http::httptest::Reply(200, std::string(1 << 20, 'x'));
    static const std::string large = http::httptest::Reply(200, std::string(100 << 20, 'y'));
    server = std::move(*http::httptest::Server::Start([](const http::httptest::ServerRequest& r) {
      return std::optional<std::string>(r.target == "/large" ? large : small);
    }));
  }
  std::string Url(int64_t mib) const { return server->Url() + (mib > 1 ? "/large" : "/small"); }
};

Bodies& TheBodies() {
  static Bodies* b = new Bodies;
  return *b;
}

size_t Discard(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

void BM_PlainCurl(benchmark::State& state) {
  std::string url = TheBodies().Url(state.range(0));
  CURL* easy = curl_easy_init();
  size_t total = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &total);
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

int64_t ReadBody(http::RoundTripper& rt, const std::string& url, benchmark::State& state) {
  auto res = rt.RoundTrip(*http::NewRequestWithContext(base::context::Background(), "GET", url));
  if (res.err) {
    state.SkipWithError(res.err.Message().c_str());
    return 0;
  }
  std::vector<uint8_t> buf(256 << 10);
  int64_t n = 0;
  for (;;) {
    auto r = res.response->body->Read(buf);
    n += static_cast<int64_t>(r.n);
    if (r.err) break;
  }
  res.response->body->Close();
  return n;
}

void BM_PlatformClient(benchmark::State& state) {
  std::string url = TheBodies().Url(state.range(0));
  http::Client client;
  int64_t total = 0;
  for (auto _ : state) total += ReadBody(client, url, state);
  state.SetBytesProcessed(total);
}

void BM_ReleaseTransport(benchmark::State& state) {
  std::string url = TheBodies().Url(state.range(0));
  base::log::Logger quiet(std::make_shared<base::log::MemorySink>());
  core::cdnclient::transport t(quiet, nullptr, std::make_shared<core::cdnclient::conns>(nullptr), {},
                               std::make_shared<core::cdnclient::stallLog>(quiet));
  int64_t total = 0;
  for (auto _ : state) total += ReadBody(t, url, state);
  state.SetBytesProcessed(total);
}

BENCHMARK(BM_PlainCurl)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlatformClient)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReleaseTransport)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
