#include "rpc/lookup.h"

#include <chrono>

#include "bus/bus/watch.h"

namespace rpc {

namespace errors = base::errors;
namespace directive = bus::directive;
using namespace std::chrono_literals;

namespace {

class lookupRpcService final : public LookupRpcService {
 public:
  lookupRpcService(std::string service_id, std::string server_id)
      : service_id_(std::move(service_id)), server_id_(std::move(server_id)) {}

  std::string GetName() const override { return "LookupRpcService"; }
  // An unreferenced lookup lingers a second with its values, ready for the next identical one.
  directive::ValueOptions GetValueOptions() const override {
    directive::ValueOptions o;
    o.UnrefDisposeDur = 1s;
    return o;
  }
  Error Validate() const override {
    return service_id_.empty() ? vrpc::ErrServiceIDEmpty() : Error();
  }
  bool IsEquivalent(const directive::Directive& other) const override {
    auto* o = dynamic_cast<const LookupRpcService*>(&other);
    return o && o->LookupRpcServiceID() == service_id_ && o->LookupRpcServerID() == server_id_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override {
    directive::DebugValues v{{"service-id", {service_id_}}};
    if (!server_id_.empty()) v["server-id"] = {server_id_};
    return v;
  }
  std::string LookupRpcServiceID() const override { return service_id_; }
  std::string LookupRpcServerID() const override { return server_id_; }

 private:
  const std::string service_id_;
  const std::string server_id_;
};

class lookupRpcClient final : public LookupRpcClient {
 public:
  lookupRpcClient(std::string service_id, std::string client_id)
      : service_id_(std::move(service_id)), client_id_(std::move(client_id)) {}

  std::string GetName() const override { return "LookupRpcClient"; }
  // An unreferenced lookup lingers 250 ms; one that found nothing goes at once.
  directive::ValueOptions GetValueOptions() const override {
    directive::ValueOptions o;
    o.UnrefDisposeDur = 250ms;
    o.UnrefDisposeEmptyImmediate = true;
    return o;
  }
  Error Validate() const override {
    return service_id_.empty() ? vrpc::ErrServiceIDEmpty() : Error();
  }
  bool IsEquivalent(const directive::Directive& other) const override {
    auto* o = dynamic_cast<const LookupRpcClient*>(&other);
    return o && o->LookupRpcServiceID() == service_id_ && o->LookupRpcClientID() == client_id_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override {
    directive::DebugValues v{{"service-id", {service_id_}}};
    if (!client_id_.empty()) v["client-id"] = {client_id_};
    return v;
  }
  std::string LookupRpcServiceID() const override { return service_id_; }
  std::string LookupRpcClientID() const override { return client_id_; }

 private:
  const std::string service_id_;
  const std::string client_id_;
};

// The collected values unboxed; nothing found releases the reference.
template <class T>
Result<LookupResult<T>> Finish(bus::bus::Collected<T> got) {
  if (got.err) return errors::Fail(got.err);
  LookupResult<T> out;
  if (got.values.empty()) {
    if (got.reference) got.reference->Release();
    return out;
  }
  out.values.reserve(got.values.size());
  for (auto& v : got.values) out.values.push_back(*v);
  out.instance = std::move(got.instance);
  out.reference = std::move(got.reference);
  return out;
}

// Releases a lookup reference on every way out of a scope.
struct ReleaseRef {
  const directive::ReferencePtr& ref;
  ~ReleaseRef() {
    if (ref) ref->Release();
  }
};

}  // namespace

std::shared_ptr<LookupRpcService> NewLookupRpcService(std::string service_id,
                                                      std::string server_id) {
  return std::make_shared<lookupRpcService>(std::move(service_id), std::move(server_id));
}

std::shared_ptr<LookupRpcClient> NewLookupRpcClient(std::string service_id, std::string client_id) {
  return std::make_shared<lookupRpcClient>(std::move(service_id), std::move(client_id));
}

const Error& ErrNoClientAvailable() {
  static const Error* err = new Error(errors::New("no client available for that service"));
  return *err;
}

Result<LookupResult<InvokerValue>> ExLookupRpcService(const Context& ctx,
                                                      directive::DirectiveController& b,
                                                      const std::string& service_id,
                                                      const std::string& server_id, bool wait_one,
                                                      ValueGoneFn value_gone) {
  auto filter = [service_id](const InvokerValue& inv) -> std::pair<bool, Error> {
    if (!inv) return {false, nullptr};
    if (auto* q = dynamic_cast<vrpc::QueryableInvoker*>(inv.get())) {
      return {q->HasService(service_id), nullptr};
    }
    return {true, nullptr};
  };
  return Finish(bus::bus::ExecCollectValuesWithFilter<InvokerValue>(
      ctx, b, NewLookupRpcService(service_id, server_id), wait_one, std::move(value_gone), filter));
}

Result<LookupResult<ClientValue>> ExLookupRpcClient(const Context& ctx,
                                                    directive::DirectiveController& b,
                                                    const std::string& service_id,
                                                    const std::string& client_id, bool wait_one,
                                                    ValueGoneFn value_gone) {
  auto filter = [](const ClientValue& c) -> std::pair<bool, Error> {
    return {c != nullptr, nullptr};
  };
  return Finish(bus::bus::ExecCollectValuesWithFilter<ClientValue>(
      ctx, b, NewLookupRpcClient(service_id, client_id), wait_one, std::move(value_gone), filter));
}

Result<ClientSetResult> ExLookupRpcClientSet(const Context& ctx, directive::DirectiveController& b,
                                             const std::string& service_id,
                                             const std::string& client_id, bool wait_one,
                                             ValueGoneFn value_gone) {
  auto found = ExLookupRpcClient(ctx, b, service_id, client_id, wait_one, std::move(value_gone));
  if (!found) return errors::Fail(found.error());
  if (found->values.empty()) return errors::Fail(ErrNoClientAvailable());
  return ClientSetResult{vrpc::NewClientSet(std::move(found->values)), std::move(found->instance),
                         std::move(found->reference)};
}

Error BusClient::ExecCall(const Context& ctx, std::string_view service, std::string_view method,
                          const vrpc::Message& in, vrpc::Message& out) {
  auto set = ExLookupRpcClientSet(ctx, *b_, std::string(service), std::string(method), wait_, {});
  if (!set) return set.error();
  ReleaseRef release{set->reference};
  return set->client->ExecCall(ctx, service, method, in, out);
}

Result<std::shared_ptr<vrpc::Stream>> BusClient::NewStream(const Context& ctx,
                                                           std::string_view service,
                                                           std::string_view method,
                                                           const vrpc::Message* first) {
  auto set = ExLookupRpcClientSet(ctx, *b_, std::string(service), std::string(method), wait_, {});
  if (!set) return errors::Fail(set.error());
  auto strm = set->client->NewStream(ctx, service, method, first);
  if (!strm) {
    set->reference->Release();
    return errors::Fail(strm.error());
  }
  directive::ReferencePtr ref = set->reference;
  return vrpc::NewStreamWithClose(std::move(*strm), [ref]() -> Error {
    ref->Release();
    return nullptr;
  });
}

vrpc::InvokeResult BusInvoker::InvokeMethod(std::string_view service_id, std::string_view method_id,
                                            const std::shared_ptr<vrpc::Stream>& strm) {
  auto found =
      ExLookupRpcService(strm->Context(), *b_, std::string(service_id), server_id_, wait_, {});
  if (!found) return {false, found.error()};
  if (found->values.empty()) return {false, nullptr};
  ReleaseRef release{found->reference};
  vrpc::InvokerSlice slice(std::move(found->values));
  return slice.InvokeMethod(service_id, method_id, strm);
}

std::shared_ptr<BusClient> NewBusClientWithWait(std::shared_ptr<directive::DirectiveController> b,
                                                bool wait) {
  return std::make_shared<BusClient>(std::move(b), wait);
}

std::shared_ptr<BusInvoker> NewInvoker(std::shared_ptr<directive::DirectiveController> b,
                                       std::string server_id, bool wait) {
  return std::make_shared<BusInvoker>(std::move(b), std::move(server_id), wait);
}

}  // namespace rpc
