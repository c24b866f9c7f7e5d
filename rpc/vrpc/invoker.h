// The serving side of calls: invokers, the service mux and the small invokers routing is built
// from.
//
// Result convention of every InvokeMethod: {found, error}. Not found without an error lets the
// caller try another invoker (and ends an unanswered call with "unimplemented"); found means the
// invoker took the call and the error is how it ended.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rpc/vrpc/stream.h"

namespace rpc::vrpc {

class Client;

using InvokeResult = std::pair<bool, Error>;

class Invoker {
 public:
  virtual ~Invoker() = default;
  virtual InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                                    const std::shared_ptr<Stream>& strm) = 0;
};

// One service implementation.
class Handler : public Invoker {
 public:
  virtual std::vector<std::string> GetMethodIDs() const = 0;
  virtual std::string GetServiceID() const = 0;
};

class QueryableInvoker {
 public:
  virtual ~QueryableInvoker() = default;
  virtual bool HasService(std::string_view service_id) = 0;
  virtual bool HasServiceMethod(std::string_view service_id, std::string_view method_id) = 0;
};

// The service registry: handlers by service id and method id, with fallback invokers behind.
class Mux : public Invoker, public QueryableInvoker {
 public:
  // Fails with ErrServiceIDEmpty() when the handler's service id is empty.
  virtual Error Register(std::shared_ptr<Handler> handler) = 0;
};

std::shared_ptr<Mux> NewMux(std::vector<std::shared_ptr<Invoker>> fallbacks = {});

// Members in order; the first that reports found or returns an error decides (reported as found).
class InvokerSlice final : public Invoker {
 public:
  explicit InvokerSlice(std::vector<std::shared_ptr<Invoker>> invokers)
      : invokers_(std::move(invokers)) {}
  InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                            const std::shared_ptr<Stream>& strm) override;

 private:
  std::vector<std::shared_ptr<Invoker>> invokers_;
};

using InvokeFn =
    std::function<InvokeResult(std::string_view, std::string_view, const std::shared_ptr<Stream>&)>;

class InvokerFunc final : public Invoker {
 public:
  explicit InvokerFunc(InvokeFn fn) : fn_(std::move(fn)) {}
  InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                            const std::shared_ptr<Stream>& strm) override {
    if (!fn_) return {false, nullptr};
    return fn_(service_id, method_id, strm);
  }

 private:
  InvokeFn fn_;
};

// The prefix rule: the first prefix (in order) the id begins with is stripped. Returns the
// stripped id and the matched prefix; an empty matched prefix means no match.
std::pair<std::string, std::string> CheckStripPrefix(std::string_view id,
                                                     const std::vector<std::string>& prefixes);

// Requires one of the prefixes on the service id and strips it.
class PrefixInvoker final : public Invoker {
 public:
  PrefixInvoker(std::shared_ptr<Invoker> inv, std::vector<std::string> prefixes)
      : inv_(std::move(inv)), prefixes_(std::move(prefixes)) {}
  InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                            const std::shared_ptr<Stream>& strm) override;

 private:
  std::shared_ptr<Invoker> inv_;
  std::vector<std::string> prefixes_;
};

// Relays the call to another client without decoding its messages.
class ClientInvoker final : public Invoker {
 public:
  explicit ClientInvoker(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                            const std::shared_ptr<Stream>& strm) override;

 private:
  std::shared_ptr<Client> client_;
};

inline std::shared_ptr<Invoker> NewPrefixInvoker(std::shared_ptr<Invoker> inv,
                                                 std::vector<std::string> prefixes) {
  return std::make_shared<PrefixInvoker>(std::move(inv), std::move(prefixes));
}
inline std::shared_ptr<Invoker> NewClientInvoker(std::shared_ptr<Client> client) {
  return std::make_shared<ClientInvoker>(std::move(client));
}

// Sends every message of src on dst until src ends ("EOF": null) or fails.
Error ForwardMessages(Stream& src, Stream& dst);
// ForwardMessages, then Close of dst on failure or CloseSend on success.
void ForwardRequests(Stream& src, Stream& dst);

}  // namespace rpc::vrpc
