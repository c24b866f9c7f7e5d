#include "util/httplog/httplog.h"

#include <chrono>

#include "base/log/duration.h"

namespace util::httplog {
namespace {

class PlatformClient final : public HttpClient {
 public:
  explicit PlatformClient(platform::http::Client& c) : c_(c) {}
  DoResult Do(const Request& req) override { return c_.Do(req); }

 private:
  platform::http::Client& c_;
};

}  // namespace

DoResult DoRequestWithClient(const base::log::Logger* le, HttpClient* client, const Request& req,
                             bool verbose) {
  std::optional<base::log::Logger> entry;
  if (le != nullptr) {
    entry = le->WithField("method", req.method).WithField("url", req.url.Redacted());
    if (std::string range = req.header.Get("Range"); !range.empty()) {
      entry = entry->WithField("range", range);
    }
    if (verbose) entry->Debug("starting request");
  }

  auto start = std::chrono::steady_clock::now();
  DoResult res = client != nullptr ? client->Do(req) : platform::http::DefaultClient().Do(req);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!entry) return res;

  base::log::Logger done = entry->WithField("dur", base::log::FormatDuration(elapsed));
  if (res.response) {
    done = done.WithField("status", res.response->status_code);
    if (std::string range = res.response->header.Get("Content-Range"); !range.empty()) {
      done = done.WithField("response-range", range);
    }
  }
  if (res.err) {
    done.WithError(res.err).Warn("request errored");
  } else if (!res.response || res.response->status_code >= 400) {
    done.Warn("request failed");
  } else if (verbose) {
    done.Debug("request succeeded");
  }
  return res;
}

DoResult DoRequest(const base::log::Logger* le, platform::http::Client* client, const Request& req,
                   bool verbose) {
  if (client == nullptr) return DoRequestWithClient(le, nullptr, req, verbose);
  PlatformClient c(*client);
  return DoRequestWithClient(le, &c, req, verbose);
}

base::log::Logger WithLoggerFields(const base::log::Logger& le, const Request& req, int status) {
  base::log::Logger out = le.WithField("method", req.method).WithField("uri", req.request_uri);
  if (std::string ua = req.header.Get("User-Agent"); !ua.empty()) {
    out = out.WithField("user-agent", ua);
  }
  if (status != 0) out = out.WithField("status", status);
  return out;
}

}  // namespace util::httplog
