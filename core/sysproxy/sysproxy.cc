#include "core/sysproxy/sysproxy.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "platform/regkey/regkey.h"
#include "util/ascii/ascii.h"

namespace core::sysproxy {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;
using platform::http::Url;

namespace {



// The host of a URL without its port and without the brackets of an IPv6 literal.
std::string HostOnly(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) return std::string(host.substr(0, colon));
  return std::string(host);
}

bool IsIPv4(std::string_view h, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t j = i;
    unsigned v = 0;
    while (j < h.size() && std::isdigit(static_cast<unsigned char>(h[j])) && j - i < 3) v = v * 10 + (h[j++] - '0');
    if (j == i || v > 255) return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (j >= h.size() || h[j] != '.') return false;
      j++;
    }
    i = j;
  }
  return i == h.size();
}

bool IsIP(std::string_view h, bool* loopback) {
  uint8_t v4[4];
  if (IsIPv4(h, v4)) {
    *loopback = v4[0] == 127;
    return true;
  }
  if (h.find(':') == std::string_view::npos) return false;
  for (char c : h) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  std::string l = util::ascii::Lower(h);
  *loopback = l == "::1" || l == "0:0:0:0:0:0:0:1" || l.rfind("::ffff:127.", 0) == 0;
  return true;
}

std::optional<Url> ParseProxy(std::string_view value, std::string_view default_scheme) {
  value = util::ascii::Trim(value);
  if (value.empty()) return std::nullopt;
  std::string text(value);
  if (text.find("://") == std::string::npos) text = std::string(default_scheme) + "://" + text;
  auto u = platform::http::ParseUrl(text);
  if (!u || u->host.empty()) return std::nullopt;
  std::string scheme = util::ascii::Lower(u->scheme);
  if (scheme == "socks") scheme = "socks5";
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") return std::nullopt;
  Url out;
  out.scheme = scheme;
  out.has_authority = true;
  out.user = u->user;
  out.password = u->password;
  out.host = u->host;
  return out;
}

std::string Getenv2(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

// Whether NO_PROXY names the host: "*", an exact host, a domain (".x" or "x" matching x and its
// subdomains), optionally with a port.
bool NoProxyMatch(const std::string& no_proxy, const std::string& host, const std::string& hostport) {
  for (size_t i = 0; i <= no_proxy.size();) {
    size_t j = no_proxy.find(',', i);
    if (j == std::string::npos) j = no_proxy.size();
    std::string el = util::ascii::Lower(util::ascii::Trim(std::string_view(no_proxy).substr(i, j - i)));
    i = j + 1;
    if (el.empty()) continue;
    if (el == "*") return true;
    std::string target = host;
    if (el.find(':') != std::string::npos && el.front() != '[') target = hostport;
    if (el.front() == '.') el.erase(0, 1);
    if (target == el || (target.size() > el.size() && target.compare(target.size() - el.size(), el.size(), el) == 0 &&
                         target[target.size() - el.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

struct Process {
  std::shared_ptr<std::atomic<std::shared_ptr<const base::log::Logger>>> log =
      std::make_shared<std::atomic<std::shared_ptr<const base::log::Logger>>>();
  std::unique_ptr<Watcher> watcher;
};

Process& TheProcess() {
  // The watcher lives for the process: its thread is never joined at exit.
  static Process* p = [] {
    auto* proc = new Process;
    proc->log->store(std::make_shared<const base::log::Logger>(base::log::Logger().WithField("component", "sysproxy")));
    proc->watcher = std::make_unique<Watcher>(kSettingsKey, proc->log);
    return proc;
  }();
  return *p;
}

}  // namespace

bool match(std::string_view p, std::string_view t) {
  size_t star = p.find('*');
  if (star == std::string_view::npos) return p == t;
  std::string_view head = p.substr(0, star);
  if (t.substr(0, head.size()) != head) return false;
  t.remove_prefix(head.size());
  p.remove_prefix(star + 1);
  for (size_t next; (next = p.find('*')) != std::string_view::npos;) {
    std::string_view mid = p.substr(0, next);
    size_t at = t.find(mid);
    if (at == std::string_view::npos) return false;
    t.remove_prefix(at + mid.size());
    p.remove_prefix(next + 1);
  }
  return t.size() >= p.size() && t.substr(t.size() - p.size()) == p;
}

SettingsPtr ParseSettings(bool enabled, const std::string& server, const std::string& override_list,
                          const std::string& auto_config) {
  auto s = std::make_shared<Settings>();
  s->autoConfig = std::string(util::ascii::Trim(auto_config));
  if (enabled) {
    std::string item;
    auto flush = [&] {
      if (item.empty()) return;
      std::string key, value = item;
      size_t eq = item.find('=');
      if (eq != std::string::npos) {
        key = util::ascii::Lower(item.substr(0, eq));
        value = item.substr(eq + 1);
      }
      item.clear();
      if (key != "" && key != "http" && key != "https" && key != "socks") return;
      auto proxy = ParseProxy(value, key == "socks" ? "socks5" : "http");
      if (proxy) s->byScheme[key] = *proxy;
    };
    for (char c : server) {
      if (c == ';' || std::isspace(static_cast<unsigned char>(c))) {
        flush();
      } else {
        item += c;
      }
    }
    flush();
  }
  if (s->byScheme.empty() && s->autoConfig.empty()) return nullptr;
  for (size_t i = 0; i <= override_list.size();) {
    size_t j = override_list.find(';', i);
    if (j == std::string::npos) j = override_list.size();
    std::string el = util::ascii::Lower(util::ascii::Trim(std::string_view(override_list).substr(i, j - i)));
    i = j + 1;
    if (el.empty()) continue;
    if (el == "<local>") {
      s->local = true;
    } else {
      s->bypass.push_back(el);
    }
  }
  return s;
}

std::optional<Url> Settings::ProxyFor(const Url& url) const {
  if (byScheme.empty() || url.host.empty()) return std::nullopt;
  std::string host = util::ascii::Lower(HostOnly(url.host));
  if (host == "localhost" || (host.size() > 10 && host.substr(host.size() - 10) == ".localhost")) return std::nullopt;
  bool loopback = false;
  bool ip = IsIP(host, &loopback);
  if (ip && loopback) return std::nullopt;
  if (local && !ip && host.find('.') == std::string::npos) return std::nullopt;
  std::string hostport = util::ascii::Lower(url.host);
  for (const std::string& pattern : bypass) {
    if (match(pattern, host) || match(pattern, hostport)) return std::nullopt;
  }
  std::string scheme = util::ascii::Lower(url.scheme);
  std::string key = scheme == "https" || scheme == "wss" ? "https" : "http";
  for (const std::string& k : {key, std::string(), std::string("socks")}) {
    auto it = byScheme.find(k);
    if (it != byScheme.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<Url> ProxyFor(const SettingsPtr& s, const Url& url) {
  if (!s) return std::nullopt;
  return s->ProxyFor(url);
}

std::string String(const SettingsPtr& s) {
  if (!s) return "none";
  std::vector<std::string> items;
  auto shown = [](const Url& u) { return u.Redacted(); };
  if (auto it = s->byScheme.find(""); it != s->byScheme.end()) items.push_back("all=" + shown(it->second));
  for (const char* k : {"http", "https", "socks"}) {
    if (auto it = s->byScheme.find(k); it != s->byScheme.end()) items.push_back(std::string(k) + "=" + shown(it->second));
  }
  if (!s->autoConfig.empty()) items.push_back("pac=" + s->autoConfig + " (not followed)");
  std::string out;
  for (size_t i = 0; i < items.size(); i++) out += (i ? " " : "") + items[i];
  return out;
}

Result<std::optional<Url>> FromEnvironment(const Url& url) {
  std::string scheme = util::ascii::Lower(url.scheme);
  bool https = scheme == "https" || scheme == "wss";
  std::string value = https ? Getenv2("HTTPS_PROXY", "https_proxy") : Getenv2("HTTP_PROXY", "http_proxy");
  if (value.empty()) return std::optional<Url>();
  std::string host = util::ascii::Lower(HostOnly(url.host));
  bool loopback = false;
  if (host == "localhost" || (IsIP(host, &loopback) && loopback)) return std::optional<Url>();
  if (NoProxyMatch(Getenv2("NO_PROXY", "no_proxy"), host, util::ascii::Lower(url.host))) return std::optional<Url>();
  auto proxy = ParseProxy(value, "http");
  if (!proxy) return Fail(base::errors::New(fmt::format("invalid proxy address \"{}\"", value)));
  return std::optional<Url>(*proxy);
}

struct Watcher::WatchBox {
  std::optional<platform::regkey::Watch> watch;
};

Watcher::Watcher(std::string key_path, std::shared_ptr<std::atomic<std::shared_ptr<const base::log::Logger>>> log)
    : key_path_(std::move(key_path)), log_(std::move(log)), watch_(std::make_unique<WatchBox>()) {
  auto key = platform::regkey::Key::Open(key_path_);
  if (!key) {
    Log().WithError(key.error()).Warn("system proxy settings unreadable; connecting directly");
    std::lock_guard lock(mu_);
    ended_ = true;
    return;
  }
  thread_ = std::thread([this] { Loop(); });
  WaitReadings(1);
}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      if (watch_->watch) watch_->watch->Stop();
    }
    thread_.join();
  }
}

base::log::Logger Watcher::Log() const {
  auto l = log_->load();
  return l ? *l : base::log::Logger().WithField("component", "sysproxy");
}

SettingsPtr Watcher::Read() const {
  auto key = platform::regkey::Key::Open(key_path_);
  if (!key) return nullptr;
  uint32_t enabled = key->ReadDword("ProxyEnable").value_or(0);
  return ParseSettings(enabled != 0, key->ReadString("ProxyServer").value_or(""),
                       key->ReadString("ProxyOverride").value_or(""), key->ReadString("AutoConfigURL").value_or(""));
}

void Watcher::WaitReadings(uint64_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return readings_ >= n || ended_; });
}

void Watcher::Loop() {
  auto key = platform::regkey::Key::Open(key_path_);
  auto watch = key ? platform::regkey::Watch::Start(*key) : base::errors::Fail(key.error());
  if (!watch) {
    current_.store(Read());
    {
      std::lock_guard lock(mu_);
      readings_++;
      ended_ = true;
    }
    cv_.notify_all();
    Log().WithError(watch.error()).Warn("system proxy settings read once; changes need a restart");
    return;
  }
  {
    std::lock_guard lock(mu_);
    watch_->watch.emplace(std::move(*watch));
  }
  for (bool first = true;; first = false) {
    // The watch is armed before each reading, so no change between two readings is lost.
    SettingsPtr next = Read();
    SettingsPtr old = current_.exchange(next);
    if (!first && String(next) != String(old)) Log().Infof("system proxy changed: {}", String(next));
    {
      std::lock_guard lock(mu_);
      readings_++;
    }
    cv_.notify_all();
    if (Error err = watch_->watch->Wait()) {
      Log().WithError(err).Warn("system proxy watch ended; changes need a restart");
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
      return;
    }
  }
}

Result<std::optional<Url>> Proxy(const platform::http::Request& req) {
  auto env = FromEnvironment(req.url);
  if (!env || *env) return env;
  return ProxyFor(TheProcess().watcher->Current(), req.url);
}

void SetLogger(const base::log::Logger* log) {
  if (!log) return;
  Process& p = TheProcess();
  p.log->store(std::make_shared<const base::log::Logger>(log->WithField("component", "sysproxy")));
  p.log->load()->Infof("system proxy: {}", String(p.watcher->Current()));
}

void Install() { platform::http::DefaultClient().SetProxyFunc(Proxy); }

}  // namespace core::sysproxy
