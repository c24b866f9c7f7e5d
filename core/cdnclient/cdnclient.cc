#include "core/cdnclient/cdnclient.h"

#include "base/context/context.h"
#include "base/timer/timer.h"

namespace core::cdnclient {

using base::errors::Error;
namespace http = platform::http;

const Error& ErrStalled() {
  static const Error e = base::errors::New("cdn response stalled");
  return e;
}

const Error& ErrBucketCap() {
  static const Error e = base::errors::New("cdn bucket fallback byte cap reached");
  return e;
}

namespace {

std::string HostWithoutPort(const std::string& host) {
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

// A release response's body: every read must make progress within the stall deadline.
class StallBody final : public http::Body {
 public:
  struct State {
    std::mutex mu;
    bool expired = false;
    bool done = false;
    std::unique_ptr<http::Body> rc;
    base::context::CancelFunc cancel;
  };
  StallBody(std::shared_ptr<State> st, std::chrono::milliseconds stall, std::function<void()> on_stall,
            std::function<void()> on_done, std::shared_ptr<http::Client> pool)
      : st_(std::move(st)), stall_(stall), on_stall_(std::move(on_stall)), on_done_(std::move(on_done)),
        pool_(std::move(pool)) {}
  ~StallBody() override { Close(); }

  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    base::timer::Timer timer;
    {
      std::lock_guard lock(st_->mu);
      if (st_->expired) return {0, ErrStalled()};
      timer = base::timer::AfterFunc(stall_, [st = st_] {
        {
          std::lock_guard l(st->mu);
          st->expired = true;
        }
        st->cancel();
        st->rc->Close();
      });
    }
    base::conn::IoResult r = st_->rc->Read(buf);
    timer.Stop();
    bool expired;
    {
      std::lock_guard lock(st_->mu);
      expired = st_->expired;
    }
    if (expired) {
      if (r.n > 0) return {r.n, nullptr};
      if (on_stall_) on_stall_();
      return {0, ErrStalled()};
    }
    if (r.err == base::conn::Eof()) Done();
    return r;
  }

  Error Close() override {
    bool expired;
    {
      std::lock_guard lock(st_->mu);
      if (closed_) return nullptr;
      closed_ = true;
      expired = st_->expired;
    }
    if (!expired) Done();
    Error err = st_->rc->Close();
    st_->cancel();
    return err;
  }

 private:
  void Done() {
    {
      std::lock_guard lock(st_->mu);
      if (st_->done) return;
      st_->done = true;
    }
    if (on_done_) on_done_();
  }

  std::shared_ptr<State> st_;
  std::chrono::milliseconds stall_;
  std::function<void()> on_stall_, on_done_;
  std::shared_ptr<http::Client> pool_;  // keeps the pool alive while its body is read
  bool closed_ = false;
};

struct Installed {
  std::mutex mu;
  std::shared_ptr<scoped> wrapper;
  std::shared_ptr<conns> pools;  // the pools over the default client, shared by every wrapper
};

Installed& TheInstalled() {
  static Installed* i = new Installed;
  return *i;
}

}  // namespace

bool isRelease(const Hosts& hosts, const http::Url& url) {
  std::string host = HostWithoutPort(url.host);
  if (!hosts.cdn.empty() && host == hosts.cdn) return true;
  bool site = !hosts.site.empty() &&
              (host == hosts.site || (host.size() > hosts.site.size() + 1 &&
                                      host.compare(host.size() - hosts.site.size(), hosts.site.size(), hosts.site) == 0 &&
                                      host[host.size() - hosts.site.size() - 1] == '.'));
  return site && (url.rest.rfind("/cdn/", 0) == 0 || url.rest.rfind("/release/", 0) == 0);
}

void stallLog::SetLogger(const base::log::Logger& le) { le_.store(std::make_shared<const base::log::Logger>(le)); }

base::log::Logger stallLog::Log() const {
  auto l = le_.load();
  return l ? *l : fallback_;
}

void stallLog::Stall(const std::string& host) {
  int count;
  {
    std::lock_guard lock(mtx_);
    count = ++stalls_[host];
  }
  if (count == 1) Log().WithField("host", host).Warn("release reads stalled: failing them so their readers retry");
}

void stallLog::Recover(const std::string& host) {
  int count = 0;
  {
    std::lock_guard lock(mtx_);
    auto it = stalls_.find(host);
    if (it == stalls_.end()) return;
    count = it->second;
    stalls_.erase(it);
  }
  if (count > 0) Log().WithField("host", host).WithField("stalls", count).Info("release reads recovered");
}

std::shared_ptr<http::Client> conns::Clone() const {
  auto c = std::make_shared<http::Client>();
  if (proxy_) c->SetProxyFunc(proxy_);
  return c;
}

std::shared_ptr<http::Client> conns::Get(const std::string& host) {
  std::lock_guard lock(mtx_);
  auto& pool = hosts_[host];
  if (!pool) pool = Clone();
  return pool;
}

void conns::Renew(const std::string& host, const std::shared_ptr<http::Client>& used) {
  std::lock_guard lock(mtx_);
  auto it = hosts_.find(host);
  if (it != hosts_.end() && it->second == used) it->second = Clone();
}

transport::transport(base::log::Logger le, std::shared_ptr<http::RoundTripper> base, std::shared_ptr<conns> pools,
                     Options options, std::shared_ptr<stallLog> log)
    : le_(std::move(le)), base_(std::move(base)), conns_(std::move(pools)), options_(options), log_(std::move(log)) {}

http::DoResult transport::RoundTrip(const http::Request& req) {
  auto [ctx, cancel] = base::context::WithCancel(req.ctx);
  auto deadline = req.header.Get("Range").empty() ? options_.header : options_.stall;
  struct Attempt {
    std::mutex mu;
    bool returned = false;
    bool timed_out = false;
  };
  auto attempt = std::make_shared<Attempt>();
  base::timer::Timer timer = base::timer::AfterFunc(deadline, [attempt, cancel = cancel] {
    std::lock_guard lock(attempt->mu);
    if (attempt->returned) return;
    attempt->timed_out = true;
    cancel();
  });
  const std::string host = req.url.host;
  std::shared_ptr<http::Client> pool = conns_ ? conns_->Get(host) : nullptr;
  http::Request sent = req;
  sent.ctx = ctx;
  http::DoResult res = pool ? pool->RoundTrip(sent) : base_->RoundTrip(sent);
  timer.Stop();
  bool timed_out;
  {
    std::lock_guard lock(attempt->mu);
    attempt->returned = true;
    timed_out = attempt->timed_out;
  }
  if (timed_out) {
    if (res.err) {
      log_->Stall(host);
      if (conns_) conns_->Renew(host, pool);
    }
    if (res.response && res.response->body) res.response->body->Close();
    cancel();
    return {nullptr, ErrStalled()};
  }
  if (res.err) {
    cancel();
    return res;
  }
  auto st = std::make_shared<StallBody::State>();
  st->rc = std::move(res.response->body);
  st->cancel = cancel;
  auto log = log_;
  auto pools = conns_;
  std::function<void()> on_stall = [log, pools, host, pool] {
    log->Stall(host);
    if (pools) pools->Renew(host, pool);
  };
  std::function<void()> on_done;
  int status = res.response->status_code;
  if (status == 200 || status == 206) on_done = [log, host] { log->Recover(host); };
  res.response->body = std::make_unique<StallBody>(st, options_.stall, std::move(on_stall), std::move(on_done), pool);
  return res;
}

http::DoResult scoped::RoundTrip(const http::Request& req) {
  return isRelease(hosts_, req.url) ? stall_->RoundTrip(req) : base_->RoundTrip(req);
}

void InstallRelease(const Hosts& hosts) {
  Installed& in = TheInstalled();
  std::lock_guard lock(in.mu);
  http::Client& client = http::DefaultClient();
  std::shared_ptr<http::RoundTripper> current = client.Transport();
  if (current && std::dynamic_pointer_cast<scoped>(current)) return;
  std::shared_ptr<conns> pools;
  if (!current) {
    // The default client's own exchange; the client lives for the process.
    current = std::shared_ptr<http::RoundTripper>(&client, [](http::RoundTripper*) {});
    if (!in.pools) in.pools = std::make_shared<conns>(client.GetProxyFunc());
    pools = in.pools;
  }
  base::log::Logger le = base::log::Logger().WithField("component", "cdnclient");
  auto stall = std::make_shared<transport>(le, current, pools, transport::Options{}, std::make_shared<stallLog>(le));
  in.wrapper = std::make_shared<scoped>(hosts, current, stall);
  client.SetTransport(in.wrapper);
}

void SetReleaseLogger(const base::log::Logger* le) {
  if (!le) return;
  Installed& in = TheInstalled();
  std::lock_guard lock(in.mu);
  if (!in.wrapper) return;
  in.wrapper->stall().log().SetLogger(le->WithField("component", "cdnclient"));
}

}  // namespace core::cdnclient
