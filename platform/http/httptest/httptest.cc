#include "platform/http/httptest/httptest.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/sock/sock.h"
#include "base/task/task.h"

namespace platform::http::httptest {
namespace {

namespace errors = base::errors;
using base::conn::Conn;

// Reads a connection line by line and in counted pieces.
class Reader {
 public:
  explicit Reader(Conn& c) : c_(c) {}

  // A line without its CRLF, or nullopt when the connection ended.
  std::optional<std::string> Line() {
    for (;;) {
      if (size_t eol = buf_.find("\r\n"); eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return line;
      }
      if (!Fill()) return std::nullopt;
    }
  }
  std::optional<std::string> Bytes(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Waits until the connection ends.
  void Drain() {
    while (Fill()) buf_.clear();
  }

 private:
  bool Fill() {
    uint8_t tmp[4096];
    base::conn::IoResult r = c_.Read(tmp);
    buf_.append(reinterpret_cast<char*>(tmp), r.n);
    return r.n > 0 || !r.err;
  }
  Conn& c_;
  std::string buf_;
};

std::optional<ServerRequest> ReadRequest(Reader& r) {
  auto first = r.Line();
  if (!first) return std::nullopt;
  ServerRequest req;
  size_t sp1 = first->find(' ');
  size_t sp2 = first->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = first->substr(0, sp1);
  req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  for (;;) {
    auto line = r.Line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    size_t v = line->find_first_not_of(' ', colon + 1);
    req.header.Add(line->substr(0, colon), v == std::string::npos ? "" : line->substr(v));
  }
  if (req.header.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      auto size_line = r.Line();
      if (!size_line) return std::nullopt;
      size_t n = std::stoul(*size_line, nullptr, 16);
      if (n == 0) {
        while (auto trailer = r.Line()) {
          if (trailer->empty()) break;
        }
        break;
      }
      auto chunk = r.Bytes(n + 2);
      if (!chunk) return std::nullopt;
      req.body += chunk->substr(0, n);
    }
  } else if (std::string len = req.header.Get("Content-Length"); !len.empty()) {
    auto body = r.Bytes(std::stoul(len));
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

}  // namespace

struct Server::State {
  Handler handler;
  std::unique_ptr<sock::Listener> listener;
  mutable std::mutex mu;
  std::condition_variable idle;
  int tasks = 0;
  int connections = 0;
  bool closing = false;
  std::set<Conn*> open;
  std::vector<ServerRequest> requests;

  void Serve(Conn& c) {
    Reader r(c);
    while (auto req = ReadRequest(r)) {
      {
        std::lock_guard lock(mu);
        requests.push_back(*req);
      }
      std::optional<std::string> reply = handler(*req);
      if (!reply) {
        r.Drain();
        return;
      }
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(reply->data()), reply->size());
      if (c.Write(bytes).err) return;
    }
  }

  void TaskDone() {
    std::lock_guard lock(mu);
    if (--tasks == 0) idle.notify_all();
  }
};

Request ServerRequest::AsRequest() const {
  Request req;
  req.method = method;
  req.header = header;
  req.request_uri = target;
  if (auto url = ParseUrl(target)) req.url = std::move(*url);
  return req;
}

Result<std::unique_ptr<Server>> Server::Start(Handler handler) {
  auto listener = sock::ListenTcp("127.0.0.1:0");
  if (!listener) return errors::Fail(listener.error());
  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  state->listener = std::move(*listener);
  state->tasks = 1;
  std::string url = "http://" + state->listener->Addr().address;
  base::task::Start([state] {
    for (;;) {
      auto c = state->listener->Accept(base::context::Background());
      if (!c) break;
      std::shared_ptr<Conn> conn = std::move(*c);
      {
        std::lock_guard lock(state->mu);
        if (state->closing) {
          conn->Close();
          continue;
        }
        ++state->tasks;
        ++state->connections;
        state->open.insert(conn.get());
      }
      base::task::Start([state, conn] {
        state->Serve(*conn);
        conn->Close();
        {
          std::lock_guard lock(state->mu);
          state->open.erase(conn.get());
        }
        state->TaskDone();
      });
    }
    state->TaskDone();
  });
  return std::unique_ptr<Server>(new Server(std::move(state), std::move(url)));
}

Server::Server(std::shared_ptr<State> state, std::string url)
    : state_(std::move(state)), url_(std::move(url)) {}

Server::~Server() {
  state_->listener->Close();
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  for (Conn* c : state_->open) c->Close();
  state_->idle.wait(lock, [&] { return state_->tasks == 0; });
}

std::vector<ServerRequest> Server::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

int Server::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

std::string Reply(int status, std::string_view body,
                  const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = fmt::format("HTTP/1.1 {} Status\r\n", status);
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return out;
}

}  // namespace platform::http::httptest
