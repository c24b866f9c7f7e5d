// Release reads over HTTP: requests to the content delivery host and to the website's release
// paths get a response-header deadline, a per-read stall deadline on the body, their own
// connection pool per host (replaced when a stall is seen), and a log of a host's first stall and
// its recovery. Every other request passes through unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "platform/http/http.h"

namespace core::cdnclient {

// "cdn response stalled": a release read stalled; its reader retries.
const base::errors::Error& ErrStalled();
// "cdn bucket fallback byte cap reached".
const base::errors::Error& ErrBucketCap();

// Which hosts serve releases: configuration of the product.
struct Hosts {
  std::string cdn;   // the content delivery host
  std::string site;  // the website host; it and its subdomains serve /cdn/ and /release/
};

bool isRelease(const Hosts& hosts, const platform::http::Url& url);

// Stall counts per host since its last recovery, and their messages.
class stallLog {
 public:
  explicit stallLog(base::log::Logger fallback) : fallback_(std::move(fallback)) {}
  void Stall(const std::string& host);
  void Recover(const std::string& host);
  void SetLogger(const base::log::Logger& le);

 private:
  base::log::Logger Log() const;
  std::mutex mtx_;
  std::map<std::string, int> stalls_;
  std::atomic<std::shared_ptr<const base::log::Logger>> le_;
  base::log::Logger fallback_;
};

// Per-host connection pools cloned from one template (its proxy choice).
class conns {
 public:
  explicit conns(platform::http::ProxyFunc proxy) : proxy_(std::move(proxy)) {}
  std::shared_ptr<platform::http::Client> Get(const std::string& host);
  // Puts a fresh pool in place of used when used is still the host's pool. The old pool closes
  // its connections once the requests still running on it are done.
  void Renew(const std::string& host, const std::shared_ptr<platform::http::Client>& used);

 private:
  std::shared_ptr<platform::http::Client> Clone() const;
  platform::http::ProxyFunc proxy_;
  std::mutex mtx_;
  std::map<std::string, std::shared_ptr<platform::http::Client>> hosts_;
};

// The stall-guarded round trip of release reads.
class transport : public platform::http::RoundTripper {
 public:
  struct Options {
    std::chrono::milliseconds stall{10'000};   // body reads and range requests' headers
    std::chrono::milliseconds header{30'000};  // other requests' headers
  };
  transport(base::log::Logger le, std::shared_ptr<platform::http::RoundTripper> base,
            std::shared_ptr<conns> pools, Options options, std::shared_ptr<stallLog> log);
  platform::http::DoResult RoundTrip(const platform::http::Request& req) override;
  stallLog& log() { return *log_; }

 private:
  base::log::Logger le_;
  std::shared_ptr<platform::http::RoundTripper> base_;
  std::shared_ptr<conns> conns_;
  Options options_;
  std::shared_ptr<stallLog> log_;
};

// What the default client goes through: release reads through the transport, the rest through
// what the client used before.
class scoped : public platform::http::RoundTripper {
 public:
  scoped(Hosts hosts, std::shared_ptr<platform::http::RoundTripper> base, std::shared_ptr<transport> stall)
      : hosts_(std::move(hosts)), base_(std::move(base)), stall_(std::move(stall)) {}
  platform::http::DoResult RoundTrip(const platform::http::Request& req) override;
  transport& stall() { return *stall_; }

 private:
  Hosts hosts_;
  std::shared_ptr<platform::http::RoundTripper> base_;
  std::shared_ptr<transport> stall_;
};

// Wraps the process's default HTTP client; a second call does nothing.
void InstallRelease(const Hosts& hosts);
// Gives the stall log its logger (field "component" = "cdnclient"); ignored before InstallRelease
// or for a missing entry.
void SetReleaseLogger(const base::log::Logger* le);

}  // namespace core::cdnclient
