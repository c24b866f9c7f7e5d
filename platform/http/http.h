// The program's HTTP client: requests, responses and the shared default client.
//
// A request carries its cancellation context, which bounds the whole exchange, body included;
// the client itself has no time-out. Do returns once the response headers are in; the caller
// reads the response body as it arrives and closes it. Redirects are followed (at most 10), and
// connections are reused across requests of one client. Any number of tasks may use one client
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/conn/conn.h"
#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::http {

using base::errors::Error;
using base::errors::Result;

// Header fields in the order they were added; names match without regard to case.
class Header {
 public:
  // The first value of the field, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A URL as scheme ":" ["//" [user [":" password] "@"] host] rest, rest being the path, query
// and fragment as given. String() gives back the text it was parsed from.
struct Url {
  std::string scheme;
  bool has_authority = false;
  std::optional<std::string> user;  // present when the text has "@"
  std::optional<std::string> password;
  std::string host;  // with the port, if any
  std::string rest;

  std::string String() const;
  // String() with the password, if any, written as "xxxxx".
  std::string Redacted() const;
};

// Fails with `parse "<text>": <reason>` on control characters, a missing scheme before ':' or a
// port that is not a number.
Result<Url> ParseUrl(std::string_view text);

// A response body: read it to the end (Read ends with base::conn::Eof()) and close it. Close may
// come from another task and ends a waiting Read with base::conn::ErrClosed().
class Body : public base::conn::Reader {
 public:
  virtual Error Close() = 0;
};

struct Request {
  base::context::Context ctx;
  std::string method = "GET";
  Url url;
  Header header;
  // The body to send, read until it ends; null for none.
  std::shared_ptr<base::conn::Reader> body;
  // The length of body when known, else -1 (sent in chunks).
  int64_t content_length = -1;
  // On a server: the target of the request line exactly as the client sent it.
  std::string request_uri;
};

// Chooses the proxy of a request: a proxy URL, none (connect directly) or an error that fails the
// request.
using ProxyFunc = std::function<Result<std::optional<Url>>(const Request&)>;

struct Response {
  int status_code = 0;
  // The status line after the version, as sent: "403 Forbidden".
  std::string status;
  Header header;
  std::unique_ptr<Body> body;
};

// What a client hands back: a response (null when none came), an error (null on success).
struct DoResult {
  std::unique_ptr<Response> response;
  Error err;
};

// A request for url, bounded by ctx. An empty method is "GET". Fails on a method that is not an
// HTTP token (`invalid method "<method>"`) and on a URL that ParseUrl refuses.
Result<Request> NewRequestWithContext(const base::context::Context& ctx, std::string_view method,
                                      std::string_view url,
                                      std::shared_ptr<base::conn::Reader> body = nullptr);

// Sends one request and returns once the response headers are in.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual DoResult RoundTrip(const Request& req) = 0;
};

class Client : public RoundTripper {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the response headers. A status of 400 or more is a response,
  // not an error. Errors read `<Method> "<url>": <reason>` and wrap the context's error when the
  // request's context ended first.
  DoResult Do(const Request& req);
  // This client's own exchange, whatever transport is installed.
  DoResult RoundTrip(const Request& req) override;
  // Do goes through t from now on (null: back to RoundTrip); t may wrap this client's RoundTrip.
  void SetTransport(std::shared_ptr<RoundTripper> t);
  std::shared_ptr<RoundTripper> Transport() const;
  ProxyFunc GetProxyFunc() const;
  // Every later request asks fn for its proxy; without one, curl's own reading of the proxy
  // environment variables decides.
  void SetProxyFunc(ProxyFunc fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The program's one shared client.
Client& DefaultClient();

}  // namespace platform::http
