#include "rpc/vrpc/invoker.h"

#include <mutex>

#include "base/conn/conn.h"
#include "base/task/task.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/packet.h"

namespace rpc::vrpc {

namespace {

class MuxImpl final : public Mux {
 public:
  explicit MuxImpl(std::vector<std::shared_ptr<Invoker>> fallbacks)
      : fallbacks_(std::move(fallbacks)) {}

  Error Register(std::shared_ptr<Handler> handler) override {
    const std::string service = handler->GetServiceID();
    const std::vector<std::string> methods = handler->GetMethodIDs();
    if (service.empty()) return ErrServiceIDEmpty();
    std::unique_lock lock(rmtx_);
    auto& m = services_[service];
    for (const auto& id : methods) {
      if (!id.empty()) m[id] = handler;
    }
    return nullptr;
  }

  bool HasService(std::string_view service_id) override {
    if (service_id.empty()) return false;
    std::unique_lock lock(rmtx_);
    return services_.find(std::string(service_id)) != services_.end();
  }

  bool HasServiceMethod(std::string_view service_id, std::string_view method_id) override {
    if (service_id.empty() || method_id.empty()) return false;
    std::unique_lock lock(rmtx_);
    auto it = services_.find(std::string(service_id));
    if (it == services_.end()) return false;
    for (const auto& [id, h] : it->second) {
      for (const auto& m : h->GetMethodIDs()) {
        if (m == method_id) return true;
      }
    }
    return false;
  }

  InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                            const std::shared_ptr<Stream>& strm) override {
    std::shared_ptr<Handler> h;
    if (!method_id.empty()) {
      std::shared_lock lock(rmtx_);
      const std::string method(method_id);
      if (!service_id.empty()) {
        auto it = services_.find(std::string(service_id));
        if (it != services_.end()) {
          auto mit = it->second.find(method);
          if (mit != it->second.end()) h = mit->second;
        }
      } else {
        for (const auto& [id, methods] : services_) {
          auto mit = methods.find(method);
          if (mit != methods.end()) {
            h = mit->second;
            break;
          }
        }
      }
    }
    if (h) return h->InvokeMethod(service_id, method_id, strm);
    for (const auto& f : fallbacks_) {
      if (!f) continue;
      auto res = f->InvokeMethod(service_id, method_id, strm);
      if (res.first || res.second) return res;
    }
    return {false, nullptr};
  }

 private:
  const std::vector<std::shared_ptr<Invoker>> fallbacks_;
  std::shared_mutex rmtx_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<Handler>>>
      services_;
};

}  // namespace

std::shared_ptr<Mux> NewMux(std::vector<std::shared_ptr<Invoker>> fallbacks) {
  return std::make_shared<MuxImpl>(std::move(fallbacks));
}

InvokeResult InvokerSlice::InvokeMethod(std::string_view service_id, std::string_view method_id,
                                        const std::shared_ptr<Stream>& strm) {
  for (const auto& inv : invokers_) {
    if (!inv) continue;
    auto [found, err] = inv->InvokeMethod(service_id, method_id, strm);
    if (found || err) return {true, err};
  }
  return {false, nullptr};
}

std::pair<std::string, std::string> CheckStripPrefix(std::string_view id,
                                                     const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (id.starts_with(p)) return {std::string(id.substr(p.size())), p};
  }
  return {std::string(id), std::string()};
}

InvokeResult PrefixInvoker::InvokeMethod(std::string_view service_id, std::string_view method_id,
                                         const std::shared_ptr<Stream>& strm) {
  if (prefixes_.empty()) return inv_->InvokeMethod(service_id, method_id, strm);
  auto [id, matched] = CheckStripPrefix(service_id, prefixes_);
  if (matched.empty()) return {false, nullptr};
  return inv_->InvokeMethod(id, method_id, strm);
}

Error ForwardMessages(Stream& src, Stream& dst) {
  RawMessage msg(true);
  for (;;) {
    if (Error err = src.MsgRecv(msg)) {
      if (err == base::conn::Eof()) return nullptr;
      return err;
    }
    if (Error err = dst.MsgSend(msg)) return err;
    msg.Clear();
  }
}

void ForwardRequests(Stream& src, Stream& dst) {
  if (ForwardMessages(src, dst)) {
    dst.Close();
  } else {
    dst.CloseSend();
  }
}

InvokeResult ClientInvoker::InvokeMethod(std::string_view service_id, std::string_view method_id,
                                         const std::shared_ptr<Stream>& strm) {
  if (!client_) return {false, nullptr};
  auto out = client_->NewStream(strm->Context(), service_id, method_id, nullptr);
  if (!out) return {true, out.error()};
  base::task::Start([in = strm, out = *out] { ForwardRequests(*in, *out); });
  Error err = ForwardMessages(**out, *strm);
  (*out)->Close();
  return {true, err};
}

}  // namespace rpc::vrpc
