// A small HTTP/1.1 server on loopback, for tests of HTTP clients.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace platform::http::httptest {

struct ServerRequest {
  std::string method;
  std::string target;  // as in the request line
  Header header;
  std::string body;  // decoded when sent in chunks

  // The platform's request for what the server received (request_uri set to target).
  Request AsRequest() const;
};

// Answers a request with the raw bytes of a response, or with nullopt to answer nothing and hold
// the exchange until the client goes away.
using Handler = std::function<std::optional<std::string>(const ServerRequest&)>;

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Handler handler);
  // Closes every connection and waits until the server's tasks have ended.
  ~Server();

  // "http://127.0.0.1:<port>"
  std::string Url() const { return url_; }
  // Every request received so far.
  std::vector<ServerRequest> Requests() const;
  // How many connections were accepted so far.
  int Connections() const;

  struct State;

 private:
  Server(std::shared_ptr<State> state, std::string url);
  std::shared_ptr<State> state_;
  std::string url_;
};

// A response with the status, the given header fields, Content-Length and the body.
std::string Reply(int status, std::string_view body = "",
                  const std::vector<std::pair<std::string, std::string>>& fields = {});

}  // namespace platform::http::httptest
