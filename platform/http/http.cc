#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>

namespace platform::http {
namespace errors = base::errors;
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsTokenChar(char c) {
  return IsAlpha(c) || IsDigit(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// ---- headers ----

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// ---- URLs ----

namespace {

std::string UrlText(const Url& u, bool redact) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (u.has_authority) {
    s += "//";
    if (u.user) {
      s += *u.user;
      if (u.password) s += ":" + (redact ? std::string("xxxxx") : *u.password);
      s += "@";
    }
    s += u.host;
  }
  s += u.rest;
  return s;
}

}  // namespace

std::string Url::String() const { return UrlText(*this, false); }
std::string Url::Redacted() const { return UrlText(*this, true); }

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return errors::Fail(errors::Errorf("parse \"{}\": {}", text, why));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = text;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;  // anything else: no scheme, the text is a reference
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    u.has_authority = true;
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        u.user = std::string(info.substr(0, colon));
        u.password = std::string(info.substr(colon + 1));
      } else {
        u.user = std::string(info);
      }
    }
    std::string_view port;
    bool has_port = false;
    if (auth.starts_with('[')) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      if (close + 1 < auth.size()) {
        if (auth[close + 1] != ':') return fail("invalid character after host");
        port = auth.substr(close + 2);
        has_port = true;
      }
    } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      has_port = true;
    }
    if (has_port && !std::all_of(port.begin(), port.end(), IsDigit)) {
      return fail(fmt::format("invalid port \":{}\" after host", port));
    }
    u.host = std::string(auth);
  }
  u.rest = std::string(rest);
  return u;
}

Result<Request> NewRequestWithContext(const base::context::Context& ctx, std::string_view method,
                                      std::string_view url,
                                      std::shared_ptr<base::conn::Reader> body) {
  if (method.empty()) method = "GET";
  if (!std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return errors::Fail(errors::Errorf("invalid method \"{}\"", method));
  }
  auto parsed = ParseUrl(url);
  if (!parsed) return errors::Fail(parsed.error());
  Request req;
  req.ctx = ctx;
  req.method = std::string(method);
  req.url = std::move(*parsed);
  req.body = std::move(body);
  req.content_length = req.body ? -1 : 0;
  return req;
}

// ---- the client ----

namespace {

// Response bytes buffered ahead of the reader; the transfer pauses above this.
constexpr size_t kMaxBuffered = 64 * 1024;
// Idle multi handles (each with its connection cache) kept for reuse.
constexpr size_t kMaxIdle = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as errors name the operation.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = Lower(op[i]);
  return op;
}

// Wakes the multi handle of a transfer from another task; detached before the handle goes.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace

struct Client::Impl {
  CURLSH* share = nullptr;
  mutable std::mutex proxy_mu;
  std::shared_ptr<const ProxyFunc> proxy;
  std::shared_ptr<RoundTripper> transport;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];
  std::mutex idle_mu;
  std::vector<CURLM*> idle;

  Impl() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Connections are not shared across tasks this way (libcurl does not support it); each idle
    // multi handle keeps its own connection cache instead.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->share_locks[data].unlock();
  }

  CURLM* TakeMulti() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void GiveBack(CURLM* m) {
    {
      std::lock_guard lock(idle_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

namespace {

// One exchange, driven by whichever task waits on it (Do, then the body's reader), one at a time
// under drive_mu. The curl callbacks run inside that task's calls into curl.
class Transfer {
 public:
  Transfer(Client::Impl* client, const Request& req)
      : client_(client),
        ctx_(req.ctx),
        op_(OpName(req.method)),
        redacted_url_(req.url.Redacted()),
        upload_(req.body) {}

  ~Transfer() { Finish(); }

  std::mutex drive_mu;
  std::atomic<bool> closed{false};

  Error Start(const Request& req) {
    multi_ = client_->TakeMulti();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) return errors::New("cannot start a transfer");
    url_ = req.url.String();
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SHARE, client_->share);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (req.method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (upload_) {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnUpload);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(req.content_length));
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    for (const auto& [name, value] : req.header.Fields()) {
      // "Name;" is how curl sends a field with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    if (upload_ && req.header.Get("Expect").empty()) {
      headers_ = curl_slist_append(headers_, "Expect:");  // no wait for "100 Continue"
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    std::shared_ptr<const ProxyFunc> proxy;
    {
      std::lock_guard lock(client_->proxy_mu);
      proxy = client_->proxy;
    }
    if (proxy) {
      auto chosen = (*proxy)(req);
      if (!chosen) return chosen.error();
      // An empty proxy turns curl's own environment reading off: the function decided.
      proxy_ = *chosen ? (*chosen)->String() : std::string();
      curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_.c_str());
    }
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return errors::New("cannot start a transfer");
    }
    added_ = true;
    waker_ = std::make_shared<Waker>();
    waker_->multi = multi_;
    stop_ = base::context::AfterFunc(ctx_, [w = waker_] { w->Wake(); });
    return nullptr;
  }

  // Runs the transfer until ready() holds or it ends; with drive_mu held. Returns the context's
  // error, ErrClosed() or a curl failure when one of those stops it first.
  Error Drive(const std::function<bool()>& ready) {
    for (;;) {
      if (ready() || done_) return nullptr;
      if (closed.load()) return base::conn::ErrClosed();
      if (Error err = ctx_.Err()) return err;
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return errors::New(curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
          if (result_ == CURLE_OK && !headers_done_) {
            // Ended without a final header block of its own (a redirect curl did not follow).
            long code = 0;
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
            EndHeaders(code);
          }
        }
      }
      if (ready() || done_) return nullptr;
      // Sleeps until the connection moves, curl's own timer is due, or Wake.
      mc = curl_multi_poll(multi_, nullptr, 0, INT_MAX, nullptr);
      if (mc != CURLM_OK) return errors::New(curl_multi_strerror(mc));
    }
  }

  bool headers_done() const { return headers_done_; }
  bool done() const { return done_; }
  int status() const { return status_; }
  const std::string& status_line() const { return status_line_; }
  Header TakeHeader() { return std::move(header_); }

  // The error of a transfer that ended badly, or null.
  Error Failure() const {
    if (!done_ || result_ == CURLE_OK) return nullptr;
    if (upload_err_) return errors::Wrap(upload_err_, "reading the request body");
    return errors::New(errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_));
  }

  Error RequestError(Error cause) const {
    return errors::Wrapf(std::move(cause), "{} \"{}\"", op_, redacted_url_);
  }

  // Copies buffered body bytes into out (drive_mu held).
  size_t TakeBody(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), buf_.size() - off_);
    std::memcpy(out.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    if (paused_ && buf_.size() - off_ < kMaxBuffered) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand over more bytes at once
    }
    return n;
  }
  bool HasBody() const { return off_ < buf_.size(); }

  // Ends the transfer and gives its handles back; with drive_mu held or by the last owner.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (stop_) stop_();
    if (waker_) waker_->Detach();
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    if (multi_ != nullptr) client_->GiveBack(multi_);
  }

  void Wake() {
    if (waker_) waker_->Wake();
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * count;
    if (t->headers_done_) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->block_.clear();
      // "HTTP/1.1 403 Forbidden": keep "403 Forbidden", the code and reason as sent.
      size_t sp = line.find(' ');
      t->status_line_ =
          sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    } else if (line.empty()) {
      // The end of one response's header block. Interim responses, and redirects that curl
      // follows, are followed by another.
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      bool interim = code >= 100 && code < 200;
      bool redirect = code >= 300 && code < 400 &&
                      std::any_of(t->block_.begin(), t->block_.end(), [](const auto& f) {
                        return EqualFold(f.first, "Location") && !f.second.empty();
                      });
      if (!interim && !redirect) t->EndHeaders(code);
    } else if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the last field.
      if (!t->block_.empty()) t->block_.back().second += " " + std::string(Trim(line));
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->block_.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return len;
  }

  static size_t OnData(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * count;
    if (!t->headers_done_) {
      long code = 0;
      curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
      t->EndHeaders(code);
    }
    if (t->buf_.size() - t->off_ >= kMaxBuffered) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and hands them over again
    }
    if (t->off_ > kMaxBuffered) {
      t->buf_.erase(0, t->off_);
      t->off_ = 0;
    }
    t->buf_.append(data, len);
    return len;
  }

  static size_t OnUpload(char* out, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->upload_eof_) return 0;
    std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(out), size * count);
    for (;;) {
      base::conn::IoResult r = t->upload_->Read(buf);
      if (r.err == base::conn::Eof()) {
        t->upload_eof_ = true;
      } else if (r.err) {
        t->upload_err_ = r.err;
        return CURL_READFUNC_ABORT;
      }
      if (r.n > 0 || t->upload_eof_) return r.n;
    }
  }

  void EndHeaders(long code) {
    headers_done_ = true;
    status_ = static_cast<int>(code);
    for (auto& [k, v] : block_) header_.Add(std::move(k), std::move(v));
    block_.clear();
  }

  Client::Impl* const client_;
  const base::context::Context ctx_;
  const std::string op_;
  const std::string redacted_url_;
  const std::shared_ptr<base::conn::Reader> upload_;
  std::string url_;
  std::string proxy_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  bool finished_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::shared_ptr<Waker> waker_;
  base::context::StopFunc stop_;

  std::vector<std::pair<std::string, std::string>> block_;  // the header block being read
  Header header_;
  int status_ = 0;
  std::string status_line_;
  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool upload_eof_ = false;
  Error upload_err_;
  std::string buf_;
  size_t off_ = 0;
  bool paused_ = false;
};

class TransferBody final : public Body {
 public:
  explicit TransferBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~TransferBody() override { Close(); }

  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    std::lock_guard lock(t_->drive_mu);
    if (t_->closed.load()) return {0, base::conn::ErrClosed()};
    Error err = t_->Drive([&] { return t_->HasBody(); });
    if (t_->HasBody()) return {t_->TakeBody(buf), nullptr};
    if (err == base::conn::ErrClosed()) return {0, err};
    if (err) return {0, t_->RequestError(err)};
    if (Error failed = t_->Failure()) return {0, t_->RequestError(failed)};
    return {0, base::conn::Eof()};
  }

  Error Close() override {
    if (t_->closed.exchange(true)) return nullptr;
    t_->Wake();
    std::lock_guard lock(t_->drive_mu);
    t_->Finish();
    return nullptr;
  }

 private:
  const std::unique_ptr<Transfer> t_;
};

}  // namespace

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

void Client::SetProxyFunc(ProxyFunc fn) {
  auto p = fn ? std::make_shared<const ProxyFunc>(std::move(fn)) : nullptr;
  std::lock_guard lock(impl_->proxy_mu);
  impl_->proxy = std::move(p);
}

DoResult Client::Do(const Request& req) {
  std::shared_ptr<RoundTripper> t;
  {
    std::lock_guard lock(impl_->proxy_mu);
    t = impl_->transport;
  }
  return t ? t->RoundTrip(req) : RoundTrip(req);
}

void Client::SetTransport(std::shared_ptr<RoundTripper> t) {
  std::lock_guard lock(impl_->proxy_mu);
  impl_->transport = std::move(t);
}

std::shared_ptr<RoundTripper> Client::Transport() const {
  std::lock_guard lock(impl_->proxy_mu);
  return impl_->transport;
}

ProxyFunc Client::GetProxyFunc() const {
  std::lock_guard lock(impl_->proxy_mu);
  return impl_->proxy ? *impl_->proxy : ProxyFunc();
}

DoResult Client::RoundTrip(const Request& req) {
  auto t = std::make_unique<Transfer>(impl_.get(), req);
  if (Error err = req.ctx.Err()) return {nullptr, t->RequestError(err)};
  if (Error err = t->Start(req)) return {nullptr, t->RequestError(err)};
  {
    std::lock_guard lock(t->drive_mu);
    Error err = t->Drive([&] { return t->headers_done(); });
    if (!err && !t->headers_done()) err = t->Failure();
    if (err) {
      t->Finish();
      return {nullptr, t->RequestError(err)};
    }
  }
  auto resp = std::make_unique<Response>();
  resp->status_code = t->status();
  resp->status = t->status_line();
  resp->header = t->TakeHeader();
  resp->body = std::make_unique<TransferBody>(std::move(t));
  return {std::move(resp), nullptr};
}

Client& DefaultClient() {
  static Client* client = new Client();  // shared by the whole program, never destroyed
  return *client;
}

}  // namespace platform::http
